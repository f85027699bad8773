/*
 * Keeps a TIOBase store in an open file descriptor and reads and writes it with pread and pwrite
 * at explicit offsets, so no shared file position is involved. Each public method first checks
 * that its range fits an off_t. It then takes streamLock_ and works through the *Locked helpers,
 * which loop until every byte has moved. Multi-part operations, such as length-prefixed strings
 * and chunked fills and compares, run under one hold of the lock. TIOStreamFile only opens or
 * creates the named file and may set its size.
 */
#include "core/IOStream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

constexpr std::size_t kFillRun = 1024 * 1024;
constexpr std::size_t kCompareRun = 64 * 1024;
// Every offset is cast to off_t for the system calls, so ranges are measured against its largest
// value.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

[[noreturn]] void ThrowSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A range the file could never hold is refused before it reaches the system.
void CheckAddressable(std::uint64_t offset, std::uint64_t count) {
    if (!IORangeFits(offset, count, kMaxOffset)) {
        throw EIOBaseHandle::OutOfBounds(offset, count, kMaxOffset);
    }
}

TIOFileDescriptor OpenStreamFile(const std::filesystem::path& fileName, bool create) {
    std::error_code ec;
    // exists with an error_code returns false when the check itself fails, so such a file is then
    // opened with O_TRUNC as if it were missing.
    if (create || !std::filesystem::exists(fileName, ec)) {
        return TIOFileDescriptor::Open(fileName, O_RDWR | O_CREAT | O_TRUNC);
    }
    return TIOFileDescriptor::Open(fileName, O_RDWR);
}

} // namespace

TIOStream::TIOStream(TIOFileDescriptor file) : file_(std::move(file)) {}

std::uint64_t TIOStream::SizeLocked() const {
    struct stat info {};
    // Queries the descriptor rather than the path, so the size is that of the file actually open.
    if (::fstat(file_.Get(), &info) != 0) {
        ThrowSystemError("fstat");
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t TIOStream::GetSize() const {
    const std::lock_guard lock(streamLock_);
    return SizeLocked();
}

void TIOStream::SetSize(std::uint64_t size) {
    // Checked before the lock is taken, since it only looks at the argument.
    CheckAddressable(size, 0);
    const std::lock_guard lock(streamLock_);
    if (::ftruncate(file_.Get(), static_cast<off_t>(size)) != 0) {
        ThrowSystemError("ftruncate");
    }
}

void TIOStream::ReadLocked(std::uint64_t offset, std::span<std::byte> dest) {
    CheckAddressable(offset, dest.size());
    std::size_t done = 0;
    while (done < dest.size()) {
        const ssize_t n =
            ::pread(file_.Get(), dest.data() + done, dest.size() - done, static_cast<off_t>(offset + done));
        // When a signal interrupts pread, the read is retried from the same position.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ThrowSystemError("pread");
        }
        // pread returned 0, so the file ended before dest was filled. SizeLocked is used because
        // the lock is already held and the mutex is not recursive.
        if (n == 0) {
            throw EIOBaseHandle::OutOfBounds(offset, dest.size(), SizeLocked());
        }
        done += static_cast<std::size_t>(n);
    }
}

void TIOStream::WriteLocked(std::uint64_t offset, std::span<const std::byte> source) {
    CheckAddressable(offset, source.size());
    std::size_t done = 0;
    while (done < source.size()) {
        const ssize_t n = ::pwrite(file_.Get(), source.data() + done, source.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes is raised as well, so the loop cannot spin without making
        // progress.
        if (n <= 0) {
            ThrowSystemError("pwrite");
        }
        done += static_cast<std::size_t>(n);
    }
}

void TIOStream::Fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) {
    CheckAddressable(offset, count);
    // The run is sized to the request, capped at 1 MiB, and built before the lock is taken. A
    // 10-byte fill allocates 10 bytes, and a 3 MiB fill writes the same 1 MiB run three times.
    // With count 0 nothing is written.
    const std::vector<std::byte> run(static_cast<std::size_t>(std::min<std::uint64_t>(count, kFillRun)),
                                     static_cast<std::byte>(value));
    const std::lock_guard lock(streamLock_);
    std::uint64_t done = 0;
    while (done < count) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, run.size()));
        WriteLocked(offset + done, std::span(run).first(part));
        done += part;
    }
}

std::string TIOStream::ReadString(std::uint64_t offset) {
    const std::lock_guard lock(streamLock_);
    std::array<std::byte, 2> count{};
    ReadLocked(offset, count);
    // The 2-byte count is little-endian, so the bytes 05 01 give 261.
    const auto length = static_cast<std::size_t>(std::to_integer<unsigned>(count[0]) |
                                                 (std::to_integer<unsigned>(count[1]) << 8U));
    std::string s(length, '\0');
    ReadLocked(offset + 2, std::as_writable_bytes(std::span(s)));
    return s;
}

void TIOStream::WriteString(std::uint64_t offset, std::string_view s) {
    // Only the first kIOStringMax bytes are kept, and that cut length is what the prefix records,
    // low byte first.
    const std::string_view cut = s.substr(0, kIOStringMax);
    const std::array<std::byte, 2> count{static_cast<std::byte>(cut.size() & 0xFFU),
                                         static_cast<std::byte>(cut.size() >> 8U)};
    // The prefix and the bytes are written under one hold of the lock, so a reader never sees one
    // without the other.
    const std::lock_guard lock(streamLock_);
    WriteLocked(offset, count);
    WriteLocked(offset + 2, std::as_bytes(std::span(cut)));
}

void TIOStream::Read(std::uint64_t offset, std::span<std::byte> dest) {
    const std::lock_guard lock(streamLock_);
    ReadLocked(offset, dest);
}

void TIOStream::Write(std::uint64_t offset, std::span<const std::byte> source) {
    const std::lock_guard lock(streamLock_);
    WriteLocked(offset, source);
}

bool TIOStream::Compare(std::uint64_t offset, std::span<const std::byte> data) {
    CheckAddressable(offset, data.size());
    // A range running past the end of the file raises from ReadLocked instead of returning false.
    // Empty data compares equal.
    std::vector<std::byte> run(std::min(data.size(), kCompareRun));
    const std::lock_guard lock(streamLock_);
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t part = std::min(data.size() - done, run.size());
        // Reads in pieces of at most 64 KiB and returns at the first piece that differs.
        ReadLocked(offset + done, std::span(run).first(part));
        if (std::memcmp(run.data(), data.data() + done, part) != 0) {
            return false;
        }
        done += part;
    }
    return true;
}

TIOStreamFile::TIOStreamFile(const std::filesystem::path& fileName, bool create, std::int64_t size)
    : TIOStream(OpenStreamFile(fileName, create)) {
    // A zero or negative size keeps the size the file had when it was opened or created.
    if (size > 0) {
        SetSize(static_cast<std::uint64_t>(size));
    }
}

} // namespace ravix
