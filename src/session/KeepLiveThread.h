#pragma once

// The thread that drives the session: start-up once, then a keep-alive every
// 30 s behind NAT and every 120 s otherwise, until it is stopped or the
// program's shutdown flag is set.

#include "session/ClientCmdUnit.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ravix {

class TKeepLiveThread {
public:
    // `startEngine` runs first on the thread (the data module's StartEngine,
    // whose last steps are the session's StartSession); without it the thread
    // runs StartSession itself.
    explicit TKeepLiveThread(TClientSession& session, std::function<void()> startEngine = {});
    // Stops and joins.
    ~TKeepLiveThread();
    TKeepLiveThread(const TKeepLiveThread&) = delete;
    TKeepLiveThread& operator=(const TKeepLiveThread&) = delete;

    void Start();
    // Ends the wait at once and joins; a request in flight ends with its time-out.
    void Stop();
    // True once the thread has ended (stopped, shut down or ended by an exception).
    [[nodiscard]] bool Finished() const { return finished_.load(); }
    // Keep-alives sent so far (for the owner's status display and tests).
    [[nodiscard]] int KeepAliveCount() const { return keepAliveCount_.load(); }

private:
    void Execute(const std::stop_token& stop);
    bool Wait(const std::stop_token& stop, std::chrono::milliseconds duration);

    TClientSession& session_;
    std::function<void()> startEngine_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::atomic<bool> finished_ = false;
    std::atomic<int> keepAliveCount_ = 0;
    std::jthread thread_;
};

} // namespace ravix
