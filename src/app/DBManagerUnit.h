#pragma once

// The history database: finished downloads (DownFileHis), finished uploads
// (UpFileHis) and the recycle bin of deleted downloads (DelFileList), kept in
// one SQLite file, Data/RavixDB.sqlite. TDBManager is the only code that
// issues SQL on it.
//
// Stored forms: date-times as local "yyyy-mm-dd hh:nn:ss" text, sizes as
// decimal text, all text as UTF-8 bytes (returned exactly as given, whatever
// they are). Every value travels as a bound parameter.
//
// Failures: add and delete operations report them only through their result
// (-1, false); find, query and get operations raise EDBManager.
//
// Damage: SQLite cannot repair a file in place. When the file turns out to be
// damaged (at open, when a table is opened, or on RepairTable) it is moved aside
// as RavixDB.sqlite.damaged-yyyymmdd-hhnnss (with its -wal, -shm and -journal
// files under the same new name) and a new empty database takes its place, so
// the old history stays on disk for recovery.
//
// Threads: every operation may run on any thread. There is one connection, and
// each operation holds connectionLock_ for its whole run, so an add's look-up
// and its insert or update cannot interleave with another thread's. The file is
// in WAL mode with a busy timeout, so another connection on the same file (a
// second manager, an inspection tool) waits instead of failing at once.

#include "platform/DateTime.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

class TSqliteDb;

class EDBManager : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDatabaseFileName = "RavixDB.sqlite";

inline constexpr std::string_view kDownFileHisTable = "DownFileHis";
inline constexpr std::string_view kUpFileHisTable = "UpFileHis";
inline constexpr std::string_view kDelFileListTable = "DelFileList";

// "ID" is an INTEGER PRIMARY KEY with AUTOINCREMENT, so an id is never handed
// out twice, even after its row was deleted: list views keep ids.
inline constexpr std::string_view kCreateDownFileHis =
    "CREATE TABLE IF NOT EXISTS \"DownFileHis\"(\"ID\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "\"DownType\" INTEGER,\"FileName\" VARCHAR(260),\"FileSize\" varchar(32),\"FileHash\" VARCHAR(40),"
    "\"SourceUrl\" TEXT,\"RefererUrl\" VARCHAR(512),\"DownTime\" TIMESTAMP,\"FinishTime\" TIMESTAMP,"
    "\"AvgSpeed\" INTEGER)";
inline constexpr std::string_view kCreateUpFileHis =
    "CREATE TABLE IF NOT EXISTS \"UpFileHis\"(\"ID\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "\"FileName\" VARCHAR(260),\"FileSize\" varchar(32),\"FileHash\" VARCHAR(40),\"BeginTime\"  TIMESTAMP,"
    "\"FinishTime\"  TIMESTAMP,\"AvgSpeed\"  integer,\"SourceUrl\" VARCHAR(512),\"UpType\" INTEGER DEFAULT "
    "1)";
inline constexpr std::string_view kCreateDelFileList =
    "CREATE TABLE IF NOT EXISTS \"DelFileList\"(\"ID\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "\"FileName\" VARCHAR(260),\"FileSize\" VARCHAR(32),\"FileHash\" VARCHAR(40),\"SourceUrl\" TEXT,"
    "\"RefererUrl\" VARCHAR(512),\"DownTime\" TIMESTAMP,\"AvgSpeed\"  integer,\"DestFileName\"  VARCHAR(255),"
    "\"TempFileName\"  VARCHAR(255),\"DownType\" INTEGER,\"FinishTime\"  TIMESTAMP,\"DelTime\"  TIMESTAMP,"
    "\"SrcFileState\" INTEGER DEFAULT 0,\"DownMemo\"  VARCHAR(250))";

// One row of DownFileHis. A stored value that cannot be read as its type (a
// size that is not a number, a date-time in another form) reads as 0, so one
// odd row never hides the whole list.
struct TDownHistoryRow {
    std::int64_t ID = 0;
    std::int32_t DownType = 0;
    std::string FileName;
    std::int64_t FileSize = 0;
    std::string FileHash;
    std::string SourceUrl;
    std::string RefererUrl;
    TDateTime DownTime = 0;
    TDateTime FinishTime = 0;
    std::int64_t AvgSpeed = 0;

    bool operator==(const TDownHistoryRow&) const = default;
};

struct TUpHistoryRow {
    std::int64_t ID = 0;
    std::string FileName;
    std::int64_t FileSize = 0;
    std::string FileHash;
    TDateTime BeginTime = 0;
    TDateTime FinishTime = 0;
    std::int64_t AvgSpeed = 0;
    std::string SourceUrl;
    std::int32_t UpType = 1;

    bool operator==(const TUpHistoryRow&) const = default;
};

struct TRecycledRow {
    std::int64_t ID = 0;
    std::string FileName;
    std::int64_t FileSize = 0;
    std::string FileHash;
    std::string SourceUrl;
    std::string RefererUrl;
    TDateTime DownTime = 0;
    std::int64_t AvgSpeed = 0;
    std::string DestFileName;
    std::string TempFileName;
    std::int32_t DownType = 0;
    TDateTime FinishTime = 0;
    TDateTime DelTime = 0;
    std::int32_t SrcFileState = 0;
    std::string DownMemo;

    bool operator==(const TRecycledRow&) const = default;
};

class TDBManager {
public:
    TDBManager();
    ~TDBManager();
    TDBManager(const TDBManager&) = delete;
    TDBManager& operator=(const TDBManager&) = delete;

    // Creates the folder when missing, closes any open database and opens
    // folder/RavixDB.sqlite, checking it and moving it aside when damaged.
    // False when the database cannot be opened; every later operation then
    // fails as described above.
    bool OpenDatabase(const std::filesystem::path& folder);
    // Makes sure the three tables exist and can be read (DownFileHis,
    // DelFileList, UpFileHis in this order).
    void OpenTables();
    // Creates the table with `createStatement` when it does not exist, then
    // reads from it; a damaged database is moved aside and the table created
    // in the new one. False when the table still cannot be read.
    bool OpenTable(std::string_view createStatement, std::string_view tableName);
    // Called when reading a list failed: checks the whole file (SQLite keeps
    // every table in it) and, when damaged, moves it aside and creates the
    // three tables in a new one. Never raises.
    void RepairTable(std::string_view tableName);
    // Runs one statement of the program's own; false when it failed.
    bool ExecCreate(std::string_view statement);

    bool DeleteDownHistory(std::int64_t id);
    bool DeleteRecycled(std::int64_t id);
    bool DeleteUpHistory(std::int64_t id);

    // The row's ID, or -1 when no row has that path (the oldest row if several do).
    std::int64_t FindRecycledByDestFile(std::string_view path);
    std::int64_t FindDownHistoryByFile(std::string_view path);
    // Finished downloads of this address, newest first.
    std::vector<TDownHistoryRow> FindDownHistoryBySource(std::string_view url);
    std::int64_t FindUpHistoryByFile(std::string_view path);

    // Newest first: by FinishTime (DelTime for the recycle bin), rows with the
    // same time by descending ID.
    std::vector<TDownHistoryRow> QueryDownHistory();
    std::vector<TUpHistoryRow> QueryUpHistory();
    std::vector<TRecycledRow> QueryRecycled();

    std::optional<TDownHistoryRow> GetDownHistory(std::int64_t id);
    std::optional<TUpHistoryRow> GetUpHistory(std::int64_t id);
    std::optional<TRecycledRow> GetRecycled(std::int64_t id);

    // Insert, or update the row that already has this FileName: every value
    // but FileName is replaced. The row's ID, -1 on failure.
    std::int64_t AddDownHistory(std::string_view fileName, std::string_view fileHash, std::int64_t fileSize,
                                TDateTime downTime, TDateTime finishTime, std::string_view sourceUrl,
                                std::string_view refererUrl, std::int64_t avgSpeed, std::int32_t downType);
    // Keyed by DestFileName; an update keeps the row's first FileName.
    std::int64_t AddRecycled(std::string_view fileName, std::string_view fileHash, std::int64_t fileSize,
                             std::string_view sourceUrl, std::string_view refererUrl,
                             std::string_view destFileName, std::string_view tempFileName, TDateTime downTime,
                             TDateTime finishTime, TDateTime delTime, std::int32_t srcFileState,
                             std::string_view downMemo, std::int32_t downType, std::int64_t avgSpeed);
    // Keyed by FileName, which an update keeps.
    std::int64_t AddUpHistory(std::string_view fileName, std::string_view fileHash, std::int64_t fileSize,
                              TDateTime beginTime, TDateTime finishTime, std::string_view sourceUrl,
                              std::int64_t avgSpeed, std::int32_t upType);

    // The database file; empty before OpenDatabase.
    [[nodiscard]] std::filesystem::path DatabaseFileName() const;

private:
    void OpenConnection();
    void ReplaceDamaged();
    void CreateAllTables();
    bool OpenTableLocked(std::string_view createStatement, std::string_view tableName);
    std::int64_t FindByColumn(std::string_view sql, std::string_view path);
    bool DeleteById(std::string_view sql, std::int64_t id);
    TSqliteDb& Connection();

    // Guards db_ and fileName_, and keeps each operation's statements together.
    mutable std::mutex connectionLock_;
    std::unique_ptr<TSqliteDb> db_;
    std::filesystem::path fileName_;
};

} // namespace ravix
