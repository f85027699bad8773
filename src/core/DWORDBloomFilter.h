#pragma once

// An exact set of 32-bit values of fixed capacity (no false positives, nothing is
// ever removed). The owner discards a full set and creates a new one.
// Safe to share between threads.

#include "core/IOHashTable.h"

#include <cstdint>
#include <mutex>

namespace ravix {

class TDWORDBloomFilter {
public:
    static constexpr std::uint32_t kDefaultCapacity = 100000;

    // A memory table with `capacity` buckets and `capacity` single-node blocks of 4 bytes.
    explicit TDWORDBloomFilter(std::uint32_t capacity = kDefaultCapacity);

    // Raises EIOBlockLinkedLists "块空间不足" when a new value finds the set full.
    void Add(std::uint32_t value);
    // Whether the set held `value`; with `addIfMissing` a missing value is added.
    bool Contains(std::uint32_t value, bool addIfMissing);
    [[nodiscard]] std::uint32_t Count() const;
    [[nodiscard]] std::uint32_t GetCapacity() const noexcept { return capacity_; }

private:
    void AddLocked(std::uint32_t value);
    [[nodiscard]] bool ContainsLocked(std::uint32_t value);
    [[nodiscard]] std::uint32_t CountLocked() const;

    const std::uint32_t capacity_;
    // Guards table_ and holdsAllOnes_.
    mutable std::mutex setLock_;
    TIOHashTable table_;
    // 0xFFFFFFFF reads as a free node in the table, so it is held here instead.
    bool holdsAllOnes_ = false;
};

} // namespace ravix
