/*
 * Runs the shared lifecycle for loopback server child processes. Start stops any earlier child and
 * then makes up to three attempts. Each attempt picks a port, lets the subclass's Prepare write
 * its configuration and return the command line, clears the old log, launches a TChildProcess
 * logging into the work folder, and waits for the port. Stop simply destroys the child.
 */
#include "support/ServerProcess.h"

#include "support/NetPorts.h"

#include <fstream>
#include <iterator>

namespace ravix::test {

TServerProcess::TServerProcess() = default;

TServerProcess::~TServerProcess() {
    Stop();
}

std::uint16_t TServerProcess::ChoosePort() {
    return FreeTcpPort();
}

testing::AssertionResult TServerProcess::Start() {
    Stop();
    constexpr int kAttempts = 3;
    testing::AssertionResult result = testing::AssertionFailure();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        port_ = ChoosePort();
        std::vector<std::string> argv = Prepare(port_);
        // Clearing the log first means a failure message shows only this attempt's output.
        std::filesystem::remove(LogPath());
        process_ = std::make_unique<TChildProcess>(std::move(argv), LogPath());
        result = process_->WaitUntilListening(port_);
        // Listening, or alive but deaf: starting again would not help.
        if (result || process_->IsRunning() || attempt + 1 == kAttempts) {
            break;
        }
        // Ends the dead child before retrying on a new port.
        process_.reset();
    }
    if (!result) {
        result << ExtraDiagnostics();
    }
    return result;
}

void TServerProcess::Stop() {
    process_.reset();
}

bool TServerProcess::IsRunning() const {
    return process_ && process_->IsRunning();
}

std::filesystem::path TServerProcess::LogPath() const {
    return WorkDir() / "server.log";
}

std::string TServerProcess::LogText() const {
    return process_ ? process_->LogText() : std::string();
}

std::string TServerProcess::Diagnostics() const {
    return (process_ ? process_->Diagnostics() : std::string("not started\n")) + ExtraDiagnostics();
}

std::string TServerProcess::ExtraDiagnostics() const {
    return {};
}

std::string TServerProcess::FileForDiagnostics(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields just its heading.
    return "\n" + path.string() + ":\n" +
           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace ravix::test
