/*
 * Seals and opens the two datagram kinds over a caller's buffer. A command frame is sealed by
 * writing its header with a zero checksum, copying the payload behind it, scrambling from
 * kCmdFrameScrambledOffset to the end and storing what the scrambler returns as the checksum;
 * opening reverses this in place before the header is parsed. A data frame stays in clear, with a
 * checksum of its body right after the kind byte.
 */
#include "net/CmdFrame.h"

#include "core/Encrypt.h"

#include <algorithm>
#include <cstdint>

namespace ravix {
namespace {

constexpr std::size_t kCmdChecksumAt = 2;
constexpr std::size_t kDataChecksumAt = 1;

// Stores value little-endian: bytes[at] gets the lowest eight bits, so 0x11223344 is written as 44
// 33 22 11.
void PutU32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::byte>((value >> (8U * i)) & 0xFFU);
    }
}

// Reads back what PutU32 wrote: i runs from 3 down to 0, shifting the highest byte in first, so 44
// 33 22 11 yields 0x11223344.
std::uint32_t GetU32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = (value << 8U) | std::to_integer<std::uint32_t>(bytes[at + i]);
    }
    return value;
}

} // namespace

std::size_t SealCmdFrame(std::span<std::byte> frame, const TCmdFrameHeader& header,
                         std::span<const std::byte> payload) {
    const std::size_t length = kCmdFrameHeaderSize + payload.size();
    if (payload.empty() || payload.size() > kMaxFragmentPayload || frame.size() < length) {
        return 0;
    }
    // Kind and checksum are set here whatever the caller passed; the checksum is zeroed because
    // its value comes only from ScrambleFrame below, which must see the finished payload.
    TCmdFrameHeader plain = header;
    plain.FrameKind = kFrameKindCmd;
    plain.Checksum = 0;
    WriteCmdFrameHeader(frame, plain);
    std::copy(payload.begin(), payload.end(), frame.begin() + kCmdFrameHeaderSize);
    const std::uint32_t sum =
        ScrambleFrame(frame.subspan(kCmdFrameScrambledOffset, length - kCmdFrameScrambledOffset));
    // Written after scrambling, into the bytes just before the scrambled range, so OpenCmdFrame
    // can read it before it unscrambles anything.
    PutU32(frame, kCmdChecksumAt, sum);
    return length;
}

std::optional<TOpenedCmdFrame> OpenCmdFrame(std::span<std::byte> datagram) {
    // A datagram holding only a header is rejected, so the payload is never empty; the kind byte
    // is checked in clear before any unscrambling work.
    if (datagram.size() <= kCmdFrameHeaderSize || datagram.size() > kMaxDatagramSize ||
        datagram[0] != std::byte{kFrameKindCmd}) {
        return std::nullopt;
    }
    if (!UnscrambleFrame(GetU32(datagram, kCmdChecksumAt), datagram.subspan(kCmdFrameScrambledOffset))) {
        return std::nullopt;
    }
    // The header is parsed only now, because its fields past the checksum were scrambled until the
    // line above.
    const auto header = ParseCmdFrameHeader(datagram);
    if (!header) {
        return std::nullopt;
    }
    // The payload is a view into the caller's datagram and is valid only as long as that buffer
    // is.
    return TOpenedCmdFrame{*header, datagram.subspan(kCmdFrameHeaderSize)};
}

std::size_t SealDataFrame(std::span<std::byte> frame, std::span<const std::byte> body) {
    const std::size_t length = kDataFrameBodyOffset + body.size();
    if (length > kMaxDatagramSize || frame.size() < length) {
        return 0;
    }
    frame[0] = std::byte{kFrameKindData};
    // The checksum covers only the body and is computed from the caller's bytes before they are
    // copied into the frame.
    PutU32(frame, kDataChecksumAt, FrameChecksum(body));
    std::copy(body.begin(), body.end(), frame.begin() + kDataFrameBodyOffset);
    return length;
}

std::optional<std::span<const std::byte>> OpenDataFrame(std::span<const std::byte> datagram) {
    // A datagram of exactly kDataFrameBodyOffset bytes passes, giving an empty body.
    if (datagram.size() < kDataFrameBodyOffset || datagram.size() > kMaxDatagramSize ||
        datagram[0] != std::byte{kFrameKindData}) {
        return std::nullopt;
    }
    const auto body = datagram.subspan(kDataFrameBodyOffset);
    if (FrameChecksum(body) != GetU32(datagram, kDataChecksumAt)) {
        return std::nullopt;
    }
    return body;
}

} // namespace ravix
