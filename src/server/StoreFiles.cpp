/*
 * Makes a SQLite database and its companion files readable and writable by their owner only. The
 * main file is created with mode 0600 if it is absent; the -wal, -shm and -journal files are only
 * narrowed when they already exist.
 */
#include "server/StoreFiles.h"

#include <array>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;

// Errors are left for SQLite to report when it opens the file.
void Narrow(const std::string& name, int createFlag) {
    // O_CREAT is passed only for the main file, so a companion that does not exist stays absent.
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | createFlag, kPrivate);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // Only regular files are changed, and only when their permission bits differ from 0600.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != kPrivate) {
        (void)::fchmod(fd, kPrivate);
    }
    ::close(fd);
}

} // namespace

std::filesystem::path PrivateStoreFile(const std::filesystem::path& fileName) {
    const std::string name = fileName.string();
    // Empty names, ":memory:" and "file:" URI names are returned untouched, and no file is opened
    // for them.
    if (name.empty() || name == ":memory:" || name.starts_with("file:")) {
        return fileName;
    }
    Narrow(name, O_CREAT);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        Narrow(name + suffix, 0);
    }
    return fileName;
}

} // namespace ravix
