#pragma once

// SIGTERM and SIGINT delivered as a readable descriptor instead of a handler, so that the
// main thread ends the service in ordinary code. Construct it before any thread starts:
// the signals are blocked in the constructing thread and every thread it creates later.

#include "core/IOFileDescriptor.h"
#include "net/EventFd.h"

#include <csignal>

namespace ravix {

class TStopSignal {
public:
    TStopSignal();
    ~TStopSignal();
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;

    // Blocks until SIGTERM or SIGINT arrives (returns its number) or Trigger ran (returns 0).
    int Wait();
    // Thread-safe: makes Wait return, for a service that cannot go on.
    void Trigger() noexcept;

private:
    sigset_t previous_{};
    TIOFileDescriptor signalFd_;
    TEventFd wake_;
};

} // namespace ravix
