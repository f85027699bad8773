/*
 * Checks TThreadTimer by having each callback run bump a thread-safe counter that the test waits
 * on. The tests cover four behaviours: Trigger runs the callback at once despite an hour-long
 * interval, a millisecond interval repeats and survives a disable and re-enable, a callback may
 * disable its own timer, and a throwing callback leaves the timer enabled.
 */
#include "engine/ThreadTimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Counts callback runs and lets the test wait for the n-th.
class TCounter {
public:
    // The count changes under the lock, but waiters are notified after it is released, so a woken
    // waiter can take the mutex at once.
    void Hit() {
        {
            const std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Returns false only if 60 seconds pass with fewer than n runs. The predicate also covers runs
    // that happened before the wait began.
    bool WaitFor(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
    }
    int Count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(ThreadTimerTest, TriggerRunsTheCallbackWithoutWaitingTheInterval) {
    TCounter counter;
    TThreadTimer timer;
    // With an hour to wait, every run seen in this test comes from Trigger rather than from the
    // interval.
    timer.SetInterval(std::chrono::hours(1));
    timer.SetCallback([&] { counter.Hit(); });
    timer.SetEnabled(true);
    timer.Trigger();
    EXPECT_TRUE(counter.WaitFor(1));
    timer.Trigger();
    EXPECT_TRUE(counter.WaitFor(2));
    // Disabling with an hour left in the interval returns once the thread has ended.
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_FALSE(timer.Busy());
    const int runs = counter.Count();
    timer.Trigger();
    // The count taken after disabling must not move: Trigger on a disabled timer runs nothing.
    EXPECT_EQ(counter.Count(), runs);
}

TEST(ThreadTimerTest, RunsEveryIntervalAndCanBeEnabledAgain) {
    TCounter counter;
    TThreadTimer timer;
    timer.SetInterval(std::chrono::milliseconds(1));
    timer.SetCallback([&] { counter.Hit(); });
    timer.SetEnabled(true);
    EXPECT_TRUE(counter.WaitFor(3));
    timer.SetEnabled(false);
    const int runs = counter.Count();
    timer.SetEnabled(true);
    // At least two runs must follow the re-enable, so the timer really restarted rather than
    // ending after the first.
    EXPECT_TRUE(counter.WaitFor(runs + 2));
}

TEST(ThreadTimerTest, CallbackMayDisableItsOwnTimer) {
    TCounter counter;
    TThreadTimer timer;
    timer.SetInterval(std::chrono::hours(1));
    timer.SetCallback([&] {
        // Disabling from inside the callback runs on the timer's own thread, and Hit still has to
        // be reached afterwards.
        timer.SetEnabled(false);
        counter.Hit();
    });
    timer.SetEnabled(true);
    timer.Trigger();
    EXPECT_TRUE(counter.WaitFor(1));
    EXPECT_FALSE(timer.Enabled());
    // and the destructor joins the thread that ended by itself
}

TEST(ThreadTimerTest, ThrowingCallbackKeepsTheTimerRunning) {
    TCounter counter;
    TThreadTimer timer;
    timer.SetInterval(std::chrono::hours(1));
    timer.SetCallback([&] {
        counter.Hit();
        // Hit comes before the throw, so each count proves the callback started before it failed.
        throw std::runtime_error("check failed");
    });
    timer.SetEnabled(true);
    timer.Trigger();
    EXPECT_TRUE(counter.WaitFor(1));
    timer.Trigger();
    EXPECT_TRUE(counter.WaitFor(2));
    EXPECT_TRUE(timer.Enabled());
}

} // namespace
} // namespace ravix
