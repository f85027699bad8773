#pragma once

// What the registration server and the group-0 servers keep: registered users
// and their log-in sessions. An interface, so that several service instances
// can later share one store; the first back-end keeps it in SQLite, so a
// restart loses nothing.

#include "core/SHA1.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace ravix {

struct TUserRecord {
    std::uint32_t UserID = 0;
    TSHA1Digest MachineID{};
    std::uint32_t PID = 0;
    std::uint16_t RegVersion = 0;
};

// Addresses in network order, ports in host order.
struct TSessionRecord {
    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;
    std::uint32_t SeenIP = 0;
    std::uint16_t SeenPort = 0;
    std::uint32_t LocalIP = 0;
    std::uint16_t LocalPort = 0;
    std::uint8_t NATType = 0;
    std::int64_t LastSeen = 0; // seconds since 1970-01-01

    bool operator==(const TSessionRecord&) const = default;
};

class TSessionStore {
public:
    // The first user id handed out.
    static constexpr std::uint32_t kFirstUserID = 100001;

    virtual ~TSessionStore() = default;

    // The user id of this machine identity; registered now (with the next
    // free id) when it has none. The registration version is recorded.
    virtual std::uint32_t RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                                       std::uint16_t regVersion) = 0;
    virtual std::optional<TUserRecord> FindUser(std::uint32_t userID) = 0;

    // One session per user: a new log-in replaces the old one.
    virtual void PutSession(const TSessionRecord& session) = 0;
    virtual std::optional<TSessionRecord> FindSession(std::uint32_t userID) = 0;
    // Removes the user's session when it carries this key.
    virtual void RemoveSession(std::uint32_t userID, std::uint32_t sessionKey) = 0;
};

class TSqliteDb;

class TSqliteSessionStore final : public TSessionStore {
public:
    // Opens or creates the database file (and its tables).
    explicit TSqliteSessionStore(const std::filesystem::path& fileName);
    ~TSqliteSessionStore() override;
    TSqliteSessionStore(const TSqliteSessionStore&) = delete;
    TSqliteSessionStore& operator=(const TSqliteSessionStore&) = delete;

    std::uint32_t RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                               std::uint16_t regVersion) override;
    std::optional<TUserRecord> FindUser(std::uint32_t userID) override;
    void PutSession(const TSessionRecord& session) override;
    std::optional<TSessionRecord> FindSession(std::uint32_t userID) override;
    void RemoveSession(std::uint32_t userID, std::uint32_t sessionKey) override;

private:
    std::mutex mutex_;
    std::unique_ptr<TSqliteDb> db_;
};

} // namespace ravix
