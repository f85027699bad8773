/*
 * Keeps registered users and their sessions in one SQLite file opened in WAL mode. Each method
 * holds mutex_ for its whole run, so the one connection serves every thread in turn. A machine
 * identity is stored as hex text and, by the schema, belongs to one user only; RegisterUser reuses
 * that user's id or numbers a new one above the highest. Each user has at most one session row
 * holding its key and the addresses last seen.
 */
#include "server/SessionStore.h"

#include "app/SqliteDb.h"

namespace ravix {

namespace {

// IF NOT EXISTS lets an existing file be opened again; user_id as INTEGER PRIMARY KEY gives one
// row per user in each table.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS users (
    user_id INTEGER PRIMARY KEY,
    machine_id TEXT NOT NULL UNIQUE,
    pid INTEGER NOT NULL,
    reg_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    user_id INTEGER PRIMARY KEY,
    session_key INTEGER NOT NULL,
    seen_ip INTEGER NOT NULL,
    seen_port INTEGER NOT NULL,
    local_ip INTEGER NOT NULL,
    local_port INTEGER NOT NULL,
    nat_type INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
)";

// Column order must match the SELECT in FindUser.
TUserRecord ReadUser(const TSqliteStatement& row) {
    TUserRecord user;
    user.UserID = static_cast<std::uint32_t>(row.ColumnInt64(0));
    user.MachineID = HexToDigest(row.ColumnText(1));
    user.PID = static_cast<std::uint32_t>(row.ColumnInt64(2));
    user.RegVersion = static_cast<std::uint16_t>(row.ColumnInt64(3));
    return user;
}

} // namespace

TSqliteSessionStore::TSqliteSessionStore(const std::filesystem::path& fileName)
    : db_(std::make_unique<TSqliteDb>(fileName)) {
    // A locked database is retried for up to 5000 ms before a statement fails.
    db_->SetBusyTimeout(5000);
    db_->Exec("PRAGMA journal_mode=WAL;");
    db_->Exec(kSchema);
}

TSqliteSessionStore::~TSqliteSessionStore() = default;

std::uint32_t TSqliteSessionStore::RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                                                std::uint16_t regVersion) {
    const std::lock_guard lock(mutex_);
    // The lookup and the write run in one transaction under mutex_.
    TSqliteTransaction transaction(*db_);
    const std::string key = DigestToHex(machineID);
    auto find = db_->Prepare("SELECT user_id FROM users WHERE machine_id = ?1");
    find.Bind(1, key);
    std::uint32_t userID = 0;
    // A known machine keeps its id; only its pid and registration version are updated.
    if (find.Step()) {
        userID = static_cast<std::uint32_t>(find.ColumnInt64(0));
        auto update = db_->Prepare("UPDATE users SET pid = ?1, reg_version = ?2 WHERE user_id = ?3");
        update.Bind(1, static_cast<std::int64_t>(pid));
        update.Bind(2, static_cast<std::int64_t>(regVersion));
        update.Bind(3, static_cast<std::int64_t>(userID));
        update.Run();
    } else {
        // MAX over no rows is NULL, so an empty table starts at kFirstUserID; otherwise the next
        // id is one above the highest, e.g. highest 41 gives 42, whatever gaps lie below.
        auto next = db_->Prepare("SELECT COALESCE(MAX(user_id) + 1, ?1) FROM users");
        next.Bind(1, static_cast<std::int64_t>(kFirstUserID));
        next.Step();
        userID = static_cast<std::uint32_t>(next.ColumnInt64(0));
        auto insert =
            db_->Prepare("INSERT INTO users (user_id, machine_id, pid, reg_version) VALUES (?1, ?2, ?3, ?4)");
        insert.Bind(1, static_cast<std::int64_t>(userID));
        insert.Bind(2, key);
        insert.Bind(3, static_cast<std::int64_t>(pid));
        insert.Bind(4, static_cast<std::int64_t>(regVersion));
        insert.Run();
    }
    transaction.Commit();
    return userID;
}

std::optional<TUserRecord> TSqliteSessionStore::FindUser(std::uint32_t userID) {
    const std::lock_guard lock(mutex_);
    auto find = db_->Prepare("SELECT user_id, machine_id, pid, reg_version FROM users WHERE user_id = ?1");
    find.Bind(1, static_cast<std::int64_t>(userID));
    if (!find.Step()) {
        return std::nullopt;
    }
    return ReadUser(find);
}

void TSqliteSessionStore::PutSession(const TSessionRecord& session) {
    const std::lock_guard lock(mutex_);
    // INSERT OR REPLACE on the user_id key keeps one row per user, the last put winning.
    auto put = db_->Prepare(
        "INSERT OR REPLACE INTO sessions (user_id, session_key, seen_ip, seen_port, local_ip, local_port, "
        "nat_type, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    put.Bind(1, static_cast<std::int64_t>(session.UserID));
    // Unsigned fields are bound as int64, so a 32-bit value above 2^31 is stored as a positive
    // number; FindSession casts them back.
    put.Bind(2, static_cast<std::int64_t>(session.SessionKey));
    put.Bind(3, static_cast<std::int64_t>(session.SeenIP));
    put.Bind(4, static_cast<std::int64_t>(session.SeenPort));
    put.Bind(5, static_cast<std::int64_t>(session.LocalIP));
    put.Bind(6, static_cast<std::int64_t>(session.LocalPort));
    put.Bind(7, static_cast<std::int64_t>(session.NATType));
    put.Bind(8, session.LastSeen);
    put.Run();
}

std::optional<TSessionRecord> TSqliteSessionStore::FindSession(std::uint32_t userID) {
    const std::lock_guard lock(mutex_);
    auto find =
        db_->Prepare("SELECT user_id, session_key, seen_ip, seen_port, local_ip, local_port, nat_type, "
                     "last_seen FROM sessions WHERE user_id = ?1");
    find.Bind(1, static_cast<std::int64_t>(userID));
    if (!find.Step()) {
        return std::nullopt;
    }
    TSessionRecord session;
    session.UserID = static_cast<std::uint32_t>(find.ColumnInt64(0));
    session.SessionKey = static_cast<std::uint32_t>(find.ColumnInt64(1));
    session.SeenIP = static_cast<std::uint32_t>(find.ColumnInt64(2));
    session.SeenPort = static_cast<std::uint16_t>(find.ColumnInt64(3));
    session.LocalIP = static_cast<std::uint32_t>(find.ColumnInt64(4));
    session.LocalPort = static_cast<std::uint16_t>(find.ColumnInt64(5));
    session.NATType = static_cast<std::uint8_t>(find.ColumnInt64(6));
    session.LastSeen = find.ColumnInt64(7);
    return session;
}

void TSqliteSessionStore::RemoveSession(std::uint32_t userID, std::uint32_t sessionKey) {
    const std::lock_guard lock(mutex_);
    // Both id and key must match, so a key that is no longer the stored one deletes nothing.
    auto remove = db_->Prepare("DELETE FROM sessions WHERE user_id = ?1 AND session_key = ?2");
    remove.Bind(1, static_cast<std::int64_t>(userID));
    remove.Bind(2, static_cast<std::int64_t>(sessionKey));
    remove.Run();
}

} // namespace ravix
