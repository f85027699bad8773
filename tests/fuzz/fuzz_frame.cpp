// Received datagrams: both header parsers take any bytes; a header they accept
// must satisfy the layout's limits and survive a write and parse round trip.

#include "core/CmdConstUnit.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravix;
    const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data), size);

    if (const auto header = ParseCmdFrameHeader(datagram)) {
        // Any accepted command header implies a datagram longer than the header and no larger than
        // the maximum datagram size.
        Check(size > kCmdFrameHeaderSize && size <= kMaxDatagramSize);
        Check(header->FrameKind == kFrameKindCmd);
        Check(header->FragmentCount >= 1 && header->FragmentCount <= kMaxFragmentCount);
        Check(header->FragmentIndex < header->FragmentCount);
        // The copy is one byte longer than the header, so that reparsing it meets the length rule
        // above; its last byte stays zero.
        std::array<std::byte, kCmdFrameHeaderSize + 1> copy{};
        Check(WriteCmdFrameHeader(copy, *header));
        Check(ParseCmdFrameHeader(copy) == header);
        // The written header must match the first header bytes of the input, so parsing and
        // writing lose nothing.
        Check(std::equal(copy.begin(), copy.end() - 1, datagram.begin()));
    }

    if (const auto header = ParseDataFrameHeader(datagram)) {
        Check(size >= kDataFrameHeaderSize && size <= kMaxDatagramSize);
        Check(header->FrameKind == kFrameKindData);
        Check(header->DataLength <= kMaxDataFramePayload &&
              header->DataLength <= size - kDataFrameHeaderSize);
        // The buffer holds a header plus the largest payload. The reparse sees only the header and
        // DataLength bytes, the least that the length check accepts.
        std::array<std::byte, kDataFrameHeaderSize + kMaxDataFramePayload> copy{};
        Check(WriteDataFrameHeader(copy, *header));
        const auto reparsed = ParseDataFrameHeader(
            std::span<const std::byte>(copy).first(kDataFrameHeaderSize + header->DataLength));
        Check(reparsed == header);
        Check(std::equal(copy.begin(), copy.begin() + kDataFrameHeaderSize, datagram.begin()));
    }

    // The count must be the smallest one whose fragments cover size. A size of twice the fragment
    // payload plus one must give 3, and a size of 0 may give 0.
    const int fragments = FragmentCountFor(static_cast<std::int64_t>(size));
    Check(fragments >= 0 && fragments <= static_cast<int>(kMaxFragmentCount));
    if (fragments > 0) {
        Check(static_cast<std::size_t>(fragments) * kMaxFragmentPayload >= size);
        Check(static_cast<std::size_t>(fragments - 1) * kMaxFragmentPayload < size);
    }
    return 0;
}
