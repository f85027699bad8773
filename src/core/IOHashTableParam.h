#pragma once

// The creation parameters of a TIOHashTable and their 548-byte packed record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ravix {

enum class TIOStorageMode : std::uint8_t {
    MappedFiles = 0,
    Reserved = 1,
    Memory = 2,
    StreamFiles = 3,
};

// Packed record, little-endian:
//   0 storage mode (1 byte), 1 create anew (1 byte), 2 two zero bytes,
//   4 bucket count, 8 node size, 12 maximum node count, 16 nodes per block,
//   20 key length, 24 key offset, 28 bucket file name (short string, 256),
//   284 node file name (short string, 256), 540 and 544 reserved.
struct TIOHashTableParam {
    static constexpr std::size_t kPackedSize = 548;

    TIOStorageMode StorageMode = TIOStorageMode::Memory;
    // Create both stores anew; otherwise the files are opened when both exist.
    bool CreateNew = true;
    std::uint32_t BucketCount = 0;
    std::uint32_t NodeSize = 0;
    std::uint32_t MaxNodeCount = 0;
    // Only the low 16 bits of the next three are used.
    std::uint32_t NodesPerBlock = 0;
    std::uint32_t KeyLength = 0;
    std::uint32_t KeyOffset = 0;
    // UTF-8; packed as code page 936 short strings, cut to 255 bytes.
    std::string BucketFileName;
    std::string NodeFileName;
    std::uint32_t Reserved1 = 0;
    std::uint32_t Reserved2 = 0;

    [[nodiscard]] std::array<std::byte, kPackedSize> Pack() const;
    [[nodiscard]] static TIOHashTableParam Unpack(std::span<const std::byte, kPackedSize> record);
};

} // namespace ravix
