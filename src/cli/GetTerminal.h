#pragma once

// ravix-get and its terminal: the signals that stop it or redraw its progress,
// and a password read without echo.

#include <csignal>
#include <optional>
#include <string>

namespace ravix::cli {

// The signal that asks the program to end (SIGINT, SIGTERM); 0 while none came.
extern volatile std::sig_atomic_t gSignal;
// The terminal changed its size: the progress is drawn again at once.
extern volatile std::sig_atomic_t gResized;

void InstallSignalHandlers();

// Reads one line without echo from the terminal on stdin; from stdin as it is
// when that is no terminal. Nothing on end of input or an interrupt.
std::optional<std::string> ReadPassword(const std::string& prompt);

} // namespace ravix::cli
