/*
 * Computes a CRC-32-style frame checksum, scrambles frames keyed by that checksum, and scrambles
 * text into hexadecimal. Frame scrambling XORs each byte with a kScrambleTable entry picked by
 * checksum plus position. So ScrambleFrame must sum before scrambling, and UnscrambleFrame must
 * unscramble before summing.
 */
#include "core/Encrypt.h"

#include "core/AsciiText.h"
#include "platform/TextCodec.h"

namespace ravix {
namespace {

constexpr std::array<std::uint32_t, kFrameChecksumTableSize> MakeChecksumTable() {
    std::array<std::uint32_t, kFrameChecksumTableSize> table{};
    for (std::uint32_t n = 0; n < kFrameChecksumTableSize; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            // Eight rounds of the reflected polynomial leave entry n as the register update for
            // the single byte n.
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, kFrameChecksumTableSize> kChecksumTable = MakeChecksumTable();

// Slice-by-8: table k advances a byte through k further zero bytes, so eight bytes cost
// eight look-ups and no dependency chain between them. Every data frame is summed twice
// (sender and receiver), which made the byte-wise loop the peer path's largest cost.
using TSliceTables = std::array<std::array<std::uint32_t, kFrameChecksumTableSize>, 8>;

constexpr TSliceTables MakeSliceTables() {
    TSliceTables tables{};
    tables[0] = MakeChecksumTable();
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t n = 0; n < kFrameChecksumTableSize; ++n) {
            const std::uint32_t prev = tables[k - 1][n];
            // Table k's entry is table k-1's entry pushed through one more zero byte: shift out
            // the low byte and fold it back in through table 0.
            tables[k][n] = (prev >> 8) ^ tables[0][prev & 0xFFU];
        }
    }
    return tables;
}

constexpr TSliceTables kSliceTables = MakeSliceTables();

std::uint32_t LoadLittleEndian32(const std::byte* p) {
    return std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
           (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Byte i is paired with key character i mod 62: the whole key, cyclically.
std::uint8_t KeyByte(std::size_t i) {
    return static_cast<std::uint8_t>(kTextScrambleKey[i % kTextScrambleKeyLength]);
}

void ApplyScramble(std::uint32_t sum, std::span<std::byte> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Unsigned 32-bit wrap is part of the wire format.
        const std::uint32_t index = (sum + static_cast<std::uint32_t>(i)) & (kScrambleTableSize - 1);
        data[i] ^= std::byte{kScrambleTable[index]};
    }
}

} // namespace

const std::array<std::uint32_t, kFrameChecksumTableSize>& FrameChecksumTable() {
    return kChecksumTable;
}

std::uint32_t FrameChecksum(std::span<const std::byte> data) {
    std::uint32_t sum = kFrameChecksumStart;
    const std::byte* p = data.data();
    std::size_t left = data.size();
    const TSliceTables& t = kSliceTables;
    for (; left >= 8; p += 8, left -= 8) {
        // The register enters only the first four bytes, as the byte-wise loop would; the next
        // four bytes enter unchanged.
        const std::uint32_t low = LoadLittleEndian32(p) ^ sum;
        const std::uint32_t high = LoadLittleEndian32(p + 4);
        sum = t[7][low & 0xFFU] ^ t[6][(low >> 8) & 0xFFU] ^ t[5][(low >> 16) & 0xFFU] ^ t[4][low >> 24] ^
              t[3][high & 0xFFU] ^ t[2][(high >> 8) & 0xFFU] ^ t[1][(high >> 16) & 0xFFU] ^ t[0][high >> 24];
    }
    // Handles the 0 to 7 bytes left after the eight-byte steps, so any length gives the same sum
    // as a pure byte-wise loop.
    for (; left > 0; ++p, --left) {
        sum = kChecksumTable[(sum ^ std::to_integer<std::uint32_t>(*p)) & 0xFFU] ^ (sum >> 8);
    }
    return sum;
}

std::uint32_t ScrambleFrame(std::span<std::byte> data) {
    const std::uint32_t sum = FrameChecksum(data);
    ApplyScramble(sum, data);
    return sum;
}

bool UnscrambleFrame(std::uint32_t sum, std::span<std::byte> data) {
    // XOR undoes itself, so this same pass reverses ScrambleFrame given its returned sum; with a
    // wrong sum the bytes stay wrong even when false is returned.
    ApplyScramble(sum, data);
    return FrameChecksum(data) == sum;
}

std::string ScrambleBytes(std::string_view bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto v = static_cast<std::uint8_t>(static_cast<std::uint8_t>(bytes[i]) ^ KeyByte(i));
        hex.push_back(kHexDigits[v >> 4]);
        hex.push_back(kHexDigits[v & 0x0F]);
    }
    return hex;
}

std::string UnscrambleBytes(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        // An invalid digit zeroes the whole byte before the key is applied, so that output byte is
        // the key byte itself.
        const int v = high < 0 || low < 0 ? 0 : high * 16 + low;
        bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(v) ^ KeyByte(i)));
    }
    return bytes;
}

std::string ScrambleText(std::string_view utf8) {
    return ScrambleBytes(Utf8ToAnsi(utf8));
}

std::string UnscrambleText(std::string_view hex) {
    return AnsiToUtf8(UnscrambleBytes(hex));
}

} // namespace ravix
