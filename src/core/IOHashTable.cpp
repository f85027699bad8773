/*
 * Builds a hash table from two stores: a bucket array of 4-byte chain heads and a
 * TIOBlockLinkedLists node pool holding the records. OpenStores checks the parameters and creates
 * or opens the stores in memory, mapped files or stream files. The constructor then writes fresh
 * headers, or loads and checks the existing ones. Each key operation hashes to a bucket, reads its
 * chain head, lets the pool work on the chain and writes the head back when the pool replaced it.
 */
#include "core/IOHashTable.h"

#include "core/IOStream.h"
#include "core/MemoryFile.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace ravix {
namespace {

const char* const kBadParam = "创建参数有误！";
const char* const kMappedNeedsNames = "内存映射文件方式，文件名不能为空";
const char* const kStreamNeedsNames = "流文件方式，文件名不能为空";

constexpr std::uint32_t kHeadSize = 4;

TIOBlockLinkedListsParam BlockParamOf(const TIOHashTableParam& param) {
    TIOBlockLinkedListsParam block;
    block.NodeSize = param.NodeSize;
    block.NodesPerBlock = static_cast<std::uint16_t>(param.NodesPerBlock);
    block.MaxCount = param.MaxNodeCount;
    block.KeyLength = static_cast<std::uint16_t>(param.KeyLength);
    block.KeyOffset = static_cast<std::uint16_t>(param.KeyOffset);
    return block;
}

// Errors count as absent, so a path that cannot be checked leads to new stores being created.
bool BothExist(const TIOHashTableParam& param) {
    std::error_code ec;
    return std::filesystem::exists(param.BucketFileName, ec) &&
           std::filesystem::exists(param.NodeFileName, ec);
}

} // namespace

TIOHashTable::TStores TIOHashTable::OpenStores(const TIOHashTableParam& param) {
    const bool fileMode =
        param.StorageMode == TIOStorageMode::MappedFiles || param.StorageMode == TIOStorageMode::StreamFiles;
    if (!fileMode && param.StorageMode != TIOStorageMode::Memory) {
        throw EIOHashTable(kBadParam);
    }
    if (fileMode && (param.BucketFileName.empty() || param.NodeFileName.empty())) {
        throw EIOHashTable(param.StorageMode == TIOStorageMode::MappedFiles ? kMappedNeedsNames
                                                                            : kStreamNeedsNames);
    }
    TStores stores;
    // Files are opened only when both exist and CreateNew is off; otherwise new stores are created
    // with the computed sizes.
    stores.Opened = fileMode && !param.CreateNew && BothExist(param);
    // Whatever is created takes its figures from the parameters, so they must make a
    // working table (a zero bucket count alone would divide by zero in Hash).
    const TIOBlockLinkedListsParam block = BlockParamOf(param);
    if (!stores.Opened && (param.BucketCount == 0 || !TIOBlockLinkedLists::IsValidParam(block))) {
        throw EIOHashTable(kBadParam);
    }
    const std::uint64_t bucketBytes = TIOArray::StoreSizeFor(param.BucketCount, kHeadSize);
    const std::uint64_t nodeBytes = TIOBlockLinkedLists::StoreSizeFor(block);
    switch (param.StorageMode) {
    case TIOStorageMode::Memory:
        stores.Buckets = std::make_shared<TMemoryStore>(bucketBytes);
        stores.Nodes = std::make_shared<TMemoryStore>(nodeBytes);
        break;
    case TIOStorageMode::MappedFiles:
        stores.Buckets = std::make_shared<TMemoryFile>(param.BucketFileName, stores.Opened ? 0 : bucketBytes);
        stores.Nodes = std::make_shared<TMemoryFile>(param.NodeFileName, stores.Opened ? 0 : nodeBytes);
        break;
    default:
        stores.Buckets = std::make_shared<TIOStreamFile>(
            param.BucketFileName, !stores.Opened, stores.Opened ? 0 : static_cast<std::int64_t>(bucketBytes));
        stores.Nodes = std::make_shared<TIOStreamFile>(
            param.NodeFileName, !stores.Opened, stores.Opened ? 0 : static_cast<std::int64_t>(nodeBytes));
        break;
    }
    return stores;
}

TIOHashTable::TIOHashTable(const TIOHashTableParam& param) : TIOHashTable(param, OpenStores(param)) {}

TIOHashTable::TIOHashTable(const TIOHashTableParam& param, TStores stores)
    : param_(param), buckets_(std::move(stores.Buckets)),
      nodes_(std::move(stores.Nodes), BlockParamOf(param)) {
    if (!stores.Opened) {
        buckets_.Initialize(param.BucketCount, kHeadSize);
        nodes_.Initialize();
        return;
    }
    buckets_.LoadHeader();
    nodes_.LoadHeader();
    // Loaded figures come from the files, so they are checked before use: zero buckets would
    // divide by zero in Hash, and heads must be 4 bytes.
    if (buckets_.GetCount() == 0 || buckets_.GetRecordSize() != kHeadSize || !buckets_.HeaderFitsStore() ||
        !nodes_.HeaderFitsStore()) {
        throw EIOHashTable(kBadParam);
    }
    // The caller's figures are replaced by those read from the files, so GetInfo reports what the
    // stores hold.
    param_.BucketCount = buckets_.GetCount();
    param_.NodeSize = nodes_.GetNodeSize();
    param_.MaxNodeCount = nodes_.GetMaxCount();
    param_.NodesPerBlock = nodes_.GetNodesPerBlock();
}

std::uint32_t TIOHashTable::Hash(std::span<const std::byte> key) const {
    const auto at = [&key](std::size_t i) { return std::to_integer<std::uint32_t>(key[i]); };
    std::uint32_t sum = 0;
    // Whole 4-byte groups are summed as little-endian words with 32-bit wrap; 1 to 3 leftover
    // bytes are added by the cases below.
    const std::size_t whole = key.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        sum += at(i) | (at(i + 1) << 8U) | (at(i + 2) << 16U) | (at(i + 3) << 24U);
    }
    switch (key.size() - whole) {
    case 1:
        sum += at(whole) << 8U;
        break;
    case 2:
        sum += at(whole) | (at(whole + 1) << 8U);
        break;
    case 3:
        // Leftover bytes a b c add b | c<<8 | a<<24, so 01 02 03 adds 0x01000302.
        sum += at(whole + 1) | (at(whole + 2) << 8U) | (at(whole) << 24U);
        break;
    default:
        break;
    }
    // A 4-byte key sums to its own value: bytes 78 56 34 12 give 0x12345678, which is 305419896,
    // landing in bucket 19896 of 100000.
    return sum % buckets_.GetCount();
}

std::uint32_t TIOHashTable::ReadHead(std::uint32_t bucket) {
    return buckets_.GetStore()->ReadCardinal(buckets_.ItemOffset(bucket));
}

void TIOHashTable::WriteHead(std::uint32_t bucket, std::uint32_t chain) {
    buckets_.GetStore()->WriteCardinal(buckets_.ItemOffset(bucket), chain);
}

void TIOHashTable::CheckRecord(std::size_t size) const {
    if (size != nodes_.GetNodeSize()) {
        throw std::invalid_argument("record of " + std::to_string(size) + " bytes, expected " +
                                    std::to_string(nodes_.GetNodeSize()));
    }
}

std::uint32_t TIOHashTable::Find(std::span<const std::byte> key) {
    return nodes_.FindNode(ReadHead(Hash(key)), key);
}

std::uint32_t TIOHashTable::Insert(std::span<const std::byte> record, bool allowDuplicate) {
    CheckRecord(record.size());
    // The key is cut from the record at the pool's key offset and length, the same span Find and
    // Delete expect.
    const auto key = record.subspan(nodes_.GetKeyOffset(), nodes_.GetKeyLength());
    const std::uint32_t bucket = Hash(key);
    std::uint32_t chain = ReadHead(bucket);
    if (!allowDuplicate) {
        const std::uint32_t existing = nodes_.FindNode(chain, key);
        if (existing != kIONilOffset) {
            // An existing key returns its node unchanged and nothing is allocated.
            return existing;
        }
    }
    const std::uint32_t head = chain;
    const std::uint32_t node = nodes_.AllocNode(chain);
    // AllocNode replaces the head only when it adds a block, so the bucket is rewritten just then.
    if (chain != head) {
        WriteHead(bucket, chain);
    }
    return node;
}

void TIOHashTable::WriteNode(std::uint32_t node, std::span<const std::byte> record) {
    CheckRecord(record.size());
    // Writing the record's first four bytes marks the node in use, unless those bytes are all
    // 0xFF.
    nodes_.GetStore()->WriteData(node, record);
}

void TIOHashTable::ReadNode(std::uint32_t node, std::span<std::byte> record) {
    CheckRecord(record.size());
    nodes_.GetStore()->ReadData(node, record);
}

bool TIOHashTable::Delete(std::span<const std::byte> key) {
    const std::uint32_t bucket = Hash(key);
    std::uint32_t chain = ReadHead(bucket);
    const std::uint32_t head = chain;
    const bool deleted = nodes_.DeleteNode(chain, key);
    // Removing the head block's last record moves the head to the next block or kIONilOffset,
    // which the bucket must record.
    if (chain != head) {
        WriteHead(bucket, chain);
    }
    return deleted;
}

TIOHashTableInfo TIOHashTable::GetInfo() const {
    TIOHashTableInfo info;
    info.Param = param_;
    info.BucketCount = buckets_.GetCount();
    info.NodesInUse = nodes_.GetNodesInUse();
    info.BlocksInUse = nodes_.GetBlocksInUse();
    // This is the bucket store's byte size, not the node store's.
    info.ArraySize = buckets_.GetStore()->GetSize();
    return info;
}

} // namespace ravix
