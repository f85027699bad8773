#include "net/EventFd.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace ravix {

int TEventFd::Open() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    fd_.Reset(fd);
    return 0;
}

void TEventFd::Signal() const noexcept {
    if (fd_.IsOpen()) {
        const std::uint64_t one = 1;
        // A full counter is still readable, which is all a waiter needs.
        [[maybe_unused]] const auto written = ::write(fd_.Get(), &one, sizeof one);
    }
}

void TEventFd::Drain() const noexcept {
    if (fd_.IsOpen()) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto read = ::read(fd_.Get(), &value, sizeof value);
    }
}

} // namespace ravix
