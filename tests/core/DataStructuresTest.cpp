/*
 * Tests the storage layer under the hash table by reading little-endian fields at fixed offsets of
 * TMemoryStore or of the files, so a layout change shows up here. TIOArray keeps fixed-size
 * records after a header. TIOBlockLinkedLists groups nodes into blocks, each block starting with a
 * 4-byte next pointer; it chains blocks per list and recycles freed blocks through a released list
 * before taking never-used space. TIOHashTable pairs a bucket array with such a node store in
 * memory, mapped-file or stream-file mode, and TIOHashTableParam packs its settings into a
 * 548-byte record. In each store, data starts at offset 131072.
 */
#include "core/IOBlockLinkedLists.h"
#include "core/IOHashTable.h"
#include "core/IOHashTableParam.h"
#include "core/IOStream.h"
#include "core/MemoryFile.h"
#include "core/uDataStructures.h"
#include "core/uIOHandler.h"
#include "support/TempDir.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <stdlib.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

using TTempFolder = test::TTempDir;

// Builds a byte vector from small integers, so records and keys can be written as literal lists.
std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (const unsigned v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// Splits a value into four bytes, lowest first, which is the order ReadCardinal and WriteCardinal
// use here. Keys built with it therefore match stored words.
std::array<std::byte, 4> Le32(std::uint32_t v) {
    return {static_cast<std::byte>(v & 0xFFU), static_cast<std::byte>((v >> 8U) & 0xFFU),
            static_cast<std::byte>((v >> 16U) & 0xFFU), static_cast<std::byte>(v >> 24U)};
}

// ---------------------------------------------------------------------------
// TIOArray

TEST(IOArrayTest, InitializeFillsWithFFAndWritesTheHeader) {
    // StoreSizeFor(5, 6) is the 131072-byte header plus 5 records of 6 bytes.
    auto store = std::make_shared<TMemoryStore>(TIOArray::StoreSizeFor(5, 6));
    EXPECT_EQ(store->GetSize(), 131072U + 30);
    TIOArray array(store);
    array.Initialize(5, 6);
    EXPECT_EQ(store->ReadCardinal(0), 5U);
    EXPECT_EQ(store->ReadCardinal(4), 6U);
    // Only the count (offset 0) and the record size (offset 4) are written; the rest of the header
    // keeps the 0xFF fill.
    EXPECT_EQ(store->ReadCardinal(8), 0xFFFFFFFFU) << "rest of the header filled";
    EXPECT_EQ(store->ReadByte(store->GetSize() - 1), 0xFF);

    const auto record = Bytes({1, 2, 3, 4, 5, 6});
    array.WriteRecord(4, record);
    // Record 4 starts at 131072 + 4 * 6. Byte 23 past the data start is the last byte of the
    // untouched record 3, which is still 0xFF.
    EXPECT_EQ(array.ItemOffset(4), 131072U + 24);
    EXPECT_EQ(store->ReadByte(131072 + 24), 1);
    EXPECT_EQ(store->ReadByte(131072 + 29), 6);
    EXPECT_EQ(store->ReadByte(131072 + 23), 0xFF);
    // Index 5 equals the count and is refused.
    EXPECT_THROW((void)array.ItemOffset(5), std::out_of_range);

    // A second TIOArray on the same store learns the count and record size only through
    // LoadHeader.
    TIOArray reopened(store);
    reopened.LoadHeader();
    EXPECT_EQ(reopened.GetCount(), 5U);
    EXPECT_EQ(reopened.GetRecordSize(), 6U);
    EXPECT_TRUE(reopened.HeaderFitsStore());
    std::vector<std::byte> back(6);
    reopened.ReadRecord(4, back);
    EXPECT_EQ(back, record);
}

TEST(IOArrayTest, HeaderNamingMoreRecordsThanTheStoreHoldsIsNoticed) {
    // The store is sized for 5 four-byte records, but the header claims 6. 131072 + 6 * 4 exceeds
    // the store, so HeaderFitsStore is false.
    auto store = std::make_shared<TMemoryStore>(TIOArray::StoreSizeFor(5, 4));
    store->WriteCardinal(0, 6);
    store->WriteCardinal(4, 4);
    TIOArray array(store);
    array.LoadHeader();
    EXPECT_FALSE(array.HeaderFitsStore());
}

// ---------------------------------------------------------------------------
// TIOBlockLinkedLists

class TBlockListsTest : public testing::Test {
protected:
    // Sizes a fresh memory store with StoreSizeFor, then creates the lists and lets Initialize
    // write the header. Calling Make again replaces both store and lists. Keys are 4 bytes at node
    // offset 0.
    void Make(std::uint32_t nodeSize, std::uint16_t nodesPerBlock, std::uint32_t maxCount) {
        param_.NodeSize = nodeSize;
        param_.NodesPerBlock = nodesPerBlock;
        param_.MaxCount = maxCount;
        param_.KeyLength = 4;
        param_.KeyOffset = 0;
        store_ = std::make_shared<TMemoryStore>(TIOBlockLinkedLists::StoreSizeFor(param_));
        lists_ = std::make_unique<TIOBlockLinkedLists>(store_, param_);
        lists_->Initialize();
    }

    // Allocates a node in `chain` and stores `key` (and zero padding) in it.
    std::uint32_t Put(std::uint32_t& chain, std::uint32_t key) {
        // AllocNode can change the chain head when it adds a block, hence the reference. The node
        // is zeroed before the key is written, so no bytes of the 0xFF fill remain.
        const std::uint32_t node = lists_->AllocNode(chain);
        store_->Fill(node, param_.NodeSize, 0);
        store_->WriteCardinal(node, key);
        return node;
    }

    // Follows NextBlock from the head until kIONilOffset and returns the block offsets head first.
    std::vector<std::uint32_t> ChainBlocks(std::uint32_t chain) {
        std::vector<std::uint32_t> blocks;
        for (std::uint32_t b = chain; b != kIONilOffset; b = lists_->NextBlock(b)) {
            blocks.push_back(b);
        }
        return blocks;
    }

    TIOBlockLinkedListsParam param_;
    std::shared_ptr<TMemoryStore> store_;
    std::unique_ptr<TIOBlockLinkedLists> lists_;
};

TEST_F(TBlockListsTest, HeaderAfterInitialize) {
    Make(12, 3, 7);
    // The store is the header plus MaxCount blocks of 4 + 12 * 3 = 40 bytes, although only 7 div 3
    // = 2 blocks can be used.
    EXPECT_EQ(store_->GetSize(), 131072U + 7 * (4 + 12 * 3));
    struct TField {
        std::uint64_t Offset;
        std::uint32_t Value;
    };
    // Header words are: MaxCount at 4, NodeSize at 8, NodesPerBlock at 12, the next never-used
    // block (the data start) at 20, and the released-list head (empty) at 24. Offsets 0 and 16
    // start at zero, and the rest of the header and the whole data area are 0xFF.
    const std::array fields{TField{0, 0},
                            TField{4, 7},
                            TField{8, 12},
                            TField{12, 3},
                            TField{16, 0},
                            TField{20, 131072},
                            TField{24, kIONilOffset},
                            TField{28, 0xFFFFFFFF},
                            TField{131072, 0xFFFFFFFF}};
    for (const TField& f : fields) {
        SCOPED_TRACE(f.Offset);
        EXPECT_EQ(store_->ReadCardinal(f.Offset), f.Value);
    }
    EXPECT_EQ(lists_->GetMaxBlocks(), 2U) << "7 div 3";
    EXPECT_EQ(lists_->GetBlockSize(), 40U);
}

TEST_F(TBlockListsTest, AllocNodeTakesTheLastFreeNodeAndPrependsNewBlocks) {
    // Blocks are 4 + 3 * 8 = 28 bytes and nodes follow the next pointer, so node i sits at block +
    // 4 + i * 8. The first allocation takes node 2.
    Make(8, 3, 6);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t first = 131072;
    EXPECT_EQ(Put(chain, 10), first + 4 + 2 * 8);
    EXPECT_EQ(chain, first);
    EXPECT_EQ(Put(chain, 11), first + 4 + 1 * 8);
    EXPECT_EQ(Put(chain, 12), first + 4);
    EXPECT_EQ(lists_->GetBlocksInUse(), 1U);

    // The first block is full, so a new block is taken at the never-used pointer, 131072 + 28, and
    // linked ahead of the old head.
    const std::uint32_t second = first + 28;
    EXPECT_EQ(Put(chain, 13), second + 4 + 2 * 8);
    EXPECT_EQ(chain, second) << "the new block heads the chain";
    EXPECT_EQ(lists_->NextBlock(second), first);
    EXPECT_EQ(store_->ReadCardinal(20), second + 28) << "next never-used block advanced";
    EXPECT_EQ(lists_->GetNodesInUse(), 4U);
    EXPECT_EQ(lists_->GetBlocksInUse(), 2U);

    // A node freed in the older block is the last free one the walk meets.
    EXPECT_TRUE(lists_->DeleteNode(chain, Le32(11)));
    EXPECT_EQ(Put(chain, 14), first + 4 + 8);
}

TEST_F(TBlockListsTest, NoBlockLeftRaises) {
    // MaxCount 5 with 2 nodes per block allows 5 div 2 = 2 blocks, so four nodes exhaust the
    // store.
    Make(4, 2, 5); // 2 blocks
    std::uint32_t chain = kIONilOffset;
    for (std::uint32_t k = 1; k <= 4; ++k) {
        Put(chain, k);
    }
    const auto storeBefore = store_->GetSize();
    try {
        (void)lists_->AllocNode(chain);
        FAIL() << "fifth node allocated";
    } catch (const EIOBlockLinkedLists& e) {
        EXPECT_STREQ(e.what(), "块空间不足");
    }
    EXPECT_EQ(lists_->GetNodesInUse(), 4U);
    EXPECT_EQ(lists_->GetBlocksInUse(), 2U);
    // The failed allocation leaves counters and store size unchanged; nothing grows to make room.
    EXPECT_EQ(store_->GetSize(), storeBefore);
}

TEST_F(TBlockListsTest, DeletedBlockIsReleasedAndReusedFirst) {
    // With one node per block, each node sits at its block + 4, and freeing the node empties its
    // block.
    Make(4, 1, 3);
    std::uint32_t chainA = kIONilOffset;
    std::uint32_t chainB = kIONilOffset;
    const std::uint32_t a1 = Put(chainA, 1);
    Put(chainB, 2);
    EXPECT_EQ(lists_->GetBlocksInUse(), 2U);

    // Deleting the chain's only node releases its block. The chain becomes empty and the block
    // heads the released list at header offset 24.
    ASSERT_TRUE(lists_->DeleteNode(chainA, Le32(1)));
    EXPECT_EQ(chainA, kIONilOffset);
    EXPECT_EQ(lists_->GetBlocksInUse(), 1U);
    EXPECT_EQ(lists_->GetNodesInUse(), 1U);
    EXPECT_EQ(store_->ReadCardinal(24), a1 - 4) << "released-list head";
    const std::uint32_t fresh = store_->ReadCardinal(20);

    // AllocBlock takes a released block before advancing the never-used pointer at offset 20.
    EXPECT_EQ(lists_->AllocBlock(), a1 - 4);
    EXPECT_EQ(store_->ReadCardinal(24), kIONilOffset);
    EXPECT_EQ(store_->ReadCardinal(20), fresh) << "no never-used block taken";
    EXPECT_EQ(lists_->GetBlocksInUse(), 2U);
    EXPECT_TRUE(lists_->IsNodeFree(a1)) << "reused block comes back filled with 0xFF";
    EXPECT_EQ(lists_->NextBlock(a1 - 4), kIONilOffset);
}

TEST_F(TBlockListsTest, ReleasedBlocksFormAList) {
    // Three one-node blocks. After deleting keys 1 and then 2, the released list holds block 2
    // ahead of block 1. The third block is still in the chain, so a third AllocBlock has nothing
    // left.
    Make(4, 1, 3);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t n1 = Put(chain, 1);
    const std::uint32_t n2 = Put(chain, 2);
    Put(chain, 3);
    ASSERT_TRUE(lists_->DeleteNode(chain, Le32(1)));
    ASSERT_TRUE(lists_->DeleteNode(chain, Le32(2)));
    EXPECT_EQ(lists_->AllocBlock(), n2 - 4) << "last released first";
    EXPECT_EQ(lists_->AllocBlock(), n1 - 4);
    EXPECT_THROW((void)lists_->AllocBlock(), EIOBlockLinkedLists);
}

TEST_F(TBlockListsTest, DeleteUnlinksTheBlockWhereverItIsInTheChain) {
    struct TCase {
        const char* Name;
        std::uint32_t Key;
        std::vector<std::uint32_t> Left; // keys left, head first
    };
    // Keys 1, 2, 3 put in that order: the chain runs 3, 2, 1.
    const std::array cases{
        TCase{"head", 3, {2, 1}},
        TCase{"middle", 2, {3, 1}},
        TCase{"tail", 1, {3, 2}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Make(4, 1, 3);
        std::uint32_t chain = kIONilOffset;
        for (std::uint32_t k = 1; k <= 3; ++k) {
            Put(chain, k);
        }
        ASSERT_TRUE(lists_->DeleteNode(chain, Le32(c.Key)));
        std::vector<std::uint32_t> left;
        // With one node per block and the key at node offset 0, each block's key is the word at
        // block + 4.
        for (const std::uint32_t b : ChainBlocks(chain)) {
            left.push_back(store_->ReadCardinal(b + 4));
        }
        EXPECT_EQ(left, c.Left);
        EXPECT_EQ(lists_->FindNode(chain, Le32(c.Key)), kIONilOffset);
        EXPECT_EQ(lists_->GetBlocksInUse(), 2U);
        EXPECT_EQ(lists_->GetNodesInUse(), 2U);
    }
}

TEST_F(TBlockListsTest, BlockStaysWhileOneOfItsNodesIsInUse) {
    // Blocks are 4 + 2 * 4 = 12 bytes. The first Put takes the block's last node at block + 8, and
    // the second takes block + 4.
    Make(4, 2, 4);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t n1 = Put(chain, 1);
    Put(chain, 2);
    // DeleteNodeEx returns the freed node's offset rather than a flag.
    EXPECT_EQ(lists_->DeleteNodeEx(chain, Le32(1)), n1);
    EXPECT_EQ(chain, n1 - 8) << "block kept";
    EXPECT_EQ(lists_->GetBlocksInUse(), 1U);
    EXPECT_TRUE(lists_->IsNodeFree(n1));
    // A freed node is not matched again, and an unknown key gives false; neither call changes the
    // counters.
    EXPECT_FALSE(lists_->DeleteNode(chain, Le32(1))) << "already gone";
    EXPECT_FALSE(lists_->DeleteNode(chain, Le32(7)));
    EXPECT_EQ(lists_->GetNodesInUse(), 1U);
    // Freeing the block's last node in use releases the block and empties the chain.
    EXPECT_TRUE(lists_->DeleteNode(chain, Le32(2)));
    EXPECT_EQ(chain, kIONilOffset);
    EXPECT_EQ(lists_->GetBlocksInUse(), 0U);
}

TEST_F(TBlockListsTest, FreeNodesNeverMatchAKey) {
    Make(8, 2, 4);
    // Rebuilds the lists object with the key at node offset 4 over the same, already initialised
    // store. Initialize is not called again, so the header written by Make stays.
    param_.KeyOffset = 4;
    lists_ = std::make_unique<TIOBlockLinkedLists>(store_, param_);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t node = lists_->AllocNode(chain);
    // Zeroing the first word keeps the used node from being all 0xFF like its free neighbour,
    // whose bytes also equal the searched key.
    store_->WriteCardinal(node, 0);
    store_->WriteCardinal(node + 4, 0xFFFFFFFF);
    // The block's other node is free and all 0xFF: only the written one is found.
    EXPECT_EQ(lists_->FindNode(chain, Le32(0xFFFFFFFF)), node);
    EXPECT_EQ(lists_->DeleteNodeEx(chain, Le32(0xFFFFFFFF)), node);
    EXPECT_EQ(lists_->FindNode(chain, Le32(0xFFFFFFFF)), kIONilOffset);
}

TEST_F(TBlockListsTest, SingleNodeOperationsNeedOneNodePerBlock) {
    Make(4, 2, 4);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t node = Put(chain, 1);
    // With two nodes per block, InsertAfter and DeleteNodeAt throw before changing anything, as
    // the counts below confirm.
    try {
        (void)lists_->InsertAfter(node);
        FAIL();
    } catch (const EIOBlockLinkedLists& e) {
        EXPECT_STREQ(e.what(), "块链表不能使用链表的InsertNode功能!");
    }
    try {
        (void)lists_->DeleteNodeAt(chain, node);
        FAIL();
    } catch (const EIOBlockLinkedLists& e) {
        EXPECT_STREQ(e.what(), "块链表不能调用单独删除节点的 DelNode(ANodeOffSet: DWORD)方法");
    }
    EXPECT_EQ(lists_->GetNodesInUse(), 1U);
    EXPECT_EQ(lists_->GetBlocksInUse(), 1U);
}

TEST_F(TBlockListsTest, InsertAfterAndDeleteNodeAtWithSingleNodes) {
    Make(4, 1, 4);
    std::uint32_t chain = kIONilOffset;
    const std::uint32_t first = Put(chain, 1);
    // With one node per block, InsertAfter links a new block right after the given node's block
    // and returns the new node; the chain head stays at first.
    const std::uint32_t second = lists_->InsertAfter(first);
    store_->WriteCardinal(second, 2);
    const std::uint32_t third = lists_->InsertAfter(second);
    store_->WriteCardinal(third, 3);
    EXPECT_EQ(ChainBlocks(chain), (std::vector<std::uint32_t>{first - 4, second - 4, third - 4}));
    EXPECT_EQ(lists_->GetNodesInUse(), 3U);

    // DeleteNodeAt unlinks the middle block. It returns false once the node is no longer reachable
    // from the chain.
    EXPECT_TRUE(lists_->DeleteNodeAt(chain, second));
    EXPECT_EQ(ChainBlocks(chain), (std::vector<std::uint32_t>{first - 4, third - 4}));
    EXPECT_EQ(lists_->GetNodesInUse(), 2U);
    EXPECT_EQ(lists_->GetBlocksInUse(), 2U);
    EXPECT_FALSE(lists_->DeleteNodeAt(chain, second)) << "no longer in the chain";
    EXPECT_TRUE(lists_->DeleteNodeAt(chain, first));
    EXPECT_EQ(chain, third - 4);
    // Released blocks come back last in, first out. second was released before first, so first's
    // block is handed out now.
    EXPECT_EQ(lists_->AllocBlock(), first - 4);
}

// ---------------------------------------------------------------------------
// TIOHashTable

TIOHashTableParam MemoryParam(std::uint32_t buckets, std::uint32_t maxCount) {
    // Memory-mode settings with 8-byte nodes, one node per block and a 4-byte key at offset 0.
    // Tests change single fields from here.
    TIOHashTableParam p;
    p.StorageMode = TIOStorageMode::Memory;
    p.CreateNew = true;
    p.BucketCount = buckets;
    p.NodeSize = 8;
    p.MaxNodeCount = maxCount;
    p.NodesPerBlock = 1;
    p.KeyLength = 4;
    p.KeyOffset = 0;
    return p;
}

TEST(IOHashTableTest, HashSumsWordsAndPacksTrailingBytes) {
    struct TCase {
        const char* Name;
        std::vector<std::byte> Key;
        std::uint32_t Buckets;
        std::uint32_t Bucket;
    };
    // Hash sums the key as little-endian 32-bit words, wrapping mod 2^32, then takes the sum mod
    // the bucket count. Leftover bytes make one more word: one byte b gives b * 256, and two bytes
    // give their little-endian 16-bit value. Three bytes give the first byte shifted left 24 plus
    // the last two as a 16-bit value, so 01 02 03 gives 0x01000000 + 0x0302 = 16777986. Two words
    // of 0xFFFFFFFF wrap to 0xFFFFFFFE.
    const std::array cases{
        TCase{"one byte", Bytes({0x01}), 100000, 256},
        TCase{"two bytes", Bytes({0x01, 0x02}), 100000, 0x0201},
        TCase{"three bytes put the first on top", Bytes({0x01, 0x02, 0x03}), 100000, 16777986 % 100000},
        TCase{"three bytes, seven buckets", Bytes({0x01, 0x02, 0x03}), 7, 16777986 % 7},
        TCase{"one word", Bytes({0x01, 0, 0, 0}), 100000, 1},
        TCase{"word 100001", Bytes({0xA1, 0x86, 0x01, 0}), 100000, 1},
        TCase{"word and one byte", Bytes({0x01, 0, 0, 0, 0x05}), 100000, 1 + 5 * 256},
        TCase{"word and two bytes", Bytes({0x01, 0, 0, 0, 0x05, 0x06}), 100000, 1 + 0x0605},
        TCase{"word and three bytes", Bytes({0x01, 0, 0, 0, 0x05, 0x06, 0x07}), 100003,
              (1 + 6 + 7 * 256 + 5 * 16777216) % 100003},
        TCase{"sum wraps", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 100000,
              0xFFFFFFFEU % 100000},
        TCase{"empty key", {}, 10, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The bucket a key maps to depends only on the bucket count, so each case builds a
        // one-node memory table.
        const TIOHashTable table(MemoryParam(c.Buckets, 1));
        EXPECT_EQ(table.Hash(c.Key), c.Bucket);
    }
}

TEST(IOHashTableTest, StoresAfterCreationHoldTheHeaders) {
    struct TCase {
        std::uint32_t Buckets, NodeSize, MaxCount, NodesPerBlock;
        std::uint64_t BucketBytes, NodeBytes;
    };
    // The bucket store is 131072 + 4 bytes per bucket, so 100000 buckets give 531072. The node
    // store is 131072 + MaxCount * (4 + NodeSize * NodesPerBlock), for example 9 * (4 + 10 * 4) =
    // 9 * 44.
    const std::array cases{
        // The set of 32-bit values the UDP socket keeps.
        TCase{100000, 4, 100000, 1, 531072, 131072 + 100000 * 8},
        TCase{3, 10, 9, 4, 131072 + 12, 131072 + 9 * 44},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Buckets);
        TIOHashTableParam p = MemoryParam(c.Buckets, c.MaxCount);
        p.NodeSize = c.NodeSize;
        p.NodesPerBlock = c.NodesPerBlock;
        const TIOHashTable table(p);
        const auto& buckets = *table.GetBucketStore();
        const auto& nodes = *table.GetNodeStore();
        EXPECT_EQ(buckets.GetSize(), c.BucketBytes);
        EXPECT_EQ(nodes.GetSize(), c.NodeBytes);
        // The bucket store header holds the bucket count at 0 and the 4-byte bucket width at 4, as
        // a TIOArray header does; every bucket starts as kIONilOffset.
        EXPECT_EQ(table.GetBucketStore()->ReadCardinal(0), c.Buckets);
        EXPECT_EQ(table.GetBucketStore()->ReadCardinal(4), 4U);
        EXPECT_EQ(table.GetBucketStore()->ReadCardinal(131072), kIONilOffset) << "empty bucket";
        EXPECT_EQ(table.GetBucketStore()->ReadCardinal(c.BucketBytes - 4), kIONilOffset);
        // The node store header has the TIOBlockLinkedLists layout, filled from the table
        // parameters.
        const std::array<std::uint32_t, 7> header{0, c.MaxCount, c.NodeSize,  c.NodesPerBlock,
                                                  0, 131072,     kIONilOffset};
        for (std::size_t i = 0; i < header.size(); ++i) {
            SCOPED_TRACE(i * 4);
            EXPECT_EQ(table.GetNodeStore()->ReadCardinal(i * 4), header[i]);
        }
        const TIOHashTableInfo info = table.GetInfo();
        EXPECT_EQ(info.BucketCount, c.Buckets);
        EXPECT_EQ(info.NodesInUse, 0U);
        EXPECT_EQ(info.BlocksInUse, 0U);
        EXPECT_EQ(info.ArraySize, c.BucketBytes);
    }
}

TEST(IOHashTableTest, ParameterErrors) {
    struct TCase {
        const char* Name;
        std::function<void(TIOHashTableParam&)> Change;
        const char* Message;
    };
    // Each case starts from a valid 10-bucket memory table, breaks one setting, and expects the
    // constructor to throw EIOHashTable. 0x10000 nodes per block has zero in its low 16 bits. A
    // 4-byte key at offset 5 ends past an 8-byte node. A 3-byte node is refused even though a
    // 2-byte key fits. 0x10000 nodes of 0x10000 bytes need 2^32 bytes plus the header. File modes
    // need both file names.
    const std::vector<TCase> cases{
        {"zero buckets", [](TIOHashTableParam& p) { p.BucketCount = 0; }, "创建参数有误！"},
        {"zero node size", [](TIOHashTableParam& p) { p.NodeSize = 0; }, "创建参数有误！"},
        {"zero maximum", [](TIOHashTableParam& p) { p.MaxNodeCount = 0; }, "创建参数有误！"},
        {"zero nodes per block", [](TIOHashTableParam& p) { p.NodesPerBlock = 0; }, "创建参数有误！"},
        {"nodes per block zero in its low 16 bits", [](TIOHashTableParam& p) { p.NodesPerBlock = 0x10000; },
         "创建参数有误！"},
        {"zero key length", [](TIOHashTableParam& p) { p.KeyLength = 0; }, "创建参数有误！"},
        {"key past the node", [](TIOHashTableParam& p) { p.KeyOffset = 5; }, "创建参数有误！"},
        {"node smaller than its free mark", [](TIOHashTableParam& p) { p.NodeSize = 3, p.KeyLength = 2; },
         "创建参数有误！"},
        {"node store beyond 32-bit offsets",
         [](TIOHashTableParam& p) { p.NodeSize = 0x10000, p.MaxNodeCount = 0x10000; }, "创建参数有误！"},
        {"zero figures in memory mode even without create flag",
         [](TIOHashTableParam& p) { p.CreateNew = false, p.BucketCount = 0; }, "创建参数有误！"},
        {"reserved mode", [](TIOHashTableParam& p) { p.StorageMode = TIOStorageMode::Reserved; },
         "创建参数有误！"},
        {"unknown mode", [](TIOHashTableParam& p) { p.StorageMode = static_cast<TIOStorageMode>(9); },
         "创建参数有误！"},
        {"mapped files without bucket file",
         [](TIOHashTableParam& p) { p.StorageMode = TIOStorageMode::MappedFiles, p.NodeFileName = "n"; },
         "内存映射文件方式，文件名不能为空"},
        {"mapped files without node file",
         [](TIOHashTableParam& p) { p.StorageMode = TIOStorageMode::MappedFiles, p.BucketFileName = "b"; },
         "内存映射文件方式，文件名不能为空"},
        {"stream files without names",
         [](TIOHashTableParam& p) { p.StorageMode = TIOStorageMode::StreamFiles; },
         "流文件方式，文件名不能为空"},
        {"stream files without node file",
         [](TIOHashTableParam& p) { p.StorageMode = TIOStorageMode::StreamFiles, p.BucketFileName = "b"; },
         "流文件方式，文件名不能为空"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIOHashTableParam p = MemoryParam(10, 10);
        c.Change(p);
        try {
            const TIOHashTable table(p);
            ADD_FAILURE() << "created";
        } catch (const EIOHashTable& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST(IOHashTableTest, InsertWithAndWithoutDuplicates) {
    TIOHashTable table(MemoryParam(10, 10));
    const auto first = Bytes({7, 0, 0, 0, 'a', 'a', 'a', 'a'});
    const auto second = Bytes({7, 0, 0, 0, 'b', 'b', 'b', 'b'});
    // Insert only reserves a node and returns its offset; the record is written separately with
    // WriteNode.
    const std::uint32_t n1 = table.Insert(first, false);
    table.WriteNode(n1, first);
    // With duplicates disallowed, a record whose key (its first 4 bytes, 7) is already held gets
    // the existing node back, and nothing is allocated.
    EXPECT_EQ(table.Insert(second, false), n1) << "existing node, unchanged";
    std::vector<std::byte> back(8);
    table.ReadNode(n1, back);
    EXPECT_EQ(back, first);
    EXPECT_EQ(table.GetNodesInUse(), 1U);

    // With duplicates allowed, a second node with key 7 is allocated in the same chain.
    const std::uint32_t n2 = table.Insert(second, true);
    EXPECT_NE(n2, n1);
    table.WriteNode(n2, second);
    EXPECT_EQ(table.GetNodesInUse(), 2U);
    EXPECT_EQ(table.Find(Le32(7)), n2) << "the newer node heads the chain";
    // Each Delete removes the first match from the chain head, so the newer node goes first and n1
    // second. The emptied blocks are released, leaving none in use.
    EXPECT_TRUE(table.Delete(Le32(7)));
    EXPECT_EQ(table.Find(Le32(7)), n1);
    EXPECT_TRUE(table.Delete(Le32(7)));
    EXPECT_EQ(table.Find(Le32(7)), kIONilOffset);
    EXPECT_FALSE(table.Delete(Le32(7)));
    EXPECT_EQ(table.GetNodesInUse(), 0U);
    EXPECT_EQ(table.GetBlocksInUse(), 0U);
}

TEST(IOHashTableTest, WrongRecordAndKeySizesAreRefused) {
    TIOHashTable table(MemoryParam(10, 10));
    // Insert and WriteNode need exactly NodeSize (8) bytes, and Find needs exactly KeyLength (4).
    // A refused Insert allocates nothing.
    EXPECT_THROW((void)table.Insert(Bytes({1, 2, 3, 4}), false), std::invalid_argument);
    EXPECT_THROW(table.WriteNode(131076, Bytes({1, 2, 3})), std::invalid_argument);
    EXPECT_THROW((void)table.Find(Bytes({1, 2})), std::invalid_argument);
    EXPECT_EQ(table.GetNodesInUse(), 0U);
}

TEST(IOHashTableTest, KeyInsideTheRecord) {
    // 10-byte records with a 3-byte key at offset 6. Key k, 'k', 'k' hashes to k * 16777216 + 107
    // + 107 * 256 = k * 16777216 + 27499, which is 3 mod 4 for every k. So all eight records share
    // bucket 3 and fill 4 blocks of 2 nodes, exactly MaxNodeCount.
    TIOHashTableParam p = MemoryParam(4, 8);
    p.NodeSize = 10;
    p.KeyOffset = 6;
    p.KeyLength = 3;
    p.NodesPerBlock = 2;
    TIOHashTable table(p);
    for (unsigned k = 0; k < 8; ++k) {
        const auto record = Bytes({0, 0, 0, 0, 0, 0, k, 'k', 'k', 0xEE});
        table.WriteNode(table.Insert(record, false), record);
    }
    for (unsigned k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const std::uint32_t node = table.Find(Bytes({k, 'k', 'k'}));
        ASSERT_NE(node, kIONilOffset);
        EXPECT_EQ(table.GetNodeStore()->ReadByte(node + 6), k);
    }
    // Key 9 hashes to the same bucket, so the whole chain is walked without a match.
    EXPECT_EQ(table.Find(Bytes({9, 'k', 'k'})), kIONilOffset);
}

// The same table in every storage mode, and reopened from its files.
struct TModeCase {
    const char* Name;
    TIOStorageMode Mode;
};

class TStorageModeTest : public testing::TestWithParam<TModeCase> {
protected:
    // MaxNodeCount 50 with 3 nodes per block. In file modes, both files go in this test's
    // temporary folder.
    TIOHashTableParam Param(std::uint32_t buckets) const {
        TIOHashTableParam p = MemoryParam(buckets, 50);
        p.StorageMode = GetParam().Mode;
        p.NodesPerBlock = 3;
        if (p.StorageMode != TIOStorageMode::Memory) {
            p.BucketFileName = folder_ / "buckets.dat";
            p.NodeFileName = folder_ / "nodes.dat";
        }
        return p;
    }

    // An 8-byte record of the key followed by key * 3 + 1, so each record's value can be checked
    // from its key.
    static std::array<std::byte, 8> Record(std::uint32_t key) {
        std::array<std::byte, 8> r{};
        const auto k = Le32(key);
        const auto v = Le32(key * 3 + 1);
        std::copy(k.begin(), k.end(), r.begin());
        std::copy(v.begin(), v.end(), r.begin() + 4);
        return r;
    }

    static void Fill(TIOHashTable& table, const std::vector<std::uint32_t>& keys) {
        for (const std::uint32_t k : keys) {
            // Inserts without duplicates and writes the whole record into the returned node.
            table.WriteNode(table.Insert(Record(k), false), Record(k));
        }
    }

    static void ExpectHolds(TIOHashTable& table, const std::vector<std::uint32_t>& keys) {
        for (const std::uint32_t k : keys) {
            SCOPED_TRACE(k);
            const std::uint32_t node = table.Find(Le32(k));
            ASSERT_NE(node, kIONilOffset);
            std::array<std::byte, 8> back{};
            table.ReadNode(node, back);
            EXPECT_EQ(back, Record(k));
        }
    }

    TTempFolder folder_;
};

// Each mode's test name comes from TModeCase::Name.
INSTANTIATE_TEST_SUITE_P(AllModes, TStorageModeTest,
                         testing::Values(TModeCase{"MappedFiles", TIOStorageMode::MappedFiles},
                                         TModeCase{"Memory", TIOStorageMode::Memory},
                                         TModeCase{"StreamFiles", TIOStorageMode::StreamFiles}),
                         [](const testing::TestParamInfo<TModeCase>& p) { return p.param.Name; });

// Tables kept in files, reopened.
class TFileModeTest : public TStorageModeTest {};

// Memory mode is not listed, since these tests reopen tables from their files.
INSTANTIATE_TEST_SUITE_P(FileModes, TFileModeTest,
                         testing::Values(TModeCase{"MappedFiles", TIOStorageMode::MappedFiles},
                                         TModeCase{"StreamFiles", TIOStorageMode::StreamFiles}),
                         [](const testing::TestParamInfo<TModeCase>& p) { return p.param.Name; });

// Keys colliding in 7 buckets: 1, 8, 15, 22 share bucket 1.
const std::vector<std::uint32_t> kKeys{1, 8, 15, 22, 2, 3, 100, 0xFFFFFF00, 0};

TEST_P(TStorageModeTest, InsertFindDelete) {
    // With 7 buckets, a 4-byte key's bucket is key mod 7, so 1, 8, 15, 22 and 29 all fall in
    // bucket 1.
    TIOHashTable table(Param(7));
    Fill(table, kKeys);
    ExpectHolds(table, kKeys);
    EXPECT_EQ(table.GetNodesInUse(), kKeys.size());
    // 29 mod 7 = 1, so the bucket-1 chain is walked and holds no match.
    EXPECT_EQ(table.Find(Le32(29)), kIONilOffset) << "same bucket, not held";
    // Deleting 8 from inside the shared chain must leave the other bucket-1 keys reachable.
    EXPECT_TRUE(table.Delete(Le32(8)));
    EXPECT_EQ(table.Find(Le32(8)), kIONilOffset);
    ExpectHolds(table, {1, 15, 22, 2, 3, 100, 0xFFFFFF00, 0});
    EXPECT_EQ(table.GetInfo().NodesInUse, kKeys.size() - 1);
}

TEST_P(TFileModeTest, ReopenedFilesHoldWhatWasInserted) {
    std::uint32_t blocks = 0;
    {
        TIOHashTable table(Param(7));
        Fill(table, kKeys);
        EXPECT_TRUE(table.Delete(Le32(15)));
        // Blocks in use are recorded before the table is destroyed, so the reopened table can be
        // compared against them.
        blocks = table.GetBlocksInUse();
    }
    // Different figures in the parameters: the files' headers win when opening.
    TIOHashTableParam reopen = Param(13);
    // Opening takes bucket count, node size, maximum and nodes per block from the existing files,
    // so these zeros and the 13 buckets go unused, as GetInfo below confirms.
    reopen.CreateNew = false;
    reopen.NodeSize = 0;
    reopen.MaxNodeCount = 0;
    reopen.NodesPerBlock = 0;
    {
        TIOHashTable table(reopen);
        ExpectHolds(table, {1, 8, 22, 2, 3, 100, 0xFFFFFF00, 0});
        EXPECT_EQ(table.Find(Le32(15)), kIONilOffset);
        const TIOHashTableInfo info = table.GetInfo();
        EXPECT_EQ(info.BucketCount, 7U);
        EXPECT_EQ(info.Param.BucketCount, 7U);
        EXPECT_EQ(info.Param.NodeSize, 8U);
        EXPECT_EQ(info.Param.MaxNodeCount, 50U);
        EXPECT_EQ(info.Param.NodesPerBlock, 3U);
        EXPECT_EQ(info.NodesInUse, kKeys.size() - 1);
        EXPECT_EQ(info.BlocksInUse, blocks);
        // 7 buckets taken from the file: 131072 + 7 * 4.
        EXPECT_EQ(info.ArraySize, 131072U + 7 * 4);
        // 15 and 29 both go to bucket 1 and are written into the kept files; the next reopen
        // checks them.
        Fill(table, {15, 29});
    }
    {
        TIOHashTable table(reopen);
        ExpectHolds(table, {1, 8, 15, 22, 29});
    }
    // The create-anew flag wipes both files.
    TIOHashTable fresh(Param(7));
    // Key 1 was stored before, so finding nothing shows the old contents are gone.
    EXPECT_EQ(fresh.Find(Le32(1)), kIONilOffset);
    EXPECT_EQ(fresh.GetNodesInUse(), 0U);
}

TEST_P(TFileModeTest, OneMissingFileMeansBothAreCreated) {
    {
        TIOHashTable table(Param(7));
        Fill(table, {1, 2});
    }
    fs::remove(folder_ / "nodes.dat");
    TIOHashTableParam reopen = Param(5);
    reopen.CreateNew = false;
    TIOHashTable table(reopen);
    // Both files are recreated from the parameters, giving 5 buckets and a node file of 131072 +
    // 50 * (4 + 3 * 8) = 132472 bytes.
    EXPECT_EQ(table.GetBucketCount(), 5U) << "figures from the parameters";
    EXPECT_EQ(table.Find(Le32(1)), kIONilOffset);
    EXPECT_EQ(fs::file_size(folder_ / "nodes.dat"), 131072U + 50 * (4 + 3 * 8));
}

TEST_P(TFileModeTest, FilesWhoseHeadersDoNotFitAreRefused) {
    { TIOHashTable table(Param(7)); }
    {
        // Claims more buckets than the file holds.
        TIOStreamFile buckets(folder_ / "buckets.dat", false, 0);
        // Sets the bucket count word to 8 while the file holds room for only 7 buckets.
        buckets.WriteCardinal(0, 8);
    }
    TIOHashTableParam reopen = Param(7);
    reopen.CreateNew = false;
    try {
        // Opening rejects the file whose header does not fit, with the same message as bad
        // parameters.
        const TIOHashTable table(reopen);
        FAIL() << "opened";
    } catch (const EIOHashTable& e) {
        EXPECT_STREQ(e.what(), "创建参数有误！");
    }
}

TEST(IOHashTableTest, UnopenableFileRaisesTheSystemError) {
    TTempFolder folder;
    for (const TIOStorageMode mode : {TIOStorageMode::MappedFiles, TIOStorageMode::StreamFiles}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TIOHashTableParam p = MemoryParam(7, 7);
        p.StorageMode = mode;
        // The folder none is never created, so opening either file fails with std::system_error
        // rather than EIOHashTable.
        p.BucketFileName = folder / "none/buckets.dat";
        p.NodeFileName = folder / "none/nodes.dat";
        EXPECT_THROW(TIOHashTable{p}, std::system_error);
    }
}

// ---------------------------------------------------------------------------
// The packed parameter record

TEST(IOHashTableParamTest, PackedLayout) {
    // Pack lays out byte 0 as the storage mode and byte 1 as the create flag, then a zero 16-bit
    // word at 2 and six 32-bit figures from 4 to 24. Two name fields follow at 28 and 284, each a
    // length byte plus 255 bytes, then the reserved words at 540 and 544, ending at 548.
    TIOHashTableParam p;
    p.StorageMode = TIOStorageMode::StreamFiles;
    p.CreateNew = true;
    p.BucketCount = 0x01020304;
    p.NodeSize = 5;
    p.MaxNodeCount = 6;
    p.NodesPerBlock = 7;
    p.KeyLength = 8;
    p.KeyOffset = 9;
    p.BucketFileName = "b.dat";
    p.NodeFileName = "节点.dat";
    p.Reserved1 = 0xAABBCCDD;
    p.Reserved2 = 0x11;
    const auto record = p.Pack();
    ASSERT_EQ(record.size(), 548U);
    TMemoryStore view(548);
    view.Write(0, record);
    // StreamFiles packs as 3 and true as 1.
    EXPECT_EQ(view.ReadByte(0), 3);
    EXPECT_EQ(view.ReadByte(1), 1);
    EXPECT_EQ(view.ReadWord(2), 0);
    struct TField {
        std::uint64_t Offset;
        std::uint32_t Value;
    };
    for (const TField& f : {TField{4, 0x01020304}, TField{8, 5}, TField{12, 6}, TField{16, 7}, TField{20, 8},
                            TField{24, 9}, TField{540, 0xAABBCCDD}, TField{544, 0x11}}) {
        SCOPED_TRACE(f.Offset);
        EXPECT_EQ(view.ReadCardinal(f.Offset), f.Value);
    }
    // The bucket name field starts with its length, 5 for b.dat, followed by the characters.
    EXPECT_EQ(view.ReadByte(28), 5);
    EXPECT_EQ(view.ReadByte(29), 'b');
    EXPECT_EQ(view.ReadByte(284), 8) << "two 2-byte characters in code page 936, then .dat";
    EXPECT_EQ(view.ReadByte(285), 0xBD);

    // Unpack reverses Pack field by field, names included.
    const TIOHashTableParam back = TIOHashTableParam::Unpack(record);
    EXPECT_EQ(back.StorageMode, p.StorageMode);
    EXPECT_TRUE(back.CreateNew);
    EXPECT_EQ(back.BucketCount, p.BucketCount);
    EXPECT_EQ(back.KeyOffset, p.KeyOffset);
    EXPECT_EQ(back.BucketFileName, p.BucketFileName);
    EXPECT_EQ(back.NodeFileName, p.NodeFileName);
    EXPECT_EQ(back.Reserved1, p.Reserved1);
    EXPECT_EQ(back.Reserved2, p.Reserved2);
}

TEST(IOHashTableParamTest, LongFileNameIsCutToTheField) {
    TIOHashTableParam p;
    // 300 characters exceed the 255-byte name field, so only the first 255 survive the round trip.
    p.BucketFileName = std::string(300, 'x');
    const auto back = TIOHashTableParam::Unpack(p.Pack());
    EXPECT_EQ(back.BucketFileName, std::string(255, 'x'));
    EXPECT_EQ(back.NodeFileName, "");
}

} // namespace
} // namespace ravix
