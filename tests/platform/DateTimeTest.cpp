/*
 * Checks TDateTime, a double that counts days from 1899-12-30 00:00 and holds the time of day as
 * its fraction, so 25569.0 is 1970-01-01. Conversions from Unix seconds and system_clock time
 * points give local wall time in the zone set by TTimeZoneGuard, and the conversions back must
 * invert them exactly. Field encoding and decoding, text formatting, rejection of impossible dates
 * and clamping to the years 1 to 9999 are checked alongside.
 */
#include "platform/DateTime.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::TTimeZoneGuard;

// POSIX zone rules, so the tests do not depend on installed zone files.
constexpr const char* kUtc = "UTC0";
// In POSIX TZ rules, "CST-8" is eight hours east of UTC with no daylight saving; "M3.2.0" is the
// second Sunday of March and "M11.1.0" the first Sunday of November, and Berlin's "/3" puts its
// autumn change at 03:00.
constexpr const char* kShanghai = "CST-8";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct TKnownCase {
    const char* Name;
    const char* Zone;
    std::int64_t Unix;
    // The same instant as Unix, as local time in Zone; Text is its formatted form.
    TDateTime Value;
    const char* Text;
};

// Unix 0 in New York is 19:00 on the evening before, so the day part drops to 25568 and 19/24 is
// added. At the spring change, 1615705199 is 01:59:59 EST and the next second is 03:00 EDT,
// 44269.125, so the skipped hour never appears.
TEST(DateTime, KnownInstantsInSeveralZones) {
    const std::array cases{
        TKnownCase{"Unix epoch in UTC", kUtc, 0, 25569.0, "1970-01-01 00:00:00"},
        TKnownCase{"Unix epoch in Shanghai", kShanghai, 0, 25569.0 + 8.0 / 24, "1970-01-01 08:00:00"},
        TKnownCase{"Unix epoch in New York", kNewYork, 0, 25568.0 + 19.0 / 24, "1969-12-31 19:00:00"},
        TKnownCase{"2000-01-01 noon, UTC", kUtc, 946728000, 36526.5, "2000-01-01 12:00:00"},
        TKnownCase{"2000-01-01 noon, Shanghai", kShanghai, 946699200, 36526.5, "2000-01-01 12:00:00"},
        TKnownCase{"2000-01-01 noon, New York winter", kNewYork, 946746000, 36526.5, "2000-01-01 12:00:00"},
        TKnownCase{"2021-07-01 noon, New York summer", kNewYork, 1625155200, 44378.5, "2021-07-01 12:00:00"},
        TKnownCase{"last second before spring forward", kNewYork, 1615705199,
                   44269.0 + (1.0 * 3600 + 59 * 60 + 59) / 86400, "2021-03-14 01:59:59"},
        TKnownCase{"first second after spring forward", kNewYork, 1615705200, 44269.125,
                   "2021-03-14 03:00:00"},
        TKnownCase{"Berlin before the change", kBerlin, 1616893199,
                   44283.0 + (1.0 * 3600 + 59 * 60 + 59) / 86400, "2021-03-28 01:59:59"},
        TKnownCase{"Berlin after the change", kBerlin, 1616893200, 44283.125, "2021-03-28 03:00:00"},
        TKnownCase{"leap day", kUtc, 1709208000, 45351.5, "2024-02-29 12:00:00"},
        TKnownCase{"before 1899-12-30: negative with a forward fraction", kUtc, -2209226400, -1.25,
                   "1899-12-29 06:00:00"},
        TKnownCase{"1900-01-01", kUtc, -2208988800, 2.0, "1900-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set for each case and restored at the end of the iteration, so the conversions below see
        // only that case's zone.
        const TTimeZoneGuard zone(c.Zone);
        // A tolerance of 1e-9 day is about 86 microseconds, far under a second.
        EXPECT_NEAR(DateTimeFromUnix(c.Unix), c.Value, 1e-9);
        EXPECT_EQ(FormatDateTime(DateTimeFromUnix(c.Unix)), c.Text);
        // The conversion back must give the exact integer second, not just a nearby one.
        EXPECT_EQ(DateTimeToUnix(c.Value), c.Unix);
        const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(c.Unix));
        EXPECT_NEAR(DateTimeFromTimePoint(instant), c.Value, 1e-9);
        EXPECT_EQ(DateTimeToTimePoint(c.Value), instant);
    }
}

// Across both daylight-saving changes of a year, every half hour converts there and back.
TEST(DateTime, RoundTripsThroughoutAYearInADstZone) {
    const TTimeZoneGuard zone(kNewYork);
    const std::int64_t start = 1609459200; // 2021-01-01 00:00 UTC
    // Steps of 1800 seconds over 366 days, 17568 instants, cover both of the 2021 daylight-saving
    // changes.
    for (std::int64_t t = start; t < start + 366 * 86400; t += 1800) {
        const TDateTime value = DateTimeFromUnix(t);
        const std::int64_t back = DateTimeToUnix(value);
        // In the repeated hour of the autumn change both instants show the same
        // local time; the way back picks one of them.
        if (back != t) {
            EXPECT_EQ(FormatDateTime(DateTimeFromUnix(back)), FormatDateTime(value)) << t;
            // The two instants of a repeated local hour lie exactly one hour apart, which is the
            // size of the New York shift.
            EXPECT_EQ(std::llabs(back - t), 3600) << t;
        }
    }
}

TEST(DateTime, MillisecondsSurviveTheTimePointRoundTrip) {
    const TTimeZoneGuard zone(kBerlin);
    using namespace std::chrono;
    const system_clock::time_point instant =
        system_clock::time_point(seconds(1625155200)) + milliseconds(987);
    const TDateTime value = DateTimeFromTimePoint(instant);
    EXPECT_EQ(DecodeDateTime(value).Millisecond, 987);
    EXPECT_EQ(DateTimeToTimePoint(value), instant);
    // Below a millisecond is dropped, rounding down also before 1970.
    EXPECT_EQ(DateTimeToTimePoint(DateTimeFromTimePoint(instant + microseconds(999))), instant);
    const auto early = system_clock::time_point(seconds(-1000)) + milliseconds(1);
    // early is -999.999 s; adding 500 microseconds gives -999.9985 s, which rounds down to
    // -999.999 s again, whereas cutting toward zero would give -999.998 s.
    EXPECT_EQ(DateTimeToTimePoint(DateTimeFromTimePoint(early + microseconds(500))), early);
}

// Every second of a day formats as itself, though most are not exact in binary.
TEST(DateTime, EverySecondOfADayFormatsExactly) {
    for (int s = 0; s < 86400; ++s) {
        // Most of these fractions are not exact in binary, so formatting has to round to the
        // nearest second; cutting off could show a second one too low.
        const TDateTime value = 36526.0 + s / 86400.0;
        char expected[32];
        std::snprintf(expected, sizeof(expected), "2000-01-01 %02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
        // ASSERT stops at the first wrong second instead of reporting thousands of failures.
        ASSERT_EQ(FormatDateTime(value), expected) << s;
    }
    // Just below midnight rounds to the next day, not to "24:00:00".
    EXPECT_EQ(FormatDateTime(36527.0 - 1e-10), "2000-01-02 00:00:00");
}

struct TEncodeCase {
    const char* Name;
    TDateTimeParts Parts;
    TDateTime Value;
};

TEST(DateTime, EncodesAndDecodesFields) {
    const std::array cases{
        TEncodeCase{"zero", {1899, 12, 30, 0, 0, 0, 0}, 0.0},
        TEncodeCase{"noon 2000-01-01", {2000, 1, 1, 12, 0, 0, 0}, 36526.5},
        TEncodeCase{"leap day", {2024, 2, 29, 0, 0, 0, 0}, 45351.0},
        TEncodeCase{"day before zero", {1899, 12, 29, 6, 0, 0, 0}, -1.25},
        TEncodeCase{"first day", {1, 1, 1, 0, 0, 0, 0}, -693593.0},
        TEncodeCase{"last day", {9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
        TEncodeCase{"milliseconds", {2000, 1, 1, 0, 0, 0, 500}, 36526.0 + 0.5 / 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_NEAR(EncodeDateTime(c.Parts), c.Value, 1e-9);
        const TDateTimeParts back = DecodeDateTime(c.Value);
        EXPECT_EQ(back.Year, c.Parts.Year);
        EXPECT_EQ(back.Month, c.Parts.Month);
        EXPECT_EQ(back.Day, c.Parts.Day);
        EXPECT_EQ(back.Hour, c.Parts.Hour);
        EXPECT_EQ(back.Minute, c.Parts.Minute);
        EXPECT_EQ(back.Second, c.Parts.Second);
        EXPECT_EQ(back.Millisecond, c.Parts.Millisecond);
    }
}

TEST(DateTime, RejectsImpossibleFields) {
    // The cases are February 29 in a non-leap year, April 31, months 0 and 13, years 0 and 10000
    // outside 1 to 9999, hour 24 and second 60; each must throw EDateTime.
    const std::array<TDateTimeParts, 8> invalid{{
        {2001, 2, 29, 0, 0, 0, 0},
        {2000, 4, 31, 0, 0, 0, 0},
        {2000, 13, 1, 0, 0, 0, 0},
        {2000, 0, 1, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0, 0},
        {10000, 1, 1, 0, 0, 0, 0},
        {2000, 1, 1, 24, 0, 0, 0},
        {2000, 1, 1, 0, 0, 60, 0},
    }};
    for (const auto& parts : invalid) {
        SCOPED_TRACE(std::to_string(parts.Year) + "-" + std::to_string(parts.Month) + "-" +
                     std::to_string(parts.Day));
        EXPECT_THROW(EncodeDateTime(parts), EDateTime);
    }
}

// NaN formats as day zero, and values past either end show the first or last second of the
// supported range.
TEST(DateTime, OutOfRangeValuesAreClampedNotUndefined) {
    const TTimeZoneGuard zone(kUtc);
    EXPECT_EQ(FormatDateTime(std::nan("")), "1899-12-30 00:00:00");
    EXPECT_EQ(FormatDateTime(1e12), "9999-12-31 23:59:59");
    EXPECT_EQ(FormatDateTime(-1e12), "0001-01-01 00:00:00");
    EXPECT_EQ(FormatDateTime(std::numeric_limits<double>::infinity()), "9999-12-31 23:59:59");
    // 2958465.5 is noon on 9999-12-31, which is 253402257600 seconds in UTC.
    EXPECT_EQ(DateTimeToUnix(2958465.5), 253402257600);
    // The largest and smallest int64 second counts are clamped as well, without overflowing the
    // day count.
    EXPECT_EQ(FormatDateTime(DateTimeFromUnix(std::numeric_limits<std::int64_t>::max())),
              "9999-12-31 23:59:59");
    EXPECT_EQ(FormatDateTime(DateTimeFromUnix(std::numeric_limits<std::int64_t>::min())),
              "0001-01-01 00:00:00");
    // The clock's range ends long before 9999; the conversion stops at its end.
    EXPECT_EQ(DateTimeToTimePoint(2958465.0),
              std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::milliseconds>(
                  std::chrono::system_clock::time_point::max().time_since_epoch())));
}

TEST(DateTime, NowLiesBetweenTwoReadingsOfTheClock) {
    // No zone is set here, so Now is compared with clock readings in whatever zone the process
    // has.
    const auto before = std::chrono::system_clock::now();
    const TDateTime now = Now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(DateTimeFromTimePoint(before), now);
    EXPECT_LE(now, DateTimeFromTimePoint(after));
}

} // namespace
} // namespace ravix
