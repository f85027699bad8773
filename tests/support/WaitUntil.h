#pragma once

// Polls a condition until it holds or the time is up; the last look is taken
// after the deadline, so a condition that turns true at the end still counts.

#include <chrono>
#include <functional>
#include <thread>

namespace ravix::test {

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

} // namespace ravix::test
