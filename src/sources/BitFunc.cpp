/*
 * Implements truncating 64-bit division that guards the divisors 0 and -1, and single-bit set and
 * test, both on one 32-bit mask and on an array of 32-bit words.
 */
#include "sources/BitFunc.h"

#include <limits>

namespace ravix {

void DivMod(std::int64_t a, std::int64_t b, std::int64_t& quotient, std::int64_t& remainder) {
    if (b == 0) {
        quotient = 0;
        remainder = a;
        return;
    }
    if (b == -1) {
        // The one quotient that does not fit: min / -1 wraps to min.
        quotient = a == std::numeric_limits<std::int64_t>::min() ? a : -a;
        remainder = 0;
        return;
    }
    // Division truncates toward zero, so the remainder takes the dividend's sign: -7 / 2 gives
    // quotient -3 and remainder -1.
    quotient = a / b;
    remainder = a % b;
}

std::uint32_t SetBit(std::uint32_t mask, int bit) {
    return mask | (1U << (static_cast<unsigned>(bit) & 31U));
}

bool BitIsSet(std::uint32_t mask, int bit) {
    return (mask & (1U << (static_cast<unsigned>(bit) & 31U))) != 0;
}

void SetBitInArray(std::span<std::uint32_t> words, std::size_t index, bool value) {
    const std::size_t word = index / 32;
    if (word >= words.size()) {
        return;
    }
    // Index 37 lands in word 1 (37 / 32), bit 5 (37 % 32), so the mask is 0x20.
    const std::uint32_t bit = 1U << (index % 32);
    if (value) {
        words[word] |= bit;
    } else {
        words[word] &= ~bit;
    }
}

int GetBitInArray(std::span<const std::uint32_t> words, std::size_t index) {
    const std::size_t word = index / 32;
    if (word >= words.size()) {
        return 0;
    }
    return static_cast<int>((words[word] >> (index % 32)) & 1U);
}

} // namespace ravix
