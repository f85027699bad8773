/*
 * Keeps web sessions in one SQLite table, web_tokens, keyed by the hex SHA-256 of a random token,
 * so only the digest is ever stored. The constructor creates the table and index and moves rows of
 * an older web_sessions table over as digests. The public methods take mutex_ before touching the
 * connection, and each one hashes the given token with TokenKey, so a token is found by the same
 * digest it was stored under.
 */
#include "server/ServerStore.h"

#include "server/StoreFiles.h"

#include <array>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ravix {

namespace {

// Two lower-case hex digits per byte, high nibble first: 0xA7 becomes "a7", so the text is twice
// as long as the byte count.
std::string Hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::string RandomToken() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 only on success; any other result throws instead of making a session
    // from those bytes.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for a session token");
    }
    return Hex(bytes.data(), bytes.size());
}

// The form a token is kept in. Tokens are 256 random bits, so a plain digest is enough.
std::string TokenKey(const std::string& token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    // length is the size OpenSSL reports, 32 for SHA-256, which gives 64 hex characters.
    return Hex(digest.data(), length);
}

bool TableExists(TSqliteDb& db, const char* name) {
    TSqliteStatement find = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    find.Bind(1, std::string_view(name));
    return find.Step();
}

} // namespace

std::int64_t TServerStore::UnixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

TServerStore::TServerStore(const std::filesystem::path& fileName) : db_(PrivateStoreFile(fileName)) {
    db_.SetBusyTimeout(5000);
    db_.Exec("PRAGMA journal_mode=WAL;");
    TSqliteTransaction transaction(db_);
    db_.Exec("CREATE TABLE IF NOT EXISTS web_tokens ("
             " token_sha256 TEXT PRIMARY KEY,"
             " account TEXT NOT NULL,"
             " created INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS web_tokens_account ON web_tokens (account, created)");
    // Sessions of a file from before keep working: their tokens move over as digests.
    if (TableExists(db_, "web_sessions")) {
        // Every row is read before any insert, and the block ends the reading statement before the
        // inserts and the DROP that follow.
        std::vector<std::array<std::string, 3>> rows;
        {
            TSqliteStatement old = db_.Prepare("SELECT token, account, created FROM web_sessions");
            while (old.Step()) {
                rows.push_back({old.ColumnText(0), old.ColumnText(1), std::to_string(old.ColumnInt64(2))});
            }
        }
        // OR IGNORE skips a digest that is already in web_tokens instead of failing the whole
        // conversion.
        TSqliteStatement insert = db_.Prepare(
            "INSERT OR IGNORE INTO web_tokens (token_sha256, account, created) VALUES (?1, ?2, ?3)");
        for (const auto& row : rows) {
            insert.Reset();
            insert.Bind(1, TokenKey(row[0]));
            insert.Bind(2, row[1]);
            insert.Bind(3, static_cast<std::int64_t>(std::stoll(row[2])));
            insert.Run();
        }
        db_.Exec("DROP TABLE web_sessions");
    }
    // The table creation, the converted rows and the drop are committed together.
    transaction.Commit();
}

void TServerStore::RemoveExpired(std::chrono::seconds lifetime, std::int64_t now) {
    TSqliteStatement remove = db_.Prepare("DELETE FROM web_tokens WHERE created <= ?1");
    // A row made at or before now minus lifetime is expired, the same bound WebSessionAccount
    // uses: a row created at 1000 with a lifetime of 604800 is gone at now 605800.
    remove.Bind(1, now - static_cast<std::int64_t>(lifetime.count()));
    remove.Run();
}

std::string TServerStore::CreateWebSession(const std::string& account, std::size_t maxPerAccount,
                                           std::chrono::seconds lifetime, std::int64_t now) {
    std::string token = RandomToken();
    const std::lock_guard lock(mutex_);
    TSqliteTransaction transaction(db_);
    RemoveExpired(lifetime, now);
    TSqliteStatement insert =
        db_.Prepare("INSERT INTO web_tokens (token_sha256, account, created) VALUES (?1, ?2, ?3)");
    insert.Bind(1, TokenKey(token));
    insert.Bind(2, account);
    insert.Bind(3, now);
    insert.Run();
    // The newest ones stay; rowid breaks ties between sessions of the same second.
    TSqliteStatement trim = db_.Prepare(
        "DELETE FROM web_tokens WHERE account = ?1 AND rowid NOT IN (SELECT rowid FROM web_tokens "
        "WHERE account = ?1 ORDER BY created DESC, rowid DESC LIMIT ?2)");
    trim.Bind(1, account);
    // At least one row is kept, so the session just inserted survives. With maxPerAccount 10 and
    // an eleventh log-in, the row with the oldest created is deleted, and the lowest rowid among
    // equal created values.
    trim.Bind(2, static_cast<std::int64_t>(std::max<std::size_t>(maxPerAccount, 1)));
    trim.Run();
    transaction.Commit();
    // Only the digest was stored, so the plain token leaves the store only here.
    return token;
}

std::optional<std::string> TServerStore::WebSessionAccount(const std::string& token,
                                                           std::chrono::seconds lifetime, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    const std::string key = TokenKey(token);
    TSqliteStatement select = db_.Prepare("SELECT account, created FROM web_tokens WHERE token_sha256 = ?1");
    select.Bind(1, key);
    if (!select.Step()) {
        return std::nullopt;
    }
    // The session is expired once created + lifetime <= now. The row is deleted here so that a
    // later lookup does not find it again.
    if (select.ColumnInt64(1) + static_cast<std::int64_t>(lifetime.count()) <= now) {
        TSqliteStatement remove = db_.Prepare("DELETE FROM web_tokens WHERE token_sha256 = ?1");
        remove.Bind(1, key);
        remove.Run();
        return std::nullopt;
    }
    return select.ColumnText(0);
}

void TServerStore::EndWebSession(const std::string& token) {
    const std::lock_guard lock(mutex_);
    TSqliteStatement remove = db_.Prepare("DELETE FROM web_tokens WHERE token_sha256 = ?1");
    remove.Bind(1, TokenKey(token));
    remove.Run();
}

std::size_t TServerStore::WebSessionCount(const std::string& account) {
    const std::lock_guard lock(mutex_);
    // Counts every stored row of the account, including expired ones that neither RemoveExpired
    // nor a lookup has deleted yet.
    TSqliteStatement count = db_.Prepare("SELECT COUNT(*) FROM web_tokens WHERE account = ?1");
    count.Bind(1, account);
    count.Step();
    return static_cast<std::size_t>(count.ColumnInt64(0));
}

} // namespace ravix
