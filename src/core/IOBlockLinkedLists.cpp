/*
 * Manages a pool of fixed-size blocks in a TIOBase store, keeping its counters and free lists in
 * header fields and handing out byte offsets into the store. Blocks come from the released list
 * first and the never-used area second, and each one is filled with 0xFF so its nodes read as
 * free. Callers hold each chain's head offset and pass it by reference, because allocation and
 * deletion can replace the head. Initialize, for a new store, or LoadHeader, for one written
 * before, sets up the header that every other call reads.
 */
#include "core/IOBlockLinkedLists.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ravix {
namespace {

constexpr std::uint64_t kBlocksInUseField = 0;
constexpr std::uint64_t kMaxCountField = 4;
constexpr std::uint64_t kNodeSizeField = 8;
constexpr std::uint64_t kNodesPerBlockField = 12;
constexpr std::uint64_t kNodesInUseField = 16;
constexpr std::uint64_t kNextFreshBlockField = 20;
constexpr std::uint64_t kReleasedHeadField = 24;

constexpr std::uint32_t kLinkSize = 4;
// Adding this to a 32-bit counter wraps it down by one.
constexpr std::uint32_t kMinusOne = 0xFFFFFFFF;

const char* const kNoBlockLeft = "块空间不足";
const char* const kInsertNeedsSingleNodes = "块链表不能使用链表的InsertNode功能!";
const char* const kDeleteAtNeedsSingleNodes = "块链表不能调用单独删除节点的 DelNode(ANodeOffSet: DWORD)方法";

} // namespace

TIOBlockLinkedLists::TIOBlockLinkedLists(std::shared_ptr<TIOBase> store,
                                         const TIOBlockLinkedListsParam& param)
    : store_(std::move(store)), param_(param) {
    UpdateGeometry();
}

std::uint64_t TIOBlockLinkedLists::BlockSizeFor(const TIOBlockLinkedListsParam& param) {
    return kLinkSize + static_cast<std::uint64_t>(param.NodeSize) * param.NodesPerBlock;
}

std::uint64_t TIOBlockLinkedLists::StoreSizeFor(const TIOBlockLinkedListsParam& param) {
    return kIOHeaderSize + static_cast<std::uint64_t>(param.MaxCount) * BlockSizeFor(param);
}

bool TIOBlockLinkedLists::IsValidParam(const TIOBlockLinkedListsParam& param) {
    // For example NodeSize 4, NodesPerBlock 1 and MaxCount 100000 give 8-byte blocks and a store
    // of kIOHeaderSize + 800000 bytes, which must stay below kIONilOffset.
    return param.NodeSize >= 4 && param.NodesPerBlock > 0 && param.MaxCount > 0 && param.KeyLength > 0 &&
           static_cast<std::uint64_t>(param.KeyOffset) + param.KeyLength <= param.NodeSize &&
           StoreSizeFor(param) < kIONilOffset;
}

void TIOBlockLinkedLists::UpdateGeometry() noexcept {
    // Truncation only hits figures IsValidParam refuses.
    blockSize_ = static_cast<std::uint32_t>(BlockSizeFor(param_));
    // MaxCount counts nodes, so MaxCount 10 with 4 nodes per block allows 2 blocks. The zero check
    // covers a header read by LoadHeader.
    maxBlocks_ = param_.NodesPerBlock == 0 ? 0 : param_.MaxCount / param_.NodesPerBlock;
}

void TIOBlockLinkedLists::Initialize() {
    // Nodes and links read as free until written; the header fields are then written over the
    // start.
    store_->Fill(0, store_->GetSize(), 0xFF);
    store_->WriteCardinal(kBlocksInUseField, 0);
    store_->WriteCardinal(kMaxCountField, param_.MaxCount);
    store_->WriteCardinal(kNodeSizeField, param_.NodeSize);
    store_->WriteCardinal(kNodesPerBlockField, param_.NodesPerBlock);
    store_->WriteCardinal(kNodesInUseField, 0);
    store_->WriteCardinal(kNextFreshBlockField, kIOHeaderSize);
    store_->WriteCardinal(kReleasedHeadField, kIONilOffset);
}

void TIOBlockLinkedLists::LoadHeader() {
    param_.MaxCount = store_->ReadCardinal(kMaxCountField);
    param_.NodeSize = store_->ReadCardinal(kNodeSizeField);
    const std::uint32_t nodesPerBlock = store_->ReadCardinal(kNodesPerBlockField);
    // A count beyond 16 bits cannot have been written by Initialize; zero makes it invalid.
    param_.NodesPerBlock = nodesPerBlock > 0xFFFF ? 0 : static_cast<std::uint16_t>(nodesPerBlock);
    UpdateGeometry();
}

bool TIOBlockLinkedLists::HeaderFitsStore() const {
    return IsValidParam(param_) && StoreSizeFor(param_) <= store_->GetSize();
}

std::uint32_t TIOBlockLinkedLists::GetBlocksInUse() const {
    return store_->ReadCardinal(kBlocksInUseField);
}

std::uint32_t TIOBlockLinkedLists::GetNodesInUse() const {
    return store_->ReadCardinal(kNodesInUseField);
}

void TIOBlockLinkedLists::AddToField(std::uint64_t field, std::uint32_t delta) {
    store_->WriteCardinal(field, store_->ReadCardinal(field) + delta);
}

std::uint32_t TIOBlockLinkedLists::NodeOffset(std::uint32_t block, std::uint32_t index) const noexcept {
    return block + kLinkSize + index * param_.NodeSize;
}

void TIOBlockLinkedLists::CheckKey(std::span<const std::byte> key) const {
    if (key.size() != param_.KeyLength) {
        throw std::invalid_argument("key of " + std::to_string(key.size()) + " bytes, expected " +
                                    std::to_string(param_.KeyLength));
    }
}

void TIOBlockLinkedLists::RequireSingleNodeBlocks(const char* message) const {
    if (param_.NodesPerBlock != 1) {
        throw EIOBlockLinkedLists(message);
    }
}

std::uint32_t TIOBlockLinkedLists::AllocBlock() {
    // Only blocks in use are counted, so released blocks can be handed out again while the
    // never-used area stops at maxBlocks_.
    if (GetBlocksInUse() >= maxBlocks_) {
        throw EIOBlockLinkedLists(kNoBlockLeft);
    }
    std::uint32_t block = store_->ReadCardinal(kReleasedHeadField);
    if (block != kIONilOffset) {
        // A released block's link field holds the next released block, so the list needs no space
        // of its own.
        store_->WriteCardinal(kReleasedHeadField, NextBlock(block));
    } else {
        block = store_->ReadCardinal(kNextFreshBlockField);
        store_->WriteCardinal(kNextFreshBlockField, block + blockSize_);
    }
    // The refill also resets the block's link to kIONilOffset; callers that chain the block write
    // it afterwards.
    store_->Fill(block, blockSize_, 0xFF);
    AddToField(kBlocksInUseField, 1);
    return block;
}

std::uint32_t TIOBlockLinkedLists::FindFreeNode(std::uint32_t chain) {
    std::uint32_t found = kIONilOffset;
    // The whole chain is walked and the last free node kept, so the cost grows with chain length
    // even when an early node is free.
    for (std::uint32_t block = chain; block != kIONilOffset; block = NextBlock(block)) {
        for (std::uint32_t i = 0; i < param_.NodesPerBlock; ++i) {
            const std::uint32_t node = NodeOffset(block, i);
            if (IsNodeFree(node)) {
                found = node;
            }
        }
    }
    if (found != kIONilOffset) {
        // Only the counter changes here; the node keeps reading as free until its caller writes a
        // record into it.
        AddToField(kNodesInUseField, 1);
    }
    return found;
}

void TIOBlockLinkedLists::ReleaseBlock(std::uint32_t block) {
    // The block's link field now serves the released list; its nodes are not cleared here.
    store_->WriteCardinal(block, store_->ReadCardinal(kReleasedHeadField));
    store_->WriteCardinal(kReleasedHeadField, block);
    AddToField(kBlocksInUseField, kMinusOne);
}

void TIOBlockLinkedLists::ClearNode(std::uint32_t node) {
    store_->Fill(node, param_.NodeSize, 0xFF);
    AddToField(kNodesInUseField, kMinusOne);
}

bool TIOBlockLinkedLists::CompareKey(std::uint32_t position, std::span<const std::byte> key) {
    // With KeyOffset 2 and a 4-byte key, bytes 2 to 5 of the node are compared.
    return store_->CompareData(static_cast<std::uint64_t>(position) + param_.KeyOffset, key);
}

std::uint32_t TIOBlockLinkedLists::NextBlock(std::uint32_t block) {
    return store_->ReadCardinal(block);
}

bool TIOBlockLinkedLists::IsNodeFree(std::uint32_t node) {
    return store_->ReadCardinal(node) == kIONilOffset;
}

bool TIOBlockLinkedLists::BlockIsEmpty(std::uint32_t block) {
    for (std::uint32_t i = 0; i < param_.NodesPerBlock; ++i) {
        if (!IsNodeFree(NodeOffset(block, i))) {
            return false;
        }
    }
    return true;
}

std::uint32_t TIOBlockLinkedLists::FindNode(std::uint32_t chain, std::span<const std::byte> key) {
    CheckKey(key);
    for (std::uint32_t block = chain; block != kIONilOffset; block = NextBlock(block)) {
        for (std::uint32_t i = 0; i < param_.NodesPerBlock; ++i) {
            const std::uint32_t node = NodeOffset(block, i);
            // A free node holds no record, even when its 0xFF bytes equal the key.
            if (!IsNodeFree(node) && CompareKey(node, key)) {
                return node;
            }
        }
    }
    return kIONilOffset;
}

std::uint32_t TIOBlockLinkedLists::AllocNode(std::uint32_t& chain) {
    std::uint32_t node = FindFreeNode(chain);
    if (node == kIONilOffset) {
        const std::uint32_t block = AllocBlock();
        // The new block goes in front of the old head, so the chain grows at its head and the
        // caller must store the new head.
        store_->WriteCardinal(block, chain);
        chain = block;
        // The first search found no free node in the old blocks, so the node found now lies in the
        // fresh block.
        node = FindFreeNode(chain);
    }
    return node;
}

std::uint32_t TIOBlockLinkedLists::InsertAfter(std::uint32_t node) {
    RequireSingleNodeBlocks(kInsertNeedsSingleNodes);
    // With one node per block the node sits right after its block's 4-byte link, so subtracting
    // kLinkSize gives the block.
    const std::uint32_t block = node - kLinkSize;
    const std::uint32_t added = AllocBlock();
    // The new block copies the old next link before the old block points to it, so no part of the
    // chain is lost.
    store_->WriteCardinal(added, NextBlock(block));
    store_->WriteCardinal(block, added);
    AddToField(kNodesInUseField, 1);
    return NodeOffset(added, 0);
}

std::uint32_t TIOBlockLinkedLists::DeleteNodeEx(std::uint32_t& chain, std::span<const std::byte> key) {
    CheckKey(key);
    std::uint32_t previous = kIONilOffset;
    for (std::uint32_t block = chain; block != kIONilOffset; previous = block, block = NextBlock(block)) {
        for (std::uint32_t i = 0; i < param_.NodesPerBlock; ++i) {
            const std::uint32_t node = NodeOffset(block, i);
            if (IsNodeFree(node) || !CompareKey(node, key)) {
                continue;
            }
            ClearNode(node);
            // A block is released only once none of its nodes is in use; with several nodes per
            // block it may stay in the chain.
            if (BlockIsEmpty(block)) {
                const std::uint32_t next = NextBlock(block);
                if (previous == kIONilOffset) {
                    // Unlinking the head block changes the caller's chain value, which the caller
                    // must store back.
                    chain = next;
                } else {
                    store_->WriteCardinal(previous, next);
                }
                ReleaseBlock(block);
            }
            return node;
        }
    }
    return kIONilOffset;
}

bool TIOBlockLinkedLists::DeleteNode(std::uint32_t& chain, std::span<const std::byte> key) {
    return DeleteNodeEx(chain, key) != kIONilOffset;
}

bool TIOBlockLinkedLists::DeleteNodeAt(std::uint32_t& chain, std::uint32_t node) {
    RequireSingleNodeBlocks(kDeleteAtNeedsSingleNodes);
    const std::uint32_t target = node - kLinkSize;
    std::uint32_t previous = kIONilOffset;
    for (std::uint32_t block = chain; block != kIONilOffset; previous = block, block = NextBlock(block)) {
        // A node outside this chain ends the walk with false and changes nothing.
        if (block != target) {
            continue;
        }
        // A node that is already free is not cleared again, so the nodes-in-use counter drops only
        // once.
        if (!IsNodeFree(node)) {
            ClearNode(node);
        }
        const std::uint32_t next = NextBlock(block);
        if (previous == kIONilOffset) {
            chain = next;
        } else {
            store_->WriteCardinal(previous, next);
        }
        ReleaseBlock(block);
        return true;
    }
    return false;
}

} // namespace ravix
