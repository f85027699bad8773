/*
 * Installs signal handlers that only record a stop request or a resize in the two flags the rest
 * of the program polls, and reads a password from standard input with terminal echo off while it
 * is typed. ReadPassword checks gSignal after its read, so a Ctrl-C at the prompt cancels it only
 * once InstallSignalHandlers has replaced the default action, which would end the process.
 */
#include "cli/GetTerminal.h"

#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace ravix::cli {

volatile std::sig_atomic_t gSignal = 0;
volatile std::sig_atomic_t gResized = 0;

namespace {

extern "C" void OnStopSignal(int signal) {
    gSignal = signal;
}

extern "C" void OnWindowSize(int /*signal*/) {
    gResized = 1;
}

} // namespace

void InstallSignalHandlers() {
    // No SA_RESTART here, so a SIGINT or SIGTERM makes a blocked read return -1, which ends
    // ReadPassword's loop.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Restarted: a resize while a password is typed must not end the reading.
    struct sigaction resize {};
    resize.sa_handler = OnWindowSize;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    ::sigaction(SIGWINCH, &resize, nullptr);
}

std::optional<std::string> ReadPassword(const std::string& prompt) {
    std::string line;
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool restore = false;
    if (terminal) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // restore is set only when the echo change took effect, so the saved mode is put back
            // only over a mode this code changed; TCSAFLUSH also drops input typed ahead.
            restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            // An interrupt (Ctrl-C) or the end of the input.
            ended = line.empty() || got < 0;
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (restore) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (terminal) {
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // End of input on an empty line counts as no answer, but a partial line before end of input is
    // returned; a stop signal during the read discards whatever was typed.
    if (ended || gSignal != 0) {
        return std::nullopt;
    }
    return line;
}

} // namespace ravix::cli
