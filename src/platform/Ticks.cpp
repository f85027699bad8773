/*
 * Reads the steady clock as 32-bit milliseconds and feeds it to the header's wrap-safe
 * comparisons; the clock's epoch is unspecified, so only differences between ticks mean anything.
 */
#include "platform/Ticks.h"

#include <chrono>

namespace ravix {

std::uint32_t GetTickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

std::uint32_t TicksSince(std::uint32_t start) {
    return TicksBetween(start, GetTickCount());
}

bool TickDeadlineReached(std::uint32_t deadline) {
    return TickDeadlineReached(deadline, GetTickCount());
}

} // namespace ravix
