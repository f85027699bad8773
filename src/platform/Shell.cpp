/*
 * Starts programs with posix_spawn from an argument vector, and builds on that to show or open
 * files on the desktop. SplitCommandLine turns a parameter text into arguments. SpawnProgram
 * prepares the child's working folder, standard output and error, descriptors and signal state,
 * starts it, optionally collects its output, and either waits or hands reaping to a detached
 * thread. TDesktopShell checks its path, makes it absolute, and passes argument vectors to
 * SpawnProgram; ShowInExplorer asks the file manager over D-Bus with a FileUri first and falls
 * back to opening the folder.
 */
#include "platform/Shell.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to every child, which therefore inherits this process's environment.
extern char** environ; // NOLINT(readability-identifier-naming): the C library's name

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Destroy, then free, so that every early return below releases what was initialized.
struct TFileActionsDeleter {
    void operator()(posix_spawn_file_actions_t* actions) const {
        posix_spawn_file_actions_destroy(actions);
        delete actions;
    }
};
struct TSpawnAttrDeleter {
    void operator()(posix_spawnattr_t* attr) const {
        posix_spawnattr_destroy(attr);
        delete attr;
    }
};

// Retries when interrupted; returns the exit code, or 128 plus the signal number, so a child
// killed by SIGKILL (9) gives 137.
int WaitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0; // reaped elsewhere (SIGCHLD ignored); the status is gone
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Absolute and without a trailing '/', so that a name starting with '-' can
// never read as an option and a folder's parent is the folder above it.
fs::path AbsoluteTarget(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return {};
    }
    // A trailing slash leaves an empty filename: /home/u/docs/ becomes /home/u/docs, while the
    // root / has no relative part and stays as it is.
    if (target.filename().empty() && target.has_relative_path()) {
        target = target.parent_path();
    }
    return target;
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> args;
    std::string current;
    bool inWord = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) {
                args.push_back(std::move(current));
                current.clear();
                inWord = false;
            }
            ++i;
            continue;
        }
        // Set before a quote is read, so "" or '' standing alone yields an empty argument.
        inWord = true;
        if (c == '\'') {
            for (++i; i < n && text[i] != '\''; ++i) {
                current.push_back(text[i]);
            }
            ++i; // the closing quote, if any
        } else if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                // Any other backslash inside double quotes stays: "a\n" gives a\n with the
                // backslash kept.
                if (text[i] == '\\' && i + 1 < n &&
                    std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                current.push_back(text[i]);
            }
            ++i;
        } else if (c == '\\' && i + 1 < n) {
            current.push_back(text[i + 1]);
            i += 2;
        } else {
            current.push_back(c);
            ++i;
        }
    }
    if (inWord) {
        args.push_back(std::move(current));
    }
    return args;
}

std::optional<int> SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        return std::nullopt;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str())); // posix_spawn does not write to them
    }
    args.push_back(nullptr);

    std::unique_ptr<posix_spawn_file_actions_t, TFileActionsDeleter> actions(new posix_spawn_file_actions_t);
    if (posix_spawn_file_actions_init(actions.get()) != 0) {
        // Released before deleting because destroy must not run on an object whose init failed.
        delete actions.release();
        return std::nullopt;
    }
    bool ok = true;
    if (!options.WorkDir.empty()) {
        ok = posix_spawn_file_actions_addchdir_np(actions.get(), options.WorkDir.c_str()) == 0;
    }
    std::array<int, 2> pipeEnds{-1, -1};
    // Output is used only when waiting, since the pipe is drained just before the wait.
    const bool capture = options.Output != nullptr && options.Wait;
    if (capture) {
        if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        ok = ok && posix_spawn_file_actions_adddup2(actions.get(), pipeEnds[1], 1) == 0 &&
             posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) == 0;
    } else if (options.Quiet) {
        // Opening /dev/null as descriptor 1 must come before duplicating it onto 2, so both end up
        // there.
        ok = ok && posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) == 0 &&
             posix_spawn_file_actions_adddup2(actions.get(), 1, 2) == 0;
    }
    // Setting each closed end to -1 lets this run more than once without closing a descriptor
    // twice.
    const auto closePipe = [&pipeEnds] {
        for (int& end : pipeEnds) {
            if (end >= 0) {
                ::close(end);
                end = -1;
            }
        }
    };
    // Our sockets, locks and files are none of the child's business.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) == 0;

    std::unique_ptr<posix_spawnattr_t, TSpawnAttrDeleter> attr(new posix_spawnattr_t);
    if (posix_spawnattr_init(attr.get()) != 0) {
        delete attr.release();
        return std::nullopt;
    }
    // Ignored signals (SIGPIPE, for one) would otherwise stay ignored in the child.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Both flags are needed, or the empty mask and the all-default signal set are not applied.
    ok = ok && posix_spawnattr_setsigmask(attr.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attr.get(), &all) == 0 &&
         posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    // Every setup step above feeds ok, so this one check covers them all and releases the pipe.
    if (!ok) {
        closePipe();
        return std::nullopt;
    }

    pid_t pid = 0;
    const int rc = options.SearchPath
                       ? posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)
                       : posix_spawn(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) {
        closePipe();
        return std::nullopt;
    }
    if (capture) {
        ::close(pipeEnds[1]);
        pipeEnds[1] = -1;
        options.Output->clear();
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(pipeEnds[0], chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            // With 65,000 bytes kept, room is 536, so a 4,096-byte chunk adds 536; afterwards room
            // is 0 and reading goes on, so the child never stalls on a full pipe.
            const std::size_t room = kMaxSpawnOutput - std::min(kMaxSpawnOutput, options.Output->size());
            options.Output->append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
        }
        closePipe();
    }
    if (options.Wait) {
        return WaitForChild(pid);
    }
    try {
        std::thread([pid] { WaitForChild(pid); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until we exit; it did start.
    }
    return 0;
}

std::string FileUri(const fs::path& absolutePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : absolutePath.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c) || c == '/') {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0x0F]);
        }
    }
    return uri;
}

TDesktopShell::TDesktopShell(TShellTools tools) : tools_(std::move(tools)) {}

bool TDesktopShell::RunProgram(const fs::path& file, std::string_view parameters, bool wait) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return false;
    }
    const fs::path program = fs::absolute(file, ec).lexically_normal();
    if (ec) {
        return false;
    }
    std::vector<std::string> argv{program.string()};
    for (auto& arg : SplitCommandLine(parameters)) {
        argv.push_back(std::move(arg));
    }
    TSpawnOptions options;
    // The child starts in the program's own folder, and the result says only that it started, not
    // how it ended, even with wait.
    options.WorkDir = program.parent_path();
    options.Wait = wait;
    return SpawnProgram(argv, options).has_value();
}

bool TDesktopShell::ShowInExplorer(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return false;
    }
    const fs::path target = AbsoluteTarget(path);
    if (target.empty()) {
        return false;
    }
    TSpawnOptions options;
    options.SearchPath = true;
    options.Quiet = true;
    options.Wait = true;
    // The URI is percent-encoded, so no ',' splits it into two array elements.
    const auto status = SpawnProgram(
        {tools_.DBusSend, "--session", "--print-reply", "--reply-timeout=3000",
         "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
         "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileUri(target), "string:"},
        options);
    // A failure to start dbus-send, or any nonzero status from it, falls through to opening the
    // folder.
    if (status && *status == 0) {
        return true;
    }
    fs::path folder = target;
    // For the root there is no parent, so the root itself is opened.
    if (target.has_relative_path()) {
        folder = target.parent_path();
    }
    // The fallback is not waited for; Quiet and SearchPath carry over.
    options.Wait = false;
    return SpawnProgram({tools_.XdgOpen, folder.string()}, options).has_value();
}

bool TDesktopShell::OpenDocument(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return false;
    }
    const fs::path target = AbsoluteTarget(path);
    if (target.empty()) {
        return false;
    }
    TSpawnOptions options;
    options.SearchPath = true;
    options.Quiet = true;
    // Not waited for: true means only that xdg-open was started.
    return SpawnProgram({tools_.XdgOpen, target.string()}, options).has_value();
}

} // namespace ravix
