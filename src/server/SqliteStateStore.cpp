/*
 * Keeps ravixd's state in one SQLite file behind the TStateStore interface. The constructor opens
 * the file, tunes the connection and creates or upgrades the schema in one transaction, and only
 * then prepares every statement once into TStatements. Each public method takes dbLock_ and
 * borrows prepared statements through TUse, which resets them before and after use. Values are
 * bound as signed 64-bit integers through I(), and digests as hex text. Writes of more than one
 * row run inside one TSqliteTransaction that commits at the end, and the TStoreLimits bounds are
 * kept by trim statements run right after the inserts they bound.
 */
#include "server/SqliteStateStore.h"

#include "app/SqliteDb.h"
#include "server/SessionKeys.h"
#include "server/StoreFiles.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ravix {

namespace {

// The primary keys carry the store's rules: one sessions row per user_id, one announcements row
// per file and user, one sources row per file and URL, and one segment_files row per file and
// size. users.machine_id is unique, so one machine identity maps to one id. Digests are stored as
// hex TEXT. Because every CREATE is IF NOT EXISTS, running the schema on each open leaves an
// existing file unchanged.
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
CREATE TABLE IF NOT EXISTS announcements (
    file TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    announced INTEGER NOT NULL,
    PRIMARY KEY (file, user_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS announcements_by_user ON announcements (user_id, announced);
CREATE INDEX IF NOT EXISTS announcements_by_file ON announcements (file, announced);
CREATE TABLE IF NOT EXISTS url_facts (
    url_hash TEXT PRIMARY KEY,
    file TEXT NOT NULL,
    sample TEXT NOT NULL,
    size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sources (
    file TEXT NOT NULL,
    url TEXT NOT NULL,
    referer TEXT NOT NULL,
    reported INTEGER NOT NULL,
    PRIMARY KEY (file, url)
);
CREATE INDEX IF NOT EXISTS sources_by_time ON sources (file, reported);
CREATE TABLE IF NOT EXISTS segment_files (
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    segment_count INTEGER NOT NULL,
    PRIMARY KEY (file, size)
);
CREATE TABLE IF NOT EXISTS segment_hashes (
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    segment INTEGER NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (file, size, segment)
) WITHOUT ROWID;
)";

// The file's user_version from which session keys are kept as digests.
constexpr std::int64_t kKeyDigestVersion = 1;

// Resets a reused statement when the use ends, so that no read stays open.
class TUse {
public:
    // Resetting on entry as well clears anything left by a previous use of the same statement
    // before new values are bound.
    explicit TUse(TSqliteStatement& statement) : statement_(statement) { statement_.Reset(); }
    ~TUse() { statement_.Reset(); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    // Gives method-call syntax on the wrapped statement, as in find->Bind(...), so each use reads
    // like the statement itself.
    TSqliteStatement* operator->() { return &statement_; }

private:
    TSqliteStatement& statement_;
};

// SQLite binds signed 64-bit integers, and every uint32_t and uint16_t value fits unchanged, so
// ids, keys, addresses and ports read back with their original values after the casts in the
// readers. A size_t limit of SIZE_MAX becomes -1, which SQLite treats as no limit.
std::int64_t I(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

} // namespace

struct TSqliteStateStore::TStatements {
    // Prepared only after the schema and its upgrades are in place, since PutSession and
    // FindSession name server_ip and server_port, which older files gain only through the ALTER in
    // the constructor.
    explicit TStatements(TSqliteDb& db)
        : FindMachine(db.Prepare("SELECT user_id FROM users WHERE machine_id = ?1")),
          UpdateUser(db.Prepare("UPDATE users SET pid = ?1, reg_version = ?2 WHERE user_id = ?3")),
          NextUser(db.Prepare("SELECT COALESCE(MAX(user_id) + 1, ?1) FROM users")),
          InsertUser(db.Prepare(
              "INSERT INTO users (user_id, machine_id, pid, reg_version) VALUES (?1, ?2, ?3, ?4)")),
          FindUser(db.Prepare("SELECT user_id, machine_id, pid, reg_version FROM users WHERE user_id = ?1")),
          PutSession(db.Prepare("INSERT OR REPLACE INTO sessions (user_id, session_key, seen_ip, seen_port, "
                                "local_ip, local_port, nat_type, last_seen, server_ip, server_port) VALUES "
                                "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")),
          RemoveSession(db.Prepare("DELETE FROM sessions WHERE user_id = ?1 AND session_key = ?2")),
          FindSession(
              db.Prepare("SELECT user_id, session_key, seen_ip, seen_port, local_ip, local_port, "
                         "nat_type, last_seen, server_ip, server_port FROM sessions WHERE user_id = ?1")),
          PutAnnouncement(
              db.Prepare("INSERT INTO announcements (file, user_id, announced) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (file, user_id) DO UPDATE SET announced = excluded.announced")),
          TrimFile(db.Prepare("DELETE FROM announcements WHERE file = ?1 AND user_id IN (SELECT user_id FROM "
                              "announcements WHERE file = ?1 ORDER BY announced DESC, user_id DESC LIMIT -1 "
                              "OFFSET ?2)")),
          TrimUser(
              db.Prepare("DELETE FROM announcements WHERE user_id = ?1 AND file IN (SELECT file FROM "
                         "announcements WHERE user_id = ?1 ORDER BY announced DESC LIMIT -1 OFFSET ?2)")),
          CountOwners(db.Prepare("SELECT COUNT(*) FROM announcements WHERE file = ?1")),
          Owners(db.Prepare("SELECT user_id FROM announcements WHERE file = ?1 ORDER BY announced DESC, "
                            "user_id DESC LIMIT ?2")),
          PutUrl(db.Prepare(
              "INSERT OR REPLACE INTO url_facts (url_hash, file, sample, size) VALUES (?1, ?2, ?3, "
              "?4)")),
          PutSource(
              db.Prepare("INSERT OR REPLACE INTO sources (file, url, referer, reported) VALUES (?1, ?2, "
                         "?3, ?4)")),
          TrimSources(
              db.Prepare("DELETE FROM sources WHERE file = ?1 AND url IN (SELECT url FROM sources WHERE "
                         "file = ?1 ORDER BY reported DESC, rowid DESC LIMIT -1 OFFSET ?2)")),
          FindUrl(db.Prepare("SELECT file, sample, size FROM url_facts WHERE url_hash = ?1")),
          Sources(db.Prepare("SELECT url, referer FROM sources WHERE file = ?1 ORDER BY reported DESC, rowid "
                             "DESC LIMIT ?2")),
          PutSegmentFile(db.Prepare("INSERT OR IGNORE INTO segment_files (file, size, segment_count) VALUES "
                                    "(?1, ?2, ?3)")),
          SegmentCount(db.Prepare("SELECT segment_count FROM segment_files WHERE file = ?1 AND size = ?2")),
          PutSegmentHash(db.Prepare("INSERT OR IGNORE INTO segment_hashes (file, size, segment, hash) VALUES "
                                    "(?1, ?2, ?3, ?4)")),
          SegmentHashes(
              db.Prepare("SELECT segment, hash FROM segment_hashes WHERE file = ?1 AND size = ?2 AND "
                         "segment BETWEEN ?3 AND ?4 ORDER BY segment")) {}

    TSqliteStatement FindMachine;
    TSqliteStatement UpdateUser;
    // When users is empty, MAX is NULL and COALESCE yields the bound ?1 (kFirstUserID), so the
    // first id is 100001. Otherwise the result is one above the highest id, e.g. 100005 gives
    // 100006.
    TSqliteStatement NextUser;
    TSqliteStatement InsertUser;
    TSqliteStatement FindUser;
    // INSERT OR REPLACE on the user_id key makes a new session overwrite the user's old row,
    // keeping one session per user.
    TSqliteStatement PutSession;
    // Matching on session_key as well means a removal aimed at a log-in that has since been
    // replaced deletes nothing.
    TSqliteStatement RemoveSession;
    TSqliteStatement FindSession;
    TSqliteStatement PutAnnouncement;
    // LIMIT -1 OFFSET ?2 picks every owner after the newest ?2, in the same order Owners lists
    // them. With 200 kept and 201 rows, the single oldest announcer is deleted. Ties in time are
    // broken by user_id, so the trim and the listing agree.
    TSqliteStatement TrimFile;
    // The same cut per client over its files, newest kept, so a client already holding 50000 files
    // drops its oldest when it announces a new one.
    TSqliteStatement TrimUser;
    TSqliteStatement CountOwners;
    TSqliteStatement Owners;
    // Replacing on url_hash keeps only the facts of the latest report for a URL, which is what
    // FindUrl returns.
    TSqliteStatement PutUrl;
    TSqliteStatement PutSource;
    // Same shape as TrimFile, with rowid breaking ties between sources reported in the same
    // second, matching the order Sources lists them in.
    TSqliteStatement TrimSources;
    TSqliteStatement FindUrl;
    TSqliteStatement Sources;
    // INSERT OR IGNORE keeps the segment count first recorded for a file and size;
    // PutSegmentHashes reads it back to reject reports with another count.
    TSqliteStatement PutSegmentFile;
    TSqliteStatement SegmentCount;
    // Ignoring conflicts leaves an already known segment hash untouched.
    TSqliteStatement PutSegmentHash;
    // Rows come in segment order, so SegmentHashes can stop at the first gap.
    TSqliteStatement SegmentHashes;
};

TSqliteStateStore::TSqliteStateStore(const std::filesystem::path& fileName)
    : db_(std::make_unique<TSqliteDb>(PrivateStoreFile(fileName))) {
    // A call that meets a lock held by another connection waits up to this timeout before giving
    // up, rather than failing at once.
    db_->SetBusyTimeout(5000);
    db_->Exec("PRAGMA journal_mode=WAL;");
    db_->Exec("PRAGMA synchronous=NORMAL;");
    // Reads of a busy index come from memory rather than one system call per page.
    db_->Exec("PRAGMA cache_size=-65536;");
    // Up to 256 MiB of the file may be mapped for reads; with cache_size=-65536 above (a negative
    // size counts KiB), the page cache is 64 MiB.
    db_->Exec("PRAGMA mmap_size=268435456;");
    {
        // Schema creation and both upgrades are committed together below, so no partly upgraded
        // schema is ever committed.
        TSqliteTransaction transaction(*db_);
        db_->Exec(kSchema);
        // Files from before kept no server with a session.
        auto column =
            db_->Prepare("SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'server_ip'");
        column.Step();
        // A count of 0 means the sessions table predates the server columns. Both are added with
        // default 0, which FindSession then reads as no known server.
        if (column.ColumnInt64(0) == 0) {
            column.Reset();
            db_->Exec("ALTER TABLE sessions ADD COLUMN server_ip INTEGER NOT NULL DEFAULT 0;"
                      "ALTER TABLE sessions ADD COLUMN server_port INTEGER NOT NULL DEFAULT 0;");
        }
        // Files from before kept session keys themselves; they are kept as digests now.
        auto version = db_->Prepare("PRAGMA user_version");
        version.Step();
        // user_version 0 means a new file, or one written before key digests, and is below
        // kKeyDigestVersion, so stored keys are rewritten. A new file has no rows to rewrite and
        // is simply stamped.
        if (version.ColumnInt64(0) < kKeyDigestVersion) {
            version.Reset();
            // All pairs are read first, and the read statement is finalised by leaving its scope,
            // so the updates below never run while a SELECT over the same table is still open.
            std::vector<std::pair<std::int64_t, std::int64_t>> keys;
            {
                auto read = db_->Prepare("SELECT user_id, session_key FROM sessions");
                while (read.Step()) {
                    keys.emplace_back(read.ColumnInt64(0), read.ColumnInt64(1));
                }
            }
            auto update = db_->Prepare("UPDATE sessions SET session_key = ?2 WHERE user_id = ?1");
            for (const auto& [user, key] : keys) {
                update.Reset();
                update.Bind(1, user);
                // Each stored key is replaced with KeptSessionKey of the user id and the old key,
                // both narrowed back to the 32 bits they were written from.
                update.Bind(
                    2, I(KeptSessionKey(static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(key))));
                update.Run();
            }
            // Stamping the version in the same transaction as the rewrite means a stamped file is
            // never converted a second time.
            db_->Exec("PRAGMA user_version = " + std::to_string(kKeyDigestVersion));
        }
        transaction.Commit();
    }
    statements_ = std::make_unique<TStatements>(*db_);
}

// Finalises the prepared statements explicitly before db_ closes the connection they were prepared
// on.
TSqliteStateStore::~TSqliteStateStore() {
    statements_.reset();
}

// Looks up the machine identity by its hex digest. A known identity keeps its id and only gets its
// pid and registration version updated; an unknown one is inserted under the next id. Lookup and
// insert share one lock and one transaction, so two registrations cannot pick the same id.
std::uint32_t TSqliteStateStore::RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                                              std::uint16_t regVersion) {
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    const std::string key = DigestToHex(machineID);
    std::uint32_t userID = 0;
    {
        TUse find(statements_->FindMachine);
        find->Bind(1, key);
        if (find->Step()) {
            userID = static_cast<std::uint32_t>(find->ColumnInt64(0));
        }
    }
    // 0 serves as "not found", since the ids handed out start at kFirstUserID.
    if (userID != 0) {
        TUse update(statements_->UpdateUser);
        update->Bind(1, I(pid));
        update->Bind(2, I(regVersion));
        update->Bind(3, I(userID));
        update->Run();
    } else {
        {
            TUse next(statements_->NextUser);
            next->Bind(1, I(kFirstUserID));
            next->Step();
            // The id is at least one above idFloor_. With MAX(user_id) = 100005 and idFloor_ =
            // 200000, the new id is 200001; with an empty table and idFloor_ 0, it is 100001.
            userID = std::max(static_cast<std::uint32_t>(next->ColumnInt64(0)), idFloor_ + 1);
        }
        TUse insert(statements_->InsertUser);
        insert->Bind(1, I(userID));
        insert->Bind(2, key);
        insert->Bind(3, I(pid));
        insert->Bind(4, I(regVersion));
        insert->Run();
    }
    transaction.Commit();
    return userID;
}

// Only raises the floor: a later call with a smaller id leaves idFloor_ as it was. The floor is a
// member not written to the file, so it affects ids this object hands out after the call.
void TSqliteStateStore::KeepUserIDsAbove(std::uint32_t userID) {
    const std::lock_guard lock(dbLock_);
    idFloor_ = std::max(idFloor_, userID);
}

// Reinserts the user under its own id only when neither its machine identity nor its id is in use;
// either hit returns before Commit with nothing written. Later registrations cannot reuse the
// restored id, since NextUser starts above the highest stored id.
void TSqliteStateStore::RestoreUser(const TUserRecord& user) {
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    {
        TUse find(statements_->FindMachine);
        find->Bind(1, DigestToHex(user.MachineID));
        if (find->Step()) {
            return;
        }
    }
    {
        TUse find(statements_->FindUser);
        find->Bind(1, I(user.UserID));
        if (find->Step()) {
            return;
        }
    }
    TUse insert(statements_->InsertUser);
    insert->Bind(1, I(user.UserID));
    insert->Bind(2, DigestToHex(user.MachineID));
    insert->Bind(3, I(user.PID));
    insert->Bind(4, I(user.RegVersion));
    insert->Run();
    transaction.Commit();
}

// An unknown id gives nothing; the machine identity is decoded from its stored hex text.
std::optional<TUserRecord> TSqliteStateStore::FindUser(std::uint32_t userID) {
    const std::lock_guard lock(dbLock_);
    TUse find(statements_->FindUser);
    find->Bind(1, I(userID));
    if (!find->Step()) {
        return std::nullopt;
    }
    TUserRecord user;
    user.UserID = static_cast<std::uint32_t>(find->ColumnInt64(0));
    user.MachineID = HexToDigest(find->ColumnText(1));
    user.PID = static_cast<std::uint32_t>(find->ColumnInt64(2));
    user.RegVersion = static_cast<std::uint16_t>(find->ColumnInt64(3));
    return user;
}

// An empty batch returns before taking the lock or opening a transaction. Puts run before
// removals, so a removal whose key matches a session put in the same batch deletes it. Putting
// (user 7, key 5) and removing (7, 5) leaves no session, while removing (7, 6) leaves it.
// StoreLosses is not written.
void TSqliteStateStore::WriteSessions(std::span<const TSessionRecord> sessions,
                                      std::span<const TSessionRemoval> removals) {
    if (sessions.empty() && removals.empty()) {
        return;
    }
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    for (const auto& session : sessions) {
        TUse put(statements_->PutSession);
        put->Bind(1, I(session.UserID));
        put->Bind(2, I(session.SessionKey));
        put->Bind(3, I(session.SeenIP));
        put->Bind(4, I(session.SeenPort));
        put->Bind(5, I(session.LocalIP));
        put->Bind(6, I(session.LocalPort));
        put->Bind(7, I(session.NATType));
        put->Bind(8, session.LastSeen);
        put->Bind(9, I(session.ServerIP));
        put->Bind(10, I(session.ServerPort));
        put->Run();
    }
    for (const auto& removal : removals) {
        TUse remove(statements_->RemoveSession);
        remove->Bind(1, I(removal.UserID));
        remove->Bind(2, I(removal.SessionKey));
        remove->Run();
    }
    transaction.Commit();
}

// ServerIP and ServerPort read 0 for rows from files upgraded by the constructor, and StoreLosses
// stays at its default 0.
std::optional<TSessionRecord> TSqliteStateStore::FindSession(std::uint32_t userID) {
    const std::lock_guard lock(dbLock_);
    TUse find(statements_->FindSession);
    find->Bind(1, I(userID));
    if (!find->Step()) {
        return std::nullopt;
    }
    TSessionRecord session;
    session.UserID = static_cast<std::uint32_t>(find->ColumnInt64(0));
    session.SessionKey = static_cast<std::uint32_t>(find->ColumnInt64(1));
    session.SeenIP = static_cast<std::uint32_t>(find->ColumnInt64(2));
    session.SeenPort = static_cast<std::uint16_t>(find->ColumnInt64(3));
    session.LocalIP = static_cast<std::uint32_t>(find->ColumnInt64(4));
    session.LocalPort = static_cast<std::uint16_t>(find->ColumnInt64(5));
    session.NATType = static_cast<std::uint8_t>(find->ColumnInt64(6));
    session.LastSeen = find->ColumnInt64(7);
    session.ServerIP = static_cast<std::uint32_t>(find->ColumnInt64(8));
    session.ServerPort = static_cast<std::uint16_t>(find->ColumnInt64(9));
    return session;
}

// For each announcement in order, the row is upserted, the file is trimmed to kOwnersPerFile
// announcers, and they are counted. So each answer is at most 200 and includes earlier
// announcements of the same batch. Each distinct user is collected once, by a linear search of the
// collected list, and trimmed to kFilesPerClient once after the loop rather than once per
// announcement.
std::vector<std::uint32_t> TSqliteStateStore::Announce(std::span<const TAnnouncement> announcements) {
    std::vector<std::uint32_t> counts;
    counts.reserve(announcements.size());
    std::vector<std::uint32_t> users;
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    for (const auto& announcement : announcements) {
        const std::string key = DigestToHex(announcement.File);
        {
            TUse put(statements_->PutAnnouncement);
            put->Bind(1, key);
            put->Bind(2, I(announcement.UserID));
            put->Bind(3, announcement.Time);
            put->Run();
        }
        {
            TUse trim(statements_->TrimFile);
            trim->Bind(1, key);
            trim->Bind(2, I(TStoreLimits::kOwnersPerFile));
            trim->Run();
        }
        TUse count(statements_->CountOwners);
        count->Bind(1, key);
        count->Step();
        counts.push_back(static_cast<std::uint32_t>(count->ColumnInt64(0)));
        if (std::find(users.begin(), users.end(), announcement.UserID) == users.end()) {
            users.push_back(announcement.UserID);
        }
    }
    for (const auto userID : users) {
        TUse trim(statements_->TrimUser);
        trim->Bind(1, I(userID));
        trim->Bind(2, I(TStoreLimits::kFilesPerClient));
        trim->Run();
    }
    transaction.Commit();
    return counts;
}

// Returns the newest announcers first, ties going to the higher user_id, at most limit ids; an
// unknown file gives an empty list.
std::vector<std::uint32_t> TSqliteStateStore::Owners(const TSHA1Digest& file, std::size_t limit) {
    std::vector<std::uint32_t> owners;
    const std::lock_guard lock(dbLock_);
    TUse find(statements_->Owners);
    find->Bind(1, DigestToHex(file));
    find->Bind(2, I(limit));
    while (find->Step()) {
        owners.push_back(static_cast<std::uint32_t>(find->ColumnInt64(0)));
    }
    return owners;
}

// In one transaction, the URL digest's facts are replaced by this report's, and the (file, URL)
// source is inserted or refreshed with now and this referer. The file's sources are then cut to
// the newest kSourcesPerFile (100). A URL reported again therefore moves to the front instead of
// taking a second slot.
void TSqliteStateStore::AddDownloadReport(const TDownloadReport& report, std::int64_t now) {
    const std::string file = DigestToHex(report.FileHash);
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    {
        TUse put(statements_->PutUrl);
        put->Bind(1, DigestToHex(report.UrlHash));
        put->Bind(2, file);
        put->Bind(3, DigestToHex(report.SampleHash));
        put->Bind(4, report.FileSize);
        put->Run();
    }
    {
        TUse put(statements_->PutSource);
        put->Bind(1, file);
        put->Bind(2, report.Url);
        put->Bind(3, report.Referer);
        put->Bind(4, now);
        put->Run();
    }
    TUse trim(statements_->TrimSources);
    trim->Bind(1, file);
    trim->Bind(2, I(TStoreLimits::kSourcesPerFile));
    trim->Run();
    transaction.Commit();
}

// The latest report's file and sample digests are decoded from hex text; an unknown URL digest
// gives nothing.
std::optional<TUrlFacts> TSqliteStateStore::FindUrl(const TSHA1Digest& urlHash) {
    const std::lock_guard lock(dbLock_);
    TUse find(statements_->FindUrl);
    find->Bind(1, DigestToHex(urlHash));
    if (!find->Step()) {
        return std::nullopt;
    }
    TUrlFacts facts;
    facts.FileHash = HexToDigest(find->ColumnText(0));
    facts.SampleHash = HexToDigest(find->ColumnText(1));
    facts.FileSize = find->ColumnInt64(2);
    return facts;
}

// Pairs come newest first, at most limit of them, with ties in time broken by rowid.
std::vector<TSourceEntry> TSqliteStateStore::Sources(const TSHA1Digest& file, std::size_t limit) {
    std::vector<TSourceEntry> sources;
    const std::lock_guard lock(dbLock_);
    TUse find(statements_->Sources);
    find->Bind(1, DigestToHex(file));
    find->Bind(2, I(limit));
    while (find->Step()) {
        sources.push_back({find->ColumnText(0), find->ColumnText(1)});
    }
    return sources;
}

// The file and size row is inserted if absent, then its count is read back. When the known count
// differs from segmentCount, the method returns before Commit and stores no hash. Otherwise
// hashes[i] becomes segment first + i: first 10 with three hashes fills segments 10, 11 and 12,
// keeping any hash already known for one of them.
void TSqliteStateStore::PutSegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                         std::uint32_t segmentCount, std::uint32_t first,
                                         std::span<const TSHA1Digest> hashes) {
    const std::string key = DigestToHex(file);
    const std::lock_guard lock(dbLock_);
    TSqliteTransaction transaction(*db_);
    {
        TUse put(statements_->PutSegmentFile);
        put->Bind(1, key);
        put->Bind(2, size);
        put->Bind(3, I(segmentCount));
        put->Run();
    }
    {
        TUse count(statements_->SegmentCount);
        count->Bind(1, key);
        count->Bind(2, size);
        if (!count->Step() || count->ColumnInt64(0) != I(segmentCount)) {
            return;
        }
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        TUse put(statements_->PutSegmentHash);
        put->Bind(1, key);
        put->Bind(2, size);
        put->Bind(3, I(first + i));
        put->Bind(4, DigestToHex(hashes[i]));
        put->Run();
    }
    transaction.Commit();
}

// An unknown file and size give nothing. Otherwise hashes are collected while segment numbers run
// on from first without a gap. With rows 3, 4 and 6 and first 3, the result holds the hashes of 3
// and 4; when first itself is unknown, the count comes back with no hashes.
std::optional<TStateStore::TSegmentHashes> TSqliteStateStore::SegmentHashes(const TSHA1Digest& file,
                                                                            std::int64_t size,
                                                                            std::uint32_t first,
                                                                            std::uint32_t last) {
    const std::string key = DigestToHex(file);
    const std::lock_guard lock(dbLock_);
    TSegmentHashes result;
    {
        TUse count(statements_->SegmentCount);
        count->Bind(1, key);
        count->Bind(2, size);
        if (!count->Step()) {
            return std::nullopt;
        }
        result.SegmentCount = static_cast<std::uint32_t>(count->ColumnInt64(0));
    }
    TUse find(statements_->SegmentHashes);
    find->Bind(1, key);
    find->Bind(2, size);
    find->Bind(3, I(first));
    find->Bind(4, I(last));
    std::int64_t expected = first;
    // The loop ends at the first row whose segment is not the next expected one, or when the rows
    // run out.
    while (find->Step() && find->ColumnInt64(0) == expected) {
        result.Hashes.push_back(HexToDigest(find->ColumnText(1)));
        ++expected;
    }
    return result;
}

} // namespace ravix
