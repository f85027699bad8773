#include "sources/FormatFunc.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ravix {
namespace {

// std::to_chars ignores the locale, unlike printf, which follows LC_NUMERIC
// once a GUI toolkit has adopted the user's locale. Halves round away from
// zero (1.25 KB/s shows as 1.3), as users expect, not to even.
std::string Fixed(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded,
                                         std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        return "0";
    }
    return std::string(buffer.data(), end);
}

std::string TwoDigits(std::int32_t value) {
    // "%.2d": at least two digits, the sign in front of them.
    std::array<char, 16> buffer{};
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.2d", value);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

} // namespace

std::string FormatSize(std::int64_t bytes) {
    constexpr std::int64_t kKiB = 1024;
    constexpr std::int64_t kMiB = kKiB * 1024;
    constexpr std::int64_t kGiB = kMiB * 1024;
    const auto value = static_cast<double>(bytes);
    if (bytes < kKiB) {
        return Fixed(value, 2) + " Byte";
    }
    if (bytes < kMiB) {
        return Fixed(value / static_cast<double>(kKiB), 2) + " KB";
    }
    if (bytes < kGiB) {
        return Fixed(value / static_cast<double>(kMiB), 2) + " MB";
    }
    return Fixed(value / static_cast<double>(kGiB), 2) + " GB";
}

std::string FormatSpeed(std::int64_t bytesPerSecond) {
    if (bytesPerSecond < 1024) {
        return std::to_string(bytesPerSecond) + " B/s";
    }
    return Fixed(static_cast<double>(bytesPerSecond) / 1024.0, 1) + " KB/s";
}

// A negative duration (a clock that went back) is shown with its signs, as the
// "%.2d" fields write them; only a negative seconds field becomes 00.
std::string FormatDuration(std::int32_t seconds) {
    if (seconds == 0) {
        return "00:00:00";
    }
    const std::int32_t hours = seconds / 3600;
    const std::int32_t minutes = (seconds % 3600) / 60;
    std::int32_t rest = seconds - hours * 3600 - minutes * 60;
    if (rest < 0) {
        rest = 0;
    }
    return TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(rest);
}

} // namespace ravix
