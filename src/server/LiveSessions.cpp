/*
 * Keeps live sessions in memory, sharded by user ID, and writes their changes to the state store
 * in batches from a background thread. Put and Remove record changes in a shard's dirty set and
 * removal list. Flush gathers these under each shard's lock and writes them in one WriteSessions
 * call. Find reads memory first, then the store, hiding a stored session whose key waits for
 * removal. The loop sweeps out long-silent sessions that have nothing unwritten, and Stop ends the
 * thread before writing the rest.
 */
#include "server/LiveSessions.h"

#include <algorithm>
#include <exception>

namespace ravix {

namespace {

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sessions silent this long leave the memory (they stay in the store).
constexpr std::int64_t kForgetAfter = 3600;
// Only the loop's own flushes are counted, so calls to Flush from outside do not bring a sweep
// closer.
constexpr int kFlushesPerSweep = 60;

} // namespace

TLiveSessions::TLiveSessions(std::shared_ptr<TStateStore> store, std::chrono::milliseconds flushInterval)
    : store_(std::move(store)), flushInterval_(flushInterval) {
    flusher_ = std::jthread([this](const std::stop_token& stop) { FlushLoop(stop); });
}

TLiveSessions::~TLiveSessions() {
    Stop();
}

bool TLiveSessions::Online(const TSessionRecord& session, std::int64_t now) {
    // The bound is inclusive: a session last seen exactly kOnlineFor's count of seconds before now
    // still counts as online.
    return session.LastSeen + kOnlineFor.count() >= now;
}

void TLiveSessions::Put(const TSessionRecord& session) {
    auto& shard = ShardOf(session.UserID);
    const std::lock_guard lock(shard.sessionsLock);
    // Replaces any earlier record for the user; the dirty mark makes the next flush write it.
    shard.sessions[session.UserID] = session;
    shard.dirty.insert(session.UserID);
}

std::optional<TSessionRecord> TLiveSessions::Find(std::uint32_t userID) {
    std::vector<std::uint32_t> endedKeys;
    {
        auto& shard = ShardOf(userID);
        const std::lock_guard lock(shard.sessionsLock);
        if (const auto found = shard.sessions.find(userID); found != shard.sessions.end()) {
            return found->second;
        }
        for (const auto& removal : shard.removals) {
            if (removal.UserID == userID) {
                endedKeys.push_back(removal.SessionKey);
            }
        }
    }
    // The store is read outside the shard lock; the removal keys collected under it decide whether
    // the stored session is shown.
    auto stored = store_->FindSession(userID);
    // A session logged out here lives on in the store only until the next flush.
    if (stored && std::find(endedKeys.begin(), endedKeys.end(), stored->SessionKey) != endedKeys.end()) {
        return std::nullopt;
    }
    return stored;
}

void TLiveSessions::Remove(std::uint32_t userID, std::uint32_t sessionKey) {
    auto& shard = ShardOf(userID);
    const std::lock_guard lock(shard.sessionsLock);
    // Only a matching key ends the session in memory, so a logout carrying another key leaves it
    // in place. The removal is queued either way.
    if (const auto found = shard.sessions.find(userID);
        found != shard.sessions.end() && found->second.SessionKey == sessionKey) {
        shard.sessions.erase(found);
        shard.dirty.erase(userID);
    }
    // The store may hold the session from before a restart, or from a flush.
    shard.removals.push_back({userID, sessionKey});
}

void TLiveSessions::Flush() {
    const std::lock_guard flushing(flushLock_);
    std::vector<TSessionRecord> sessions;
    std::vector<TSessionRemoval> removals;
    for (auto& shard : shards_) {
        const std::lock_guard lock(shard.sessionsLock);
        for (const auto userID : shard.dirty) {
            if (const auto found = shard.sessions.find(userID); found != shard.sessions.end()) {
                sessions.push_back(found->second);
            }
        }
        shard.dirty.clear();
        removals.insert(removals.end(), shard.removals.begin(), shard.removals.end());
        shard.removals.clear();
    }
    if (sessions.empty() && removals.empty()) {
        return; // an idle server opens no transaction
    }
    try {
        store_->WriteSessions(sessions, removals);
    } catch (const std::exception& e) {
        // Put back what was not written, unless newer changes came meanwhile.
        for (const auto& session : sessions) {
            auto& shard = ShardOf(session.UserID);
            const std::lock_guard lock(shard.sessionsLock);
            // A session removed since the batch was taken is not marked dirty again.
            if (shard.sessions.contains(session.UserID)) {
                shard.dirty.insert(session.UserID);
            }
        }
        if (OnError) {
            OnError(std::string("sessions not written: ") + e.what());
        }
    }
}

void TLiveSessions::Sweep(std::int64_t now) {
    for (auto& shard : shards_) {
        const std::lock_guard lock(shard.sessionsLock);
        std::erase_if(shard.sessions, [&](const auto& entry) {
            // Dirty sessions stay in memory, so an unwritten change is not lost.
            return entry.second.LastSeen + kForgetAfter < now && !shard.dirty.contains(entry.first);
        });
    }
}

void TLiveSessions::FlushLoop(const std::stop_token& stop) {
    int flushes = 0;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(flushLock_);
            // The predicate never holds, so a notify alone does not end the wait; only the
            // interval running out or a stop request does.
            flushWake_.wait_for(lock, stop, flushInterval_, [] { return false; });
        }
        if (stop.stop_requested()) {
            break; // Stop writes what is left
        }
        Flush();
        if (++flushes % kFlushesPerSweep == 0) {
            Sweep(UnixNow());
        }
    }
}

void TLiveSessions::Stop() {
    // The destructor calls Stop again. By then the thread is joined, so only the final Flush runs,
    // and with nothing queued it opens no transaction.
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flushWake_.notify_all();
        flusher_.join();
    }
    Flush();
}

} // namespace ravix
