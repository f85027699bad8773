#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

namespace ravix::test {

// A program started with an argument vector (no shell) in a process group of its own,
// stdin from /dev/null and stdout and stderr appended to a log file. Destruction ends
// the whole group (SIGTERM, then SIGKILL after the grace period) and reaps the child.
// The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), so start
// servers from the test's own thread.
class TChildProcess {
public:
    // argv[0] is the program's full path. Throws std::system_error when it cannot start.
    TChildProcess(std::vector<std::string> argv, std::filesystem::path logPath);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool IsRunning() const;
    // Ends the group and reaps the child; the exit status stays readable. Idempotent.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // "running", "exited with status N" or "killed by signal N".
    std::string Describe() const;

    const std::filesystem::path& LogPath() const { return logPath_; }
    std::string LogText() const;

    // Success once 127.0.0.1:port accepts a connection while the child still runs; otherwise a
    // failure whose message holds the command line, the child's state and its log.
    testing::AssertionResult WaitUntilListening(std::uint16_t port,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The text WaitUntilListening adds to a failure: command, state and log.
    std::string Diagnostics() const;

private:
    std::vector<std::string> argv_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace ravix::test
