#pragma once

// The shared back-end of ravixd's state: a Redis server that several ravixd
// instances use at once, so that each sees the others' users, sessions,
// announcements and reports. One connection under one lock, re-opened after a
// failure; a failed command raises ERedis (the message is dropped, the
// service goes on). Keys start with "ravix:"; digests are kept as hex text.

#include "server/StateStore.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct redisContext;
struct redisReply;

namespace ravix {

struct TRedisContextDeleter {
    void operator()(redisContext* context) const noexcept;
};

class ERedis : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRedisStateStore final : public TStateStore {
public:
    // Connects at once; ERedis when the server cannot be reached.
    TRedisStateStore(std::string host, std::uint16_t port);
    ~TRedisStateStore() override;
    TRedisStateStore(const TRedisStateStore&) = delete;
    TRedisStateStore& operator=(const TRedisStateStore&) = delete;

    std::uint32_t RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                               std::uint16_t regVersion) override;
    std::optional<TUserRecord> FindUser(std::uint32_t userID) override;
    void WriteSessions(std::span<const TSessionRecord> sessions,
                       std::span<const TSessionRemoval> removals) override;
    std::optional<TSessionRecord> FindSession(std::uint32_t userID) override;
    using TStateStore::Announce;
    std::vector<std::uint32_t> Announce(std::span<const TAnnouncement> announcements) override;
    [[nodiscard]] bool SharedWithOtherInstances() const override { return true; }
    std::vector<std::uint32_t> Owners(const TSHA1Digest& file, std::size_t limit) override;
    void AddDownloadReport(const TDownloadReport& report, std::int64_t now) override;
    std::optional<TUrlFacts> FindUrl(const TSHA1Digest& urlHash) override;
    std::vector<TSourceEntry> Sources(const TSHA1Digest& file, std::size_t limit) override;
    void PutSegmentHashes(const TSHA1Digest& file, std::int64_t size, std::uint32_t segmentCount,
                          std::uint32_t first, std::span<const TSHA1Digest> hashes) override;
    std::optional<TSegmentHashes> SegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                                std::uint32_t first, std::uint32_t last) override;

private:
    struct TReply {
        bool Nil = true;
        long long Integer = 0;
        std::string Text;
        std::vector<TReply> Elements;
    };
    // Under connectionLock_: the open connection, opened again when the last one failed.
    redisContext& Connection();
    TReply Command(const std::vector<std::string>& args);
    // Sends every command at once and reads the replies in order.
    std::vector<TReply> Pipeline(const std::vector<std::vector<std::string>>& commands);
    void Drop();
    static TReply Convert(const redisReply& reply);

    std::string host_;
    std::uint16_t port_;
    std::mutex connectionLock_; // guards context_
    std::unique_ptr<redisContext, TRedisContextDeleter> context_;
};

} // namespace ravix
