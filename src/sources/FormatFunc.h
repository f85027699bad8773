#pragma once

// Size, speed and duration texts shown to the user. The decimal separator is
// always '.', whatever locale the process runs in.

#include <cstdint>
#include <string>

namespace ravix {

// "1.50 KB": two decimals with Byte, KB, MB or GB (negative values in Byte).
std::string FormatSize(std::int64_t bytes);

// "1023 B/s" below 1 KiB/s (negative values included), else "1.5 KB/s" at any speed.
std::string FormatSpeed(std::int64_t bytesPerSecond);

// "hh:mm:ss"; hours may take more than two digits.
std::string FormatDuration(std::int32_t seconds);

} // namespace ravix
