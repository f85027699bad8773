#include "support/ChildProcess.h"

#include "core/UniqueFd.h"
#include "support/NetPorts.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ravix::test {

TChildProcess::TChildProcess(std::vector<std::string> argv, std::filesystem::path logPath)
    : argv_(std::move(argv)), logPath_(std::move(logPath)) {
    if (argv_.empty()) {
        throw std::invalid_argument("TChildProcess needs a program");
    }
    // Everything the child touches is prepared here: between fork and exec only
    // async-signal-safe calls are allowed (the test program has threads).
    std::vector<char*> args;
    args.reserve(argv_.size() + 1);
    for (std::string& arg : argv_) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    TUniqueFd log(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    TUniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log.Valid() || !null.Valid()) {
        throw std::system_error(errno, std::generic_category(), "open " + logPath_.string());
    }
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A crashed or killed test program must not leave servers behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(null.Get(), STDIN_FILENO);
        ::dup2(log.Get(), STDOUT_FILENO);
        ::dup2(log.Get(), STDERR_FILENO);
        // Descriptors of the test program (listening sockets, files) stay out of the server.
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Also set from this side so that a signal to the group cannot miss the child.
    ::setpgid(pid_, pid_);
}

TChildProcess::~TChildProcess() {
    Stop();
}

bool TChildProcess::IsRunning() const {
    if (reaped_) {
        return false;
    }
    // WNOWAIT leaves the zombie in place, so the pid (and group id) cannot be reused under us.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

void TChildProcess::Stop(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The leader is now a zombie or still running; either way its group id is still ours.
    // SIGKILL ends it and any helper process it left behind.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::string TChildProcess::Describe() const {
    if (!reaped_) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return "running";
        }
        if (info.si_code == CLD_EXITED) {
            return "exited with status " + std::to_string(info.si_status);
        }
        return "killed by signal " + std::to_string(info.si_status);
    }
    if (WIFEXITED(status_)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status_));
    }
    if (WIFSIGNALED(status_)) {
        return "killed by signal " + std::to_string(WTERMSIG(status_));
    }
    return "stopped";
}

std::string TChildProcess::LogText() const {
    std::ifstream in(logPath_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string TChildProcess::Diagnostics() const {
    std::ostringstream text;
    text << "command:";
    for (const std::string& arg : argv_) {
        text << ' ' << arg;
    }
    text << "\nstate: " << Describe() << "\nlog " << logPath_.string() << ":\n" << LogText();
    return text.str();
}

testing::AssertionResult TChildProcess::WaitUntilListening(std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (IsRunning()) {
        if (ConnectTcp(port).Valid()) {
            // The port may belong to someone else if our server lost the race for it.
            if (IsRunning()) {
                return testing::AssertionSuccess();
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return testing::AssertionFailure()
                   << "nothing listens on 127.0.0.1:" << port << " after " << timeout.count() << " ms\n"
                   << Diagnostics();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return testing::AssertionFailure() << "the server ended before it listened on 127.0.0.1:" << port << "\n"
                                       << Diagnostics();
}

} // namespace ravix::test
