#pragma once

// A real terminal for a program under test: a tmux server of its own (private
// socket, no configuration) running the program in a window of a given size,
// so that a test reads what the screen shows, resizes it and types keys.

#include "support/TempDir.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ravix::test {

class TTmuxTerminal {
public:
    TTmuxTerminal();
    ~TTmuxTerminal();
    TTmuxTerminal(const TTmuxTerminal&) = delete;
    TTmuxTerminal& operator=(const TTmuxTerminal&) = delete;

    // Runs argv (argv[0] a full path) in a `columns` x `rows` window, with this
    // process's environment. Once it ends the window stays, its last row saying
    // "[exit N]". False when tmux does not start.
    bool Start(const std::vector<std::string>& argv, std::size_t columns, std::size_t rows);

    // The rows the screen shows, without their trailing blanks; nothing when tmux does not answer.
    std::optional<std::vector<std::string>> Screen();
    // The screen as one text, for failure messages.
    std::string ScreenText();

    bool Resize(std::size_t columns, std::size_t rows);
    // Keys in tmux's names ("C-c").
    bool SendKeys(const std::string& keys);

private:
    std::optional<std::string> Tmux(const std::vector<std::string>& args);

    TTempDir work_;
    int runs_ = 0;
    bool started_ = false;
};

} // namespace ravix::test
