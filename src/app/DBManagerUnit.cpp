/*
 * Keeps the download, upload and recycled-file histories in one SQLite database through
 * TDBManager. Each open, query and write takes connectionLock_ and then works through the single
 * connection. Readers turn ESqlite into EDBManager, while writes and deletes return -1 or false on
 * any exception. OpenDatabase has to run before the rest; until then Connection throws. Opening
 * runs quick_check, and on damage it closes the file without a checkpoint, renames it and its side
 * files aside, and starts a fresh file in WAL mode. OpenTable and RepairTable reuse that path when
 * a table turns out damaged.
 */
#include "app/DBManagerUnit.h"

#include "app/SqliteDb.h"
#include "sources/UrlFunc.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <functional>
#include <utility>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Long enough for a writer in another connection to finish a checkpoint.
constexpr int kBusyTimeoutMs = 5000;

// Raised as EDBManager by Connection whenever no connection is open.
constexpr std::string_view kNotOpenText = "The history database is not open";

// Lookups by path run on every finish and every delete.
constexpr std::array<std::string_view, 3> kCreateIndexes{
    "CREATE INDEX IF NOT EXISTS \"DownFileHisFileName\" ON \"DownFileHis\"(\"FileName\")",
    "CREATE INDEX IF NOT EXISTS \"DelFileListDestFileName\" ON \"DelFileList\"(\"DestFileName\")",
    "CREATE INDEX IF NOT EXISTS \"UpFileHisFileName\" ON \"UpFileHis\"(\"FileName\")",
};

// Column lists in table order; the row readers below depend on it.
#define RAVIX_DOWN_COLUMNS                                                                                   \
    "ID,DownType,FileName,FileSize,FileHash,SourceUrl,RefererUrl,DownTime,FinishTime,AvgSpeed"
#define RAVIX_UP_COLUMNS "ID,FileName,FileSize,FileHash,BeginTime,FinishTime,AvgSpeed,SourceUrl,UpType"
#define RAVIX_DEL_COLUMNS                                                                                    \
    "ID,FileName,FileSize,FileHash,SourceUrl,RefererUrl,DownTime,AvgSpeed,DestFileName,TempFileName,"        \
    "DownType,"                                                                                              \
    "FinishTime,DelTime,SrcFileState,DownMemo"

// Newest finish first; equal finish times fall back to the higher ID, so the order is stable.
constexpr std::string_view kQueryDown =
    "SELECT " RAVIX_DOWN_COLUMNS " FROM DownFileHis ORDER BY FinishTime DESC, ID DESC";
constexpr std::string_view kQueryUp =
    "SELECT " RAVIX_UP_COLUMNS " FROM UpFileHis ORDER BY FinishTime DESC, ID DESC";
// The recycled list sorts by deletion time, not finish time.
constexpr std::string_view kQueryDel =
    "SELECT " RAVIX_DEL_COLUMNS " FROM DelFileList ORDER BY DelTime DESC, ID DESC";
constexpr std::string_view kGetDown = "SELECT " RAVIX_DOWN_COLUMNS " FROM DownFileHis WHERE ID=?1";
constexpr std::string_view kGetUp = "SELECT " RAVIX_UP_COLUMNS " FROM UpFileHis WHERE ID=?1";
constexpr std::string_view kGetDel = "SELECT " RAVIX_DEL_COLUMNS " FROM DelFileList WHERE ID=?1";
// Highest ID first, so a caller that stops at the first match takes the newest row for that
// address.
constexpr std::string_view kFindDownBySource =
    "SELECT " RAVIX_DOWN_COLUMNS " FROM DownFileHis WHERE SourceUrl=?1 ORDER BY ID DESC";

#undef RAVIX_DOWN_COLUMNS
#undef RAVIX_UP_COLUMNS
#undef RAVIX_DEL_COLUMNS

// When a path has several rows, the lowest ID answers. AddOrUpdate writes one row per path.
constexpr std::string_view kFindDown = "SELECT ID FROM DownFileHis WHERE FileName=?1 ORDER BY ID LIMIT 1";
constexpr std::string_view kFindUp = "SELECT ID FROM UpFileHis WHERE FileName=?1 ORDER BY ID LIMIT 1";
constexpr std::string_view kFindDel = "SELECT ID FROM DelFileList WHERE DestFileName=?1 ORDER BY ID LIMIT 1";

constexpr std::string_view kDeleteDown = "DELETE FROM DownFileHis WHERE ID=?1";
constexpr std::string_view kDeleteUp = "DELETE FROM UpFileHis WHERE ID=?1";
constexpr std::string_view kDeleteDel = "DELETE FROM DelFileList WHERE ID=?1";

// Insert and update share their parameter numbers, so one set of binds serves
// both; the update's row id comes last.
constexpr std::string_view kInsertDown =
    "INSERT INTO DownFileHis(FileName,FileSize,FileHash,DownTime,FinishTime,SourceUrl,RefererUrl,AvgSpeed,"
    "DownType) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
// FileName is not set: it is the lookup key, so it already matches. Parameter 1 is bound only for
// the insert.
constexpr std::string_view kUpdateDown =
    "UPDATE DownFileHis SET FileSize=?2,FileHash=?3,DownTime=?4,FinishTime=?5,"
    "SourceUrl=?6,RefererUrl=?7,AvgSpeed=?8,DownType=?9 WHERE ID=?10";
// Must match the "?10" in kUpdateDown; the binds for 2 to 9 serve both statements.
constexpr int kDownIdParam = 10;

constexpr std::string_view kInsertDel =
    "INSERT INTO "
    "DelFileList(FileName,FileSize,FileHash,SourceUrl,RefererUrl,DestFileName,TempFileName,DownTime,"
    "FinishTime,DelTime,SrcFileState,DownMemo,DownType,AvgSpeed) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
// FileName is left out: the row keeps the name it was first recycled under.
constexpr std::string_view kUpdateDel =
    "UPDATE DelFileList SET FileSize=?2,FileHash=?3,SourceUrl=?4,RefererUrl=?5,DestFileName=?6,"
    "TempFileName=?7,DownTime=?8,FinishTime=?9,DelTime=?10,SrcFileState=?11,DownMemo=?12,DownType=?13,"
    "AvgSpeed=?14 WHERE ID=?15";
// Must match the "?15" in kUpdateDel.
constexpr int kDelIdParam = 15;

constexpr std::string_view kInsertUp =
    "INSERT INTO UpFileHis(FileName,FileSize,FileHash,BeginTime,FinishTime,SourceUrl,AvgSpeed,UpType) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kUpdateUp =
    "UPDATE UpFileHis SET FileSize=?2,FileHash=?3,BeginTime=?4,FinishTime=?5,"
    "SourceUrl=?6,AvgSpeed=?7,UpType=?8 WHERE ID=?9";
// Must match the "?9" in kUpdateUp.
constexpr int kUpIdParam = 9;

// The files SQLite keeps beside a database for WAL, shared memory and rollback journal; they move
// with the main file.
constexpr std::array<std::string_view, 3> kSideFileSuffixes{"-wal", "-shm", "-journal"};

// Embedded quotes are doubled: my"t becomes "my""t".
std::string QuoteIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

// Sizes are stored as decimal text; ParseSize reads them back.
std::string SizeText(std::int64_t size) {
    return std::to_string(size);
}

// The whole text must be a number. "", "12x" and "-" give 0, while "-5" gives -5.
std::int64_t ParseSize(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

// Precondition: pos + count must not exceed text.size(). ParseStoredDateTime ensures this by
// checking for 19 characters first.
bool ReadDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The inverse of FormatDateTime: "yyyy-mm-dd hh:nn:ss".
TDateTime ParseStoredDateTime(std::string_view text) {
    // Any other length or separator gives 0. Field values EncodeDateTime rejects throw EDateTime,
    // which also gives 0.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return 0;
    }
    TDateTimeParts parts;
    if (!ReadDigits(text, 0, 4, parts.Year) || !ReadDigits(text, 5, 2, parts.Month) ||
        !ReadDigits(text, 8, 2, parts.Day) || !ReadDigits(text, 11, 2, parts.Hour) ||
        !ReadDigits(text, 14, 2, parts.Minute) || !ReadDigits(text, 17, 2, parts.Second)) {
        return 0;
    }
    try {
        return EncodeDateTime(parts);
    } catch (const EDateTime&) {
        return 0;
    }
}

// Values outside the 32-bit range are narrowed by the cast, not rejected.
std::int32_t ColumnInt32(const TSqliteStatement& st, int index) {
    return static_cast<std::int32_t>(st.ColumnInt64(index));
}

std::int64_t ColumnSize(const TSqliteStatement& st, int index) {
    return ParseSize(st.ColumnText(index));
}

TDateTime ColumnDateTime(const TSqliteStatement& st, int index) {
    return ParseStoredDateTime(st.ColumnText(index));
}

// The indices follow the order of the column list the queries select.
TDownHistoryRow ReadDownRow(const TSqliteStatement& st) {
    TDownHistoryRow row;
    row.ID = st.ColumnInt64(0);
    row.DownType = ColumnInt32(st, 1);
    row.FileName = st.ColumnText(2);
    row.FileSize = ColumnSize(st, 3);
    row.FileHash = st.ColumnText(4);
    row.SourceUrl = st.ColumnText(5);
    row.RefererUrl = st.ColumnText(6);
    row.DownTime = ColumnDateTime(st, 7);
    row.FinishTime = ColumnDateTime(st, 8);
    row.AvgSpeed = st.ColumnInt64(9);
    return row;
}

TUpHistoryRow ReadUpRow(const TSqliteStatement& st) {
    TUpHistoryRow row;
    row.ID = st.ColumnInt64(0);
    row.FileName = st.ColumnText(1);
    row.FileSize = ColumnSize(st, 2);
    row.FileHash = st.ColumnText(3);
    row.BeginTime = ColumnDateTime(st, 4);
    row.FinishTime = ColumnDateTime(st, 5);
    row.AvgSpeed = st.ColumnInt64(6);
    row.SourceUrl = st.ColumnText(7);
    row.UpType = ColumnInt32(st, 8);
    return row;
}

TRecycledRow ReadDelRow(const TSqliteStatement& st) {
    TRecycledRow row;
    row.ID = st.ColumnInt64(0);
    row.FileName = st.ColumnText(1);
    row.FileSize = ColumnSize(st, 2);
    row.FileHash = st.ColumnText(3);
    row.SourceUrl = st.ColumnText(4);
    row.RefererUrl = st.ColumnText(5);
    row.DownTime = ColumnDateTime(st, 6);
    row.AvgSpeed = st.ColumnInt64(7);
    row.DestFileName = st.ColumnText(8);
    row.TempFileName = st.ColumnText(9);
    row.DownType = ColumnInt32(st, 10);
    row.FinishTime = ColumnDateTime(st, 11);
    row.DelTime = ColumnDateTime(st, 12);
    row.SrcFileState = ColumnInt32(st, 13);
    row.DownMemo = st.ColumnText(14);
    return row;
}

template <typename TRow>
std::vector<TRow> ReadAll(TSqliteDb& db, std::string_view sql, TRow (*read)(const TSqliteStatement&)) {
    // Steps until the statement has no more rows; an empty table gives an empty vector.
    TSqliteStatement st = db.Prepare(sql);
    std::vector<TRow> rows;
    while (st.Step()) {
        rows.push_back(read(st));
    }
    return rows;
}

template <typename TRow>
std::optional<TRow> ReadOne(TSqliteDb& db, std::string_view sql, std::int64_t id,
                            TRow (*read)(const TSqliteStatement&)) {
    TSqliteStatement st = db.Prepare(sql);
    st.Bind(1, id);
    // Only the first row is read; no matching ID gives nullopt.
    if (!st.Step()) {
        return std::nullopt;
    }
    return read(st);
}

std::int64_t FindId(TSqliteDb& db, std::string_view sql, std::string_view path) {
    TSqliteStatement st = db.Prepare(sql);
    st.Bind(1, path);
    // -1 means no row for that path.
    return st.Step() ? st.ColumnInt64(0) : -1;
}

struct TUpsertSql {
    std::string_view Find;
    std::string_view Insert;
    std::string_view Update;
    int IdParam; // the update's "WHERE ID" parameter
};

// The add-or-update rule of the three tables: one row per key path, looked up
// and written in one write transaction. Parameter 1 is the first name, set only
// when the row is new; `bindValues` binds parameters 2 and on.
std::int64_t AddOrUpdate(TSqliteDb& db, const TUpsertSql& sql, std::string_view key,
                         std::string_view firstName,
                         const std::function<void(TSqliteStatement&)>& bindValues) {
    // The lookup and the write commit together; Commit is reached only when every step before it
    // succeeded.
    TSqliteTransaction transaction(db);
    std::int64_t id = FindId(db, sql.Find, key);
    // The first call for "/d/a.zip" finds -1 and inserts, binding ?1 to the name and taking the
    // new row ID. A later call finds that ID and updates, binding it to the ID parameter.
    TSqliteStatement st = db.Prepare(id < 0 ? sql.Insert : sql.Update);
    if (id < 0) {
        st.Bind(1, firstName);
    } else {
        st.Bind(sql.IdParam, id);
    }
    bindValues(st);
    st.Run();
    if (id < 0) {
        id = db.LastInsertRowId();
    }
    transaction.Commit();
    return id;
}

bool TableExists(TSqliteDb& db, std::string_view tableName) {
    // Looks in sqlite_master; a view or index of that name does not count.
    TSqliteStatement st = db.Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    st.Bind(1, tableName);
    return st.Step();
}

void ProbeTable(TSqliteDb& db, std::string_view tableName) {
    // Reads one row so that a damaged table raises ESqlite now; the row itself is ignored.
    TSqliteStatement st = db.Prepare("SELECT * FROM " + QuoteIdentifier(tableName) + " LIMIT 1");
    st.Step();
}

// False when SQLite finds the file damaged or not a database at all; other
// failures (locked, unreadable, out of space) are not damage and are raised.
bool IsHealthy(TSqliteDb& db) {
    try {
        TSqliteStatement st = db.Prepare("PRAGMA quick_check");
        // Sound only when quick_check yields exactly one row reading "ok". Any list of problems
        // counts as damage.
        return st.Step() && st.ColumnText(0) == "ok" && !st.Step();
    } catch (const ESqlite& e) {
        if (e.IsDamage()) {
            return false;
        }
        throw;
    }
}

std::unique_ptr<TSqliteDb> OpenFile(const fs::path& fileName) {
    auto db = std::make_unique<TSqliteDb>(fileName);
    // Gives writers on another connection up to 5 seconds before a busy error.
    db->SetBusyTimeout(kBusyTimeoutMs);
    return db;
}

// Closes a connection on a damaged file without a checkpoint, so the file and
// its WAL are moved aside as they were.
void CloseDamaged(std::unique_ptr<TSqliteDb>& db) {
    if (db) {
        try {
            // A failure here is ignored, so the connection is still closed by the reset below.
            db->SetCheckpointOnClose(false);
        } catch (const ESqlite&) {
            // Closing anyway; the checkpoint only copies committed pages over.
        }
    }
    db.reset();
}

bool PathTaken(const fs::path& path) {
    // symlink_status makes a dangling link count as taken, so a rename never lands on it.
    return fs::exists(fs::symlink_status(path));
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += std::string(suffix);
    return result;
}

std::string DamageStamp() {
    const TDateTimeParts p = DecodeDateTime(Now());
    std::array<char, 32> text{};
    // Local time as yyyymmdd-hhnnss: 15 characters, well inside the 32-byte buffer.
    std::snprintf(text.data(), text.size(), "%04d%02d%02d-%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second);
    return text.data();
}

// Renames the database and its side files to one free name carrying the time.
// Side files go first: a failure then leaves the damaged file in place, and no
// new database is ever created beside a stale journal of the old one.
void MoveAside(const fs::path& fileName) {
    const std::string base = fileName.filename().string() + ".damaged-" + DamageStamp();
    fs::path target;
    // Tries "<name>.damaged-<stamp>", then "-2", "-3" and on, until neither the name nor any of
    // its side-file names exists.
    for (int n = 1;; ++n) {
        target = fileName.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        bool taken = PathTaken(target);
        for (const auto suffix : kSideFileSuffixes) {
            taken = taken || PathTaken(WithSuffix(target, suffix));
        }
        if (!taken) {
            break;
        }
    }
    for (const auto suffix : kSideFileSuffixes) {
        const fs::path side = WithSuffix(fileName, suffix);
        if (PathTaken(side)) {
            // fs::rename throws filesystem_error on failure, which reaches the caller.
            fs::rename(side, WithSuffix(target, suffix));
        }
    }
    if (PathTaken(fileName)) {
        fs::rename(fileName, target);
    }
}

} // namespace

TDBManager::TDBManager() = default;
TDBManager::~TDBManager() = default;

// Caller holds connectionLock_ and has set fileName_.
void TDBManager::OpenConnection() {
    // Closes any earlier connection before this file is opened again.
    db_.reset();
    auto db = OpenFile(fileName_);
    // Nothing may write to the file before it is known to be sound.
    db->SetCheckpointOnClose(false);
    // Errors other than damage propagate out of IsHealthy; OpenDatabase turns them into false.
    if (IsHealthy(*db)) {
        // Checkpoints are turned back on only after the file is known to be sound.
        db->SetCheckpointOnClose(true);
    } else {
        CloseDamaged(db);
        MoveAside(fileName_);
        // The fresh database takes the original name once the damaged file has moved.
        db = OpenFile(fileName_);
    }
    // WAL lets readers go on while a finish event writes, and a crash mid-write
    // leaves the file consistent.
    db->Exec("PRAGMA journal_mode=WAL");
    db_ = std::move(db);
}

// Caller holds connectionLock_.
void TDBManager::ReplaceDamaged() {
    // No health check: the caller has already seen damage. The tables have to be created again by
    // the caller.
    CloseDamaged(db_);
    MoveAside(fileName_);
    auto db = OpenFile(fileName_);
    db->Exec("PRAGMA journal_mode=WAL");
    db_ = std::move(db);
}

// Caller holds connectionLock_.
void TDBManager::CreateAllTables() {
    db_->Exec(kCreateDownFileHis);
    db_->Exec(kCreateDelFileList);
    db_->Exec(kCreateUpFileHis);
    for (const auto sql : kCreateIndexes) {
        db_->Exec(sql);
    }
}

// Every public method except DatabaseFileName goes through here, so a missing connection always
// fails the same way.
TSqliteDb& TDBManager::Connection() {
    if (!db_) {
        throw EDBManager(std::string(kNotOpenText));
    }
    return *db_;
}

// Any exception, from the folder, the health check or a rename, leaves no connection open and
// gives false. fileName_ may already hold the new path.
bool TDBManager::OpenDatabase(const std::filesystem::path& folder) {
    const std::lock_guard lock(connectionLock_);
    db_.reset();
    try {
        fs::create_directories(folder);
        fileName_ = folder / kDatabaseFileName;
        OpenConnection();
        return true;
    } catch (const std::exception&) {
        db_.reset();
        return false;
    }
}

// Each table is opened on its own, so one failure does not stop the others. The indexes are tried
// only while a connection remains.
void TDBManager::OpenTables() {
    const std::lock_guard lock(connectionLock_);
    OpenTableLocked(kCreateDownFileHis, kDownFileHisTable);
    OpenTableLocked(kCreateDelFileList, kDelFileListTable);
    OpenTableLocked(kCreateUpFileHis, kUpFileHisTable);
    if (!db_) {
        return;
    }
    for (const auto sql : kCreateIndexes) {
        try {
            db_->Exec(sql);
        } catch (const ESqlite&) {
            // Lookups work without the index, only slower.
        }
    }
}

bool TDBManager::OpenTable(std::string_view createStatement, std::string_view tableName) {
    const std::lock_guard lock(connectionLock_);
    return OpenTableLocked(createStatement, tableName);
}

// A missing table is created, then probed. A non-damage error returns false and leaves the file
// alone. Damage replaces the whole file and creates only this table in it.
bool TDBManager::OpenTableLocked(std::string_view createStatement, std::string_view tableName) {
    if (!db_) {
        return false;
    }
    try {
        if (!TableExists(*db_, tableName)) {
            db_->Exec(createStatement);
        }
        ProbeTable(*db_, tableName);
        return true;
    } catch (const ESqlite& e) {
        if (!e.IsDamage()) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    try {
        ReplaceDamaged();
        db_->Exec(createStatement);
        ProbeTable(*db_, tableName);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The table name is not used: the whole file is checked. A healthy file is left as it is; a
// damaged one is replaced and given every table and index.
void TDBManager::RepairTable(std::string_view /*tableName*/) {
    const std::lock_guard lock(connectionLock_);
    if (!db_) {
        return;
    }
    try {
        if (IsHealthy(*db_)) {
            return;
        }
        ReplaceDamaged();
        CreateAllTables();
    } catch (const std::exception&) {
        // A failed repair leaves the lists failing as before; nothing more to do here.
    }
}

// Any failure, including no open connection, gives false.
bool TDBManager::ExecCreate(std::string_view statement) {
    const std::lock_guard lock(connectionLock_);
    try {
        Connection().Exec(statement);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Deleting an ID that has no row still gives true.
bool TDBManager::DeleteById(std::string_view sql, std::int64_t id) {
    const std::lock_guard lock(connectionLock_);
    try {
        TSqliteStatement st = Connection().Prepare(sql);
        st.Bind(1, id);
        st.Run();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TDBManager::DeleteDownHistory(std::int64_t id) {
    return DeleteById(kDeleteDown, id);
}
bool TDBManager::DeleteRecycled(std::int64_t id) {
    return DeleteById(kDeleteDel, id);
}
bool TDBManager::DeleteUpHistory(std::int64_t id) {
    return DeleteById(kDeleteUp, id);
}

// Errors become EDBManager; a path with no row gives -1.
std::int64_t TDBManager::FindByColumn(std::string_view sql, std::string_view path) {
    const std::lock_guard lock(connectionLock_);
    try {
        return FindId(Connection(), sql, path);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::int64_t TDBManager::FindRecycledByDestFile(std::string_view path) {
    return FindByColumn(kFindDel, path);
}
std::int64_t TDBManager::FindDownHistoryByFile(std::string_view path) {
    return FindByColumn(kFindDown, path);
}
std::int64_t TDBManager::FindUpHistoryByFile(std::string_view path) {
    return FindByColumn(kFindUp, path);
}

std::vector<TDownHistoryRow> TDBManager::QueryDownHistory() {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadAll(Connection(), kQueryDown, &ReadDownRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

// The match is exact on the stored text, and stored addresses have passed through
// StripUrlPassword.
std::vector<TDownHistoryRow> TDBManager::FindDownHistoryBySource(std::string_view url) {
    const std::lock_guard lock(connectionLock_);
    try {
        TSqliteStatement st = Connection().Prepare(kFindDownBySource);
        st.Bind(1, url);
        std::vector<TDownHistoryRow> rows;
        while (st.Step()) {
            rows.push_back(ReadDownRow(st));
        }
        return rows;
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::vector<TUpHistoryRow> TDBManager::QueryUpHistory() {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadAll(Connection(), kQueryUp, &ReadUpRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::vector<TRecycledRow> TDBManager::QueryRecycled() {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadAll(Connection(), kQueryDel, &ReadDelRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::optional<TDownHistoryRow> TDBManager::GetDownHistory(std::int64_t id) {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadOne(Connection(), kGetDown, id, &ReadDownRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::optional<TUpHistoryRow> TDBManager::GetUpHistory(std::int64_t id) {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadOne(Connection(), kGetUp, id, &ReadUpRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

std::optional<TRecycledRow> TDBManager::GetRecycled(std::int64_t id) {
    const std::lock_guard lock(connectionLock_);
    try {
        return ReadOne(Connection(), kGetDel, id, &ReadDelRow);
    } catch (const ESqlite& e) {
        throw EDBManager(e.what());
    }
}

// Keyed by fileName. The row ID is returned, or -1 on any failure, including a closed database.
std::int64_t TDBManager::AddDownHistory(std::string_view fileName, std::string_view fileHash,
                                        std::int64_t fileSize, TDateTime downTime, TDateTime finishTime,
                                        std::string_view sourceUrl, std::string_view refererUrl,
                                        std::int64_t avgSpeed, std::int32_t downType) {
    // Passwords in URLs never reach the history.
    const std::string source = StripUrlPassword(sourceUrl);
    const std::string referer = StripUrlPassword(refererUrl);
    const std::lock_guard lock(connectionLock_);
    try {
        return AddOrUpdate(Connection(), {kFindDown, kInsertDown, kUpdateDown, kDownIdParam}, fileName,
                           fileName, [&](TSqliteStatement& st) {
                               st.Bind(2, SizeText(fileSize));
                               st.Bind(3, fileHash);
                               st.Bind(4, FormatDateTime(downTime));
                               st.Bind(5, FormatDateTime(finishTime));
                               st.Bind(6, source);
                               st.Bind(7, referer);
                               st.Bind(8, avgSpeed);
                               st.Bind(9, downType);
                           });
    } catch (const std::exception&) {
        return -1;
    }
}

// Keyed by destFileName; fileName is written only when the row is new.
std::int64_t TDBManager::AddRecycled(std::string_view fileName, std::string_view fileHash,
                                     std::int64_t fileSize, std::string_view sourceUrl,
                                     std::string_view refererUrl, std::string_view destFileName,
                                     std::string_view tempFileName, TDateTime downTime, TDateTime finishTime,
                                     TDateTime delTime, std::int32_t srcFileState, std::string_view downMemo,
                                     std::int32_t downType, std::int64_t avgSpeed) {
    const std::string source = StripUrlPassword(sourceUrl);
    const std::string referer = StripUrlPassword(refererUrl);
    const std::lock_guard lock(connectionLock_);
    try {
        return AddOrUpdate(Connection(), {kFindDel, kInsertDel, kUpdateDel, kDelIdParam}, destFileName,
                           fileName, [&](TSqliteStatement& st) {
                               st.Bind(2, SizeText(fileSize));
                               st.Bind(3, fileHash);
                               st.Bind(4, source);
                               st.Bind(5, referer);
                               st.Bind(6, destFileName);
                               st.Bind(7, tempFileName);
                               st.Bind(8, FormatDateTime(downTime));
                               st.Bind(9, FormatDateTime(finishTime));
                               st.Bind(10, FormatDateTime(delTime));
                               st.Bind(11, srcFileState);
                               st.Bind(12, downMemo);
                               st.Bind(13, downType);
                               st.Bind(14, avgSpeed);
                           });
    } catch (const std::exception&) {
        return -1;
    }
}

// Upload rows have no referrer, so only the source has its password stripped.
std::int64_t TDBManager::AddUpHistory(std::string_view fileName, std::string_view fileHash,
                                      std::int64_t fileSize, TDateTime beginTime, TDateTime finishTime,
                                      std::string_view sourceUrl, std::int64_t avgSpeed,
                                      std::int32_t upType) {
    const std::string source = StripUrlPassword(sourceUrl);
    const std::lock_guard lock(connectionLock_);
    try {
        return AddOrUpdate(Connection(), {kFindUp, kInsertUp, kUpdateUp, kUpIdParam}, fileName, fileName,
                           [&](TSqliteStatement& st) {
                               st.Bind(2, SizeText(fileSize));
                               st.Bind(3, fileHash);
                               st.Bind(4, FormatDateTime(beginTime));
                               st.Bind(5, FormatDateTime(finishTime));
                               st.Bind(6, source);
                               st.Bind(7, avgSpeed);
                               st.Bind(8, upType);
                           });
    } catch (const std::exception&) {
        return -1;
    }
}

std::filesystem::path TDBManager::DatabaseFileName() const {
    // Locked because OpenDatabase writes fileName_ under the same lock.
    const std::lock_guard lock(connectionLock_);
    return fileName_;
}

} // namespace ravix
