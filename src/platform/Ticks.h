#pragma once

// The 32-bit millisecond tick counter. It wraps after about 49.7 days, so ticks
// are only ever compared through their unsigned difference: the helpers below
// are right across the wrap as long as the two ticks are less than 2^31 ms
// (about 24.8 days) apart.

#include <cstdint>

namespace ravix {

// Milliseconds of the steady clock, truncated to 32 bits.
std::uint32_t GetTickCount();

// Milliseconds from `start` to `now`.
constexpr std::uint32_t TicksBetween(std::uint32_t start, std::uint32_t now) {
    return now - start;
}

// Milliseconds from `start` to the current tick.
std::uint32_t TicksSince(std::uint32_t start);

// True when tick `a` lies after tick `b`.
constexpr bool TickIsAfter(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

// True once `now` has reached `deadline`.
constexpr bool TickDeadlineReached(std::uint32_t deadline, std::uint32_t now) {
    return static_cast<std::int32_t>(now - deadline) >= 0;
}

// True once the current tick has reached `deadline`.
bool TickDeadlineReached(std::uint32_t deadline);

} // namespace ravix
