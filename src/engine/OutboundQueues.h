#pragma once

// Data frames beyond the upload budget, waiting per requester (address and
// port) and sent in turn, one frame of each requester after another: a peer
// that floods piece requests fills only its own queue, whose bound makes the
// rest of its requests go unserved, while every other requester keeps its
// share of the budget.
//
// Threading: every method may be called from any thread (one leaf lock).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace ravix {

struct TOutboundFrame {
    std::uint32_t Ip = 0; // network order
    std::uint16_t Port = 0;
    std::vector<std::byte> Bytes;
};

class TOutboundQueues {
public:
    // At most `maxFrames` frames wait in all, at most `maxPerRequester` for one requester.
    TOutboundQueues(std::size_t maxFrames, std::size_t maxPerRequester);

    // False (and nothing kept) when the requester's share or the whole pool is full.
    bool Push(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> frame);
    // The next frame in turn; false when nothing waits.
    bool Pop(TOutboundFrame& frame);
    [[nodiscard]] std::size_t Waiting(std::uint32_t ip, std::uint16_t port) const;
    [[nodiscard]] std::size_t Size() const;
    [[nodiscard]] bool Empty() const { return Size() == 0; }
    [[nodiscard]] std::size_t MaxPerRequester() const { return maxPerRequester_; }
    void Clear();

private:
    using TKey = std::pair<std::uint32_t, std::uint16_t>;

    const std::size_t maxFrames_;
    const std::size_t maxPerRequester_;
    mutable std::mutex queuesMutex_; // guards queues_, turns_ and size_
    std::map<TKey, std::deque<std::vector<std::byte>>> queues_;
    std::deque<TKey> turns_; // requesters with frames, the next one in front
    std::size_t size_ = 0;
};

} // namespace ravix
