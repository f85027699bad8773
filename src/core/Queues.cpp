/*
 * Supplies a mutex-guarded ring of pointers and a block pool built on it. TStaticMemoryManager
 * takes one zeroed allocation and pushes every block's address into a free queue sized to the
 * block count. After that, GetBlock pops an address, and FreeBlock checks an address and pushes it
 * back. TStaticBufferQueue pairs such a pool with a second ring through which filled blocks pass
 * to a consumer.
 */
#include "core/Queues.h"

#include <cstdint>
#include <limits>
#include <new>

namespace ravix {

TPointerQueue::TPointerQueue(std::size_t capacity) : items_(capacity, nullptr) {}

bool TPointerQueue::Push(std::byte* pointer) {
    const std::lock_guard<std::mutex> guard(ringLock_);
    // With capacity 0 this returns false before the modulo below, so an empty ring never divides
    // by zero.
    if (count_ >= items_.size()) {
        return false;
    }
    items_[tail_] = pointer;
    // Wraps at the end: with capacity 4, tail 3 becomes 0.
    tail_ = (tail_ + 1) % items_.size();
    ++count_;
    return true;
}

bool TPointerQueue::Pop(std::byte*& pointer) {
    const std::lock_guard<std::mutex> guard(ringLock_);
    if (count_ == 0) {
        pointer = nullptr;
        return false;
    }
    pointer = items_[head_];
    items_[head_] = nullptr;
    head_ = (head_ + 1) % items_.size();
    --count_;
    return true;
}

std::size_t TPointerQueue::Count() const {
    const std::lock_guard<std::mutex> guard(ringLock_);
    return count_;
}

namespace {

std::unique_ptr<std::byte[]> AllocateZeroed(std::size_t blockSize, std::size_t blockCount) {
    // Checked here rather than left to the allocator: a product that wraps or
    // exceeds what an object may span must fail with the pool's own error.
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    // Comparing against limit / blockCount rules out overflow before multiplying. For example,
    // 2^40-byte blocks times 2^30 would exceed a 64-bit ptrdiff_t, so the result is nullptr.
    if (blockSize == 0 || blockCount == 0 || blockSize > limit / blockCount) {
        return nullptr;
    }
    return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[blockSize * blockCount]());
}

} // namespace

TStaticMemoryManager::TStaticMemoryManager(std::size_t blockSize, std::size_t blockCount)
    : blockSize_(blockSize), blockCount_(blockCount), memory_(AllocateZeroed(blockSize, blockCount)),
      freeQueue_(memory_ ? blockCount : 0) {
    if (!memory_) {
        throw EStaticMemoryManager("TStaticMemoryManager.Create: Unable to alloc memory");
    }
    // Pushing the blocks in address order is what makes GetBlock hand out the lowest block first.
    for (std::size_t i = 0; i < blockCount_; ++i) {
        if (!freeQueue_.Push(memory_.get() + i * blockSize_)) {
            throw EStaticMemoryManager("TStaticMemoryManager.Create: Initialize FreeQueue error");
        }
    }
}

bool TStaticMemoryManager::GetBlock(std::byte*& block) {
    return freeQueue_.Pop(block);
}

bool TStaticMemoryManager::IsBlock(const std::byte* block) const {
    const auto base = reinterpret_cast<std::uintptr_t>(memory_.get());
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (address < base) {
        return false;
    }
    const std::uintptr_t offset = address - base;
    // With four 256-byte blocks, base+512 is block 2, while base+1024 (past the end) and base+100
    // (not a block start) are refused.
    return offset / blockSize_ < blockCount_ && offset % blockSize_ == 0;
}

bool TStaticMemoryManager::FreeBlock(std::byte* block) {
    if (!IsBlock(block)) {
        return false;
    }
    return freeQueue_.Push(block);
}

TStaticBufferQueue::TStaticBufferQueue(std::size_t blockSize, std::size_t count)
    : pool_(blockSize, count), dataQueue_(count) {}

} // namespace ravix
