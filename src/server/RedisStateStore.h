#pragma once

// The shared back-end of ravixd's state: a Redis server, or a Redis Cluster,
// that several ravixd instances use at once, so that each sees the others'
// users, sessions, announcements and reports. One connection (one per master
// in a cluster) under one lock, re-opened after a failure; a failed command
// raises ERedis (the message is dropped, the service goes on). Keys start
// with "ravix:" in both modes; digests are kept as hex text. Every command
// names one key, so a cluster spreads the keys over all its nodes; only the
// session batch, one transaction on a single server, is written key by key
// in a cluster (each record by itself is still replaced whole). A key left as a mark tells
// when the server came back without its data.

#include "server/RedisCluster.h"
#include "server/StateStore.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace ravix {

class TRedisStateStore final : public TStateStore {
public:
    // Connects at once; ERedis when the server cannot be reached.
    TRedisStateStore(std::string host, std::uint16_t port);
    // A cluster, its slot map read from the first of the seeds that answers.
    explicit TRedisStateStore(std::vector<TRedisAddress> clusterSeeds);
    ~TRedisStateStore() override;
    TRedisStateStore(const TRedisStateStore&) = delete;
    TRedisStateStore& operator=(const TRedisStateStore&) = delete;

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
    [[nodiscard]] bool SharedWithOtherInstances() const override { return true; }
    [[nodiscard]] std::uint64_t LossCount() const override { return losses_.load(); }
    std::vector<std::uint32_t> Owners(const TSHA1Digest& file, std::size_t limit) override;
    void AddDownloadReport(const TDownloadReport& report, std::int64_t now) override;
    std::optional<TUrlFacts> FindUrl(const TSHA1Digest& urlHash) override;
    std::vector<TSourceEntry> Sources(const TSHA1Digest& file, std::size_t limit) override;
    void PutSegmentHashes(const TSHA1Digest& file, std::int64_t size, std::uint32_t segmentCount,
                          std::uint32_t first, std::span<const TSHA1Digest> hashes) override;
    std::optional<TSegmentHashes> SegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                                std::uint32_t first, std::uint32_t last) override;

private:
    using TReply = TRedisReply;
    TReply Command(const TRedisCommand& args);
    // Sends every command at once and reads the replies in order; ERedis on the
    // first error reply, once every reply is read.
    std::vector<TReply> Pipeline(const std::vector<TRedisCommand>& commands);

    // Once a second: whether the server still holds the mark this store left, else it lost
    // its data. The caller holds connectionLock_.
    void CheckMark();

    std::mutex connectionLock_; // guards link_, cluster_ and the mark's check
    // One of the two.
    std::unique_ptr<TRedisLink> link_;
    std::unique_ptr<TRedisCluster> cluster_;
    bool marked_ = false;
    std::chrono::steady_clock::time_point markChecked_{};
    std::atomic<std::uint64_t> losses_{0};
};

} // namespace ravix
