#pragma once

// A hash table of fixed-size records inside two stores: a TIOArray of 32-bit bucket
// heads (the first block of each bucket's chain, or kIONilOffset) and a
// TIOBlockLinkedLists holding the records as nodes. Fixed capacity, never rehashes.
// One user at a time.

#include "core/IOBlockLinkedLists.h"
#include "core/IOHashTableParam.h"
#include "core/uDataStructures.h"

#include <cstdint>
#include <memory>
#include <span>

namespace ravix {

// The parameters the table runs with (read from the files when they were opened)
// and its live figures.
struct TIOHashTableInfo {
    TIOHashTableParam Param;
    std::uint32_t BucketCount = 0;
    std::uint32_t NodesInUse = 0;
    std::uint32_t BlocksInUse = 0;
    // Size in bytes of the bucket array's store.
    std::uint64_t ArraySize = 0;
};

class TIOHashTable {
public:
    // Memory mode keeps both structures in TMemoryStore blocks. The file modes open
    // the two files when both exist and CreateNew is false, taking the figures from
    // their headers (key length and offset always come from `param`); otherwise they
    // create both anew. Raises EIOHashTable "创建参数有误！" for figures no table can
    // run with (zero counts, a key outside the node, a node store beyond 32-bit
    // offsets, a reserved mode, files whose headers do not fit them),
    // "内存映射文件方式，文件名不能为空" and "流文件方式，文件名不能为空" for a missing
    // file name, and std::system_error when a file cannot be opened.
    explicit TIOHashTable(const TIOHashTableParam& param);
    virtual ~TIOHashTable() = default;
    TIOHashTable(const TIOHashTable&) = delete;
    TIOHashTable& operator=(const TIOHashTable&) = delete;
    TIOHashTable(TIOHashTable&&) = delete;
    TIOHashTable& operator=(TIOHashTable&&) = delete;

    // The key's bucket: the wrapping sum of its 32-bit little-endian words, plus its
    // 1 to 3 trailing bytes packed into one more word, modulo the bucket count.
    [[nodiscard]] virtual std::uint32_t Hash(std::span<const std::byte> key) const;

    // The node holding `key` (KeyLength bytes), or kIONilOffset.
    std::uint32_t Find(std::span<const std::byte> key);
    // A node for `record` (NodeSize bytes, its key at KeyOffset); without
    // `allowDuplicate` the node already holding the key is returned unchanged. The
    // caller then writes the record with WriteNode: until then the node reads as free.
    // Raises EIOBlockLinkedLists "块空间不足" when the node store is full.
    std::uint32_t Insert(std::span<const std::byte> record, bool allowDuplicate);
    void WriteNode(std::uint32_t node, std::span<const std::byte> record);
    void ReadNode(std::uint32_t node, std::span<std::byte> record);
    // Removes the first record holding `key`; false when there is none.
    bool Delete(std::span<const std::byte> key);

    [[nodiscard]] TIOHashTableInfo GetInfo() const;
    [[nodiscard]] std::uint32_t GetNodesInUse() const { return nodes_.GetNodesInUse(); }
    [[nodiscard]] std::uint32_t GetBlocksInUse() const { return nodes_.GetBlocksInUse(); }
    [[nodiscard]] std::uint32_t GetBucketCount() const noexcept { return buckets_.GetCount(); }
    [[nodiscard]] const std::shared_ptr<TIOBase>& GetBucketStore() const noexcept {
        return buckets_.GetStore();
    }
    [[nodiscard]] const std::shared_ptr<TIOBase>& GetNodeStore() const noexcept { return nodes_.GetStore(); }

private:
    struct TStores {
        std::shared_ptr<TIOBase> Buckets;
        std::shared_ptr<TIOBase> Nodes;
        bool Opened = false;
    };

    TIOHashTable(const TIOHashTableParam& param, TStores stores);
    static TStores OpenStores(const TIOHashTableParam& param);

    std::uint32_t ReadHead(std::uint32_t bucket);
    void WriteHead(std::uint32_t bucket, std::uint32_t chain);
    void CheckRecord(std::size_t size) const;

    TIOHashTableParam param_;
    TIOArray buckets_;
    TIOBlockLinkedLists nodes_;
};

} // namespace ravix
