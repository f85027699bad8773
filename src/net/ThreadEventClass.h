#pragma once

// A thread object created suspended whose body calls one assigned procedure once.
// Besides the terminated flag it carries a stop flag: the owner sets it before
// tearing itself down, and the body tests it between blocking steps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ravix {

class TThreadEvent {
public:
    using TProc = std::function<void(TThreadEvent&)>;
    // Text of an exception that escaped OnExecute, formatted as
    // "\"ThreadExecute\" raised exception class [<class>] with message \"<what>\"".
    using TExceptionProc = std::function<void(TThreadEvent&, const std::string&)>;

    TThreadEvent() = default;
    explicit TThreadEvent(TProc onExecute);
    // Sets the terminated and stop flags and joins the thread. Called on the
    // thread itself (from OnTerminate) it detaches instead.
    ~TThreadEvent();
    TThreadEvent(const TThreadEvent&) = delete;
    TThreadEvent& operator=(const TThreadEvent&) = delete;

    // Assigned before Resume; not changed while the thread runs.
    TProc OnExecute;
    // Runs on the thread after OnExecute returned (or threw) and Finished() became
    // true. It may free the owner of this object: nothing of it is touched afterwards.
    TProc OnTerminate;
    TExceptionProc OnException;

    // Starts the thread; later calls do nothing.
    void Resume();

    void Terminate();
    bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

    void SetStopFlag();
    bool StopFlag() const noexcept { return stopFlag_.load(std::memory_order_acquire); }
    // For loops that poll the flag directly (transfers).
    const std::atomic<bool>& StopFlagRef() const noexcept { return stopFlag_; }

    // Sleeps up to `duration`; returns false at once when the stop flag or the
    // terminated flag is set (before or during the sleep).
    bool SleepFor(std::chrono::milliseconds duration);

    bool Started() const noexcept { return started_.load(std::memory_order_acquire); }
    // True once OnExecute has returned (OnTerminate may still run; Join waits for it).
    bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    // Waits until Finished (true) or `timeout` passed (false); true at once when never started.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    // Joins the thread (no-op when not started, already joined or on the thread itself).
    void Join();

private:
    void Run();

    std::atomic<bool> terminated_{false};
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    std::thread thread_;
};

} // namespace ravix
