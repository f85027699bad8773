/*
 * Holds outbound frames in one FIFO per (address, port) requester and serves them round robin.
 * turns_ lists each requester that has waiting frames once; Pop takes the oldest frame of the
 * front requester and moves that requester to the back if it has more. size_ counts the frames
 * across all queues, so the pool bound is checked without walking them.
 */
#include "engine/OutboundQueues.h"

namespace ravix {

TOutboundQueues::TOutboundQueues(std::size_t maxFrames, std::size_t maxPerRequester)
    : maxFrames_(maxFrames), maxPerRequester_(maxPerRequester) {}

bool TOutboundQueues::Push(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> frame) {
    const std::lock_guard lock(queuesMutex_);
    if (size_ >= maxFrames_) {
        return false;
    }
    const TKey key{ip, port};
    auto found = queues_.find(key);
    // A new requester joins the back of turns_, behind every requester already waiting.
    if (found == queues_.end()) {
        found = queues_.emplace(key, std::deque<std::vector<std::byte>>()).first;
        turns_.push_back(key);
    } else if (found->second.size() >= maxPerRequester_) {
        return false;
    }
    found->second.emplace_back(frame.begin(), frame.end());
    ++size_;
    return true;
}

bool TOutboundQueues::Pop(TOutboundFrame& frame) {
    const std::lock_guard lock(queuesMutex_);
    if (turns_.empty()) {
        return false;
    }
    const TKey key = turns_.front();
    turns_.pop_front();
    auto found = queues_.find(key);
    frame.Ip = key.first;
    frame.Port = key.second;
    frame.Bytes = std::move(found->second.front());
    found->second.pop_front();
    --size_;
    // With A holding two frames and B one, pops give A, B, A; an emptied queue is erased, and its
    // key has already left turns_.
    if (found->second.empty()) {
        queues_.erase(found);
    } else {
        turns_.push_back(key);
    }
    return true;
}

std::size_t TOutboundQueues::Waiting(std::uint32_t ip, std::uint16_t port) const {
    const std::lock_guard lock(queuesMutex_);
    const auto found = queues_.find(TKey{ip, port});
    return found == queues_.end() ? 0 : found->second.size();
}

std::size_t TOutboundQueues::Size() const {
    const std::lock_guard lock(queuesMutex_);
    return size_;
}

void TOutboundQueues::Clear() {
    const std::lock_guard lock(queuesMutex_);
    queues_.clear();
    turns_.clear();
    size_ = 0;
}

} // namespace ravix
