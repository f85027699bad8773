#include "sources/DateFunc.h"

#include <cmath>
#include <limits>

namespace ravix {
namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMillisPerDay = kSecondsPerDay * 1000.0;
constexpr double kUnixEpochDays = 25569.0;

// The span in whole milliseconds: an hour or a second stored as a fraction of
// a day is not exact in binary, and truncating the raw product would lose one
// (1/24 of a day times 24 is just below 1).
std::int64_t MillisBetween(double a, double b) {
    const double millis = std::round(std::fabs(b - a) * kMillisPerDay);
    constexpr auto kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (!(millis < kMax)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(millis);
}

} // namespace

std::int64_t HourSpan(double a, double b) {
    return MillisBetween(a, b) / 3600000;
}

std::int64_t SecondSpan(double a, double b) {
    return MillisBetween(a, b) / 1000;
}

double IncSeconds(std::int64_t seconds, double dateTime) {
    return dateTime + static_cast<double>(seconds) / kSecondsPerDay;
}

double UnixToDateTime(std::int64_t seconds) {
    return static_cast<double>(seconds) / kSecondsPerDay + kUnixEpochDays;
}

} // namespace ravix
