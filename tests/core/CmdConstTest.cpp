/*
 * Checks the wire framing helpers: how many fragments a message needs, and reading and writing the
 * command frame header and the 36-byte data frame header. Frames are built byte by byte with every
 * header field distinct, so a field taken from the wrong offset or in the wrong byte order fails a
 * comparison. Parsers must reject datagrams that are too short, above 1300 bytes, of the other
 * frame kind, or whose counts break the rules. Writers must leave the buffer untouched when the
 * whole header does not fit.
 */
#include "core/CmdConstUnit.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// The cases follow from 1284 payload bytes per fragment: 2569 is 2 × 1284 + 1, so it needs 3
// fragments. Sizes at or below zero give 0. So does 10272, which would fit in 8 full fragments but
// lies above the largest message size.
TEST(FrameLayout, FragmentCountFor) {
    struct TCase {
        std::int64_t size;
        int fragments;
    };
    const std::array<TCase, 12> cases{{
        {std::numeric_limits<std::int64_t>::min(), 0},
        {-1, 0},
        {0, 0},
        {1, 1},
        {1284, 1},
        {1285, 2},
        {2568, 2},
        {2569, 3},
        {8988, 7},
        {10271, 8},
        {10272, 0},
        {std::numeric_limits<std::int64_t>::max(), 0},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(FragmentCountFor(c.size), c.fragments);
    }
    // The largest message in 8 fragments leaves the last one short of a full payload.
    static_assert(kMaxMessageSize < kMaxFragmentCount * kMaxFragmentPayload);
    // A full payload plus the command header fills a datagram exactly, so any fragment fits in one
    // datagram.
    static_assert(kCmdFrameHeaderSize + kMaxFragmentPayload == kMaxDatagramSize);
}

// A command frame with every header field distinct, so a field read from the
// wrong offset shows.
std::vector<std::byte> CmdFrame(std::size_t size, std::uint8_t kind, std::uint8_t count, std::uint8_t index) {
    // Bytes past the header are 0xCC, so a payload byte read as a header field shows up as a wrong
    // value.
    std::vector<std::byte> frame(size, std::byte{0xCC});
    // Layout: kind, flags, then checksum, user id and sequence as little-endian 32-bit values,
    // then fragment count and index. Byte 13 is 0xCD rather than 0xCC, so the sequence's top byte
    // differs from the fill.
    const std::array<std::uint8_t, 16> head{kind, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55,  0x66,
                                            0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCD, count, index};
    // Stopping at size yields frames cut inside the header for the short cases.
    for (std::size_t i = 0; i < head.size() && i < size; ++i) {
        frame[i] = static_cast<std::byte>(head[i]);
    }
    return frame;
}

TEST(FrameLayout, ParseCmdFrameHeader) {
    struct TCase {
        const char* name;
        std::vector<std::byte> datagram;
        bool ok;
    };
    // Accepted frames are 17 to 1300 bytes of kind 1, with a fragment count from 1 to 8 and an
    // index below the count. A header with no payload after it is rejected.
    const std::array<TCase, 14> cases{{
        {"smallest", CmdFrame(17, 1, 1, 0), true},
        {"largest", CmdFrame(1300, 1, 1, 0), true},
        {"last of eight fragments", CmdFrame(100, 1, 8, 7), true},
        {"empty datagram", {}, false},
        {"header only, no payload", CmdFrame(16, 1, 1, 0), false},
        {"cut inside the header", CmdFrame(9, 1, 1, 0), false},
        {"1301 bytes", CmdFrame(1301, 1, 1, 0), false},
        {"data frame kind", CmdFrame(100, 2, 1, 0), false},
        {"kind 3", CmdFrame(100, 3, 1, 0), false},
        {"kind 0", CmdFrame(100, 0, 1, 0), false},
        {"fragment count 0", CmdFrame(100, 1, 0, 0), false},
        {"fragment count 9", CmdFrame(100, 1, 9, 0), false},
        {"index equals count", CmdFrame(100, 1, 3, 3), false},
        {"index above count", CmdFrame(100, 1, 2, 200), false},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = ParseCmdFrameHeader(c.datagram);
        ASSERT_EQ(header.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(header->FrameKind, kFrameKindCmd);
            EXPECT_EQ(header->Flags, kFrameFlagRequest);
            EXPECT_EQ(header->Checksum, 0x44332211U);
            EXPECT_EQ(header->UserID, 0x88776655U);
            EXPECT_EQ(header->Sequence, 0xCDBBAA99U);
            // Count and index vary per case, so they are checked against the datagram's own bytes
            // 14 and 15.
            EXPECT_EQ(header->FragmentCount, std::to_integer<std::uint8_t>(c.datagram[14]));
            EXPECT_EQ(header->FragmentIndex, std::to_integer<std::uint8_t>(c.datagram[15]));
        }
    }
}

std::vector<std::byte> DataFrame(std::size_t size, std::uint8_t kind, std::uint16_t dataLength) {
    // Layout: kind, checksum, 20 identity bytes, user id, type, piece index and a little-endian
    // 16-bit data length at bytes 34 and 35. put ignores offsets past the end, so short sizes give
    // a cut-off header.
    std::vector<std::byte> frame(size, std::byte{0});
    const auto put = [&frame](std::size_t at, std::uint8_t v) {
        if (at < frame.size()) {
            frame[at] = static_cast<std::byte>(v);
        }
    };
    put(0, kind);
    for (std::size_t i = 0; i < 4; ++i) {
        put(1 + i, static_cast<std::uint8_t>(0xA1 + i)); // checksum
    }
    for (std::size_t i = 0; i < 20; ++i) {
        put(5 + i, static_cast<std::uint8_t>(0x30 + i)); // identity
    }
    put(25, 0x04); // user id 0x01020304
    put(26, 0x03);
    put(27, 0x02);
    put(28, 0x01);
    put(29, 0x02); // type
    for (std::size_t i = 0; i < 4; ++i) {
        // All four bytes set to 0xFF make the signed piece index -1.
        put(30 + i, 0xFF); // piece index -1
    }
    put(34, static_cast<std::uint8_t>(dataLength & 0xFFU));
    put(35, static_cast<std::uint8_t>(dataLength >> 8U));
    return frame;
}

TEST(FrameLayout, ParseDataFrameHeader) {
    struct TCase {
        const char* name;
        std::vector<std::byte> datagram;
        bool ok;
    };
    // Kind must be 2 and the datagram 36 to 1300 bytes. The data length must be at most 1024 and
    // no more than the bytes after the header, so 36 + 10 bytes claiming 11 fails.
    const std::array<TCase, 10> cases{{
        {"no data", DataFrame(36, 2, 0), true},
        {"full piece", DataFrame(36 + 1024, 2, 1024), true},
        {"short last piece", DataFrame(36 + 7, 2, 7), true},
        {"35 bytes", DataFrame(35, 2, 0), false},
        {"empty datagram", {}, false},
        {"1301 bytes", DataFrame(1301, 2, 0), false},
        {"command frame kind", DataFrame(100, 1, 0), false},
        {"kind 3", DataFrame(100, 3, 0), false},
        {"more than a piece", DataFrame(36 + 1025, 2, 1025), false},
        {"more than the datagram carries", DataFrame(36 + 10, 2, 11), false},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = ParseDataFrameHeader(c.datagram);
        ASSERT_EQ(header.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(header->FrameKind, kFrameKindData);
            EXPECT_EQ(header->Checksum, 0xA4A3A2A1U);
            EXPECT_EQ(header->Identity[0], 0x30);
            EXPECT_EQ(header->Identity[19], 0x43);
            EXPECT_EQ(header->UserID, 0x01020304U);
            EXPECT_EQ(header->Type, 2);
            EXPECT_EQ(header->PieceIndex, -1);
            // In each accepted case the length equals the bytes after the header, which is what
            // DataFrame was given.
            EXPECT_EQ(header->DataLength, c.datagram.size() - kDataFrameHeaderSize);
        }
    }
}

TEST(FrameLayout, CmdHeaderWritesTheWireLayout) {
    TCmdFrameHeader header;
    header.Flags = kFrameFlagRequest;
    header.Checksum = 0x44332211U;
    header.UserID = 0x88776655U;
    header.Sequence = 0xCDBBAA99U;
    header.FragmentCount = 3;
    header.FragmentIndex = 2;
    std::vector<std::byte> frame(20, std::byte{0xCC});
    // FrameKind is never set here, yet the expected image has kind 1. Bytes 16 to 19 keep their
    // 0xCC fill, so the writer touches header bytes only.
    ASSERT_TRUE(WriteCmdFrameHeader(frame, header));
    EXPECT_EQ(frame, CmdFrame(20, 1, 3, 2));
    // Parsing the written bytes gives back the same header, so writer and parser agree field by
    // field.
    EXPECT_EQ(ParseCmdFrameHeader(frame), header);
}

TEST(FrameLayout, DataHeaderWritesTheWireLayout) {
    TDataFrameHeader header;
    header.Checksum = 0xA4A3A2A1U;
    for (std::size_t i = 0; i < header.Identity.size(); ++i) {
        header.Identity[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    header.UserID = 0x01020304U;
    header.Type = 2;
    header.PieceIndex = -1;
    header.DataLength = 7;
    std::vector<std::byte> frame(36 + 7, std::byte{0});
    // The 7 zero bytes after the header stay zero, matching DataFrame's image.
    ASSERT_TRUE(WriteDataFrameHeader(frame, header));
    EXPECT_EQ(frame, DataFrame(36 + 7, 2, 7));
    EXPECT_EQ(ParseDataFrameHeader(frame), header);
}

TEST(FrameLayout, HeaderWritesNeedRoomForTheWholeHeader) {
    // One byte short of a header: the write fails and every byte keeps its 0x5A, so nothing is
    // written in part.
    std::vector<std::byte> cmd(kCmdFrameHeaderSize - 1, std::byte{0x5A});
    EXPECT_FALSE(WriteCmdFrameHeader(cmd, TCmdFrameHeader{}));
    EXPECT_EQ(cmd, std::vector<std::byte>(kCmdFrameHeaderSize - 1, std::byte{0x5A}));
    std::vector<std::byte> data(kDataFrameHeaderSize - 1, std::byte{0x5A});
    EXPECT_FALSE(WriteDataFrameHeader(data, TDataFrameHeader{}));
    EXPECT_EQ(data, std::vector<std::byte>(kDataFrameHeaderSize - 1, std::byte{0x5A}));
}

} // namespace
} // namespace ravix
