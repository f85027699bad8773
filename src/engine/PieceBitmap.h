#pragma once

// Bitmaps of pieces and segments, one bit each, lowest bit first. An index
// past the end reads as clear and is not written.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravix {

inline bool TestBit(const std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    return byte < bits.size() && ((bits[byte] >> static_cast<unsigned>(i % 8)) & 1U) != 0;
}

inline void SetBit(std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    if (byte < bits.size()) {
        bits[byte] = static_cast<std::uint8_t>(bits[byte] | (1U << static_cast<unsigned>(i % 8)));
    }
}

inline void ClearBit(std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    if (byte < bits.size()) {
        bits[byte] = static_cast<std::uint8_t>(bits[byte] & ~(1U << static_cast<unsigned>(i % 8)));
    }
}

inline std::size_t BitmapBytes(std::int64_t bits) {
    return static_cast<std::size_t>((bits + 7) / 8);
}
} // namespace ravix
