/*
 * Runs a supplied hashing callback for queued segment numbers on one worker thread, which the
 * first Queue starts. One mutex guards the queue, the running flag and the stop flag. wake_ rouses
 * the worker for new work or for stop, and idle_ rouses WaitIdle callers when the queue drains or
 * the worker ends. Once Stop has been called, no segment is ever accepted again.
 */
#include "engine/SegmentHashThread.h"

#include <algorithm>
#include <utility>

namespace ravix {

TCalcSegmentHashThread::TCalcSegmentHashThread(std::function<void(std::int32_t)> hashSegment)
    : hashSegment_(std::move(hashSegment)) {}

TCalcSegmentHashThread::~TCalcSegmentHashThread() {
    // Stop comes first so that the worker leaves its wait; joining a worker still waiting for work
    // would block forever.
    Stop();
    Join();
}

void TCalcSegmentHashThread::Join() {
    std::thread thread;
    {
        const std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    // A thread cannot join itself (std::thread::join would throw), so the handle is put back for
    // the destructor.
    if (thread.get_id() == std::this_thread::get_id()) {
        // Asked from its own job: whoever destroys this object joins it.
        const std::lock_guard lock(mutex_);
        thread_ = std::move(thread);
        return;
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void TCalcSegmentHashThread::Queue(std::int32_t segment) {
    {
        const std::lock_guard lock(mutex_);
        // stop_ is never cleared, so every Queue after Stop is ignored.
        if (stop_ || std::find(queue_.begin(), queue_.end(), segment) != queue_.end()) {
            return;
        }
        queue_.push_back(segment);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    wake_.notify_one();
}

void TCalcSegmentHashThread::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
}

bool TCalcSegmentHashThread::Idle() const {
    const std::lock_guard lock(mutex_);
    return queue_.empty() && !running_;
}

void TCalcSegmentHashThread::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return stop_ || (queue_.empty() && !running_); });
}

void TCalcSegmentHashThread::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            break;
        }
        const std::int32_t segment = queue_.front();
        queue_.pop_front();
        running_ = true;
        // The lock is released while hashing so that Queue, Idle and Stop do not wait for a
        // segment to finish.
        lock.unlock();
        try {
            hashSegment_(segment);
        } catch (...) {
            // A segment that cannot be hashed stays unverified; the next one goes on.
        }
        lock.lock();
        running_ = false;
        // WaitIdle's waiters are woken only once nothing is left queued.
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
    // Reached only after stop; WaitIdle callers are released even if segments were dropped.
    running_ = false;
    idle_.notify_all();
}

} // namespace ravix
