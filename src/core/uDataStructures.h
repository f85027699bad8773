#pragma once

// Structures laid out inside a TIOBase store by byte offsets only, so that the same
// structure lives in memory, in a mapped file or in a plain file. Each one keeps
// the first kIOHeaderSize bytes of its store for its header; header fields are
// 32-bit little-endian. This unit holds what they share and the record array;
// the block lists and the hash table have their own units. None of them locks:
// one user at a time.

#include "core/uIOHandler.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace ravix {

class EIOBlockLinkedLists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EIOHashTable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes reserved for the header at the start of every structure's store.
inline constexpr std::uint32_t kIOHeaderSize = 131072;
// "No block" / "no node": links and results are 32-bit offsets with all bits set.
inline constexpr std::uint32_t kIONilOffset = 0xFFFFFFFF;

// Fixed-size records. Header: offset 0 record count, offset 4 record size.
// Record i lies at kIOHeaderSize + i * record size.
class TIOArray {
public:
    explicit TIOArray(std::shared_ptr<TIOBase> store);

    [[nodiscard]] static std::uint64_t StoreSizeFor(std::uint32_t count, std::uint32_t recordSize);

    // Fills the whole store with 0xFF, then writes the header.
    void Initialize(std::uint32_t count, std::uint32_t recordSize);
    // Takes count and record size from the header of a store written before.
    void LoadHeader();
    // False when the header names more records than the store holds.
    [[nodiscard]] bool HeaderFitsStore() const;

    [[nodiscard]] std::uint32_t GetCount() const noexcept { return count_; }
    [[nodiscard]] std::uint32_t GetRecordSize() const noexcept { return recordSize_; }
    // Raises std::out_of_range for an index at or beyond the count.
    [[nodiscard]] std::uint64_t ItemOffset(std::uint32_t index) const;
    void ReadRecord(std::uint32_t index, std::span<std::byte> record);
    void WriteRecord(std::uint32_t index, std::span<const std::byte> record);

    [[nodiscard]] const std::shared_ptr<TIOBase>& GetStore() const noexcept { return store_; }

private:
    void CheckRecord(std::size_t size) const;

    std::shared_ptr<TIOBase> store_;
    std::uint32_t count_ = 0;
    std::uint32_t recordSize_ = 0;
};

} // namespace ravix
