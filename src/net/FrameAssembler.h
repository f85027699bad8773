#pragma once

// Reassembly of command messages that travel in several fragments. Bounded
// and exact: a fragment other than the last must carry exactly 1284 bytes and
// the FragmentCount of the first fragment seen; at most a fixed number of
// messages are held at once (the oldest gives way), each for a limited time;
// a message is handed out only when every one of its fragments arrived, so no
// byte of it is left unfilled. All memory is taken at construction.
// Thread-safe: one lock (the partial-message lock) around each step.

#include "core/CmdConstUnit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace ravix {

// Fragments belong to one message when user id, sequence and sender agree.
// The sender is part of the key so that nobody else can slip a fragment into
// a message, such as a reply, that a known sender is still sending.
struct TFragmentKey {
    std::uint32_t UserID = 0;
    std::uint32_t Sequence = 0;
    std::uint32_t PeerIP = 0;
    std::uint16_t PeerPort = 0;

    bool operator==(const TFragmentKey&) const = default;
};

class TFrameAssembler {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kDefaultExpiry{30000};
    static constexpr std::size_t kDefaultMaxPartials = 128;
    static constexpr std::size_t kMessageCapacity = kMaxFragmentCount * kMaxFragmentPayload;

    explicit TFrameAssembler(std::size_t maxPartials = kDefaultMaxPartials,
                             std::chrono::milliseconds expiry = kDefaultExpiry);

    // Adds one fragment of a message of 2 to 8 fragments. When it completes
    // the message, the message is copied to `message` and its length
    // returned; otherwise (also for a fragment that is dropped) 0. `message`
    // must hold kMessageCapacity bytes.
    std::size_t Add(const TFragmentKey& key, std::uint8_t fragmentCount, std::uint8_t fragmentIndex,
                    std::span<const std::byte> payload, TClock::time_point now, std::span<std::byte> message);

    // Messages waiting for fragments, expired ones included until a later Add passes them.
    [[nodiscard]] std::size_t PartialCount() const;
    [[nodiscard]] std::size_t MaxPartials() const { return slots_.size(); }
    void SetExpiry(std::chrono::milliseconds expiry);

private:
    struct TPartial {
        TFragmentKey Key;
        TClock::time_point Expiry;
        std::uint64_t Born = 0; // creation order, for giving way oldest first
        std::uint8_t Mask = 0;  // bit i: fragment i arrived
        std::uint8_t Count = 0;
        std::uint16_t LastLength = 0;
        bool InUse = false;
    };

    [[nodiscard]] std::span<std::byte> SlotData(std::size_t slot);

    mutable std::mutex partialLock_; // guards everything below
    std::chrono::milliseconds expiry_;
    std::vector<TPartial> slots_;
    std::vector<std::byte> storage_;
    std::uint64_t births_ = 0;
};

} // namespace ravix
