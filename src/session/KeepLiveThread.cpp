/*
 * Runs the session on one std::jthread: the start-up step once, then a keep-alive followed by a
 * wait of the session's interval, until a stop request, the shutdown flag or an exception ends the
 * loop. Finished turns true after each of these ends.
 */
#include "session/KeepLiveThread.h"

#include <algorithm>

namespace ravix {

TKeepLiveThread::TKeepLiveThread(TClientSession& session, std::function<void()> startEngine)
    : session_(session), startEngine_(std::move(startEngine)) {}

TKeepLiveThread::~TKeepLiveThread() {
    Stop();
}

void TKeepLiveThread::Start() {
    // A second Start while the thread runs is ignored.
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { Execute(stop); });
}

void TKeepLiveThread::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void TKeepLiveThread::Execute(const std::stop_token& stop) {
    try {
        if (startEngine_) {
            startEngine_();
        } else {
            session_.StartSession();
        }
        while (!stop.stop_requested() && !session_.ShuttingDown()) {
            session_.KeepAlive();
            ++keepAliveCount_;
            // Wait returns false on a stop request or shutdown, not when the interval ends.
            if (!Wait(stop, session_.KeepAliveInterval())) {
                break;
            }
        }
    } catch (const std::exception&) {
        // An exception ends the thread for the rest of the run.
    }
    finished_ = true;
}

bool TKeepLiveThread::Wait(const std::stop_token& stop, std::chrono::milliseconds duration) {
    // The 1 ms floor keeps a zero WaitStep from making the loop spin. With 500 ms, a 30 s wait
    // wakes about 60 times and sees the shutdown flag within half a second.
    const auto step = std::max(session_.Timings().WaitStep, std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !session_.ShuttingDown()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return true;
        }
        // The shutdown flag is set without a notification, hence the steps.
        wake_.wait_until(lock, stop, std::min(deadline, now + step), [] { return false; });
    }
    return false;
}

} // namespace ravix
