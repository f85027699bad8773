#pragma once

// Light protection of datagrams and stored secrets: a CRC-style frame checksum,
// a table-driven frame scrambler and a keyed text scrambler. They keep casual
// observers and corrupted datagrams out; they are not cryptography.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravix {

inline constexpr std::size_t kFrameChecksumTableSize = 256;
inline constexpr std::size_t kScrambleTableSize = 1024;
inline constexpr std::size_t kTextScrambleKeyLength = 62;

// Protocol constants (EncryptTables.cpp). Every client and server must hold
// exactly these values; changing any of them cuts this build off the network
// and makes stored secrets unreadable.
extern const std::uint32_t kFrameChecksumStart;
extern const std::array<std::uint8_t, kScrambleTableSize> kScrambleTable;
extern const std::string_view kTextScrambleKey;

// The standard reflected CRC-32 table (polynomial 0xEDB88320).
const std::array<std::uint32_t, kFrameChecksumTableSize>& FrameChecksumTable();

// Table-driven CRC-32 from kFrameChecksumStart, without the final inversion.
std::uint32_t FrameChecksum(std::span<const std::byte> data);

// Scrambles `data` in place and returns the checksum of the plain bytes.
std::uint32_t ScrambleFrame(std::span<std::byte> data);

// Unscrambles `data` in place (whatever the outcome) and reports whether the
// plain bytes carry checksum `sum`.
bool UnscrambleFrame(std::uint32_t sum, std::span<std::byte> data);

// Byte level text scrambler: two upper-case hexadecimal digits per input byte.
std::string ScrambleBytes(std::string_view bytes);
// Inverse of ScrambleBytes. A pair that is not two hexadecimal digits reads as 0;
// an odd trailing character is ignored.
std::string UnscrambleBytes(std::string_view hex);

// UTF-8 text in, hexadecimal digits out. The scrambled bytes are the text's
// code page 936 form so that stored values stay readable by every installation.
std::string ScrambleText(std::string_view utf8);
// Hexadecimal digits in, UTF-8 text out (see UnscrambleBytes).
std::string UnscrambleText(std::string_view hex);

} // namespace ravix
