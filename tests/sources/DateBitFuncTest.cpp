#include "sources/BitFunc.h"
#include "sources/DateFunc.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

constexpr double kHour = 1.0 / 24.0;
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMilli = kSecond / 1000.0;

TEST(DateSpanTest, Table) {
    struct TCase {
        const char* Label;
        double A;
        double B;
        std::int64_t Hours;
        std::int64_t Seconds;
    };
    const double leap = 43890.0; // 2020-02-29
    const std::array<TCase, 9> cases = {{
        {"same moment", leap, leap, 0, 0},
        {"exactly one hour", 0.0, kHour, 1, 3600},
        {"one hour from a real date", leap + 0.1, leap + 0.1 + kHour, 1, 3600},
        {"a millisecond short of an hour", leap, leap + kHour - kMilli, 0, 3599},
        {"one and a half seconds", leap, leap + 1.5 * kSecond, 0, 1},
        {"reversed order", leap + 3 * kHour, leap, 3, 10800},
        {"ten days", leap, leap + 10.0, 240, 864000},
        {"across the 1899 origin", -0.5, 0.5, 24, 86400},
        {"a thousand years", 0.0, 365250.0, 8766000, 31557600000LL},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(HourSpan(c.A, c.B), c.Hours);
        EXPECT_EQ(SecondSpan(c.A, c.B), c.Seconds);
    }
}

TEST(DateSpanTest, SecondsBetweenUnixTimesSurviveTheRoundTrip) {
    for (const std::int64_t start : {0LL, 1582950896LL, 1700000000LL, 4102444800LL}) {
        for (const std::int64_t step : {1LL, 59LL, 3601LL, 86399LL}) {
            SCOPED_TRACE(start + step);
            EXPECT_EQ(SecondSpan(UnixToDateTime(start), UnixToDateTime(start + step)), step);
            EXPECT_EQ(SecondSpan(UnixToDateTime(start), IncSeconds(step, UnixToDateTime(start))), step);
        }
    }
}

TEST(DateArithmeticTest, Table) {
    EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0);
    EXPECT_DOUBLE_EQ(UnixToDateTime(86400), 25570.0);
    EXPECT_DOUBLE_EQ(UnixToDateTime(-86400 * 25569LL), 0.0);
    EXPECT_NEAR(UnixToDateTime(1582979696), 43890.0 + (12.0 * 3600 + 34 * 60 + 56) / 86400.0, 1e-9);
    EXPECT_DOUBLE_EQ(IncSeconds(3600, 43890.0), 43890.0 + kHour);
    EXPECT_DOUBLE_EQ(IncSeconds(-86400, 43890.5), 43889.5);
    EXPECT_DOUBLE_EQ(IncSeconds(0, 1.25), 1.25);
}

TEST(DivModTest, Table) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct TCase {
        std::int64_t A;
        std::int64_t B;
        std::int64_t Quotient;
        std::int64_t Remainder;
    };
    const std::array<TCase, 9> cases = {{
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {0, 5, 0, 0},
        {3725, 3600, 1, 125},
        {7, 0, 0, 7},
        {kMin, -1, kMin, 0},
        {kMin, 1, kMin, 0},
        {5, -1, -5, 0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.A) + " / " + std::to_string(c.B));
        std::int64_t q = 99;
        std::int64_t r = 99;
        DivMod(c.A, c.B, q, r);
        EXPECT_EQ(q, c.Quotient);
        EXPECT_EQ(r, c.Remainder);
    }
}

TEST(BitTest, MaskBitsTakenModulo32) {
    struct TCase {
        std::uint32_t Mask;
        int Bit;
        std::uint32_t After;
    };
    const std::array<TCase, 7> cases = {{
        {0, 0, 1U},
        {0, 31, 0x80000000U},
        {0, 32, 1U},
        {0, 33, 2U},
        {0, -1, 0x80000000U},
        {5, 0, 5U},
        {0x0F, 4, 0x1FU},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Bit);
        EXPECT_EQ(SetBit(c.Mask, c.Bit), c.After);
        EXPECT_TRUE(BitIsSet(c.After, c.Bit));
    }
    EXPECT_FALSE(BitIsSet(1U, 1));
    EXPECT_FALSE(BitIsSet(0U, 0));
    EXPECT_TRUE(BitIsSet(0x80000000U, 63));
}

TEST(BitTest, ArrayBitsLowestFirstAndBoundsSafe) {
    std::array<std::uint32_t, 3> words{};
    for (const std::size_t index : {0U, 31U, 32U, 95U}) {
        SetBitInArray(words, index, true);
    }
    EXPECT_EQ(words, (std::array<std::uint32_t, 3>{0x80000001U, 1U, 0x80000000U}));
    struct TCase {
        std::size_t Index;
        int Bit;
    };
    const std::array<TCase, 7> cases = {{
        {0, 1},
        {1, 0},
        {31, 1},
        {32, 1},
        {95, 1},
        {96, 0},
        {std::numeric_limits<std::size_t>::max(), 0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Index);
        EXPECT_EQ(GetBitInArray(words, c.Index), c.Bit);
    }
    // Writes beyond the array are dropped.
    SetBitInArray(words, 96, true);
    SetBitInArray(words, std::numeric_limits<std::size_t>::max(), true);
    EXPECT_EQ(words, (std::array<std::uint32_t, 3>{0x80000001U, 1U, 0x80000000U}));
    SetBitInArray(words, 31, false);
    EXPECT_EQ(words[0], 1U);
    EXPECT_EQ(GetBitInArray(words, 31), 0);
    SetBitInArray(std::span<std::uint32_t>(), 0, true);
    EXPECT_EQ(GetBitInArray(std::span<const std::uint32_t>(), 0), 0);
}

} // namespace
} // namespace ravix
