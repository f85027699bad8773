#pragma once

// A thin owner around an SQLite connection and its prepared statements. Values
// always travel as bound parameters; SQL text handed to these classes is the
// program's own.
//
// Every failure raises ESqlite with SQLite's primary result code, so callers can
// tell a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) from anything else.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ravix {

class ESqlite : public std::runtime_error {
public:
    ESqlite(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The primary result code (SQLITE_CORRUPT, SQLITE_BUSY…).
    [[nodiscard]] int Code() const noexcept { return code_; }
    // The file is not a database or its content is malformed.
    [[nodiscard]] bool IsDamage() const noexcept;

private:
    int code_;
};

struct TSqliteConnectionDeleter {
    void operator()(sqlite3* db) const noexcept;
};
using TSqliteConnectionPtr = std::unique_ptr<sqlite3, TSqliteConnectionDeleter>;

struct TSqliteStatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept;
};
using TSqliteStatementPtr = std::unique_ptr<sqlite3_stmt, TSqliteStatementDeleter>;

class TSqliteStatement;

class TSqliteDb {
public:
    // Opens (creating when missing) the database file read-write. SQLite reads
    // nothing yet: a damaged file shows up at the first statement.
    explicit TSqliteDb(const std::filesystem::path& fileName);

    // Runs one or more statements without parameters or result rows.
    void Exec(std::string_view sql);
    [[nodiscard]] TSqliteStatement Prepare(std::string_view sql);
    [[nodiscard]] std::int64_t LastInsertRowId() const noexcept;
    // How many rows the last INSERT, UPDATE or DELETE changed.
    [[nodiscard]] std::int64_t Changes() const noexcept;
    void SetBusyTimeout(int milliseconds);
    // Whether closing the last connection folds the WAL into the database file
    // and removes it (SQLite's default). Off, closing leaves both files as they are.
    void SetCheckpointOnClose(bool enabled);

    [[nodiscard]] sqlite3* Handle() const noexcept { return db_.get(); }

private:
    TSqliteConnectionPtr db_;
};

class TSqliteStatement {
public:
    TSqliteStatement(sqlite3* db, TSqliteStatementPtr statement)
        : db_(db), statement_(std::move(statement)) {}

    // Parameter indexes start at 1, as in the SQL text's ?NNN.
    void Bind(int index, std::int64_t value);
    void Bind(int index, std::string_view text);
    void BindNull(int index);

    // Advances to the next row: true when a row is there, false when done.
    bool Step();
    // Runs a statement that yields no rows.
    void Run();
    void Reset();

    // Column indexes start at 0. NULL reads as 0 and as empty text.
    [[nodiscard]] bool ColumnIsNull(int index) const;
    [[nodiscard]] std::int64_t ColumnInt64(int index) const;
    [[nodiscard]] std::string ColumnText(int index) const;

private:
    void Check(int rc) const;

    sqlite3* db_;
    TSqliteStatementPtr statement_;
};

// BEGIN IMMEDIATE for the owner's lifetime: the write lock is taken at once, so
// a read-then-write sequence cannot deadlock against another connection. Rolled
// back unless Commit() ran.
class TSqliteTransaction {
public:
    explicit TSqliteTransaction(TSqliteDb& db);
    ~TSqliteTransaction();
    TSqliteTransaction(const TSqliteTransaction&) = delete;
    TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;

    void Commit();

private:
    TSqliteDb& db_;
    bool done_ = false;
};

} // namespace ravix
