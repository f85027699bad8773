// The bounds ravixd puts on what a flood can cost: token buckets by key, and the log's
// summing-up of like lines. Time is given to both, so nothing here waits.

#include "server/RateLimiter.h"
#include "server/ServerLog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TEST(RateLimiter, BurstThenOneTokenPerRefillPerKey) {
    TRateLimiter limiter({3, 10s, 100});
    const TClock::time_point start{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Take("a", start));
    }
    EXPECT_FALSE(limiter.Take("a", start));
    EXPECT_FALSE(limiter.Allows("a", start + 9s));
    EXPECT_TRUE(limiter.Allows("b", start)) << "keys do not share";
    EXPECT_TRUE(limiter.Take("a", start + 10s));
    EXPECT_FALSE(limiter.Take("a", start + 10s));
    // A long pause gives back no more than the burst.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Take("a", start + 1h));
    }
    EXPECT_FALSE(limiter.Take("a", start + 1h));
}

TEST(RateLimiter, AFullTableMakesRoomByForgettingTheKeyThatActedLongestAgo) {
    TRateLimiter limiter({2, 10s, 3});
    const TClock::time_point start{};
    for (const char* key : {"a", "b", "c"}) {
        EXPECT_TRUE(limiter.Take(key, start));
    }
    EXPECT_TRUE(limiter.Take("a", start + 1s));
    EXPECT_FALSE(limiter.Take("a", start + 1s)) << "a's burst is spent";
    // A key that never acted is never refused, however full the table.
    EXPECT_TRUE(limiter.Allows("d", start + 1s));
    EXPECT_TRUE(limiter.Take("d", start + 1s));
    EXPECT_EQ(limiter.KeyCount(), 3U);
    // "b" acted longest ago and made room; "a", busy lately, still owes its wait.
    EXPECT_FALSE(limiter.Take("a", start + 2s));
    EXPECT_TRUE(limiter.Take("b", start + 2s));
    EXPECT_TRUE(limiter.Take("b", start + 2s)) << "b came back with a whole burst";

    // A flood of ever new keys is neither refused nor grows the table, and a key that keeps
    // acting meanwhile keeps its bucket.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(limiter.Take("new" + std::to_string(i), start + 3s));
        EXPECT_FALSE(limiter.Take("a", start + 3s));
    }
    EXPECT_EQ(limiter.KeyCount(), 3U);
}

TEST(LogThrottle, LikeLinesBeyondTheBurstAreSummedUpOncePerInterval) {
    std::vector<std::string> lines;
    TLogThrottle throttle([&](std::string_view line) { lines.emplace_back(line); }, 10s, 2);
    const TClock::time_point start{};
    for (int i = 0; i < 5; ++i) {
        throttle.Line("refused", "refused " + std::to_string(i), start + 1s);
    }
    throttle.Line("other", "other 0", start + 2s);
    throttle.Flush(start + 9s);
    EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "refused 1", "other 0"}));
    // The interval is over: the held lines are counted in one line, and the kind starts afresh.
    throttle.Line("refused", "refused 5", start + 12s);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"refused 0", "refused 1", "other 0",
                                        "refused: ... 3 more like this in the last 11 s", "refused 5"}));
    throttle.Line("refused", "refused 6", start + 13s);
    throttle.Line("refused", "refused 7", start + 13s);
    throttle.Flush(start + 14s, true);
    EXPECT_EQ(lines.back(), "refused: ... 1 more like this in the last 2 s");
    EXPECT_EQ(lines.size(), 7U);
}

} // namespace
} // namespace ravix
