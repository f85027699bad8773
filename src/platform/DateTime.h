#pragma once

// Date-time values as the program stores them: a double counting days since
// 1899-12-30 00:00 in LOCAL time, the fraction being the time of day. Before
// that day the integer part is negative and the fraction still counts forward
// from midnight (-1.25 is 1899-12-29 06:00). Values are kept within the years
// 1 to 9999: anything outside is taken as the nearest end, NaN as 0.
//
// Conversion to and from instants goes through the C library's time zone
// rules (TZ), so it is right on either side of a daylight-saving change. A
// local time skipped by such a change maps to an instant next to it and one
// that occurs twice maps to one of the two, as the C library chooses.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ravix {

using TDateTime = double;

// 1970-01-01 00:00.
inline constexpr TDateTime kUnixEpochDateTime = 25569.0;

class EDateTime : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TDateTimeParts {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// Throws EDateTime when a field is out of its range (year 1..9999, a real day of the month, 0..23 hours…).
TDateTime EncodeDateTime(const TDateTimeParts& parts);
// Rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);

TDateTime Now();
TDateTime DateTimeFromTimePoint(std::chrono::system_clock::time_point instant);
std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value);
TDateTime DateTimeFromUnix(std::int64_t seconds);
// Whole seconds, rounded down.
std::int64_t DateTimeToUnix(TDateTime value);

// "yyyy-mm-dd hh:nn:ss".
std::string FormatDateTime(TDateTime value);

} // namespace ravix
