/*
 * Exercises TDWORDBloomFilter as an exact set of 32-bit values rather than a probabilistic one.
 * Every test checks both that held values are found and that other values are not, and that Count
 * tracks only distinct values. Contains takes a flag; when the flag is true, a missing value is
 * inserted but is still reported as missing. A set built with an explicit capacity throws
 * EIOBlockLinkedLists for each new value once full, yet keeps accepting values it already holds.
 * The last test runs four threads of insert-on-miss lookups over overlapping values.
 */
#include "core/DWORDBloomFilter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(DWORDBloomFilterTest, NewSetIsEmpty) {
    TDWORDBloomFilter set;
    // A default-built set holds up to 100000 values.
    EXPECT_EQ(set.GetCapacity(), 100000U);
    EXPECT_EQ(set.Count(), 0U);
    // Probes with the add flag off, including 0xFFFFFFFF. A look-only Contains must leave Count at
    // zero.
    for (const std::uint32_t v : {0U, 1U, 100000U, 0x7F000001U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(set.Contains(v, false));
    }
    EXPECT_EQ(set.Count(), 0U) << "looking adds nothing";
}

TEST(DWORDBloomFilterTest, AddContainsAndCount) {
    struct TCase {
        const char* Name;
        std::vector<std::uint32_t> Added;
        std::vector<std::uint32_t> Absent;
        std::uint32_t Count;
    };
    // 0xFFFFFFFF is 4294967295, so 67295, 167295 and 267295 share its remainder mod 100000, just
    // as 1, 100001, 200001 and 300001 share remainder 1. The absent members show that lookups
    // compare whole values, not just remainders.
    const std::array cases{
        TCase{"one value", {42}, {41, 43, 0}, 1},
        TCase{"adding again changes nothing", {42, 42, 42}, {0}, 1},
        TCase{"values colliding in a bucket", {1, 100001, 200001}, {300001, 2}, 3},
        TCase{"zero", {0}, {100000}, 1},
        // All bits set is also what marks a free node in the table.
        TCase{"all bits set", {0xFFFFFFFF}, {67295, 0xFFFFFFFE}, 1},
        TCase{"all bits set and its bucket neighbours", {0xFFFFFFFF, 67295, 167295, 0xFFFFFFFF}, {267295}, 3},
        TCase{"bucket neighbours first", {67295, 0xFFFFFFFF, 167295}, {267295}, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDWORDBloomFilter set;
        for (const std::uint32_t v : c.Added) {
            set.Add(v);
        }
        for (const std::uint32_t v : c.Added) {
            EXPECT_TRUE(set.Contains(v, false)) << v;
        }
        for (const std::uint32_t v : c.Absent) {
            EXPECT_FALSE(set.Contains(v, false)) << v;
        }
        EXPECT_EQ(set.Count(), c.Count);
    }
}

// Contains(v, true) returns false for a missing value yet stores it, so the second call finds it.
// 0xFFFFFFFF is handled the same way.
TEST(DWORDBloomFilterTest, ContainsCanAddWhatIsMissing) {
    TDWORDBloomFilter set;
    EXPECT_FALSE(set.Contains(7, true)) << "missing, reported as missing";
    EXPECT_EQ(set.Count(), 1U);
    EXPECT_TRUE(set.Contains(7, true));
    EXPECT_TRUE(set.Contains(7, false));
    EXPECT_EQ(set.Count(), 1U);
    EXPECT_FALSE(set.Contains(0xFFFFFFFF, true));
    EXPECT_TRUE(set.Contains(0xFFFFFFFF, false));
    EXPECT_EQ(set.Count(), 2U);
}

TEST(DWORDBloomFilterTest, FullSetRefusesNewValuesOnly) {
    struct TCase {
        const char* Name;
        std::array<std::uint32_t, 3> Held;
        std::uint32_t Fourth;
    };
    const std::array cases{
        TCase{"spread", {10, 11, 12}, 13},
        TCase{"same bucket", {3, 6, 9}, 12},
        TCase{"all bits set held", {0xFFFFFFFF, 1, 2}, 4},
        TCase{"all bits set fourth", {1, 2, 4}, 0xFFFFFFFF},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // With capacity 3, a fourth distinct value makes Add throw and makes Contains with the add
        // flag throw. A look-only Contains just reports false.
        TDWORDBloomFilter set(3);
        for (const std::uint32_t v : c.Held) {
            set.Add(v);
        }
        try {
            set.Add(c.Fourth);
            ADD_FAILURE() << "fourth value added";
        } catch (const EIOBlockLinkedLists& e) {
            EXPECT_STREQ(e.what(), "块空间不足");
        }
        EXPECT_THROW((void)set.Contains(c.Fourth, true), EIOBlockLinkedLists);
        EXPECT_FALSE(set.Contains(c.Fourth, false));
        set.Add(c.Held[1]); // already held: no room needed
        // Contains with the add flag on a value already held returns true and needs no room.
        EXPECT_TRUE(set.Contains(c.Held[2], true));
        EXPECT_EQ(set.Count(), 3U);
    }
}

TEST(DWORDBloomFilterTest, FillsToCapacity) {
    // Adds 1000 distinct multiples of 7919; the largest is 999 * 7919 = 7911081, so none wrap and
    // the set fills exactly. 1 is not such a multiple, so it needs a new slot and throws.
    TDWORDBloomFilter set(1000);
    for (std::uint32_t v = 0; v < 1000; ++v) {
        set.Add(v * 7919U);
    }
    EXPECT_EQ(set.Count(), 1000U);
    for (std::uint32_t v = 0; v < 1000; ++v) {
        ASSERT_TRUE(set.Contains(v * 7919U, false)) << v;
    }
    EXPECT_THROW(set.Add(1), EIOBlockLinkedLists);
}

TEST(DWORDBloomFilterTest, EachValueIsReportedMissingToExactlyOneThread) {
    TDWORDBloomFilter set(10000);
    constexpr std::uint32_t kValues = 4000;
    std::atomic<std::uint32_t> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&set, &missing, t] {
            for (std::uint32_t i = 0; i < kValues; ++i) {
                // Threads with equal t % 2 offer identical sequences. The odd multiplier keeps i *
                // 2654435761 distinct mod 2^32 for every i.
                const std::uint32_t v = (i * 2654435761U) + static_cast<std::uint32_t>(t % 2);
                if (!set.Contains(v, true)) {
                    ++missing;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Threads 0 and 2 offer the same values, as do 1 and 3: 2 * kValues distinct ones.
    EXPECT_EQ(set.Count(), 2 * kValues);
    // The miss count equals the number of distinct values, so no value was reported missing to two
    // racing threads.
    EXPECT_EQ(missing.load(), 2 * kValues);
}

} // namespace
} // namespace ravix
