#pragma once

// The log-in sessions in memory, written behind to the state store in
// batches: a keep-alive costs a hash-map update, and the store sees one
// transaction a second however many clients keep alive. A restart may forget
// the last second of who was online, never a registered user (users go to
// the store at once). Sessions held by other instances sharing the store are
// read from it.

#include "server/StateStore.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ravix {

class TLiveSessions {
public:
    using TErrorEvent = std::function<void(std::string_view message)>;

    // A session counts as online this long after its last log-in or keep-alive
    // (clients keep alive every 30 or 120 seconds).
    static constexpr std::chrono::seconds kOnlineFor{300};

    explicit TLiveSessions(std::shared_ptr<TStateStore> store,
                           std::chrono::milliseconds flushInterval = std::chrono::seconds(1));
    ~TLiveSessions();
    TLiveSessions(const TLiveSessions&) = delete;
    TLiveSessions& operator=(const TLiveSessions&) = delete;

    void Put(const TSessionRecord& session);
    // This instance's copy, else the store's.
    std::optional<TSessionRecord> Find(std::uint32_t userID);
    // Removes the user's session when it carries this key.
    void Remove(std::uint32_t userID, std::uint32_t sessionKey);
    // Writes what changed since the last flush; the flush thread calls it, and Stop.
    void Flush();
    // Ends the flush thread after a last flush; idempotent.
    void Stop();

    TStateStore& Store() { return *store_; }
    static bool Online(const TSessionRecord& session, std::int64_t now);

    TErrorEvent OnError;

private:
    static constexpr std::size_t kShards = 16;
    struct TShard {
        std::mutex sessionsLock; // guards sessions, dirty and removals
        std::unordered_map<std::uint32_t, TSessionRecord> sessions;
        std::unordered_set<std::uint32_t> dirty;
        std::vector<TSessionRemoval> removals;
    };

    TShard& ShardOf(std::uint32_t userID) { return shards_[userID % kShards]; }
    void FlushLoop(const std::stop_token& stop);
    // Forgets sessions that stopped keeping alive long ago (the store keeps them).
    void Sweep(std::int64_t now);

    std::shared_ptr<TStateStore> store_;
    std::chrono::milliseconds flushInterval_;
    std::array<TShard, kShards> shards_;
    std::mutex flushLock_; // serialises flushes; with flushWake_, ends the thread's waits
    std::condition_variable_any flushWake_;
    std::jthread flusher_;
};

} // namespace ravix
