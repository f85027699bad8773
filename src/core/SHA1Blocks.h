#pragma once

// SHA-1 compression on the processor's SHA instructions, for one digest or for
// two digests of the same bytes at once: the two share the message schedule
// and their rounds interleave, so both cost little more than one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ravix {

inline constexpr std::size_t kSHA1BlockSize = 64;

// The five chaining words h0..h4.
using TSHA1State = std::array<std::uint32_t, 5>;

inline constexpr TSHA1State kSHA1InitialState{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U,
                                              0xC3D2E1F0U};

// True when this processor has the SHA, SSSE3 and SSE4.1 instructions, unless
// RAVIX_NO_SHA_INSTRUCTIONS is set (libcrypto alone then does the work, as on
// processors without them; the tests run both ways).
[[nodiscard]] bool HasSHA1Instructions();

// Runs `blocks` 64-byte blocks from `data` through each of the one or two
// `states`. Only to be called when HasSHA1Instructions().
void SHA1CompressBlocks(std::span<TSHA1State* const> states, const std::uint8_t* data, std::size_t blocks);

} // namespace ravix
