/*
 * Tests three layers of the network encoding: a table-driven frame checksum, in-place frame
 * scrambling that returns that checksum, and text scrambling to hex with a repeating key. The
 * checksum is checked against ReferenceChecksum, an independent bit-at-a-time version, and the
 * scramblers are checked by round trips. Fixed outputs pin each algorithm and protocol constant,
 * so any change to them fails here. Bytes, Pattern and Hex only build inputs and readable
 * expectations.
 */
#include "core/Encrypt.h"

#include "core/SHA1.h"
#include "platform/TextCodec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Copies each char into one byte with no terminator, so "123456789" gives nine bytes.
std::vector<std::byte> Bytes(std::string_view text) {
    std::vector<std::byte> out(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

// Deterministic pseudo-random bytes from a 32-bit linear congruential step that wraps modulo 2^32.
// Each output byte is the top 8 bits of the state after a step. The same length and seed always
// give the same bytes, which keeps the fixed expectations reproducible.
std::vector<std::byte> Pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::byte> out(length);
    std::uint32_t x = seed;
    for (std::byte& b : out) {
        x = x * 1103515245U + 12345U;
        b = static_cast<std::byte>(x >> 24);
    }
    return out;
}

// Bit-at-a-time CRC with the same start value and no final inversion: an
// independent check of the table-driven code.
std::uint32_t ReferenceChecksum(std::span<const std::byte> data) {
    // Starts from the protocol start value, like the code under test, rather than from all ones.
    std::uint32_t sum = kFrameChecksumStart;
    for (const std::byte b : data) {
        sum ^= std::to_integer<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            // Reflected step: shift right, and if the bit shifted out was 1, xor in the
            // polynomial.
            sum = (sum & 1U) != 0 ? (sum >> 1) ^ 0xEDB88320U : sum >> 1;
        }
    }
    return sum;
}

// Upper-case hex with the high nibble first, so byte 0x5A becomes "5A".
std::string Hex(std::span<const std::byte> data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::byte b : data) {
        out.push_back(kDigits[std::to_integer<int>(b) >> 4]);
        out.push_back(kDigits[std::to_integer<int>(b) & 15]);
    }
    return out;
}

// Entry 128 equals the polynomial itself. For index 0x80, seven shifts move the single set bit
// down to bit 0, and the eighth shift xors in 0xEDB88320. Entry 0 stays 0 because no bit is ever
// set.
TEST(FrameChecksumTest, TableHoldsTheStandardReflectedCrc32Entries) {
    struct TCase {
        std::size_t Index;
        std::uint32_t Value;
    };
    constexpr std::array<TCase, 8> kCases{{{0, 0x00000000},
                                           {1, 0x77073096},
                                           {2, 0xEE0E612C},
                                           {4, 0x076DC419},
                                           {8, 0x0EDB8832},
                                           {128, 0xEDB88320},
                                           {129, 0x9ABFB3B6},
                                           {255, 0x2D02EF8D}}};
    const auto& table = FrameChecksumTable();
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Index);
        EXPECT_EQ(table[c.Index], c.Value);
    }
}

TEST(FrameChecksumTest, ProtocolConstantsAreTheFixedOnes) {
    // These values are shared by every client and server; a change here means
    // the build no longer talks to the network.
    EXPECT_NE(kFrameChecksumStart, 0xFFFFFFFFU);
    EXPECT_EQ(kFrameChecksumStart, 0x4C5FBF89U);
    // The table is pinned by its SHA-1 digest instead of listing its bytes.
    EXPECT_EQ(DigestToHex(SHA1Buffer(kScrambleTable.data(), kScrambleTable.size())),
              "AD7ECA7CA64DEC38E23116B5AC7ABB3B879BB95D");
    // The length is asserted before the content, so a wrong size fails with a clear message
    // instead of a long string diff.
    ASSERT_EQ(kTextScrambleKey.size(), kTextScrambleKeyLength);
    EXPECT_EQ(kTextScrambleKey, "KGs1SYFEyIUCaJOTQdrbqVe38MgBv5HDLtu9Ppxk2Ah60mzRZNWnlX4cfj7iow");
    EXPECT_TRUE(std::all_of(kTextScrambleKey.begin(), kTextScrambleKey.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
}

TEST(FrameChecksumTest, MatchesBitwiseReferenceWithoutFinalInversion) {
    struct TCase {
        const char* Name;
        std::vector<std::byte> Data;
    };
    // Cases cover empty input, one byte, full 0xFF words, and lengths that are and are not
    // multiples of eight.
    const std::array<TCase, 6> cases{{{"empty", {}},
                                      {"one zero byte", std::vector<std::byte>(1)},
                                      {"check string", Bytes("123456789")},
                                      {"all ones", std::vector<std::byte>(64, std::byte{0xFF})},
                                      {"frame sized", Pattern(1300, 7)},
                                      {"odd length", Pattern(1283, 8)}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FrameChecksum(c.Data), ReferenceChecksum(c.Data));
    }
    // With no data and no final inversion, the checksum is the start value unchanged.
    EXPECT_EQ(FrameChecksum({}), kFrameChecksumStart);
    // This differs from the usual CRC-32 check value because the start value differs and no final
    // inversion is applied.
    EXPECT_EQ(FrameChecksum(Bytes("123456789")), 0x45DA0CDEU);
}

TEST(FrameChecksumTest, EveryLengthAndStartingOffsetMatchesTheReference) {
    // Eight bytes are taken at a time: every remainder and every alignment must agree.
    const std::vector<std::byte> data = Pattern(80, 9);
    // Offsets 0 to 7 cover every alignment. Lengths run up to the end of the 80 bytes, so every
    // remainder modulo eight appears at each alignment.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; offset + length <= data.size(); ++length) {
            const std::span<const std::byte> part(data.data() + offset, length);
            // ASSERT stops at the first mismatch instead of reporting hundreds of follow-on
            // failures.
            ASSERT_EQ(FrameChecksum(part), ReferenceChecksum(part)) << offset << "+" << length;
        }
    }
}

TEST(ScrambleFrameTest, KnownFrameScramblesToFixedBytes) {
    std::vector<std::byte> frame(40);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::byte>(i);
    }
    // The returned value is the checksum of the frame's plain bytes, computed before they are
    // scrambled in place.
    EXPECT_EQ(ScrambleFrame(frame), 0x8C2D564BU);
    EXPECT_EQ(Hex(frame), "5A2074F661A2473DF141DC1D46DA2E0D00291E549B80A35BFAB4F636384ADA826C91710C888D2157");
}

TEST(ScrambleFrameTest, RoundTripsForManyLengths) {
    // Lengths around the 1024-byte table period and the largest datagram.
    constexpr std::array<std::size_t, 14> kLengths{0,   1,    2,    3,    15,   16,   64,
                                                   255, 1023, 1024, 1025, 1284, 1294, 1300};
    for (const std::size_t length : kLengths) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed);
            const std::vector<std::byte> plain = Pattern(length, seed);
            // The test scrambles a copy so the plain bytes stay available for comparison.
            std::vector<std::byte> frame = plain;
            const std::uint32_t sum = ScrambleFrame(frame);
            EXPECT_EQ(sum, FrameChecksum(plain));
            // Only from 16 bytes on is the scrambled frame required to differ. An empty frame
            // cannot change at all.
            if (length >= 16) {
                EXPECT_NE(frame, plain);
            }
            // UnscrambleFrame restores the bytes in place and returns true only when their
            // checksum matches the value passed in.
            EXPECT_TRUE(UnscrambleFrame(sum, frame));
            EXPECT_EQ(frame, plain);
        }
    }
}

TEST(ScrambleFrameTest, WrongChecksumFailsAndStillUnscramblesInPlace) {
    const std::vector<std::byte> plain = Pattern(100, 3);
    std::vector<std::byte> frame = plain;
    const std::uint32_t sum = ScrambleFrame(frame);
    // The test unscrambles a copy so the scrambled frame stays available for the comparison below.
    std::vector<std::byte> copy = frame;
    EXPECT_FALSE(UnscrambleFrame(sum + 1, copy));
    // The bytes were changed anyway: the xor with the neighbouring table window.
    EXPECT_NE(copy, frame);
}

// A command frame: kind and flags in clear, the checksum, then 58 scrambled bytes.
TEST(ScrambleFrameTest, EverySingleBitFlipOfACommandFrameIsDetected) {
    // Layout: two clear bytes, then the 4-byte checksum at offset 2, then 64 - 6 = 58 scrambled
    // bytes.
    constexpr std::size_t kFrameSize = 64;
    constexpr std::size_t kChecksumAt = 2;
    constexpr std::size_t kScrambledFrom = 6;
    std::vector<std::byte> frame = Pattern(kFrameSize, 11);
    frame[0] = std::byte{1};
    frame[1] = std::byte{1};
    // Only the tail from offset 6 is scrambled and checksummed. The kind and flags bytes are not
    // covered.
    const std::uint32_t sum = ScrambleFrame(std::span(frame).subspan(kScrambledFrom));
    // The checksum is stored little-endian, so 0x8C2D564B would be stored as 4B 56 2D 8C.
    for (std::size_t i = 0; i < 4; ++i) {
        frame[kChecksumAt + i] = static_cast<std::byte>(sum >> (8 * i));
    }
    // Reads the checksum back in the same byte order. It unscrambles a copy so that each damaged
    // frame is tested from the same starting bytes.
    auto check = [&](const std::vector<std::byte>& received) {
        std::uint32_t stored = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            stored |= std::to_integer<std::uint32_t>(received[kChecksumAt + i]) << (8 * i);
        }
        std::vector<std::byte> copy = received;
        return UnscrambleFrame(stored, std::span(copy).subspan(kScrambledFrom));
    };
    ASSERT_TRUE(check(frame));
    // Flips start at byte 2, skipping the unprotected clear header. That is 62 bytes × 8 bits =
    // 496 single-bit flips, each of which must make the check fail.
    for (std::size_t byte = kChecksumAt; byte < kFrameSize; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
            std::vector<std::byte> damaged = frame;
            damaged[byte] ^= static_cast<std::byte>(1U << bit);
            EXPECT_FALSE(check(damaged));
        }
    }
}

TEST(TextScrambleTest, RoundTripsAndProducesTwoUpperHexDigitsPerCodePageByte) {
    const std::string longAscii(200, 'x');
    const std::array<std::string, 10> cases{
        "",
        "a",
        "password",
        std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),  // exactly 62
        std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!"), // 63: key wraps
        longAscii,
        "密码",
        "代理服务器密码: p@ss 中文 mixed",
        "\xF0\x9F\x98\x80 outside code page 936",
        "KGs1SYFE"}; // the key's own prefix scrambles to zero bytes
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const std::string hex = ScrambleText(text);
        // Each code-page byte becomes two hex digits, so the four code page 936 bytes of "密码" give
        // eight digits.
        EXPECT_EQ(hex.size(), 2 * Utf8ToAnsi(text).size());
        EXPECT_TRUE(std::all_of(hex.begin(), hex.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
        // The round trip must recover the original UTF-8, including a character that code page 936
        // cannot hold.
        EXPECT_EQ(UnscrambleText(hex), text);
    }
}

TEST(TextScrambleTest, KnownTextsScrambleToFixedHex) {
    struct TCase {
        const char* Name;
        std::string Text;
        const char* Hex;
    };
    std::string alphabet;
    // Builds 130 letters, a to z five times, which is two full key periods (124) plus six.
    for (int i = 0; i < 130; ++i) {
        alphabet.push_back(static_cast<char>('a' + i % 26));
    }
    const std::array<TCase, 4> cases{{
        {"empty", "", ""},
        {"ascii", "password", "3B26004224363421"},
        // Scrambled as its code page 936 bytes (C3 DC C2 EB), not as UTF-8.
        {"chinese", "密码", "889BB1DA"},
        {"longer than the key", alphabet,
         "2A251055363F212D10233E2F0C242024201601160420124B4137062015512D222B1C1C533B1C15055D31194443190F242D"
         "362E140D3A5707030C5001061D202B1E5F3C2937370A3D20351632362E300611061430025B51270C2E1B5B27343D0606"
         "4D25060F134B3B095453091F343D263E040734590D091A461B1C033E3104492A23"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ScrambleText(c.Text), c.Hex);
        EXPECT_EQ(UnscrambleText(c.Hex), c.Text);
    }
}

TEST(TextScrambleTest, KeyRepeatsEvery62BytesUsingAllOfIt) {
    // Three whole key periods of one repeated byte, 186 'Q's, so any difference in the output
    // comes from the key alone.
    const std::string same(3 * kTextScrambleKeyLength, 'Q');
    const std::string hex = ScrambleBytes(same);
    // One key period is 62 input bytes, which is 124 hex characters.
    const std::size_t period = 2 * kTextScrambleKeyLength;
    EXPECT_EQ(hex.substr(0, period), hex.substr(period, period));
    EXPECT_EQ(hex.substr(0, period), hex.substr(2 * period, period));
    // Equal input bytes scramble differently at every key position: no key
    // character is skipped or used twice within one period.
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < kTextScrambleKeyLength; ++i) {
        pairs.push_back(hex.substr(2 * i, 2));
    }
    std::sort(pairs.begin(), pairs.end());
    // After sorting, unique removes nothing only if all 62 pairs were distinct.
    EXPECT_EQ(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

TEST(TextScrambleTest, BytesRoundTripEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // 512 bytes, past the 62-byte key, so every value meets several key positions, including 0 and
    // values above 0x7F.
    all += all; // past the key length with every value
    EXPECT_EQ(UnscrambleBytes(ScrambleBytes(all)), all);
}

TEST(TextScrambleTest, UnscrambleToleratesMalformedHex) {
    const std::string hex = ScrambleText("secret");
    std::string lower = hex;
    // Lower-case digits must decode like upper-case ones.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

    struct TCase {
        const char* Name;
        std::string Input;
        std::string Expected;
    };
    // The expected text for a pair that reads as 0.
    const std::string key0(1, kTextScrambleKey[0]);
    const std::array<TCase, 7> cases{{
        {"lower case digits", lower, "secret"},
        {"odd trailing character ignored", hex + "F", "secret"},
        {"lone character", "A", ""},
        {"empty", "", ""},
        // An invalid pair reads as 0, which unscrambles to the key character itself.
        {"invalid pair", "ZZ", key0},
        {"half valid pair", "G1", key0},
        {"sign is not a digit", "+1", key0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(UnscrambleText(c.Input), c.Expected);
    }
    // Only the bad pair is affected; its neighbours still decode.
    std::string damaged = ScrambleText("abc");
    damaged[2] = 'x';
    const std::string decoded = UnscrambleText(damaged);
    // Damage changes one byte's value but never the decoded length.
    ASSERT_EQ(decoded.size(), 3U);
    EXPECT_EQ(decoded[0], 'a');
    EXPECT_EQ(decoded[2], 'c');
}

} // namespace
} // namespace ravix
