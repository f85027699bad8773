#pragma once

// Upload commands from peers (file queries, piece requests, progress
// reports), handled on a thread of their own in turn per sender: each sender
// address has a short queue, and the thread takes one message of each sender
// after another. A peer that floods requests fills only its own queue, whose
// bound drops the rest at the cost of a copy, so another downloader's request
// waits for one message of each other sender rather than for everything a
// flood put before it in the socket. One sender's messages are handled in the
// order they came, so an answer to a query still follows the pieces asked for
// before it.
//
// Threading: Offer from any thread; Start and Stop from the owner's thread.
// The queues' lock is a leaf; wakeLock_ is taken alone.

#include "engine/OutboundQueues.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

namespace ravix {

class TUploadRequestQueue {
public:
    // Runs on the queue's thread and must not throw.
    using THandler = std::function<void(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                                        std::span<const std::byte> payload)>;

    // At most `maxMessages` messages wait in all, at most `maxPerSender` from one address.
    TUploadRequestQueue(THandler handler, std::size_t maxMessages, std::size_t maxPerSender);
    ~TUploadRequestQueue();
    TUploadRequestQueue(const TUploadRequestQueue&) = delete;
    TUploadRequestQueue& operator=(const TUploadRequestQueue&) = delete;

    void Start();
    // Ends the thread once the message in hand is handled; what waits is dropped.
    void Stop();
    // False while stopped: the caller handles the message itself. True when the
    // message waits for its turn or was dropped because its sender's queue is full.
    bool Offer(std::uint16_t code, std::uint32_t ip, std::uint16_t port, std::span<const std::byte> payload);

private:
    void Run(const std::stop_token& stop);

    THandler handler_;
    TOutboundQueues queues_;
    std::atomic<bool> running_{false};
    std::mutex wakeLock_; // orders a wake-up against the thread's look at the queues
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace ravix
