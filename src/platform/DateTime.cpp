/*
 * Converts between the stored day-count doubles and calendar fields or instants. Every conversion
 * passes through a "linear" millisecond count (ToLinear/FromLinear), which undoes the split
 * encoding of negative values and clamps to the years 1..9999. Calendar fields come from the
 * integer arithmetic of DaysFromCivil and CivilFromDays. Instants go through the C library's
 * localtime_r and mktime, so the TZ rules apply in both directions. The static_asserts tie the day
 * constants to the calendar functions at build time.
 */
#include "platform/DateTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ravix {
namespace {

using std::int64_t;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kEpochDays = 25569; // 1970-01-01
constexpr int64_t kMinDays = -693593; // 0001-01-01
constexpr int64_t kMaxDays = 2958465; // 9999-12-31
// "Linear" milliseconds: local wall-clock time counted from 1899-12-30 00:00
// without the split encoding of negative date-time values.
constexpr int64_t kMinLinear = kMinDays * kMsPerDay;
// The last millisecond of 9999-12-31: the start of the day after kMaxDays, less 1 ms.
constexpr int64_t kMaxLinear = (kMaxDays + 1) * kMsPerDay - 1;
// Instants whose local time can fall into that range, with room for any zone offset.
constexpr int64_t kMinUnixMs = (kMinDays - kEpochDays - 2) * kMsPerDay;
constexpr int64_t kMaxUnixMs = (kMaxDays - kEpochDays + 2) * kMsPerDay;

// Division that rounds toward minus infinity, where C++ truncates toward zero: FloorDiv(-1, 1000)
// is -1 but -1 / 1000 is 0. This keeps a negative millisecond count inside its own second or day,
// with a non-negative remainder.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so a leap day is the last day of its year; January and
    // February belong to the year before. For example, 2000-02-29 becomes year 1999, shifted month
    // 11.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 Gregorian years, exactly 146097 days, after which the leap pattern repeats.
    // FloorDiv keeps yearOfEra in 0..399 even for years before 0.
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 gives the days before shifted month m, with March as 0: m = 1 (April)
    // gives 31, m = 2 (May) gives 61.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    // Adds a leap day every fourth year and removes one each century; the 400-year rule is covered
    // by the era split.
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // The constant moves day 0 from the era's base to 1970-01-01, as the function's contract
    // states.
    return era * 146097 + dayOfEra - 719468;
}

struct TCivilDate {
    int64_t Year;
    int Month;
    int Day;
};

// Inverse of DaysFromCivil. It uses the same March-based year and undoes the shift at the end.
constexpr TCivilDate CivilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // The subtractions remove the extra leap days, so dividing by 365 does not overshoot on the
    // last day of a 4-, 100- or 400-year cycle.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverse of the (153 * m + 2) / 5 table: day of year 31 gives (155 + 2) / 153 = 1, which is
    // April.
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const auto month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // Shifted months 10 and 11 become January and February, which belong to the next calendar
    // year, hence the + 1.
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The stored day 0, the first allowed day and the last allowed day must agree with the calendar
// functions; a change to either side fails the build.
static_assert(DaysFromCivil(1899, 12, 30) == -kEpochDays);
static_assert(DaysFromCivil(1, 1, 1) == kMinDays - kEpochDays);
static_assert(CivilFromDays(kMaxDays - kEpochDays).Year == 9999);

// The fraction counts forward from midnight on both sides of zero, so its absolute value is added.
// For -1.25: days -1, fraction 0.25, linear -86 400 000 + 21 600 000 = -64 800 000 ms, which is
// 1899-12-29 06:00.
int64_t ToLinear(TDateTime value) {
    if (std::isnan(value)) {
        value = 0;
    }
    // Clamping the double first keeps the int64 conversion in range. The one spare day on each
    // side leaves the exact cut to the final clamp on milliseconds.
    value = std::clamp(value, static_cast<double>(kMinDays - 1), static_cast<double>(kMaxDays + 1));
    const double days = std::trunc(value);
    const double fraction = std::fabs(value - days);
    const int64_t linear =
        static_cast<int64_t>(days) * kMsPerDay + std::llround(fraction * static_cast<double>(kMsPerDay));
    return std::clamp(linear, kMinLinear, kMaxLinear);
}

// Inverse of ToLinear. The floored day keeps the time of day non-negative, and for negative days
// the fraction is subtracted to restore the forward-counting encoding: -64 800 000 gives days -1,
// fraction 0.25, result -1.25.
TDateTime FromLinear(int64_t linear) {
    linear = std::clamp(linear, kMinLinear, kMaxLinear);
    const int64_t days = FloorDiv(linear, kMsPerDay);
    const double fraction = static_cast<double>(linear - days * kMsPerDay) / static_cast<double>(kMsPerDay);
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// Splits the instant into local calendar fields with localtime_r and rebuilds linear milliseconds
// from them. The sub-second part travels separately because time_t holds whole seconds.
TDateTime LocalFromUnixMs(int64_t unixMs) {
    unixMs = std::clamp(unixMs, kMinUnixMs, kMaxUnixMs);
    // For instants before 1970, -1 ms gives seconds -1 and ms 999.
    const int64_t seconds = FloorDiv(unixMs, 1000);
    const int64_t ms = unixMs - seconds * 1000;
    const auto t = static_cast<std::time_t>(seconds);
    ::tzset(); // localtime_r need not notice a change of TZ by itself; mktime does
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        // If localtime_r fails, the instant is taken as UTC: adding the epoch's day offset turns
        // Unix ms into linear ms.
        return FromLinear(unixMs + kEpochDays * kMsPerDay);
    }
    const int64_t days =
        DaysFromCivil(local.tm_year + int64_t{1900}, local.tm_mon + 1, local.tm_mday) + kEpochDays;
    const int64_t secondOfDay = local.tm_hour * int64_t{3600} + local.tm_min * int64_t{60} + local.tm_sec;
    return FromLinear(days * kMsPerDay + secondOfDay * 1000 + ms);
}

bool SameFields(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Decodes linear ms into calendar fields, lets mktime apply the zone, and adds back the
// milliseconds that mktime cannot hold.
int64_t UnixMsFromLocal(TDateTime value) {
    const int64_t linear = ToLinear(value);
    const int64_t days = FloorDiv(linear, kMsPerDay);
    const int64_t msOfDay = linear - days * kMsPerDay;
    const TCivilDate date = CivilFromDays(days - kEpochDays);
    std::tm local{};
    local.tm_year = static_cast<int>(date.Year - 1900);
    local.tm_mon = date.Month - 1;
    local.tm_mday = date.Day;
    local.tm_hour = static_cast<int>(msOfDay / 3'600'000);
    local.tm_min = static_cast<int>(msOfDay / 60'000 % 60);
    local.tm_sec = static_cast<int>(msOfDay / 1000 % 60);
    local.tm_isdst = -1; // let the zone rules decide whether daylight saving applies
    // mktime normalizes `local` in place, so this untouched copy is what the -1 check compares
    // against.
    const std::tm wanted = local;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) {
        // -1 is also the valid answer for one second of 1969/1970; anything else is a failure.
        const std::time_t minusOne = -1;
        std::tm check{};
        // If local time one second before the epoch is not the requested time, the -1 meant
        // failure. The value is then taken as UTC, the same fallback LocalFromUnixMs uses.
        if (::localtime_r(&minusOne, &check) == nullptr || !SameFields(check, wanted)) {
            return (days - kEpochDays) * kMsPerDay + msOfDay;
        }
    }
    return static_cast<int64_t>(t) * 1000 + msOfDay % 1000;
}

} // namespace

// The range checks only bound each field. A day such as 31 April passes them; DaysFromCivil rolls
// it into 1 May, and the round trip below rejects it.
TDateTime EncodeDateTime(const TDateTimeParts& parts) {
    const auto inRange = [](int value, int low, int high) { return value >= low && value <= high; };
    if (!inRange(parts.Year, 1, 9999) || !inRange(parts.Month, 1, 12) || !inRange(parts.Day, 1, 31) ||
        !inRange(parts.Hour, 0, 23) || !inRange(parts.Minute, 0, 59) || !inRange(parts.Second, 0, 59) ||
        !inRange(parts.Millisecond, 0, 999)) {
        throw EDateTime("invalid date-time");
    }
    const int64_t days = DaysFromCivil(parts.Year, parts.Month, parts.Day);
    const TCivilDate check = CivilFromDays(days);
    if (check.Month != parts.Month || check.Day != parts.Day) {
        throw EDateTime("invalid date-time");
    }
    const int64_t msOfDay =
        ((parts.Hour * int64_t{60} + parts.Minute) * 60 + parts.Second) * 1000 + parts.Millisecond;
    return FromLinear((days + kEpochDays) * kMsPerDay + msOfDay);
}

// Rounding to the millisecond happens in ToLinear, so a value a hair before midnight can decode as
// 00:00 of the next day.
TDateTimeParts DecodeDateTime(TDateTime value) {
    const int64_t linear = ToLinear(value);
    const int64_t days = FloorDiv(linear, kMsPerDay);
    const int64_t msOfDay = linear - days * kMsPerDay;
    const TCivilDate date = CivilFromDays(days - kEpochDays);
    TDateTimeParts parts;
    parts.Year = static_cast<int>(date.Year);
    parts.Month = date.Month;
    parts.Day = date.Day;
    parts.Hour = static_cast<int>(msOfDay / 3'600'000);
    parts.Minute = static_cast<int>(msOfDay / 60'000 % 60);
    parts.Second = static_cast<int>(msOfDay / 1000 % 60);
    parts.Millisecond = static_cast<int>(msOfDay % 1000);
    return parts;
}

TDateTime Now() {
    return DateTimeFromTimePoint(std::chrono::system_clock::now());
}

TDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point instant) {
    // Flooring keeps an instant just before 1970 in its own millisecond, consistent with FloorDiv
    // elsewhere.
    return LocalFromUnixMs(std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch()).count());
}

std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value) {
    using std::chrono::milliseconds;
    using TClock = std::chrono::system_clock;
    // The clock's own range (about 1678 to 2262 with nanosecond ticks) is narrower than ours.
    const int64_t low = std::chrono::ceil<milliseconds>(TClock::time_point::min().time_since_epoch()).count();
    const int64_t high =
        std::chrono::floor<milliseconds>(TClock::time_point::max().time_since_epoch()).count();
    // The bounds are rounded inward (ceil and floor), so the duration_cast below stays inside the
    // clock's range.
    const int64_t ms = std::clamp(UnixMsFromLocal(value), low, high);
    return TClock::time_point(std::chrono::duration_cast<TClock::duration>(milliseconds(ms)));
}

TDateTime DateTimeFromUnix(int64_t seconds) {
    // Seconds are clamped before multiplying by 1000, so the product stays within int64.
    seconds = std::clamp(seconds, kMinUnixMs / 1000, kMaxUnixMs / 1000);
    return LocalFromUnixMs(seconds * 1000);
}

int64_t DateTimeToUnix(TDateTime value) {
    // Rounds toward minus infinity: an instant at -0.5 s gives -1.
    return FloorDiv(UnixMsFromLocal(value), 1000);
}

// Drops the milliseconds. The 32-byte buffer holds the 19 characters of any date from year 1 to
// 9999.
std::string FormatDateTime(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second);
    return text;
}

} // namespace ravix
