/*
 * Keeps an exact set of 32-bit values in a memory hash table whose 4-byte nodes hold each value
 * little-endian as its own key. A node whose first four bytes are all 0xFF reads as free, so
 * 0xFFFFFFFF is tracked by a flag instead. The public methods take setLock_ and call the Locked
 * helpers, which expect it held. Contains with addIfMissing looks up and adds under one lock, so
 * no other thread can add the value in between.
 */
#include "core/DWORDBloomFilter.h"

#include <array>

namespace ravix {
namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

// One bucket per allowed value and one single-node block per value, so the table's node limit
// equals capacity_.
TIOHashTableParam SetParam(std::uint32_t capacity) {
    TIOHashTableParam param;
    param.StorageMode = TIOStorageMode::Memory;
    param.CreateNew = true;
    param.BucketCount = capacity;
    param.NodeSize = 4;
    param.MaxNodeCount = capacity;
    param.NodesPerBlock = 1;
    param.KeyLength = 4;
    param.KeyOffset = 0;
    return param;
}

// Low byte first: 0x12345678 becomes the bytes 78 56 34 12.
std::array<std::byte, 4> Encode(std::uint32_t value) {
    return {static_cast<std::byte>(value & 0xFFU), static_cast<std::byte>((value >> 8U) & 0xFFU),
            static_cast<std::byte>((value >> 16U) & 0xFFU), static_cast<std::byte>(value >> 24U)};
}

} // namespace

TDWORDBloomFilter::TDWORDBloomFilter(std::uint32_t capacity)
    : capacity_(capacity), table_(SetParam(capacity)) {}

std::uint32_t TDWORDBloomFilter::CountLocked() const {
    return table_.GetNodesInUse() + (holdsAllOnes_ ? 1 : 0);
}

bool TDWORDBloomFilter::ContainsLocked(std::uint32_t value) {
    if (value == kAllOnes) {
        return holdsAllOnes_;
    }
    return table_.Find(Encode(value)) != kIONilOffset;
}

void TDWORDBloomFilter::AddLocked(std::uint32_t value) {
    if (ContainsLocked(value)) {
        return;
    }
    // The held all-ones value takes one of the capacity's places like any other.
    if (CountLocked() >= capacity_) {
        throw EIOBlockLinkedLists("块空间不足");
    }
    if (value == kAllOnes) {
        holdsAllOnes_ = true;
        return;
    }
    const auto record = Encode(value);
    // Insert only allocates the node, which still reads as free; WriteNode puts the value in and
    // makes it count as held.
    table_.WriteNode(table_.Insert(record, false), record);
}

void TDWORDBloomFilter::Add(std::uint32_t value) {
    const std::lock_guard lock(setLock_);
    AddLocked(value);
}

bool TDWORDBloomFilter::Contains(std::uint32_t value, bool addIfMissing) {
    const std::lock_guard lock(setLock_);
    const bool found = ContainsLocked(value);
    if (!found && addIfMissing) {
        AddLocked(value);
    }
    return found;
}

std::uint32_t TDWORDBloomFilter::Count() const {
    const std::lock_guard lock(setLock_);
    return CountLocked();
}

} // namespace ravix
