#pragma once

// Integer division and bit sets.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ravix {

// Truncating division. A divisor of 0 gives quotient 0 and remainder `a`
// (so that a == q * b + r still holds) instead of a crash.
void DivMod(std::int64_t a, std::int64_t b, std::int64_t& quotient, std::int64_t& remainder);

// Bit numbers are taken modulo 32 (bit 33 is bit 1, bit -1 is bit 31).
std::uint32_t SetBit(std::uint32_t mask, int bit);
bool BitIsSet(std::uint32_t mask, int bit);

// Bit `index` of a bit array kept in 32-bit words, lowest bit first. An index
// beyond the array is ignored when setting and reads as 0.
void SetBitInArray(std::span<std::uint32_t> words, std::size_t index, bool value);
int GetBitInArray(std::span<const std::uint32_t> words, std::size_t index);

} // namespace ravix
