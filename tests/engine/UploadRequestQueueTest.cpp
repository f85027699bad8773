// The turns of upload commands: a flooding sender's surplus is dropped at its
// queue's bound, and another sender's message is handled next in turn rather
// than after everything the flood sent before it.

#include "engine/UploadRequestQueue.h"

#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFlooder = 0x0100007F;
constexpr std::uint32_t kHonest = 0x0200007F;

// Handles messages one at a time, holding the first until released, and
// records them as "F3" (sender, then the payload's byte).
class TRecorder {
public:
    TUploadRequestQueue::THandler Handler() {
        return [this](std::uint16_t code, std::uint16_t /*port*/, std::uint32_t ip,
                      std::span<const std::byte> payload) {
            if (first_.exchange(false)) {
                entered_.release();
                released_.acquire();
            }
            const std::lock_guard lock(mutex_);
            handled_.push_back((ip == kFlooder ? "F" : "H") +
                               std::to_string(std::to_integer<int>(payload[0])) + (code == 19 ? "" : "?"));
        };
    }
    void WaitUntilHeld() { entered_.acquire(); }
    void Release() { released_.release(); }
    std::vector<std::string> Handled() {
        const std::lock_guard lock(mutex_);
        return handled_;
    }

private:
    std::atomic<bool> first_{true};
    std::binary_semaphore entered_{0};
    std::binary_semaphore released_{0};
    std::mutex mutex_;
    std::vector<std::string> handled_;
};

std::vector<std::byte> Payload(int n) {
    return {static_cast<std::byte>(n)};
}

TEST(UploadRequestQueueTest, AFloodKeepsItsBoundAndAnotherSenderIsNextInTurn) {
    TRecorder recorder;
    TUploadRequestQueue queue(recorder.Handler(), 64, 4);
    queue.Start();
    ASSERT_TRUE(queue.Offer(19, kFlooder, 1000, Payload(1)));
    recorder.WaitUntilHeld();
    // While the first is handled the flood goes on: four wait, the rest are dropped.
    for (int n = 2; n <= 20; ++n) {
        EXPECT_TRUE(queue.Offer(19, kFlooder, 1000, Payload(n)));
    }
    EXPECT_TRUE(queue.Offer(19, kHonest, 1000, Payload(1)));
    EXPECT_TRUE(queue.Offer(17, kHonest, 1000, Payload(2)));
    recorder.Release();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Handled().size() == 7; }, 10s));
    std::this_thread::sleep_for(50ms); // nothing dropped turns up late
    const std::vector<std::string> expected{"F1", "F2", "H1", "F3", "H2?", "F4", "F5"};
    EXPECT_EQ(recorder.Handled(), expected);
}

TEST(UploadRequestQueueTest, StoppedItLeavesEveryMessageToTheCaller) {
    TRecorder recorder;
    TUploadRequestQueue queue(recorder.Handler(), 64, 4);
    EXPECT_FALSE(queue.Offer(19, kHonest, 1000, Payload(1))) << "offered before the start";
    queue.Start();
    ASSERT_TRUE(queue.Offer(19, kFlooder, 1000, Payload(1)));
    recorder.WaitUntilHeld();
    EXPECT_TRUE(queue.Offer(19, kFlooder, 1000, Payload(2)));
    recorder.Release();
    queue.Stop();
    EXPECT_FALSE(queue.Offer(19, kHonest, 1000, Payload(3))) << "offered after the stop";
    // Started again, it serves afresh.
    queue.Start();
    ASSERT_TRUE(queue.Offer(19, kHonest, 1000, Payload(4)));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto handled = recorder.Handled();
            return !handled.empty() && handled.back() == "H4";
        },
        10s));
}

} // namespace
} // namespace ravix::test
