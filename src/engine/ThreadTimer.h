#pragma once

// A thread that calls one callback every interval while enabled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ravix {

class TThreadTimer {
public:
    TThreadTimer() = default;
    // Disables the timer: waits for a running callback and joins the thread.
    ~TThreadTimer();
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    void SetInterval(std::chrono::milliseconds interval);
    [[nodiscard]] std::chrono::milliseconds Interval() const;
    void SetCallback(std::function<void()> callback);

    // True starts the thread; false ends it and waits until it has ended
    // (from inside the callback it only asks the thread to end). Unlike a
    // one-shot thread, enabling again after disabling starts a new thread.
    void SetEnabled(bool enabled);
    [[nodiscard]] bool Enabled() const;
    // True while the callback runs.
    [[nodiscard]] bool Busy() const { return busy_.load(); }

    // Runs the callback as soon as possible instead of at the end of the
    // interval (the next interval starts after it).
    void Trigger();

private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::milliseconds interval_{1000};
    std::function<void()> callback_;
    bool enabled_ = false;
    bool triggered_ = false;
    std::atomic<bool> busy_{false};
    std::thread thread_;
};

} // namespace ravix
