#pragma once

// Sealing and opening the two datagram kinds: a command frame carries its
// header in clear up to the checksum and everything after it scrambled; a
// data frame carries a checksum over its body and travels in clear.

#include "core/CmdConstUnit.h"

#include <cstddef>
#include <optional>
#include <span>

namespace ravix {

// Builds one command frame in `frame`: the header (its Checksum is computed
// here), the payload, bytes 6 to the end scrambled. Returns the frame's
// length; 0 (nothing usable written) when the payload is empty or longer than
// one fragment, or `frame` is too short.
std::size_t SealCmdFrame(std::span<std::byte> frame, const TCmdFrameHeader& header,
                         std::span<const std::byte> payload);

struct TOpenedCmdFrame {
    TCmdFrameHeader Header;
    std::span<const std::byte> Payload;
};

// Unscrambles a received command frame in place and checks it: its length (17
// to 1300 bytes), kind, checksum, and FragmentCount 1 to 8 with FragmentIndex
// below it. Nothing when any check fails; the bytes are then unusable.
std::optional<TOpenedCmdFrame> OpenCmdFrame(std::span<std::byte> datagram);

// Builds a data frame from its body (the bytes after the checksum). Returns
// the frame's length; 0 when it would exceed a datagram or `frame`.
std::size_t SealDataFrame(std::span<std::byte> frame, std::span<const std::byte> body);

// The body of a received data frame whose checksum is right; nothing for any
// other datagram (also one too short to carry a checksum).
std::optional<std::span<const std::byte>> OpenDataFrame(std::span<const std::byte> datagram);

} // namespace ravix
