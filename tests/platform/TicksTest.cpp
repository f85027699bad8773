/*
 * Checks the wrap-safe helpers for a 32-bit millisecond tick counter. Distances and order are
 * taken modulo 2^32, and deadlines set before the counter wraps must still be reached after it.
 * The live counter read through GetTickCount must never seem to move backwards. Each table case
 * drives every comparison at once, and SCOPED_TRACE names the failing case.
 */
#include "platform/Ticks.h"

#include <array>

#include <gtest/gtest.h>

namespace ravix {
namespace {

struct TTickCase {
    const char* Name;
    std::uint32_t Earlier;
    std::uint32_t Later;
    std::uint32_t Elapsed;
};

// Pairs of ticks `Elapsed` ms apart, many of them across the 32-bit wrap.
TEST(Ticks, ComparisonsHoldAcrossTheWrap) {
    // In "30 s across the wrap" the earlier tick is 16384 below 2^32, so 30000 ms later lands on
    // 30000 − 16384 = 13616. The 0x7FFFFFFF cases are the widest gaps for which Later still counts
    // as after Earlier.
    const std::array cases{
        TTickCase{"plain", 1000, 1500, 500},
        TTickCase{"equal", 77, 77, 0},
        TTickCase{"just across the wrap", 0xFFFFFFFFU, 0, 1},
        TTickCase{"across the wrap", 0xFFFFFFF0U, 0x10, 0x20},
        TTickCase{"30 s across the wrap", 0xFFFFC000U, 13616, 30000},
        TTickCase{"largest distance that still orders", 0x80000000U, 0xFFFFFFFFU, 0x7FFFFFFF},
        TTickCase{"largest distance from zero", 0, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TicksBetween(c.Earlier, c.Later), c.Elapsed);
        EXPECT_EQ(TickIsAfter(c.Later, c.Earlier), c.Elapsed != 0);
        EXPECT_FALSE(TickIsAfter(c.Earlier, c.Later));
        // A deadline at the later tick is reached at that tick and not one ms before.
        EXPECT_TRUE(TickDeadlineReached(c.Later, c.Later));
        // When Later is 0 ("just across the wrap"), Later - 1 wraps to 0xFFFFFFFF, so this
        // one-ms-early check also runs across the wrap.
        EXPECT_FALSE(TickDeadlineReached(c.Later, c.Later - 1));
        EXPECT_TRUE(TickDeadlineReached(c.Earlier, c.Later));
        // A deadline at the later tick, checked at the earlier one, counts as reached only when
        // both are the same tick.
        EXPECT_EQ(TickDeadlineReached(c.Later, c.Earlier), c.Elapsed == 0);
    }
}

TEST(Ticks, DeadlineSetBeforeTheWrapIsReachedAfterIt) {
    const std::uint32_t start = 0xFFFFFF00U;
    const std::uint32_t deadline = start + 5000; // wraps to 4744
    EXPECT_FALSE(TickDeadlineReached(deadline, start));
    // 0xFFFFFFFF is numerically far above the wrapped deadline 4744, yet it must count as before
    // it.
    EXPECT_FALSE(TickDeadlineReached(deadline, 0xFFFFFFFFU));
    EXPECT_FALSE(TickDeadlineReached(deadline, 4743));
    EXPECT_TRUE(TickDeadlineReached(deadline, 4744));
    EXPECT_TRUE(TickDeadlineReached(deadline, 10000));
}

TEST(Ticks, CounterNeverRunsBackwards) {
    std::uint32_t previous = GetTickCount();
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t now = GetTickCount();
        EXPECT_FALSE(TickIsAfter(previous, now));
        previous = now;
    }
    const std::uint32_t start = GetTickCount();
    // A start tick read just now lies far less than half the counter's range in the past, which is
    // where order would flip.
    EXPECT_LT(TicksSince(start), 0x80000000U);
    EXPECT_TRUE(TickDeadlineReached(start));
    // 0x70000000 ms ahead is still within half the range, so that deadline must not count as
    // reached yet.
    EXPECT_FALSE(TickDeadlineReached(start + 0x70000000U));
}

} // namespace
} // namespace ravix
