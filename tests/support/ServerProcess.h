#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

// What the loopback servers share: a private work folder for configuration, pid and log
// files, one child process, and a start that picks a free port, writes the configuration
// for it, runs the server and waits for the port. A server that dies before it listens
// (most often because another process took the port first) is started again on a new port.
class TServerProcess {
public:
    TServerProcess();
    virtual ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    // Starts the server; the failure message carries the server's log.
    testing::AssertionResult Start();
    void Stop();
    bool IsRunning() const;

    std::uint16_t Port() const { return port_; }
    const std::filesystem::path& WorkDir() const { return work_.Path(); }
    std::filesystem::path LogPath() const;
    std::string LogText() const;
    // Command, state and log of the server, for failure messages.
    std::string Diagnostics() const;

protected:
    // Writes the configuration for `port` into the work folder and returns the command line.
    virtual std::vector<std::string> Prepare(std::uint16_t port) = 0;
    // The port the server will listen on; a fresh free one by default.
    virtual std::uint16_t ChoosePort();
    // Logs the server keeps apart from its output, added to failure messages.
    virtual std::string ExtraDiagnostics() const;
    static std::string FileForDiagnostics(const std::filesystem::path& path);

private:
    TTempDir work_;
    std::unique_ptr<TChildProcess> process_;
    std::uint16_t port_ = 0;
};

} // namespace ravix::test
