/*
 * A single worker thread calls the callback once per interval while the timer is enabled. Run
 * waits on wake_ until the interval's deadline, a Trigger or a disable, then calls a copy of the
 * callback with mutex_ released and busy_ set. mutex_ guards every other field, and busy_ is
 * atomic so Busy reads it without the lock. SetEnabled starts the thread and joins it, and the
 * destructor disables it.
 */
#include "engine/ThreadTimer.h"

#include <utility>

namespace ravix {

TThreadTimer::~TThreadTimer() {
    SetEnabled(false);
}

void TThreadTimer::SetInterval(std::chrono::milliseconds interval) {
    {
        const std::lock_guard lock(mutex_);
        interval_ = interval;
    }
    // The wake makes Run leave its wait early and start a fresh wait with the new interval.
    wake_.notify_all();
}

std::chrono::milliseconds TThreadTimer::Interval() const {
    const std::lock_guard lock(mutex_);
    return interval_;
}

void TThreadTimer::SetCallback(std::function<void()> callback) {
    const std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

bool TThreadTimer::Enabled() const {
    const std::lock_guard lock(mutex_);
    return enabled_;
}

void TThreadTimer::SetEnabled(bool enabled) {
    // The thread is moved out here and joined after the lock is released. Run needs mutex_ to see
    // enabled_ go false, so joining while holding it would never return.
    std::thread finished;
    {
        const std::lock_guard lock(mutex_);
        if (enabled) {
            if (enabled_) {
                return;
            }
            enabled_ = true;
            if (thread_.joinable()) {
                // A thread disabled from its own callback has not been joined yet.
                finished = std::move(thread_);
            }
        } else {
            enabled_ = false;
            // A thread cannot join itself, so a disable from inside the callback only clears
            // enabled_. The thread stays in thread_ until the next SetEnabled(true) joins it.
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
                finished = std::move(thread_);
            }
        }
    }
    wake_.notify_all();
    if (finished.joinable()) {
        finished.join();
    }
    // Another call may have disabled or started the timer while the old thread was being joined,
    // so both conditions are checked again under the lock.
    if (enabled) {
        const std::lock_guard lock(mutex_);
        if (enabled_ && !thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
    }
}

void TThreadTimer::Trigger() {
    {
        const std::lock_guard lock(mutex_);
        triggered_ = true;
    }
    wake_.notify_all();
}

void TThreadTimer::Run() {
    std::unique_lock lock(mutex_);
    while (enabled_) {
        // The deadline is taken anew on each pass, so the next interval counts from the end of the
        // previous callback.
        const auto deadline = std::chrono::steady_clock::now() + interval_;
        wake_.wait_until(lock, deadline, [this] { return !enabled_ || triggered_; });
        if (!enabled_) {
            break;
        }
        // A wake without a trigger before the deadline comes from SetInterval or is spurious; the
        // wait restarts with the current interval_.
        if (!triggered_ && std::chrono::steady_clock::now() < deadline) {
            continue; // the interval changed; start it again
        }
        triggered_ = false;
        // The copy lets SetCallback replace callback_ while this one runs unlocked.
        std::function<void()> callback = callback_;
        if (!callback) {
            continue;
        }
        busy_.store(true);
        // The lock is released so the callback may call SetEnabled, Trigger or SetInterval without
        // deadlocking.
        lock.unlock();
        try {
            callback();
        } catch (...) {
            // A failing check must not end the timer.
        }
        lock.lock();
        busy_.store(false);
    }
}

} // namespace ravix
