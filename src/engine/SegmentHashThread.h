#pragma once

// The thread that hashes a download's finished segments one after another.
// Its owner queues segment numbers and joins it on destruction.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ravix {

class TCalcSegmentHashThread {
public:
    explicit TCalcSegmentHashThread(std::function<void(std::int32_t)> hashSegment);
    // Stop() and join.
    ~TCalcSegmentHashThread();
    TCalcSegmentHashThread(const TCalcSegmentHashThread&) = delete;
    TCalcSegmentHashThread& operator=(const TCalcSegmentHashThread&) = delete;

    // Queues a segment unless it already waits; starts the thread on first use.
    void Queue(std::int32_t segment);
    // Drops waiting segments; the running one finishes (its owner cancels it).
    void Stop();
    // Waits for the thread to end (after Stop).
    void Join();
    [[nodiscard]] bool Idle() const;
    // Waits until no segment waits or runs (or the thread was stopped).
    void WaitIdle();

private:
    void Run();

    std::function<void(std::int32_t)> hashSegment_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::int32_t> queue_;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace ravix
