#pragma once

// A Linux eventfd that wakes a thread blocked in poll(): the listener threads
// wait on their socket and on one of these, which their owner signals to stop them.

#include "core/IOFileDescriptor.h"

namespace ravix {

class TEventFd {
public:
    TEventFd() = default;

    // Creates the descriptor; 0 on success, else the errno value.
    int Open();
    void Close() noexcept { fd_.Reset(); }
    [[nodiscard]] bool IsOpen() const noexcept { return fd_.IsOpen(); }
    [[nodiscard]] int Get() const noexcept { return fd_.Get(); }

    // Makes the descriptor readable until Drain.
    void Signal() const noexcept;
    void Drain() const noexcept;

private:
    TIOFileDescriptor fd_;
};

} // namespace ravix
