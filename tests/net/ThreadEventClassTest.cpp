/*
 * Exercises TThreadEvent, a thread wrapper that is created suspended and runs its body once on its
 * own thread after Resume, with a stop flag that cuts SleepFor short. The tests fix its lifecycle.
 * Waiting on a thread that never started returns at once, and a second Resume does not run the
 * body again. Destroying the object stops and joins a sleeping body. An escaping exception reaches
 * OnException as text before OnTerminate runs, and OnTerminate may delete the object that owns the
 * thread.
 */
#include "net/ThreadEventClass.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;

TEST(ThreadEventTest, CreatedSuspendedAndRunsTheBodyOnceOnItsOwnThread) {
    std::atomic<int> runs{0};
    std::thread::id bodyThread;
    TThreadEvent thread([&](TThreadEvent&) {
        bodyThread = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_FALSE(thread.Started());
    EXPECT_TRUE(thread.WaitFor(0ms)) << "a thread never started has nothing to wait for";
    thread.Resume();
    // Resumed twice on purpose; runs must still end at 1.
    thread.Resume();
    ASSERT_TRUE(thread.WaitFor(10s));
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(bodyThread, std::this_thread::get_id());
    EXPECT_TRUE(thread.Finished());
}

TEST(ThreadEventTest, StopFlagWakesASleepingBodyAndDestructionJoins) {
    std::promise<void> sleeping;
    std::atomic<bool> sleepResult{true};
    auto thread = std::make_unique<TThreadEvent>([&](TThreadEvent& self) {
        sleeping.set_value();
        // Far longer than the test may take: only the stop flag ends it.
        sleepResult = self.SleepFor(std::chrono::hours(1));
    });
    thread->Resume();
    sleeping.get_future().wait();
    // Destroying the object must set the stop flag and wait for the body, so sleepResult is
    // already written when it is checked below.
    thread.reset();
    EXPECT_FALSE(sleepResult.load());
}

TEST(ThreadEventTest, SleepReturnsFalseAtOnceWhenStopFlagAlreadySet) {
    TThreadEvent thread;
    thread.SetStopFlag();
    EXPECT_TRUE(thread.StopFlag());
    EXPECT_FALSE(thread.SleepFor(std::chrono::hours(1)));
    TThreadEvent other;
    EXPECT_TRUE(other.SleepFor(1ms)) << "an unstopped sleep runs to its end";
}

TEST(ThreadEventTest, EscapedExceptionIsReportedAndTerminationStillRuns) {
    std::string report;
    std::atomic<bool> terminated{false};
    TThreadEvent thread([](TThreadEvent&) { throw std::runtime_error("disk gone"); });
    thread.OnException = [&](TThreadEvent&, const std::string& text) { report = text; };
    thread.OnTerminate = [&](TThreadEvent&) { terminated = true; };
    thread.Resume();
    thread.Join();
    // The report names "ThreadExecute", the exception's type and its what() text.
    EXPECT_EQ(report,
              "\"ThreadExecute\" raised exception class [std::runtime_error] with message \"disk gone\"");
    EXPECT_TRUE(terminated.load());
}

TEST(ThreadEventTest, OwnerMayFreeItselfFromTheTerminationHandler) {
    struct TOwner {
        TThreadEvent Thread;
    };
    auto* owner = new TOwner;
    std::promise<void> freed;
    owner->Thread.OnTerminate = [owner, &freed](TThreadEvent&) {
        // This destroys the TThreadEvent from inside its own termination handler; the test passes
        // only if that completes and the promise is set within 10 s.
        delete owner;
        freed.set_value();
    };
    owner->Thread.Resume();
    EXPECT_EQ(freed.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace ravix
