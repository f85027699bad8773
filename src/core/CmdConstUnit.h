#pragma once

// Command codes of the UDP protocol and the layout of its two datagram kinds.
// Checksums and scrambling of frames live with the digests, not here.

#include "core/SHA1.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ravix {

// Command codes: the first 16-bit word of every command message. Codes 5, 7,
// 9, 10, 15, 28 to 30 and 34 are unused.
inline constexpr std::uint16_t CMD_REGISTER = 1;
inline constexpr std::uint16_t CMD_LOGIN = 2;
inline constexpr std::uint16_t CMD_LOGOUT = 3;
inline constexpr std::uint16_t CMD_KEEP_ALIVE = 4;
inline constexpr std::uint16_t CMD_SERVER_LIST = 6;
inline constexpr std::uint16_t CMD_SERVER_NOTICE = 8;
inline constexpr std::uint16_t CMD_PING_REPLY = 11;
inline constexpr std::uint16_t CMD_SERVER_PING = 12;
inline constexpr std::uint16_t CMD_ANNOUNCE_HASHES = 13;
inline constexpr std::uint16_t CMD_ANNOUNCE_RESULT = 14;
inline constexpr std::uint16_t CMD_FILE_QUERY_EX = 16;
inline constexpr std::uint16_t CMD_FILE_QUERY = 17;
inline constexpr std::uint16_t CMD_FILE_QUERY_ANSWER = 18;
inline constexpr std::uint16_t CMD_PIECE_REQUEST = 19;
inline constexpr std::uint16_t CMD_PEER_LIST_QUERY = 20;
inline constexpr std::uint16_t CMD_PEER_LIST = 21;
inline constexpr std::uint16_t CMD_SOURCE_LIST_QUERY = 22;
inline constexpr std::uint16_t CMD_SOURCE_LIST = 23;
inline constexpr std::uint16_t CMD_URL_LOOKUP = 24;
inline constexpr std::uint16_t CMD_URL_LOOKUP_ANSWER = 25;
inline constexpr std::uint16_t CMD_DOWNLOAD_REPORT = 26;
inline constexpr std::uint16_t CMD_PROGRESS_REPORT = 27;
inline constexpr std::uint16_t CMD_BITMAP_REQUEST = 31;
inline constexpr std::uint16_t CMD_BITMAP = 32;
inline constexpr std::uint16_t CMD_SEGMENT_HASH_REPORT = 33;
inline constexpr std::uint16_t CMD_SEGMENT_HASH_QUERY = 35;
inline constexpr std::uint16_t CMD_SEGMENT_HASHES = 36;

// Every command message starts with its code and a reserved zero word; a
// message shorter than this is ignored.
inline constexpr std::size_t kCmdMessageHeadSize = 4;

// Datagrams.
inline constexpr std::uint8_t kFrameKindCmd = 1;
inline constexpr std::uint8_t kFrameKindData = 2;
inline constexpr std::size_t kMaxDatagramSize = 1300;

// Command frame: 16-byte header, then 1 to 1284 bytes of one fragment.
inline constexpr std::size_t kCmdFrameHeaderSize = 16;
inline constexpr std::size_t kMaxFragmentPayload = 1284;
inline constexpr std::size_t kMaxFragmentCount = 8;
// Strictly less than 8 fragments' worth: a message of 10272 bytes is not sent.
inline constexpr std::size_t kMaxMessageSize = 10271;
// Flags bit 0: the frame belongs to a request that expects a reply, or is the reply.
inline constexpr std::uint8_t kFrameFlagRequest = 0x01;
// Bytes 0 to 5 travel in clear; the checksum covers and the scrambler hides the rest.
inline constexpr std::size_t kCmdFrameScrambledOffset = 6;

// Data frame: 36-byte header, then 0 to 1024 bytes of one piece.
inline constexpr std::size_t kDataFrameHeaderSize = 36;
inline constexpr std::size_t kMaxDataFramePayload = 1024;
// The checksum covers bytes 5 to the end, which are also the body handed to the engine.
inline constexpr std::size_t kDataFrameBodyOffset = 5;

inline constexpr std::size_t kFrameDigestSize = kSHA1DigestSize;

struct TCmdFrameHeader {
    std::uint8_t FrameKind = kFrameKindCmd;
    std::uint8_t Flags = 0;
    std::uint32_t Checksum = 0;
    std::uint32_t UserID = 0;
    std::uint32_t Sequence = 0;
    std::uint8_t FragmentCount = 1;
    std::uint8_t FragmentIndex = 0;

    bool operator==(const TCmdFrameHeader&) const = default;
};

struct TDataFrameHeader {
    std::uint8_t FrameKind = kFrameKindData;
    std::uint32_t Checksum = 0;
    // The file's digest, or for transfers of type 2 the task's tag digest.
    TSHA1Digest Identity{};
    std::uint32_t UserID = 0;
    std::uint8_t Type = 0;
    // -1 when the piece could not be read.
    std::int32_t PieceIndex = 0;
    std::uint16_t DataLength = 0;

    bool operator==(const TDataFrameHeader&) const = default;
};

// Number of fragments a command message of `messageSize` bytes travels in:
// 1 to 8, or 0 when the message is empty or too long to be sent.
constexpr int FragmentCountFor(std::int64_t messageSize) {
    if (messageSize <= 0 || messageSize > static_cast<std::int64_t>(kMaxMessageSize)) {
        return 0;
    }
    const auto payload = static_cast<std::int64_t>(kMaxFragmentPayload);
    return static_cast<int>((messageSize + payload - 1) / payload);
}

// Header of a received command frame, or nothing when the datagram cannot be
// one: shorter than the header plus one payload byte, longer than 1300
// bytes, of another kind, or with FragmentCount outside 1..8 or
// FragmentIndex not below FragmentCount.
std::optional<TCmdFrameHeader> ParseCmdFrameHeader(std::span<const std::byte> datagram);

// Header of a received data frame, or nothing when the datagram is shorter
// than the header, longer than 1300 bytes, of another kind, or announces more
// data than a piece holds or than the datagram carries.
std::optional<TDataFrameHeader> ParseDataFrameHeader(std::span<const std::byte> datagram);

// Write the header into the first bytes of `frame`; false (nothing written)
// when `frame` is shorter than the header.
bool WriteCmdFrameHeader(std::span<std::byte> frame, const TCmdFrameHeader& header);
bool WriteDataFrameHeader(std::span<std::byte> frame, const TDataFrameHeader& header);

} // namespace ravix
