#pragma once

// Upload commands from peers (file queries, piece requests, progress
// reports), handled in turn per sender once several senders compete: each
// sender address has a short queue, and a thread of its own takes one
// message of each sender after another. A peer that floods requests fills
// only its own queue, whose bound drops the rest at the cost of a copy, so
// another downloader's request waits for one message of each other sender
// rather than for everything a flood put before it in the socket. While one
// sender alone is served, its messages are handled by the caller at once:
// no hand-over to the thread slows the common case. One sender's messages
// are handled in the order they came either way, so an answer to a query
// still follows the pieces asked for before it.
//
// Threading: Offer and Handled from any thread; Start and Stop from the
// owner's thread. stateLock_ is taken alone; the queues' lock is a leaf.

#include "engine/OutboundQueues.h"

#include <chrono>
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

    enum class TOffer : std::uint8_t {
        Queued,     // waits for its turn, or was dropped because its sender's queue is full
        HandleHere, // the caller handles it now, then calls Handled()
        DrainHere,  // it waits behind others; the caller calls Handled(), which handles them all
        Stopped,    // the caller handles it itself
    };

    // At most `maxMessages` messages wait in all, at most `maxPerSender` from one address.
    TUploadRequestQueue(THandler handler, std::size_t maxMessages, std::size_t maxPerSender);
    ~TUploadRequestQueue();
    TUploadRequestQueue(const TUploadRequestQueue&) = delete;
    TUploadRequestQueue& operator=(const TUploadRequestQueue&) = delete;

    void Start();
    // Ends the thread once the message in hand is handled; what waits is dropped.
    void Stop();
    TOffer Offer(std::uint16_t code, std::uint32_t ip, std::uint16_t port,
                 std::span<const std::byte> payload);
    // The message Offer left to the caller is handled. While its sender is
    // alone, the caller goes on to the messages that came meanwhile.
    void Handled();

private:
    using TClock = std::chrono::steady_clock;
    // Another sender within this long makes the senders compete.
    static constexpr auto kCompetition = std::chrono::seconds(1);

    void Run(const std::stop_token& stop);
    void HandleMessage(const TOutboundFrame& message);

    THandler handler_;
    TOutboundQueues queues_;
    std::mutex stateLock_; // guards the members below it
    bool running_ = false;
    bool busy_ = false; // a message is being handled (here or by a caller)
    std::uint32_t lastIp_ = 0;
    std::uint16_t lastPort_ = 0;
    TClock::time_point lastSeen_{};
    TClock::time_point competingUntil_{};
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace ravix
