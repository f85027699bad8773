// The download limit against nginx on loopback: the budget of a second is
// handed out in slices, so that a limited download flows evenly, and the
// limit per second holds.

#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
using TSpeedLimitTest = TEngineFixture;

TEST_F(TSpeedLimitTest, ALimitedDownloadFlowsEvenlyAndKeepsItsLimitPerSecond) {
    constexpr std::int64_t kLimitKiB = 4096;
    constexpr double kLimitBytes = kLimitKiB * 1024.0;
    const TTempDir web;
    const auto source = MakePatternFile(web / "even.bin", 12 * 1024 * 1024, 3);
    TNginxServer nginx(web.Path());
    ASSERT_TRUE(nginx.Start());
    manager_->SetMaxDownBandwide(kLimitKiB);
    manager_->SetActive(true);
    TDownTask* task = Add(nginx.Url("/even.bin"), "even.bin");
    ASSERT_NE(task, nullptr);

    struct TSample {
        std::chrono::steady_clock::time_point At;
        std::int64_t Bytes = 0;
    };
    std::vector<TSample> samples;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!Finished(task) && std::chrono::steady_clock::now() < deadline) {
        samples.push_back({std::chrono::steady_clock::now(), task->DownloadedBytes()});
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(Finished(task)) << TaskStateText(task->State()) << " " << task->FailReason();
    ExpectDelivered(task, source);

    // Whatever the window (the test's own thread may be late), it carries its
    // share of the limit and at most half a second more: a whole second's
    // budget granted at once would arrive in one window.
    const auto first =
        std::find_if(samples.begin(), samples.end(), [](const TSample& s) { return s.Bytes > 0; });
    ASSERT_NE(first, samples.end());
    for (auto it = first; it + 1 != samples.end(); ++it) {
        const double seconds = std::chrono::duration<double>((it + 1)->At - it->At).count();
        const std::int64_t bytes = (it + 1)->Bytes - it->Bytes;
        EXPECT_LE(static_cast<double>(bytes), kLimitBytes * (seconds + 0.5))
            << "window of " << seconds << " s at sample " << (it - samples.begin());
    }
    // The limit per second holds over the whole download.
    const double total = std::chrono::duration<double>(samples.back().At - first->At).count();
    EXPECT_LE(static_cast<double>(samples.back().Bytes - first->Bytes), kLimitBytes * (total + 0.5));
}

} // namespace
} // namespace ravix::test
