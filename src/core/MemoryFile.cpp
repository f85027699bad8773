/*
 * Maps a whole file into memory with MAP_SHARED and hands the view to the TMemoryHandle base
 * through Attach. The constructor opens or recreates the file, sizes it with SizeFile when a size
 * is given, and then maps it. SetSize drops the mapping, resizes the file and maps it again.
 * TMapping owns the view, and its deleter flushes with msync before calling munmap.
 */
#include "core/MemoryFile.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

const char* const kMapError = "CreateFileMapping Error!! hFileMap=0";

// Gives the file its size with real blocks behind it, so that a full disk shows up
// here as an error instead of as SIGBUS on a later write through the view.
void SizeFile(int fd, std::uint64_t size, const std::filesystem::path& fileName) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw EIOBaseHandle(kMapError);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::system_error(errno, std::generic_category(), fileName.string());
    }
    // posix_fallocate refuses a zero length, so an empty file stops after ftruncate.
    if (size == 0) {
        return;
    }
    // posix_fallocate returns its error number instead of setting errno, which is why rc is passed
    // to system_error.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    // File systems without allocation support keep the sparse file from ftruncate.
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
        throw std::system_error(rc, std::generic_category(), fileName.string());
    }
}

} // namespace

// With MS_SYNC, msync waits until the pages reach the file before the view is unmapped.
void TMemoryFile::TMappingCloser::operator()(std::byte* view) const noexcept {
    ::msync(view, length, MS_SYNC);
    ::munmap(view, length);
}

TMemoryFile::TMemoryFile(const std::filesystem::path& fileName, std::uint64_t maxSize) : fileName_(fileName) {
    if (maxSize != 0) {
        // O_TRUNC drops the old contents, so the file that SizeFile then extends reads as all
        // zeros.
        file_ = TIOFileDescriptor::Open(fileName_, O_RDWR | O_CREAT | O_TRUNC);
        SizeFile(file_.Get(), maxSize, fileName_);
        Map(maxSize);
        return;
    }
    // There is no O_TRUNC here, so existing contents are kept. A missing file is created empty,
    // and Map then refuses it.
    file_ = TIOFileDescriptor::Open(fileName_, O_RDWR | O_CREAT);
    struct stat info {};
    if (::fstat(file_.Get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), fileName_.string());
    }
    Map(static_cast<std::uint64_t>(info.st_size));
}

void TMemoryFile::Map(std::uint64_t size) {
    // mmap cannot map zero bytes, and the length must also fit a size_t.
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
        throw EIOBaseHandle(kMapError);
    }
    const auto length = static_cast<std::size_t>(size);
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file_.Get(), 0);
    if (view == MAP_FAILED) {
        throw EIOBaseHandle(kMapError);
    }
    // The deleter keeps the length, because munmap needs it.
    view_ = TMapping(static_cast<std::byte*>(view), TMappingCloser{length});
    Attach(view_.get(), size);
}

void TMemoryFile::SetSize(std::uint64_t size) {
    if (size == GetSize()) {
        return;
    }
    // The old view is flushed and released, and the base detached, before the file changes size.
    // If SizeFile or Map then throws, the object is left with no view.
    view_.reset();
    Attach(nullptr, 0);
    SizeFile(file_.Get(), size, fileName_);
    if (size != 0) {
        Map(size);
    }
}

} // namespace ravix
