/*
 * Owns one POSIX file descriptor and closes it on destruction, on Reset and when a move assignment
 * replaces it. A moved-from object holds -1 and closes nothing.
 */
#include "core/IOFileDescriptor.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ravix {

TIOFileDescriptor::~TIOFileDescriptor() {
    Reset();
}

TIOFileDescriptor::TIOFileDescriptor(TIOFileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

TIOFileDescriptor& TIOFileDescriptor::operator=(TIOFileDescriptor&& other) noexcept {
    if (this != &other) {
        Reset(std::exchange(other.fd_, -1));
    }
    return *this;
}

void TIOFileDescriptor::Reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

TIOFileDescriptor TIOFileDescriptor::Open(const std::filesystem::path& path, int flags) {
    int fd = -1;
    do {
        // open(2) is retried while a signal interrupts it; any other error is raised together with
        // the path.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    return TIOFileDescriptor(fd);
}

} // namespace ravix
