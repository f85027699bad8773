/*
 * Tests three queue types that share one pattern of bounded, pointer-only storage. TPointerQueue
 * is a fixed-capacity ring of pointers, TStaticMemoryManager hands out equal zeroed blocks from
 * one allocation and takes them back through a free queue, and TStaticBufferQueue pairs such a
 * pool with a data queue so buffers go AllocBuffer, Push, Pop, FreeBuffer. The checks pin capacity
 * limits, first-in-first-out order across ring wraps, which pointers FreeBlock refuses, and the
 * exception raised when the pool cannot be built. A threaded run then checks that concurrent
 * producers and consumers neither lose, duplicate nor corrupt a buffer.
 */
#include "core/Queues.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Distinct stand-in pointers; the queue never dereferences what it holds.
std::array<std::byte, 16> gSlots{};
// Uses at(), so an index past the 16 slots throws std::out_of_range; callers that count higher
// wrap the index with % gSlots.size() first.
std::byte* Slot(std::size_t i) {
    return &gSlots.at(i);
}

// With capacity 3 the fourth Push fails. After one Pop, a Push fits again, so the ring reuses the
// freed slot instead of refusing once its end was reached.
TEST(PointerQueue, CapacityThreeAcrossTheWrap) {
    TPointerQueue queue(3);
    EXPECT_TRUE(queue.Push(Slot(0)));
    EXPECT_TRUE(queue.Push(Slot(1)));
    EXPECT_TRUE(queue.Push(Slot(2)));
    EXPECT_FALSE(queue.Push(Slot(3)));
    EXPECT_EQ(queue.Count(), 3U);

    std::byte* out = nullptr;
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(out, Slot(0));
    EXPECT_TRUE(queue.Push(Slot(3))); // lands in the first ring slot again
    EXPECT_FALSE(queue.Push(Slot(4)));

    for (std::size_t expected : {1U, 2U, 3U}) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(out, Slot(expected));
    }
    // Preloaded with a non-null pointer so the check below proves that a failed Pop writes nullptr
    // rather than leaving the old value.
    out = Slot(9);
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(out, nullptr);
}

TEST(PointerQueue, FirstInFirstOutOverManyLaps) {
    struct TCase {
        std::size_t capacity;
        std::size_t batch;
    };
    // Each case pushes a batch and pops it seven times. With {3, 2} the head moves two places per
    // lap on a ring of three, so the wrap falls at a different slot on each lap. With {1, 1} and
    // {4, 4} every lap fills the ring exactly.
    const std::array<TCase, 4> cases{{{1, 1}, {3, 2}, {4, 4}, {5, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " batch " << c.batch);
        TPointerQueue queue(c.capacity);
        std::size_t pushed = 0;
        std::size_t popped = 0;
        for (int lap = 0; lap < 7; ++lap) {
            for (std::size_t i = 0; i < c.batch; ++i) {
                ASSERT_TRUE(queue.Push(Slot(pushed++ % gSlots.size())));
            }
            for (std::size_t i = 0; i < c.batch; ++i) {
                std::byte* out = nullptr;
                ASSERT_TRUE(queue.Pop(out));
                EXPECT_EQ(out, Slot(popped++ % gSlots.size()));
            }
        }
        EXPECT_EQ(queue.Count(), 0U);
    }
}

// Zero capacity is accepted at construction; every Push then fails, and Pop fails and still clears
// its out pointer.
TEST(PointerQueue, ZeroCapacityHoldsNothing) {
    TPointerQueue queue(0);
    EXPECT_FALSE(queue.Push(Slot(0)));
    std::byte* out = Slot(1);
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(out, nullptr);
}

TEST(StaticMemoryManager, HandsOutDistinctZeroedBlocksInAscendingOrder) {
    struct TCase {
        std::size_t blockSize;
        std::size_t blockCount;
    };
    // Sizes include one-byte blocks and an odd size of 3, so blocks need not be multiples of the
    // word size, and counts up to 1024.
    const std::array<TCase, 5> cases{{{1, 1}, {3, 5}, {1088, 4}, {1312, 256}, {1088, 1024}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blockSize << " x " << c.blockCount);
        TStaticMemoryManager pool(c.blockSize, c.blockCount);
        EXPECT_EQ(pool.BlockSize(), c.blockSize);
        EXPECT_EQ(pool.BlockCount(), c.blockCount);
        std::vector<std::byte*> blocks;
        std::byte* block = nullptr;
        // The bound lets one call past blockCount through, so a pool that handed out too many
        // blocks fails the ASSERT_EQ below instead of looping without end.
        while (blocks.size() <= c.blockCount && pool.GetBlock(block)) {
            blocks.push_back(block);
        }
        ASSERT_EQ(blocks.size(), c.blockCount);
        EXPECT_EQ(block, nullptr); // the failed call cleared it
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i > 0) {
                // Ascending and exactly one block apart: distinct and non-overlapping.
                ASSERT_EQ(blocks[i] - blocks[i - 1], static_cast<std::ptrdiff_t>(c.blockSize));
            }
            // Block i is checked for zeros before it is filled with 0xAB, and only then is block i
            // + 1 checked, so a write running past the end of one block shows up as nonzero bytes
            // in the next.
            ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + c.blockSize,
                                    [](std::byte b) { return b == std::byte{0}; }))
                << "block " << i;
            // Writing all of every block must stay inside the allocation.
            std::memset(blocks[i], 0xAB, c.blockSize);
        }
    }
}

// All four blocks are taken, so the pool is empty before any block is freed.
TEST(StaticMemoryManager, FreedBlocksComeBackInTheOrderFreed) {
    TStaticMemoryManager pool(64, 4);
    std::array<std::byte*, 4> blocks{};
    for (auto& b : blocks) {
        ASSERT_TRUE(pool.GetBlock(b));
    }
    std::byte* none = nullptr;
    EXPECT_FALSE(pool.GetBlock(none));

    // One freed block is the next one handed out.
    ASSERT_TRUE(pool.FreeBlock(blocks[2]));
    std::byte* again = nullptr;
    ASSERT_TRUE(pool.GetBlock(again));
    EXPECT_EQ(again, blocks[2]);
    EXPECT_FALSE(pool.GetBlock(none));

    // The order 3, 0, 2, 1 is neither ascending nor the reverse of the free order, so only a
    // first-in-first-out free queue returns the blocks in exactly this order.
    for (std::size_t i : {3U, 0U, 2U, 1U}) {
        ASSERT_TRUE(pool.FreeBlock(blocks[i]));
    }
    for (std::size_t i : {3U, 0U, 2U, 1U}) {
        std::byte* b = nullptr;
        ASSERT_TRUE(pool.GetBlock(b));
        EXPECT_EQ(b, blocks[i]);
    }
}

TEST(StaticMemoryManager, FreeBlockRefusesWhatIsNotAFreeableBlock) {
    TStaticMemoryManager pool(32, 3);
    std::byte* first = nullptr;
    ASSERT_TRUE(pool.GetBlock(first));
    std::array<std::byte, 32> foreign{};
    struct TCase {
        const char* name;
        std::byte* pointer;
    };
    // Since blocks come out in ascending order, first is the lowest block, and first + 3 * 32 is
    // the address one past the end of the three-block pool.
    const std::array<TCase, 4> cases{{
        {"null", nullptr},
        {"inside a block", first + 1},
        {"just past the last block", first + 3 * 32},
        {"other memory", foreign.data()},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pool.FreeBlock(c.pointer));
    }
    // None of them entered the free queue: exactly the two unused blocks remain.
    std::byte* b = nullptr;
    EXPECT_TRUE(pool.GetBlock(b));
    EXPECT_TRUE(pool.GetBlock(b));
    EXPECT_FALSE(pool.GetBlock(b));
    // A real block is still accepted after the refused calls.
    ASSERT_TRUE(pool.FreeBlock(first));
}

// Both blocks are free after one get and one free. Returning the same block again is refused
// rather than queued a second time.
TEST(StaticMemoryManager, FreeingIntoAFullFreeQueueFails) {
    TStaticMemoryManager pool(16, 2);
    std::byte* block = nullptr;
    ASSERT_TRUE(pool.GetBlock(block));
    ASSERT_TRUE(pool.FreeBlock(block));
    EXPECT_FALSE(pool.FreeBlock(block)); // returned twice while every block is free
}

TEST(StaticMemoryManager, ConstructionFailuresRaiseTheFixedText) {
    struct TCase {
        const char* name;
        std::size_t blockSize;
        std::size_t blockCount;
    };
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // kMax / 2 * 4 wraps past the largest size_t. kMax / 4 * 3, about three quarters of kMax, does
    // not wrap but is still more than any allocation can hold, so both the wrap and the plain size
    // must be caught.
    const std::array<TCase, 4> cases{{
        {"no bytes per block", 0, 10},
        {"no blocks", 10, 0},
        {"product wraps", kMax / 2, 4},
        {"larger than any object", kMax / 4, 3},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // If the constructor returns normally the case is recorded as a failure; only
        // EStaticMemoryManager is caught, so any other exception type ends the test.
        try {
            TStaticMemoryManager pool(c.blockSize, c.blockCount);
            ADD_FAILURE() << "no exception";
        } catch (const EStaticMemoryManager& e) {
            EXPECT_STREQ(e.what(), "TStaticMemoryManager.Create: Unable to alloc memory");
            // Binding to std::runtime_error shows the exception derives from it, and what()
            // through the base gives the same text.
            const std::runtime_error& base = e;
            EXPECT_STREQ(base.what(), e.what());
        }
    }
}

// Three buffers exhaust the pool. Each carries a marker byte so the Pop order and the contents can
// both be checked. The first buffer freed is the next one AllocBuffer returns.
TEST(StaticBufferQueue, FilledBuffersTravelInOrder) {
    TStaticBufferQueue queue(1312, 3);
    EXPECT_EQ(queue.BlockSize(), 1312U);
    EXPECT_EQ(queue.BlockCount(), 3U);
    std::array<std::byte*, 3> buffers{};
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        ASSERT_TRUE(queue.AllocBuffer(buffers[i]));
        buffers[i][0] = static_cast<std::byte>(i + 1);
        ASSERT_TRUE(queue.Push(buffers[i]));
    }
    std::byte* extra = nullptr;
    EXPECT_FALSE(queue.AllocBuffer(extra));
    EXPECT_EQ(extra, nullptr);

    for (std::size_t i = 0; i < buffers.size(); ++i) {
        std::byte* got = nullptr;
        ASSERT_TRUE(queue.Pop(got));
        EXPECT_EQ(got, buffers[i]);
        EXPECT_EQ(got[0], static_cast<std::byte>(i + 1));
        EXPECT_TRUE(queue.FreeBuffer(got));
    }
    std::byte* none = buffers[0];
    EXPECT_FALSE(queue.Pop(none));
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(queue.AllocBuffer(extra));
    EXPECT_EQ(extra, buffers[0]);
}

// Producers and consumers share one small pool; every message must arrive
// exactly once and every block must be back in the pool at the end.
TEST(StaticBufferQueue, ProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr std::size_t kProducers = 3;
    constexpr std::size_t kConsumers = 3;
    constexpr std::uint32_t kPerProducer = 4000;
    constexpr std::size_t kBlocks = 8;
    TStaticBufferQueue queue(64, kBlocks);

    // A message counts 1 if it arrives intact and 1000 if its filler bytes are wrong. A final
    // count of exactly 1 means delivered once and unchanged; 0 is lost, 2 is duplicated, and 1000
    // or more is corrupted.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<std::size_t> producersDone{0};
    std::atomic<int> pushFailures{0};
    std::atomic<int> freeFailures{0};

    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (std::uint32_t n = 0; n < kPerProducer; ++n) {
                std::byte* buffer = nullptr;
                // Only 8 blocks exist, so producers wait here until consumers free buffers.
                while (!queue.AllocBuffer(buffer)) {
                    std::this_thread::yield();
                }
                const std::uint32_t id = p * kPerProducer + n;
                std::memcpy(buffer, &id, sizeof id);
                // The 4-byte id plus 60 filler bytes fill the 64-byte block exactly. The filler is
                // the id's low byte, which lets a consumer detect a block overwritten while in the
                // queue.
                std::memset(buffer + sizeof id, static_cast<int>(id & 0xFFU), 60);
                // The data queue holds as many entries as the pool has blocks.
                if (!queue.Push(buffer)) {
                    // The refused buffer is returned to the pool so the block count check at the
                    // end still holds.
                    ++pushFailures;
                    queue.FreeBuffer(buffer);
                }
            }
            ++producersDone;
        });
    }
    for (std::size_t c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            for (;;) {
                std::byte* buffer = nullptr;
                // After all producers are done, a second Pop is needed because a producer may have
                // pushed between the first failed Pop and the load. The thread leaves only if that
                // retry also fails; if the retry succeeds, buffer is non-null and is processed
                // below.
                if (!queue.Pop(buffer)) {
                    if (producersDone.load() == kProducers && !queue.Pop(buffer)) {
                        return;
                    }
                    // Producers are still running and the failed Pop cleared buffer, so the
                    // consumer yields and tries again.
                    if (buffer == nullptr) {
                        std::this_thread::yield();
                        continue;
                    }
                }
                std::uint32_t id = 0;
                std::memcpy(&id, buffer, sizeof id);
                const bool intact = std::all_of(buffer + sizeof id, buffer + 64, [id](std::byte b) {
                    return b == static_cast<std::byte>(id & 0xFFU);
                });
                // A freed block is filled with 0xFF, so a block read again after its free gives an
                // id of 0xFFFFFFFF, which this bound keeps out of seen.
                if (id < seen.size()) {
                    seen[id] += intact ? 1 : 1000;
                }
                // Poisoning the block before freeing makes any later read or reuse of a stale
                // pointer fail the filler check.
                std::memset(buffer, 0xFF, 64);
                if (!queue.FreeBuffer(buffer)) {
                    ++freeFailures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }

    EXPECT_EQ(pushFailures.load(), 0);
    EXPECT_EQ(freeFailures.load(), 0);
    std::size_t wrong = 0;
    for (const auto& s : seen) {
        wrong += s.load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0U) << "messages lost, duplicated or overwritten in flight";

    // Collecting into a set means a block handed out twice is counted once, so exactly kBlocks
    // distinct blocks shows every block came back to the pool.
    std::set<std::byte*> blocks;
    std::byte* block = nullptr;
    while (blocks.size() <= kBlocks && queue.AllocBuffer(block)) {
        blocks.insert(block);
    }
    EXPECT_EQ(blocks.size(), kBlocks);
}

} // namespace
} // namespace ravix
