/*
 * Checks sealing and opening of command and data frames. A sealed command frame must open back to
 * the same header and payload. Any bit flipped from byte 2 onward must make opening fail, and
 * malformed or oversized datagrams must be refused. Seal reports failure as a zero length and Open
 * as an empty optional, and the assertions check exactly those. Frames that no sender would build
 * come from the shared RawCmdFrame helper.
 */
#include "net/CmdFrame.h"

#include "NetTestUtil.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

TEST(CmdFrameTest, SealedFramesOpenToTheirHeaderAndPayload) {
    struct TCase {
        const char* Name;
        TCmdFrameHeader Header;
        std::size_t PayloadSize;
    };
    // The cases span a one-byte payload, a fragment carrying a flag, and a payload of exactly
    // kMaxFragmentPayload with an all-ones user ID and sequence.
    const std::array cases = {
        TCase{"smallest plain message", Header(10, 0), 1},
        TCase{"request fragment", Header(4999999, 77, 8, 7, kFrameFlagRequest), 432},
        TCase{"full fragment", Header(0xFFFFFFFF, 0xFFFFFFFF, 2, 0), kMaxFragmentPayload},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<std::byte> payload = Pattern(c.PayloadSize);
        std::vector<std::byte> frame(kMaxDatagramSize);
        const std::size_t length = SealCmdFrame(frame, c.Header, payload);
        // A sealed frame is the fixed header followed by the unpadded payload, so a 432-byte
        // payload yields kCmdFrameHeaderSize + 432 bytes.
        ASSERT_EQ(length, kCmdFrameHeaderSize + c.PayloadSize);
        // Trimming to the sealed length lets Open see exactly what would be sent. The scramble
        // check below is joined with PayloadSize > 4, so the one-byte case, whose scrambled byte
        // may equal the original, cannot fail it.
        frame.resize(length);
        // Bytes 6 onwards travel scrambled: the payload must not be readable on the wire.
        EXPECT_FALSE(std::equal(payload.begin(), payload.end(), frame.begin() + kCmdFrameHeaderSize) &&
                     c.PayloadSize > 4);
        const auto opened = OpenCmdFrame(frame);
        ASSERT_TRUE(opened.has_value());
        TCmdFrameHeader expected = c.Header;
        // Seal computes the checksum, so the expected header borrows it from the opened one and
        // the comparison covers every other field.
        expected.Checksum = opened->Header.Checksum;
        EXPECT_EQ(opened->Header, expected);
        EXPECT_TRUE(
            std::equal(payload.begin(), payload.end(), opened->Payload.begin(), opened->Payload.end()));
    }
}

// Three refusals, each returning 0: an empty payload, a payload one byte over kMaxFragmentPayload,
// and an output span one byte short (header plus 99 bytes for a 100-byte payload).
TEST(CmdFrameTest, SealRefusesWhatNoFrameCanCarry) {
    std::vector<std::byte> frame(kMaxDatagramSize + 10);
    const std::vector<std::byte> tooLong = Pattern(kMaxFragmentPayload + 1);
    const std::vector<std::byte> some = Pattern(100);
    EXPECT_EQ(SealCmdFrame(frame, Header(1, 0), {}), 0U);
    EXPECT_EQ(SealCmdFrame(frame, Header(1, 0), tooLong), 0U);
    EXPECT_EQ(SealCmdFrame(std::span(frame).first(kCmdFrameHeaderSize + 99), Header(1, 0), some), 0U);
}

// Every bit of every byte from index 2 to the end is flipped in turn, eight flips per byte over
// the header and the 40-byte payload. Bytes 0 and 1 are not varied.
TEST(CmdFrameTest, AnySingleFlippedBitAfterTheFlagsIsDetected) {
    const std::vector<std::byte> payload = Pattern(40, 9);
    const std::vector<std::byte> frame = RawCmdFrame(Header(1234, 0), payload);
    for (std::size_t at = 2; at < frame.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::byte> damaged = frame;
            damaged[at] ^= static_cast<std::byte>(1 << bit);
            ASSERT_FALSE(OpenCmdFrame(damaged).has_value()) << "byte " << at << " bit " << bit;
        }
    }
}

TEST(CmdFrameTest, OpenRefusesDatagramsThatAreNoCommandFrame) {
    const std::vector<std::byte> payload = Pattern(20);
    std::vector<std::byte> kind3 = RawCmdFrame(Header(1, 0), payload);
    // Byte 0 is replaced after sealing, so the frame is well formed in every other respect.
    kind3[0] = std::byte{3};
    std::vector<std::byte> headerOnly = RawCmdFrame(Header(1, 0), payload);
    headerOnly.resize(kCmdFrameHeaderSize);
    struct TCase {
        const char* Name;
        std::vector<std::byte> Datagram;
    };
    // Each case breaks one rule: no bytes, a header with no payload, a payload over the fragment
    // limit, the wrong kind, a fragment count of 0 or 9, and an index not below the count.
    const std::array cases = {
        TCase{"empty", {}},
        TCase{"header only", headerOnly},
        TCase{"1301 bytes", RawCmdFrame(Header(1, 0), Pattern(kMaxFragmentPayload + 1))},
        TCase{"kind 3", kind3},
        TCase{"FragmentCount 0", RawCmdFrame(Header(1, 5, 0, 0), payload)},
        TCase{"FragmentCount 9", RawCmdFrame(Header(1, 5, 9, 0), payload)},
        TCase{"FragmentIndex = FragmentCount", RawCmdFrame(Header(1, 5, 3, 3), payload)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::byte> datagram = c.Datagram;
        EXPECT_FALSE(OpenCmdFrame(datagram).has_value());
    }
    // The boundary case: a full fragment payload makes the frame exactly kMaxDatagramSize bytes,
    // and it must still open.
    std::vector<std::byte> largest = RawCmdFrame(Header(1, 0), Pattern(kMaxFragmentPayload));
    ASSERT_EQ(largest.size(), kMaxDatagramSize);
    EXPECT_TRUE(OpenCmdFrame(largest).has_value());
}

TEST(CmdFrameTest, DataFramesCarryTheirBodyUnderAChecksum) {
    // The largest body is the part of the data frame header past kDataFrameBodyOffset plus
    // kMaxDataFramePayload, so the sealed frame is kDataFrameHeaderSize + kMaxDataFramePayload
    // bytes.
    const std::vector<std::byte> body =
        Pattern(kDataFrameHeaderSize - kDataFrameBodyOffset + kMaxDataFramePayload);
    std::vector<std::byte> frame(kMaxDatagramSize);
    const std::size_t length = SealDataFrame(frame, body);
    ASSERT_EQ(length, kDataFrameBodyOffset + body.size());
    frame.resize(length);
    const auto opened = OpenDataFrame(frame);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), opened->begin(), opened->end()));

    std::vector<std::byte> damaged = frame;
    // One flipped bit inside the body must fail the checksum.
    damaged[100] ^= std::byte{0x10};
    EXPECT_FALSE(OpenDataFrame(damaged).has_value());
    // Too short to hold a checksum, and too long for any datagram.
    EXPECT_FALSE(OpenDataFrame(std::span(frame).first(4)).has_value());
    std::vector<std::byte> huge(kMaxDatagramSize + 1);
    // A body one byte larger than a datagram can hold after the offset is refused, even though the
    // buffer has room for it.
    EXPECT_EQ(SealDataFrame(huge, Pattern(kMaxDatagramSize - kDataFrameBodyOffset + 1)), 0U);
    // Marking byte 0 as a data frame leaves the size of kMaxDatagramSize + 1 as the only thing
    // wrong with this buffer.
    huge[0] = std::byte{kFrameKindData};
    EXPECT_FALSE(OpenDataFrame(huge).has_value());
    // An empty body is a frame too (the checksum of nothing).
    std::vector<std::byte> bare(kDataFrameBodyOffset);
    // With no body the frame is just kDataFrameBodyOffset bytes, and it still opens.
    ASSERT_EQ(SealDataFrame(bare, {}), kDataFrameBodyOffset);
    EXPECT_TRUE(OpenDataFrame(bare).has_value());
}

} // namespace
} // namespace ravix::test
