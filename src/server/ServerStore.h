#pragma once

// ravixd's state in one SQLite file, so that a restart loses nothing. One connection,
// used by every service thread under one lock.
//
// Web sessions are kept by the SHA-256 of their token, so that the file alone opens no
// account; a file from before kept the tokens themselves and is converted when opened.

#include "app/SqliteDb.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace ravix {

class TServerStore {
public:
    // Opens or creates the file and its tables; ESqlite when that fails.
    explicit TServerStore(const std::filesystem::path& fileName);

    // A new random session token tied to `account`, made at `now` (seconds since 1970). The
    // account's oldest sessions beyond `maxPerAccount` end, and so do expired ones.
    std::string CreateWebSession(const std::string& account, std::size_t maxPerAccount,
                                 std::chrono::seconds lifetime, std::int64_t now = UnixNow());
    // The account a token belongs to while the session is younger than `lifetime`; nothing for
    // an unknown, ended or expired token (an expired one ends here).
    std::optional<std::string> WebSessionAccount(const std::string& token, std::chrono::seconds lifetime,
                                                 std::int64_t now = UnixNow());
    // Ends the token's session; nothing happens for an unknown token.
    void EndWebSession(const std::string& token);
    [[nodiscard]] std::size_t WebSessionCount(const std::string& account);

    // For services with tables of their own: hold Lock() while using Db().
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
    TSqliteDb& Db() { return db_; }

    static std::int64_t UnixNow();

private:
    void RemoveExpired(std::chrono::seconds lifetime, std::int64_t now);

    std::mutex mutex_;
    TSqliteDb db_;
};

} // namespace ravix
