#include "server/ServerStore.h"

#include <array>
#include <ctime>
#include <stdexcept>

#include <openssl/rand.h>

namespace ravix {

namespace {

std::string RandomToken() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for a session token");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

} // namespace

TServerStore::TServerStore(const std::filesystem::path& fileName) : db_(fileName) {
    db_.SetBusyTimeout(5000);
    db_.Exec("PRAGMA journal_mode=WAL;"
             "CREATE TABLE IF NOT EXISTS web_sessions ("
             " token TEXT PRIMARY KEY,"
             " account TEXT NOT NULL,"
             " created INTEGER NOT NULL)");
}

std::string TServerStore::CreateWebSession(const std::string& account) {
    std::string token = RandomToken();
    std::lock_guard lock(mutex_);
    TSqliteStatement insert =
        db_.Prepare("INSERT INTO web_sessions (token, account, created) VALUES (?1, ?2, ?3)");
    insert.Bind(1, token);
    insert.Bind(2, account);
    insert.Bind(3, static_cast<std::int64_t>(std::time(nullptr)));
    insert.Run();
    return token;
}

std::optional<std::string> TServerStore::WebSessionAccount(const std::string& token) {
    std::lock_guard lock(mutex_);
    TSqliteStatement select = db_.Prepare("SELECT account FROM web_sessions WHERE token = ?1");
    select.Bind(1, token);
    if (!select.Step()) {
        return std::nullopt;
    }
    return select.ColumnText(0);
}

} // namespace ravix
