#include "engine/TempFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ravix {

namespace {

// Only a plain file of this user with no other name may be taken over: a
// link, a device, another user's file or a second name of some other file
// (a hard link) planted under one of the engine's names would make writes
// land elsewhere.
bool IsOwnPlainFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

// Opens `path` read-write (`flags` adds to that) without following a link:
// an existing file as it is, a missing one created exclusively. -1 with errno
// set on failure; EEXIST when something else holds the name (`inUse` set).
int OpenOwnFile(const std::filesystem::path& path, int flags, bool& inUse) {
    inUse = false;
    // O_NONBLOCK: opening a fifo or a device planted there must not wait.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        // ELOOP: the name is a link; EEXIST: something appeared there
        // meanwhile; otherwise whatever is there (a folder, a socket) is not
        // a file to write.
        const int error = errno;
        struct stat there {};
        inUse = error == ELOOP || error == EEXIST || ::lstat(path.c_str(), &there) == 0;
        errno = error == ELOOP ? EEXIST : error;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !IsOwnPlainFile(info)) {
        ::close(fd);
        inUse = true;
        errno = EEXIST;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The lock is what tells two tasks (or two instances) apart: a name whose file
// is held by someone else is in use, whatever its contents.
TTempFile::TOpenStatus OpenLocked(const std::filesystem::path& path, TIOFileDescriptor& out, int& error) {
    bool inUse = false;
    const int fd = OpenOwnFile(path, O_RDWR, inUse);
    if (fd < 0) {
        error = errno;
        std::error_code ec;
        return inUse || std::filesystem::exists(std::filesystem::symlink_status(path, ec))
                   ? TTempFile::TOpenStatus::InUse
                   : TTempFile::TOpenStatus::Failed;
    }
    TIOFileDescriptor file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return errno == EWOULDBLOCK ? TTempFile::TOpenStatus::InUse : TTempFile::TOpenStatus::Failed;
    }
    out = std::move(file);
    return TTempFile::TOpenStatus::Ok;
}

std::mutex gObserverMutex;
TFileStepObserver gObserver; // guarded by gObserverMutex

bool WriteAll(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

void SetFileStepObserver(TFileStepObserver observer) {
    const std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

void ReportFileStep(TFileStep step, const std::string& path, const std::string& target) {
    const std::lock_guard lock(gObserverMutex);
    if (gObserver) {
        gObserver(TFileStepEvent{step, path, target});
    }
}

bool SyncFileData(const std::filesystem::path& path) {
    const TIOFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen() || ::fdatasync(fd.Get()) != 0) {
        return false;
    }
    ReportFileStep(TFileStep::SyncData, path.string());
    return true;
}

void SyncDirectoryOf(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    const TIOFileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.IsOpen() && ::fsync(fd.Get()) == 0) {
        ReportFileStep(TFileStep::SyncDirectory, dir.string());
    }
}

bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ReportFileStep(TFileStep::Rename, from.string(), to.string());
    return true;
}

void RemoveFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) {
        ReportFileStep(TFileStep::Remove, path.string());
    }
}

std::int64_t FreeBytesFor(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    for (int depth = 0; depth < 256; ++depth) {
        struct statvfs info {};
        if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) == 0) {
            if (info.f_blocks == 0) {
                return -1; // no storage behind it (proc, sys): nothing to tell
            }
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            const std::uint64_t blocks = info.f_bavail;
            const std::uint64_t blockSize = info.f_frsize;
            if (blockSize != 0 && blocks > kMax / blockSize) {
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(blocks * blockSize);
        }
        if (errno != ENOENT || folder.empty() || folder == folder.parent_path()) {
            return -1;
        }
        folder = folder.parent_path();
    }
    return -1;
}

std::int64_t AllocatedBytesOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

std::string ReplacementNameOf(const std::string& path) {
    return path + ".tmp";
}

bool ReplaceFileWhole(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    // The usual name beside it; when something not ours holds that name (a
    // link, say), a numbered one: writing through it would write elsewhere.
    constexpr int kReplacementNames = 10;
    std::filesystem::path temp;
    TIOFileDescriptor fd;
    for (int n = 0; n < kReplacementNames && !fd.IsOpen(); ++n) {
        temp = n == 0 ? ReplacementNameOf(path.string())
                      : path.string() + "." + std::to_string(n) + ReplacementNameOf("");
        bool inUse = false;
        fd.Reset(OpenOwnFile(temp, O_WRONLY, inUse));
        if (!fd.IsOpen() && !inUse) {
            return false;
        }
    }
    if (!fd.IsOpen() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    // Emptied only once the lock is ours: another writer's image is never cut.
    bool ok = ::ftruncate(fd.Get(), 0) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    if (ok) {
        ReportFileStep(TFileStep::SyncData, temp.string());
        ok = RenameFile(temp, path);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncDirectoryOf(path);
    return true;
}

TTempFile::TOpenStatus TTempFile::Create(const std::filesystem::path& path) {
    Close();
    lastError_ = 0;
    TIOFileDescriptor file;
    const TOpenStatus status = OpenLocked(path, file, lastError_);
    if (status != TOpenStatus::Ok) {
        return status;
    }
    // Emptied only once the lock is ours, so a file in use is never touched.
    if (::ftruncate(file.Get(), 0) != 0) {
        lastError_ = errno;
        return TOpenStatus::Failed;
    }
    fd_ = std::move(file);
    path_ = path;
    return TOpenStatus::Ok;
}

TTempFile::TOpenStatus TTempFile::Open(const std::filesystem::path& path) {
    Close();
    lastError_ = 0;
    TIOFileDescriptor file;
    const TOpenStatus status = OpenLocked(path, file, lastError_);
    if (status == TOpenStatus::Ok) {
        fd_ = std::move(file);
        path_ = path;
    }
    return status;
}

void TTempFile::Adopt(TIOFileDescriptor fd, const std::filesystem::path& path) {
    fd_ = std::move(fd);
    path_ = path;
}

void TTempFile::Close() noexcept {
    fd_.Reset();
    path_.clear();
}

std::int64_t TTempFile::Size() const {
    if (!fd_.IsOpen()) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd_.Get(), &info) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

bool TTempFile::SetSize(std::int64_t size) {
    return fd_.IsOpen() && size >= 0 && ::ftruncate(fd_.Get(), static_cast<off_t>(size)) == 0;
}

int TTempFile::WriteAt(std::span<const std::byte> data, std::int64_t position) {
    const std::array<std::span<const std::byte>, 1> one{data};
    return WriteAt(one, position);
}

int TTempFile::WriteAt(std::span<const std::span<const std::byte>> pieces, std::int64_t position) {
    if (!fd_.IsOpen()) {
        return EBADF;
    }
    if (position < 0) {
        return EINVAL;
    }
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const std::span<const std::byte> piece : pieces) {
        if (!piece.empty()) {
            // iovec is the system's type: its base is not const.
            vectors.push_back(iovec{const_cast<std::byte*>(piece.data()), piece.size()});
        }
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd_.Get(), vectors.data() + first, count, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        // A short write goes on from the first byte not written.
        position += n;
        auto left = static_cast<std::size_t>(n);
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<std::byte*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return 0;
}

bool TTempFile::SyncData() {
    if (!fd_.IsOpen() || ::fdatasync(fd_.Get()) != 0) {
        return false;
    }
    ReportFileStep(TFileStep::SyncData, path_.string());
    return true;
}

std::int64_t TTempFile::ReadAt(std::span<std::byte> buffer, std::int64_t position) const {
    if (!fd_.IsOpen() || position < 0) {
        return -1;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd_.Get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(position + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

} // namespace ravix
