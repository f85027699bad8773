/*
 * Turns SIGTERM and SIGINT into a readable signalfd so that one thread can wait for them with poll
 * beside an eventfd that Trigger writes. The constructor blocks both signals in the calling
 * thread, opens the two descriptors, and puts the old mask back if any step fails. The destructor
 * closes the signal descriptor and restores the saved mask. Wait returns 0 for a Trigger or the
 * number of the signal read.
 */
#include "server/StopSignal.h"

#include <cerrno>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ravix {

TStopSignal::TStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Both signals must be blocked before the signalfd exists; otherwise their default action
    // would end the process instead of queueing them for the descriptor.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &previous_); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    }
    signalFd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signalFd_.IsOpen()) {
        const int error = errno;
        // A constructor that throws runs no destructor, so each failure path restores the saved
        // mask itself.
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    if (const int rc = wake_.Open(); rc != 0) {
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        throw std::system_error(rc, std::generic_category(), "eventfd");
    }
}

TStopSignal::~TStopSignal() {
    signalFd_.Reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int TStopSignal::Wait() {
    for (;;) {
        pollfd fds[2] = {{signalFd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        // A timeout of -1 waits without limit; EINTR goes round again.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // The wake descriptor is checked first, so a Trigger wins when both are ready.
        if ((fds[1].revents & POLLIN) != 0) {
            wake_.Drain();
            return 0;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            // A short or failed read returns to poll instead of reporting a signal.
            if (::read(signalFd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return static_cast<int>(info.ssi_signo);
            }
        }
    }
}

void TStopSignal::Trigger() noexcept {
    wake_.Signal();
}

} // namespace ravix
