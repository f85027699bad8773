#pragma once

// A pool of fixed-size blocks inside a TIOBase store; chains of blocks form lists
// of nodes. A block is a 32-bit link to the next block of its chain (kIONilOffset
// for none) followed by NodesPerBlock nodes. A node is free while its first 32
// bits are all set, so a record must not begin with four 0xFF bytes.
//
// Header (32-bit little-endian):
//   0 blocks in use, 4 maximum count, 8 node size, 12 nodes per block,
//   16 nodes in use, 20 offset of the next never-used block, 24 head of the
//   list of released blocks (kIONilOffset when empty).

#include "core/uDataStructures.h"

#include <cstdint>
#include <memory>
#include <span>

namespace ravix {

struct TIOBlockLinkedListsParam {
    std::uint32_t NodeSize = 0;
    std::uint16_t NodesPerBlock = 0;
    std::uint32_t MaxCount = 0;
    std::uint16_t KeyLength = 0;
    // Where the key lies within a node.
    std::uint16_t KeyOffset = 0;
};

class TIOBlockLinkedLists {
public:
    TIOBlockLinkedLists(std::shared_ptr<TIOBase> store, const TIOBlockLinkedListsParam& param);

    // Whether a pool with these figures works: nodes of at least 4 bytes holding the
    // whole key, at least one node per block, block and key, and every offset of the
    // store below kIONilOffset. The pool itself does not check; its owner does.
    [[nodiscard]] static bool IsValidParam(const TIOBlockLinkedListsParam& param);
    // kIOHeaderSize + maximum count * block size.
    [[nodiscard]] static std::uint64_t StoreSizeFor(const TIOBlockLinkedListsParam& param);
    // 4 + node size * nodes per block.
    [[nodiscard]] static std::uint64_t BlockSizeFor(const TIOBlockLinkedListsParam& param);

    // Fills the whole store with 0xFF and writes a fresh header from the parameters.
    void Initialize();
    // Takes node size, nodes per block and maximum count from the header of a store
    // written before; key length and offset stay as constructed.
    void LoadHeader();
    // False when the header's figures are not valid or do not fit the store.
    [[nodiscard]] bool HeaderFitsStore() const;

    // Takes a released block, else the next never-used one, and fills it with 0xFF.
    // Raises EIOBlockLinkedLists "块空间不足" when every block is in use.
    std::uint32_t AllocBlock();
    // The last free node of the chain, counted as in use; kIONilOffset when none.
    std::uint32_t FindFreeNode(std::uint32_t chain);
    // Puts the block at the head of the released list.
    void ReleaseBlock(std::uint32_t block);
    // Fills the node with 0xFF and counts it as free.
    void ClearNode(std::uint32_t node);
    bool CompareKey(std::uint32_t position, std::span<const std::byte> key);
    std::uint32_t NextBlock(std::uint32_t block);
    bool IsNodeFree(std::uint32_t node);

    // The first node of the chain in use whose key equals `key`; kIONilOffset when none.
    std::uint32_t FindNode(std::uint32_t chain, std::span<const std::byte> key);
    // A free node of the chain, counted as in use; when the chain has none, a new
    // block becomes the chain's head.
    std::uint32_t AllocNode(std::uint32_t& chain);
    // With one node per block: links a new block after the node's block and returns
    // its node, counted as in use.
    std::uint32_t InsertAfter(std::uint32_t node);
    // Clears the first node whose key matches; a block left without a node in use
    // is unlinked from the chain and released.
    bool DeleteNode(std::uint32_t& chain, std::span<const std::byte> key);
    // As DeleteNode, returning the cleared node's offset or kIONilOffset.
    std::uint32_t DeleteNodeEx(std::uint32_t& chain, std::span<const std::byte> key);
    // With one node per block: removes that node's block from the chain and releases it.
    // The chain is needed to unlink the block; false when the node is not in it.
    bool DeleteNodeAt(std::uint32_t& chain, std::uint32_t node);

    [[nodiscard]] std::uint32_t GetBlocksInUse() const;
    [[nodiscard]] std::uint32_t GetNodesInUse() const;
    [[nodiscard]] std::uint32_t GetNodeSize() const noexcept { return param_.NodeSize; }
    [[nodiscard]] std::uint16_t GetNodesPerBlock() const noexcept { return param_.NodesPerBlock; }
    [[nodiscard]] std::uint32_t GetMaxCount() const noexcept { return param_.MaxCount; }
    [[nodiscard]] std::uint16_t GetKeyLength() const noexcept { return param_.KeyLength; }
    [[nodiscard]] std::uint16_t GetKeyOffset() const noexcept { return param_.KeyOffset; }
    [[nodiscard]] std::uint32_t GetBlockSize() const noexcept { return blockSize_; }
    [[nodiscard]] std::uint32_t GetMaxBlocks() const noexcept { return maxBlocks_; }
    [[nodiscard]] const std::shared_ptr<TIOBase>& GetStore() const noexcept { return store_; }

private:
    void UpdateGeometry() noexcept;
    [[nodiscard]] std::uint32_t NodeOffset(std::uint32_t block, std::uint32_t index) const noexcept;
    [[nodiscard]] bool BlockIsEmpty(std::uint32_t block);
    void CheckKey(std::span<const std::byte> key) const;
    void RequireSingleNodeBlocks(const char* message) const;
    // Adds `delta` (wrapping) to the header field at `field`.
    void AddToField(std::uint64_t field, std::uint32_t delta);

    std::shared_ptr<TIOBase> store_;
    TIOBlockLinkedListsParam param_;
    std::uint32_t blockSize_ = 0;
    std::uint32_t maxBlocks_ = 0;
};

} // namespace ravix
