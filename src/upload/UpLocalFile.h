#pragma once

// The local file of an upload as the task reads it: its bytes at an offset, the
// digest of its first bytes, and its bytes held against the server's copy.

#include "core/SHA1.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

// The local file while it uploads; a size other than the one it had when the
// task began stops the transfer.
class TLocalFile {
public:
    explicit TLocalFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~TLocalFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TLocalFile(const TLocalFile&) = delete;
    TLocalFile& operator=(const TLocalFile&) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    std::int64_t Size() const noexcept {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    }
    // Bytes read at `offset`; -1 on a read error.
    std::int64_t ReadAt(char* buffer, std::size_t size, std::int64_t offset) const noexcept {
        for (;;) {
            const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }

private:
    int fd_;
};

// Feeds the local bytes from the start of the file to each context, up to its
// own end. False on a read error, a file shorter than an end, or a stop.
struct THashUpTo {
    TSHA1Context* Context;
    std::int64_t End;
};
bool HashLocal(const TLocalFile& file, std::span<const THashUpTo> hashes, const std::atomic<bool>& stop);

// The server's bytes from Position to End held against the local file's, as a
// download from the server brings them.
struct TCompareState {
    const TLocalFile* File = nullptr;
    std::int64_t Position = 0;
    std::int64_t End = 0;
    bool Differs = false;
    std::vector<char> Local{};

    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TCompareState*>(user);
        const std::size_t length = size * count;
        // More than the server said it held is someone else's writing.
        if (static_cast<std::int64_t>(length) > self->End - self->Position) {
            self->Differs = true;
            return 0;
        }
        self->Local.resize(length);
        if (self->File->ReadAt(self->Local.data(), length, self->Position) !=
                static_cast<std::int64_t>(length) ||
            std::memcmp(self->Local.data(), data, length) != 0) {
            self->Differs = true;
            return 0;
        }
        self->Position += static_cast<std::int64_t>(length);
        return length;
    }
};

} // namespace ravix
