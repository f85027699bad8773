// Drives a small in-memory hash table with inserts, finds and deletes taken from
// the input and checks every answer against a std::set of the keys.

#include "core/IOHashTable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

namespace {

using ravix::kIONilOffset;

// Hands out the fuzz input one byte at a time and returns 0 once it runs out, so the setup below
// works even on very short inputs.
class TReader {
public:
    TReader(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
    [[nodiscard]] bool Empty() const { return at_ >= bytes_.size(); }
    std::uint8_t Next() { return Empty() ? 0 : bytes_[at_++]; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TReader in(data, size);
    ravix::TIOHashTableParam param;
    param.StorageMode = ravix::TIOStorageMode::Memory;
    // The bucket count is 1 to 8 and the key is 1 to 5 bytes. The node is at least 4 bytes and at
    // least the key length, and the key offset always leaves room for the key inside the node.
    param.BucketCount = 1 + in.Next() % 8;
    param.KeyLength = 1 + in.Next() % 5;
    param.NodeSize = std::max<std::uint32_t>(4, param.KeyLength + in.Next() % 4);
    param.KeyOffset = in.Next() % (param.NodeSize - param.KeyLength + 1);
    param.NodesPerBlock = 1 + in.Next() % 4;
    param.MaxNodeCount = 1 + in.Next() % 64;
    ravix::TIOHashTable table(param);
    // Integer division gives the block limit that marks a full table. With 10 nodes at 3 per block
    // the limit is 3 blocks.
    const std::uint32_t maxBlocks = param.MaxNodeCount / param.NodesPerBlock;

    using TKey = std::vector<std::byte>;
    std::set<TKey> model;
    std::vector<std::byte> record(param.NodeSize);
    std::vector<std::byte> back(param.NodeSize);
    while (!in.Empty()) {
        const std::uint8_t op = in.Next() % 3;
        TKey key(param.KeyLength);
        for (std::byte& b : key) {
            // Few distinct values so that keys repeat and chains collide.
            b = static_cast<std::byte>(in.Next() % 4 == 3 ? 0xFF : in.Next() % 3);
        }
        std::fill(record.begin(), record.end(), std::byte{0});
        // The record is all zero except for the key at its offset. A found key must therefore read
        // back as exactly this record.
        std::copy(key.begin(), key.end(), record.begin() + param.KeyOffset);
        // A record starting with four 0xFF bytes reads as a free node: such records
        // are outside what the table stores.
        if (std::all_of(record.begin(), record.begin() + 4,
                        [](std::byte b) { return b == std::byte{0xFF}; })) {
            continue;
        }
        // Find runs before any change and must agree with the model.
        const std::uint32_t found = table.Find(key);
        Check((found != kIONilOffset) == model.contains(key));
        if (found != kIONilOffset) {
            table.ReadNode(found, back);
            Check(back == record);
        }
        if (op == 0) {
            try {
                const std::uint32_t node = table.Insert(record, false);
                // Inserting a key that is already present must return the node Find reported. A
                // new key must get a node other than the nil offset.
                Check(model.contains(key) == (node == found));
                table.WriteNode(node, record);
                model.insert(key);
            } catch (const ravix::EIOBlockLinkedLists&) {
                Check(!model.contains(key));
                Check(table.GetBlocksInUse() == maxBlocks);
            }
        } else if (op == 1) {
            // Delete reports true exactly when the key was in the model.
            Check(table.Delete(key) == (model.erase(key) == 1));
        }
        // After every operation the node count matches the model, and the block count never passes
        // the limit.
        Check(table.GetNodesInUse() == model.size());
        Check(table.GetBlocksInUse() <= maxBlocks);
    }
    // At the end every key still in the model must be findable.
    for (const TKey& key : model) {
        Check(table.Find(key) != kIONilOffset);
    }
    return 0;
}
