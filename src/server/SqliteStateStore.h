#pragma once

// The embedded back-end of ravixd's state: one SQLite file, one connection
// under one lock, every statement prepared once. The file is in WAL mode with
// synchronous=NORMAL, so a commit costs no flush to the disk of its own (the
// WAL is flushed at checkpoints); a crash of the machine may lose the last
// commits, a crash of ravixd loses none. Sessions reach it in batches.

#include "server/StateStore.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace ravix {

class TSqliteStateStore : public TStateStore {
public:
    // Opens or creates the database file (and its tables); ESqlite on failure.
    explicit TSqliteStateStore(const std::filesystem::path& fileName);
    ~TSqliteStateStore() override;
    TSqliteStateStore(const TSqliteStateStore&) = delete;
    TSqliteStateStore& operator=(const TSqliteStateStore&) = delete;

    std::uint32_t RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                               std::uint16_t regVersion) override;
    std::optional<TUserRecord> FindUser(std::uint32_t userID) override;
    void KeepUserIDsAbove(std::uint32_t userID) override;
    void RestoreUser(const TUserRecord& user) override;
    void WriteSessions(std::span<const TSessionRecord> sessions,
                       std::span<const TSessionRemoval> removals) override;
    std::optional<TSessionRecord> FindSession(std::uint32_t userID) override;
    using TStateStore::Announce;
    std::vector<std::uint32_t> Announce(std::span<const TAnnouncement> announcements) override;
    std::vector<std::uint32_t> Owners(const TSHA1Digest& file, std::size_t limit) override;
    void AddDownloadReport(const TDownloadReport& report, std::int64_t now) override;
    std::optional<TUrlFacts> FindUrl(const TSHA1Digest& urlHash) override;
    std::vector<TSourceEntry> Sources(const TSHA1Digest& file, std::size_t limit) override;
    void PutSegmentHashes(const TSHA1Digest& file, std::int64_t size, std::uint32_t segmentCount,
                          std::uint32_t first, std::span<const TSHA1Digest> hashes) override;
    std::optional<TSegmentHashes> SegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                                std::uint32_t first, std::uint32_t last) override;

private:
    struct TStatements;

    std::mutex dbLock_; // guards db_, statements_ and idFloor_
    std::unique_ptr<class TSqliteDb> db_;
    std::unique_ptr<TStatements> statements_;
    std::uint32_t idFloor_ = 0;
};

} // namespace ravix
