#pragma once

// Fixed-capacity pools and queues for the receive paths: one allocation at
// construction, none afterwards. Exhaustion is reported through the Boolean
// results and the caller drops the data.

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ravix {

class EStaticMemoryManager : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thread-safe first-in first-out ring of pointers.
class TPointerQueue {
public:
    explicit TPointerQueue(std::size_t capacity);
    TPointerQueue(const TPointerQueue&) = delete;
    TPointerQueue& operator=(const TPointerQueue&) = delete;

    // False (nothing stored) when the queue is full.
    bool Push(std::byte* pointer);
    // False when the queue is empty; `pointer` is then nullptr.
    bool Pop(std::byte*& pointer);

    [[nodiscard]] std::size_t Capacity() const { return items_.size(); }
    [[nodiscard]] std::size_t Count() const;

private:
    mutable std::mutex ringLock_; // guards items_, head_, tail_, count_
    std::vector<std::byte*> items_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t count_ = 0;
};

// Pool of equal-sized blocks carved from one zero-filled allocation.
class TStaticMemoryManager {
public:
    // Throws EStaticMemoryManager when the memory cannot be had (also when
    // blockSize × blockCount is zero or overflows).
    TStaticMemoryManager(std::size_t blockSize, std::size_t blockCount);
    TStaticMemoryManager(const TStaticMemoryManager&) = delete;
    TStaticMemoryManager& operator=(const TStaticMemoryManager&) = delete;

    // False (block nullptr) when every block is in use. Blocks are handed
    // out lowest first, then in the order they were freed.
    bool GetBlock(std::byte*& block);
    // False when the free queue is full, and when `block` is not the start of
    // one of this pool's blocks: such a pointer would otherwise be handed out
    // later as if it were a block.
    bool FreeBlock(std::byte* block);

    [[nodiscard]] std::size_t BlockSize() const { return blockSize_; }
    [[nodiscard]] std::size_t BlockCount() const { return blockCount_; }

private:
    [[nodiscard]] bool IsBlock(const std::byte* block) const;

    std::size_t blockSize_;
    std::size_t blockCount_;
    std::unique_ptr<std::byte[]> memory_;
    TPointerQueue freeQueue_;
};

// A pool paired with a queue of filled buffers waiting for a consumer.
class TStaticBufferQueue {
public:
    TStaticBufferQueue(std::size_t blockSize, std::size_t count);
    TStaticBufferQueue(const TStaticBufferQueue&) = delete;
    TStaticBufferQueue& operator=(const TStaticBufferQueue&) = delete;

    bool AllocBuffer(std::byte*& buffer) { return pool_.GetBlock(buffer); }
    bool FreeBuffer(std::byte* buffer) { return pool_.FreeBlock(buffer); }
    // Appends a filled buffer; false when the data queue is full.
    bool Push(std::byte* buffer) { return dataQueue_.Push(buffer); }
    // Takes the oldest filled buffer; false (buffer nullptr) when none.
    bool Pop(std::byte*& buffer) { return dataQueue_.Pop(buffer); }

    [[nodiscard]] std::size_t BlockSize() const { return pool_.BlockSize(); }
    [[nodiscard]] std::size_t BlockCount() const { return pool_.BlockCount(); }

private:
    TStaticMemoryManager pool_;
    TPointerQueue dataQueue_;
};

} // namespace ravix
