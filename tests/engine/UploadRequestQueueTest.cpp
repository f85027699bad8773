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

using TOffer = TUploadRequestQueue::TOffer;

TEST(UploadRequestQueueTest, AFloodKeepsItsBoundAndAnotherSenderIsNextInTurn) {
    TRecorder recorder;
    TUploadRequestQueue queue(recorder.Handler(), 64, 4);
    queue.Start();
    // The honest sender alone: its caller handles it at once.
    ASSERT_EQ(queue.Offer(19, kHonest, 1000, Payload(0)), TOffer::HandleHere);
    queue.Handled();
    // A second sender: from now on they take turns on the queue's thread.
    ASSERT_EQ(queue.Offer(19, kFlooder, 1000, Payload(1)), TOffer::Queued);
    recorder.WaitUntilHeld();
    // While the first is handled the flood goes on: four wait, the rest are dropped.
    for (int n = 2; n <= 20; ++n) {
        EXPECT_EQ(queue.Offer(19, kFlooder, 1000, Payload(n)), TOffer::Queued);
    }
    EXPECT_EQ(queue.Offer(19, kHonest, 1000, Payload(1)), TOffer::Queued);
    EXPECT_EQ(queue.Offer(17, kHonest, 1000, Payload(2)), TOffer::Queued);
    recorder.Release();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Handled().size() == 7; }, 10s));
    std::this_thread::sleep_for(50ms); // nothing dropped turns up late
    const std::vector<std::string> expected{"F1", "F2", "H1", "F3", "H2?", "F4", "F5"};
    EXPECT_EQ(recorder.Handled(), expected);
}

// One sender alone is handled by its caller; a message that comes while the
// caller is at work waits, and the caller handles it next, when it is done.
TEST(UploadRequestQueueTest, ALoneSenderIsHandledByItsCallerAndKeepsItsOrder) {
    TRecorder recorder;
    recorder.Release(); // nothing is held here
    TUploadRequestQueue queue(recorder.Handler(), 64, 4);
    queue.Start();
    // The caller handles the first itself (the recorder sees only those the queue hands out).
    ASSERT_EQ(queue.Offer(19, kHonest, 1000, Payload(1)), TOffer::HandleHere);
    EXPECT_EQ(queue.Offer(17, kHonest, 1000, Payload(2)), TOffer::Queued)
        << "offered while the first is handled";
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(recorder.Handled().empty()) << "handled before the caller was done";
    queue.Handled();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Handled().size() == 1; }, 10s));
    EXPECT_EQ(recorder.Handled().back(), "H2?");
}

TEST(UploadRequestQueueTest, StoppedItLeavesEveryMessageToTheCaller) {
    TRecorder recorder;
    TUploadRequestQueue queue(recorder.Handler(), 64, 4);
    EXPECT_EQ(queue.Offer(19, kHonest, 1000, Payload(1)), TOffer::Stopped) << "offered before the start";
    queue.Start();
    EXPECT_EQ(queue.Offer(19, kHonest, 1000, Payload(1)), TOffer::HandleHere);
    queue.Handled();
    ASSERT_EQ(queue.Offer(19, kFlooder, 1000, Payload(1)), TOffer::Queued);
    recorder.WaitUntilHeld();
    EXPECT_EQ(queue.Offer(19, kFlooder, 1000, Payload(2)), TOffer::Queued);
    recorder.Release();
    queue.Stop();
    EXPECT_EQ(queue.Offer(19, kHonest, 1000, Payload(3)), TOffer::Stopped) << "offered after the stop";
    // Started again, it serves afresh.
    queue.Start();
    EXPECT_EQ(queue.Offer(19, kHonest, 1000, Payload(4)), TOffer::HandleHere);
    queue.Handled();
}

} // namespace
} // namespace ravix::test
