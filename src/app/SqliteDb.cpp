/*
 * Wraps the SQLite C API in three classes. TSqliteDb opens the connection and prepares statements.
 * TSqliteStatement binds, steps and reads columns of one prepared statement. TSqliteTransaction
 * brackets work between BEGIN IMMEDIATE and COMMIT or ROLLBACK. Every non-OK result goes through
 * Raise, which throws ESqlite. Statements keep the connection's raw pointer to report errors, so
 * the TSqliteDb must outlive them.
 */
#include "app/SqliteDb.h"

#include <climits>
#include <utility>

#include <sqlite3.h>

namespace ravix {
namespace {

// Extended result codes are on, so the low byte gives the primary code: SQLITE_CORRUPT_INDEX (779)
// becomes 11, SQLITE_CORRUPT. The message keeps the full code. Without a connection,
// sqlite3_errstr describes the code alone.
[[noreturn]] void Raise(sqlite3* db, int rc) {
    const int code = rc & 0xFF;
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw ESqlite(code, std::string("SQLite error ") + std::to_string(rc) + ": " + detail);
}

// SQLite takes text lengths as int. Longer text is refused with SQLITE_TOOBIG rather than turning
// into a negative length.
int CheckedLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw ESqlite(SQLITE_TOOBIG, "SQLite error: text too long");
    }
    return static_cast<int>(text.size());
}

} // namespace

// Compares primary codes only, because Raise stores just the low byte.
bool ESqlite::IsDamage() const noexcept {
    return code_ == SQLITE_CORRUPT || code_ == SQLITE_NOTADB;
}

void TSqliteConnectionDeleter::operator()(sqlite3* db) const noexcept {
    // Statements are finalised by their owners first; v2 still closes cleanly
    // if one outlives the connection object.
    sqlite3_close_v2(db);
}

void TSqliteStatementDeleter::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

TSqliteDb::TSqliteDb(const std::filesystem::path& fileName) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(fileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Even a failed open hands back a handle that must be closed.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        Raise(db_.get(), rc);
    }
    // Gives detailed codes in messages; Raise still reduces them to primary codes for Code().
    sqlite3_extended_result_codes(db_.get(), 1);
}

void TSqliteDb::Exec(std::string_view sql) {
    // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view need not
    // have.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        Raise(db_.get(), rc);
    }
}

TSqliteStatement TSqliteDb::Prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // Passing the length lets SQLite read a view without a NUL. Taking ownership before the check
    // lets a failed prepare still be finalised.
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), CheckedLength(sql), &raw, nullptr);
    TSqliteStatementPtr statement(raw);
    if (rc != SQLITE_OK) {
        Raise(db_.get(), rc);
    }
    // SQL holding only blanks or comments prepares as OK but yields no statement. It is refused as
    // misuse.
    if (!statement) {
        throw ESqlite(SQLITE_MISUSE, "SQLite error: empty statement");
    }
    return TSqliteStatement(db_.get(), std::move(statement));
}

std::int64_t TSqliteDb::LastInsertRowId() const noexcept {
    return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t TSqliteDb::Changes() const noexcept {
    return sqlite3_changes64(db_.get());
}

void TSqliteDb::SetBusyTimeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
    if (rc != SQLITE_OK) {
        Raise(db_.get(), rc);
    }
}

void TSqliteDb::SetCheckpointOnClose(bool enabled) {
    // The SQLite option is the inverse flag, so enabled maps to 0.
    const int rc = sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
    if (rc != SQLITE_OK) {
        Raise(db_.get(), rc);
    }
}

void TSqliteStatement::Check(int rc) const {
    if (rc != SQLITE_OK) {
        Raise(db_, rc);
    }
}

void TSqliteStatement::Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(statement_.get(), index, value));
}

void TSqliteStatement::Bind(int index, std::string_view text) {
    // An empty view may carry a null pointer, which SQLite would store as NULL.
    const char* data = text.empty() ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the call.
    Check(sqlite3_bind_text(statement_.get(), index, data, CheckedLength(text), SQLITE_TRANSIENT));
}

void TSqliteStatement::BindNull(int index) {
    Check(sqlite3_bind_null(statement_.get(), index));
}

bool TSqliteStatement::Step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Any other code, SQLITE_BUSY after the busy timeout included, throws. Raise never returns, so
    // no return value is needed here.
    Raise(db_, rc);
}

void TSqliteStatement::Run() {
    // Steps until DONE and discards any rows the statement yields.
    while (Step()) {
    }
}

void TSqliteStatement::Reset() {
    // The return code is not checked, because sqlite3_reset repeats the last step's error, which
    // Step already raised. Clearing sets every parameter back to NULL, so the next use starts
    // unbound.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

bool TSqliteStatement::ColumnIsNull(int index) const {
    return sqlite3_column_type(statement_.get(), index) == SQLITE_NULL;
}

std::int64_t TSqliteStatement::ColumnInt64(int index) const {
    return sqlite3_column_int64(statement_.get(), index);
}

std::string TSqliteStatement::ColumnText(int index) const {
    // Text is fetched before its byte count, as SQLite requires. Taking the length from the byte
    // count keeps embedded NUL bytes.
    const unsigned char* text = sqlite3_column_text(statement_.get(), index);
    const int length = sqlite3_column_bytes(statement_.get(), index);
    if (text == nullptr || length <= 0) {
        return {};
    }
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

TSqliteTransaction::TSqliteTransaction(TSqliteDb& db) : db_(db) {
    // If the write lock cannot be taken, this throws, no object exists and no ROLLBACK runs.
    db_.Exec("BEGIN IMMEDIATE");
}

TSqliteTransaction::~TSqliteTransaction() {
    // The destructor cannot let exceptions escape, so a failed ROLLBACK is swallowed.
    if (!done_) {
        try {
            db_.Exec("ROLLBACK");
        } catch (const ESqlite&) {
            // SQLite may already have rolled back on its own (after an I/O or
            // full-disk error); nothing is left to undo then.
        }
    }
}

void TSqliteTransaction::Commit() {
    // If COMMIT throws, done_ stays false and the destructor tries a ROLLBACK.
    db_.Exec("COMMIT");
    done_ = true;
}

} // namespace ravix
