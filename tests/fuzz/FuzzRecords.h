#pragma once

// Splits a fuzz input into records, each one control byte, a little-endian
// 16-bit length (taken modulo 1400, a datagram's size) and up to that many
// bytes, so that one input drives a sequence of messages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ravix::test {

inline bool NextFuzzRecord(std::span<const std::uint8_t>& input, std::uint8_t& control,
                           std::vector<std::byte>& bytes) {
    if (input.size() < 3) {
        return false;
    }
    control = input[0];
    const std::size_t wanted = (input[1] | (input[2] << 8U)) % 1400U;
    input = input.subspan(3);
    const std::size_t length = std::min(wanted, input.size());
    bytes.resize(length);
    std::transform(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length), bytes.begin(),
                   [](std::uint8_t b) { return static_cast<std::byte>(b); });
    input = input.subspan(length);
    return true;
}

} // namespace ravix::test
