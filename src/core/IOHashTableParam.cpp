/*
 * Converts TIOHashTableParam to and from its 548-byte packed record. Pack writes each field at a
 * fixed offset into a zeroed record, and Unpack reads each one back from the same offset. The
 * 32-bit figures go through PutCardinal and GetCardinal, low byte first, and the two file names go
 * through the short-string helpers in 256-byte fields. A record round-trips only while both
 * functions use the offsets below.
 */
#include "core/IOHashTableParam.h"

#include "platform/TextCodec.h"

namespace ravix {
namespace {

// The offsets follow from the field sizes: six 4-byte figures starting at 4 end at 28, the two
// 256-byte names take 28 to 540, and the two reserved figures end at 548, the packed size.
constexpr std::size_t kModeAt = 0;
constexpr std::size_t kCreateAt = 1;
constexpr std::size_t kBucketCountAt = 4;
constexpr std::size_t kNodeSizeAt = 8;
constexpr std::size_t kMaxNodeCountAt = 12;
constexpr std::size_t kNodesPerBlockAt = 16;
constexpr std::size_t kKeyLengthAt = 20;
constexpr std::size_t kKeyOffsetAt = 24;
constexpr std::size_t kBucketFileAt = 28;
constexpr std::size_t kNodeFileAt = 284;
constexpr std::size_t kReserved1At = 540;
constexpr std::size_t kReserved2At = 544;

using TRecord = std::array<std::byte, TIOHashTableParam::kPackedSize>;
using TRecordView = std::span<const std::byte, TIOHashTableParam::kPackedSize>;

// Byte i of the field gets bits 8i to 8i+7, so 0x01020304 is stored as 04 03 02 01.
void PutCardinal(TRecord& record, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        record[at + i] = static_cast<std::byte>(static_cast<std::uint8_t>(value >> (8U * i)));
    }
}

std::uint32_t GetCardinal(TRecordView record, std::size_t at) {
    std::uint32_t value = 0;
    // Counts i down from 3 to 0, so the byte at at+3 ends up highest; the bytes 10 00 00 00 read
    // as 16.
    for (std::size_t i = 4; i-- > 0;) {
        value = (value << 8U) | std::to_integer<std::uint32_t>(record[at + i]);
    }
    return value;
}

} // namespace

std::array<std::byte, TIOHashTableParam::kPackedSize> TIOHashTableParam::Pack() const {
    // Value-initialised, so bytes 2 and 3, which no field writes, stay zero.
    TRecord record{};
    record[kModeAt] = static_cast<std::byte>(StorageMode);
    record[kCreateAt] = static_cast<std::byte>(CreateNew ? 1 : 0);
    PutCardinal(record, kBucketCountAt, BucketCount);
    PutCardinal(record, kNodeSizeAt, NodeSize);
    PutCardinal(record, kMaxNodeCountAt, MaxNodeCount);
    PutCardinal(record, kNodesPerBlockAt, NodesPerBlock);
    PutCardinal(record, kKeyLengthAt, KeyLength);
    PutCardinal(record, kKeyOffsetAt, KeyOffset);
    WriteShortString(std::span(record).subspan<kBucketFileAt, kShortStringFieldSize>(), BucketFileName);
    WriteShortString(std::span(record).subspan<kNodeFileAt, kShortStringFieldSize>(), NodeFileName);
    PutCardinal(record, kReserved1At, Reserved1);
    PutCardinal(record, kReserved2At, Reserved2);
    return record;
}

TIOHashTableParam TIOHashTableParam::Unpack(std::span<const std::byte, kPackedSize> record) {
    TIOHashTableParam param;
    param.StorageMode = static_cast<TIOStorageMode>(std::to_integer<std::uint8_t>(record[kModeAt]));
    // Any non-zero byte reads as true, although Pack only ever writes 1 or 0.
    param.CreateNew = std::to_integer<std::uint8_t>(record[kCreateAt]) != 0;
    param.BucketCount = GetCardinal(record, kBucketCountAt);
    param.NodeSize = GetCardinal(record, kNodeSizeAt);
    param.MaxNodeCount = GetCardinal(record, kMaxNodeCountAt);
    param.NodesPerBlock = GetCardinal(record, kNodesPerBlockAt);
    param.KeyLength = GetCardinal(record, kKeyLengthAt);
    param.KeyOffset = GetCardinal(record, kKeyOffsetAt);
    param.BucketFileName = ReadShortString(record.subspan<kBucketFileAt, kShortStringFieldSize>());
    param.NodeFileName = ReadShortString(record.subspan<kNodeFileAt, kShortStringFieldSize>());
    param.Reserved1 = GetCardinal(record, kReserved1At);
    param.Reserved2 = GetCardinal(record, kReserved2At);
    return param;
}

} // namespace ravix
