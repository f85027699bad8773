/*
 * Drives a private tmux server by running the tmux client once per command as a child process,
 * with its own socket in a temporary folder and no configuration file. Tmux waits for each command
 * in 5 ms steps for up to a minute and returns the command's output, read from a numbered log
 * file, only when it exits with status 0. Start must come first: it creates the detached session
 * that Screen, Resize and SendKeys address by name, and it marks the server to be killed in the
 * destructor.
 */
#include "support/TmuxTerminal.h"

#include "support/ChildProcess.h"

#include <sstream>
#include <thread>

namespace ravix::test {

namespace {

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr const char* kSession = "under-test";

} // namespace

TTmuxTerminal::TTmuxTerminal() = default;

TTmuxTerminal::~TTmuxTerminal() {
    if (started_) {
        // kill-server ends the session and the program running in it; started_ is set before the
        // first attempt, so even a failed start is cleaned up.
        Tmux({"kill-server"});
    }
}

std::optional<std::string> TTmuxTerminal::Tmux(const std::vector<std::string>& args) {
    // A test run inside tmux must not talk to the user's server.
    std::vector<std::string> argv{
        "/usr/bin/env", "-u",       "TMUX", "LC_ALL=C.UTF-8", kTmux, "-S", (work_ / "socket").string(),
        "-f",           "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    // runs_ gives each command its own log, tmux0.log, tmux1.log and so on, so one command's
    // output never mixes with another's.
    const auto log = work_ / ("tmux" + std::to_string(runs_++) + ".log");
    TChildProcess tmux(std::move(argv), log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tmux.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A command still running after a minute is stopped and counts as no answer.
    if (tmux.IsRunning()) {
        tmux.Stop();
        return std::nullopt;
    }
    if (tmux.Describe() != "exited with status 0") {
        return std::nullopt;
    }
    return tmux.LogText();
}

bool TTmuxTerminal::Start(const std::vector<std::string>& argv, std::size_t columns, std::size_t rows) {
    // A shell around the program keeps the window after it ended and says how
    // it ended; it outlives a Ctrl-C typed for the program (caught here, so
    // the program starts with the default again).
    std::vector<std::string> args{"new-session",
                                  "-d",
                                  "-s",
                                  kSession,
                                  "-x",
                                  std::to_string(columns),
                                  "-y",
                                  std::to_string(rows),
                                  "/bin/sh",
                                  "-c",
                                  "trap : INT; \"$@\"; echo \"[exit $?]\"; exec sleep 3600",
                                  "sh"};
    // The program's words follow "sh", which becomes $0 of the -c script, so "$@" expands to
    // exactly argv with each word kept apart.
    args.insert(args.end(), argv.begin(), argv.end());
    started_ = true;
    return Tmux(args).has_value();
}

std::optional<std::vector<std::string>> TTmuxTerminal::Screen() {
    const auto text = Tmux({"capture-pane", "-p", "-t", kSession});
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        // Trailing blanks are dropped so that a row can be compared without counting padding.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

std::string TTmuxTerminal::ScreenText() {
    std::string text = "screen:\n";
    // A failed capture still gives the "screen:" header, so a failure message shows the screen was
    // asked for.
    if (const auto lines = Screen()) {
        for (const std::string& line : *lines) {
            text += "|" + line + "\n";
        }
    }
    return text;
}

bool TTmuxTerminal::Resize(std::size_t columns, std::size_t rows) {
    return Tmux({"resize-window", "-t", kSession, "-x", std::to_string(columns), "-y", std::to_string(rows)})
        .has_value();
}

bool TTmuxTerminal::SendKeys(const std::string& keys) {
    return Tmux({"send-keys", "-t", kSession, keys}).has_value();
}

} // namespace ravix::test
