#pragma once

// ravixd's SQLite files hold every client's machine identity and the live sessions: only the
// service's own user may read them.

#include <filesystem>

namespace ravix {

// Creates the database file readable and writable by its owner alone, or narrows an existing one
// (and its -wal, -shm and -journal files, which SQLite then creates with the file's own mode) to
// that; returns the name for SQLite to open. In-memory names are passed through.
std::filesystem::path PrivateStoreFile(const std::filesystem::path& fileName);

} // namespace ravix
