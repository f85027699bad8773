#pragma once

// ravixd's state in one SQLite file, so that a restart loses nothing. One connection,
// used by every service thread under one lock.

#include "app/SqliteDb.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace ravix {

class TServerStore {
public:
    // Opens or creates the file and its tables; ESqlite when that fails.
    explicit TServerStore(const std::filesystem::path& fileName);

    // A new random session token tied to `account`.
    std::string CreateWebSession(const std::string& account);
    // The account a token belongs to; nothing for an unknown token.
    std::optional<std::string> WebSessionAccount(const std::string& token);

    // For services with tables of their own: hold Lock() while using Db().
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
    TSqliteDb& Db() { return db_; }

private:
    std::mutex mutex_;
    TSqliteDb db_;
};

} // namespace ravix
