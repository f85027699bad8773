#pragma once

// Date-time arithmetic on the program's date-time values: days since
// 1899-12-30 as a double, the fraction being the time of day.

#include <cstdint>

namespace ravix {

// Whole hours between `a` and `b`, whichever comes first, truncated.
std::int64_t HourSpan(double a, double b);

// Whole seconds between `a` and `b`, whichever comes first, truncated.
std::int64_t SecondSpan(double a, double b);

// `dateTime` moved by `seconds` (negative moves back).
double IncSeconds(std::int64_t seconds, double dateTime);

// Date-time of a count of seconds since 1970-01-01 (no time-zone shift).
double UnixToDateTime(std::int64_t seconds);

} // namespace ravix
