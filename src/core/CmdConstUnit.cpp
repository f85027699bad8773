/*
 * Reads and writes the fixed headers at the front of the protocol's two datagram kinds, each
 * multi-byte field little-endian at a fixed offset. The parsers check the datagram's size before
 * any field is read. They then reject a header whose kind or counts break the frame's rules, so a
 * caller gets either a checked header or nothing. The writers fill only the header bytes of a
 * frame the caller has sized. They store Checksum as given and touch no payload byte.
 */
#include "core/CmdConstUnit.h"

#include <algorithm>

namespace ravix {
namespace {

// Offsets within the command frame header.
constexpr std::size_t kCmdKindAt = 0;
// Fields sit back to back: kind and flags take one byte each, three 4-byte words start at 2, 6 and
// 10, and the fragment bytes at 14 and 15 close the 16-byte header.
constexpr std::size_t kCmdFlagsAt = 1;
constexpr std::size_t kCmdChecksumAt = 2;
constexpr std::size_t kCmdUserIdAt = 6;
constexpr std::size_t kCmdSequenceAt = 10;
constexpr std::size_t kCmdFragmentCountAt = 14;
constexpr std::size_t kCmdFragmentIndexAt = 15;

// Offsets within the data frame header.
constexpr std::size_t kDataKindAt = 0;
// Checksum fills 1 to 4 and the digest the 20 bytes from 5 to 24. User id takes 25 to 28, type 29,
// piece index 30 to 33 and length 34 to 35, 36 bytes in all.
constexpr std::size_t kDataChecksumAt = 1;
constexpr std::size_t kDataIdentityAt = 5;
constexpr std::size_t kDataUserIdAt = 25;
constexpr std::size_t kDataTypeAt = 29;
constexpr std::size_t kDataPieceIndexAt = 30;
constexpr std::size_t kDataLengthAt = 34;

// Callers have checked that the header lies within `bytes`.
std::uint8_t GetU8(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint8_t>(bytes[at]);
}

std::uint16_t GetU16(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(GetU8(bytes, at) | (GetU8(bytes, at + 1) << 8U));
}

std::uint32_t GetU32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Runs from the highest byte down so each earlier byte ends up further left: bytes 01 02 03 04
    // give 0x04030201.
    for (std::size_t i = 4; i-- > 0;) {
        value = (value << 8U) | GetU8(bytes, at + i);
    }
    return value;
}

void PutU8(std::span<std::byte> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = static_cast<std::byte>(value);
}

void PutU16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value) {
    PutU8(bytes, at, static_cast<std::uint8_t>(value & 0xFFU));
    PutU8(bytes, at + 1, static_cast<std::uint8_t>(value >> 8U));
}

void PutU32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        PutU8(bytes, at + i, static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU));
    }
}

} // namespace

std::optional<TCmdFrameHeader> ParseCmdFrameHeader(std::span<const std::byte> datagram) {
    // At least one payload byte must follow the header, so 17 bytes is the smallest size accepted;
    // 1300 is the 16-byte header plus a full 1284-byte fragment.
    if (datagram.size() <= kCmdFrameHeaderSize || datagram.size() > kMaxDatagramSize) {
        return std::nullopt;
    }
    TCmdFrameHeader header;
    header.FrameKind = GetU8(datagram, kCmdKindAt);
    header.Flags = GetU8(datagram, kCmdFlagsAt);
    header.Checksum = GetU32(datagram, kCmdChecksumAt);
    header.UserID = GetU32(datagram, kCmdUserIdAt);
    header.Sequence = GetU32(datagram, kCmdSequenceAt);
    header.FragmentCount = GetU8(datagram, kCmdFragmentCountAt);
    header.FragmentIndex = GetU8(datagram, kCmdFragmentIndexAt);
    // The size check above already covers all 16 header bytes, so fields are read before
    // validation; count 0, or index 8 with count 8, is refused.
    if (header.FrameKind != kFrameKindCmd || header.FragmentCount < 1 ||
        header.FragmentCount > kMaxFragmentCount || header.FragmentIndex >= header.FragmentCount) {
        return std::nullopt;
    }
    return header;
}

std::optional<TDataFrameHeader> ParseDataFrameHeader(std::span<const std::byte> datagram) {
    // Unlike a command frame, a data frame may carry no payload, so a datagram of exactly 36 bytes
    // passes.
    if (datagram.size() < kDataFrameHeaderSize || datagram.size() > kMaxDatagramSize) {
        return std::nullopt;
    }
    TDataFrameHeader header;
    header.FrameKind = GetU8(datagram, kDataKindAt);
    header.Checksum = GetU32(datagram, kDataChecksumAt);
    const auto identity = datagram.subspan(kDataIdentityAt, kFrameDigestSize);
    std::transform(identity.begin(), identity.end(), header.Identity.begin(),
                   [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    header.UserID = GetU32(datagram, kDataUserIdAt);
    header.Type = GetU8(datagram, kDataTypeAt);
    header.PieceIndex = static_cast<std::int32_t>(GetU32(datagram, kDataPieceIndexAt));
    header.DataLength = GetU16(datagram, kDataLengthAt);
    // Size is at least 36 here, so the subtraction cannot wrap. Bytes beyond DataLength are not
    // refused, but a 100-byte datagram announcing 70 bytes is, since only 64 follow the header.
    if (header.FrameKind != kFrameKindData || header.DataLength > kMaxDataFramePayload ||
        header.DataLength > datagram.size() - kDataFrameHeaderSize) {
        return std::nullopt;
    }
    return header;
}

bool WriteCmdFrameHeader(std::span<std::byte> frame, const TCmdFrameHeader& header) {
    // Only the header length is checked; no field value is validated and bytes from offset 16 on
    // stay as they were.
    if (frame.size() < kCmdFrameHeaderSize) {
        return false;
    }
    PutU8(frame, kCmdKindAt, header.FrameKind);
    PutU8(frame, kCmdFlagsAt, header.Flags);
    PutU32(frame, kCmdChecksumAt, header.Checksum);
    PutU32(frame, kCmdUserIdAt, header.UserID);
    PutU32(frame, kCmdSequenceAt, header.Sequence);
    PutU8(frame, kCmdFragmentCountAt, header.FragmentCount);
    PutU8(frame, kCmdFragmentIndexAt, header.FragmentIndex);
    return true;
}

bool WriteDataFrameHeader(std::span<std::byte> frame, const TDataFrameHeader& header) {
    if (frame.size() < kDataFrameHeaderSize) {
        return false;
    }
    PutU8(frame, kDataKindAt, header.FrameKind);
    PutU32(frame, kDataChecksumAt, header.Checksum);
    std::transform(header.Identity.begin(), header.Identity.end(), frame.begin() + kDataIdentityAt,
                   [](std::uint8_t b) { return std::byte{b}; });
    PutU32(frame, kDataUserIdAt, header.UserID);
    PutU8(frame, kDataTypeAt, header.Type);
    // A PieceIndex of -1 goes out as FF FF FF FF, which the parser turns back into -1.
    PutU32(frame, kDataPieceIndexAt, static_cast<std::uint32_t>(header.PieceIndex));
    PutU16(frame, kDataLengthAt, header.DataLength);
    return true;
}

} // namespace ravix
