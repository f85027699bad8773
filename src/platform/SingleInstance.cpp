/*
 * Keeps one running instance per data folder and lets later starts hand requests to it over a Unix
 * socket. InstanceSocketPath derives the socket's path from the folder; Acquire takes an exclusive
 * flock on a .lock file beside it and, while holding it, binds the listening socket. Listen runs
 * ListenLoop on a thread that serves one client at a time until Stop signals it. A later start
 * calls Send, which writes an encoded request, half-closes, and waits for the one-byte answer that
 * ServeClient writes after the handler has run.
 */
#include "platform/SingleInstance.h"

#include "core/SHA1.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ravix {
namespace {

// The wire format: these four bytes, the kind byte, a 32-bit little-endian link count, then each
// link as a 32-bit little-endian length followed by its bytes.
constexpr std::string_view kMagic = "RVX1";
constexpr std::byte kAccepted{'A'};
constexpr std::byte kRefused{'R'};
// One budget for a whole connection: reading the request and writing the answer share this
// deadline.
constexpr std::chrono::milliseconds kClientDeadline{2000};

void PutU32(std::vector<std::byte>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFFU));
    }
}

// No bounds check here: the caller makes sure four bytes exist at `at`.
std::uint32_t GetU32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    // The path needs room for its terminating NUL, so a path as long as sun_path (108 bytes on
    // Linux) is refused.
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The folder exists, is a real folder of this user, and nobody else may enter it.
bool PrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // A failure here is not checked; mkdir below then fails for the missing parent.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symlink put in the folder's place is refused rather than
    // used.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    // An existing folder with group or other bits is narrowed to 0700 instead of refused.
    if ((info.st_mode & 077U) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is measured again each round, so retries after EINTR never stretch past
        // the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // Any event counts, errors and hang-ups too, so the following send or recv reports them.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool WriteAll(int fd, std::span<const std::byte> bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads exactly bytes.size() bytes.
bool ReadAll(int fd, std::span<std::byte> bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!WaitFor(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A recv of 0 means the peer closed before every byte arrived.
        if (got <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

} // namespace

// Example: one link "ab" takes 4 + 1 + 4 + 4 + 2 = 15 bytes.
std::vector<std::byte> EncodeInstanceRequest(const TInstanceRequest& request) {
    std::vector<std::byte> out;
    for (const char c : kMagic) {
        out.push_back(static_cast<std::byte>(c));
    }
    out.push_back(static_cast<std::byte>(request.Kind));
    PutU32(out, static_cast<std::uint32_t>(request.Links.size()));
    for (const std::string& link : request.Links) {
        PutU32(out, static_cast<std::uint32_t>(link.size()));
        for (const char c : link) {
            out.push_back(static_cast<std::byte>(c));
        }
    }
    return out;
}

std::optional<TInstanceRequest> DecodeInstanceRequest(std::span<const std::byte> bytes) {
    // Four magic bytes, the kind and the link count.
    constexpr std::size_t kHead = 9;
    if (bytes.size() < kHead || bytes.size() > kMaxInstanceRequestBytes) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kMagic.size(); ++i) {
        if (bytes[i] != static_cast<std::byte>(kMagic[i])) {
            return std::nullopt;
        }
    }
    const auto kind = std::to_integer<std::uint8_t>(bytes[4]);
    if (kind < 1 || kind > 4) {
        return std::nullopt;
    }
    TInstanceRequest request;
    request.Kind = static_cast<TInstanceRequestKind>(kind);
    const std::uint32_t count = GetU32(bytes, 5);
    // Only HandOverLinks may carry links; every other kind must come with a count of 0.
    if (count > kMaxInstanceLinks || (request.Kind != TInstanceRequestKind::HandOverLinks && count != 0)) {
        return std::nullopt;
    }
    std::size_t at = kHead;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Comparing the remaining bytes, rather than at + 4 against the size, cannot overflow,
        // since at never passes the size.
        if (bytes.size() - at < 4) {
            return std::nullopt;
        }
        const std::uint32_t length = GetU32(bytes, at);
        at += 4;
        if (length > kMaxInstanceLinkBytes || bytes.size() - at < length) {
            return std::nullopt;
        }
        request.Links.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    // Bytes left after the last link make the request invalid.
    if (at != bytes.size()) {
        return std::nullopt;
    }
    return request;
}

std::filesystem::path InstanceSocketPath(const std::filesystem::path& dataDir) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists; absolute is the
    // fallback when that fails.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(dataDir, ec);
    if (ec) {
        canonical = std::filesystem::absolute(dataDir, ec);
    }
    // One folder, one key: "a", "a/" and "a/./" are the same data folder.
    canonical = canonical.lexically_normal();
    if (!canonical.has_filename() && canonical.has_parent_path() && canonical != canonical.root_path()) {
        canonical = canonical.parent_path();
    }
    // The first 16 hex digits of the SHA-1 of the normalized folder name tell data folders apart
    // inside the shared runtime folder.
    const std::string key = DigestToHex(SHA1String(canonical.string())).substr(0, 16);
    std::filesystem::path path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR that is a folder is used; otherwise the socket lives in the
    // data folder itself, where no key is needed.
    if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) {
        path = std::filesystem::path(runtime) / "ravix" / (key + ".sock");
    } else {
        path = canonical / "run" / "instance.sock";
    }
    sockaddr_un address{};
    // The fallback is at most 43 characters: /tmp/, ravix-, up to ten uid digits, a slash, the
    // 16-digit key and .sock.
    if (!MakeAddress(path, address)) {
        // Too long for a socket address: a private folder of this user under /tmp.
        path = std::filesystem::path("/tmp") / ("ravix-" + std::to_string(::geteuid())) / (key + ".sock");
    }
    return path;
}

TSingleInstance::TSingleInstance(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

TSingleInstance::~TSingleInstance() {
    // Stop comes first so the thread is joined before its listener goes; the socket file is
    // removed only by the instance that bound it.
    Stop();
    if (listener_.IsOpen()) {
        listener_.Reset();
        ::unlink(socketPath_.c_str());
    }
}

bool TSingleInstance::Acquire() {
    if (lock_.IsOpen()) {
        return true;
    }
    sockaddr_un address{};
    // Setup failures return true: the process runs as the first instance, just without a listener.
    if (!MakeAddress(socketPath_, address) || !PrivateFolder(socketPath_.parent_path())) {
        return true;
    }
    const std::string lockPath = socketPath_.string() + ".lock";
    TIOFileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.IsOpen()) {
        return true;
    }
    // Only a lock held by another process (EWOULDBLOCK) returns false, meaning another instance
    // runs.
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        return errno != EWOULDBLOCK;
    }
    lock_ = std::move(lock);
    // Holding the lock, any socket file there was left by a process that is gone.
    ::unlink(socketPath_.c_str());
    TIOFileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.IsOpen()) {
        return true;
    }
    // With umask 077 the socket file is created without group or other bits, so others cannot
    // reach it even before the chmod.
    const mode_t old = ::umask(077);
    const int bound = ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(old);
    if (bound != 0 || ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listener.Get(), 16) != 0) {
        ::unlink(socketPath_.c_str());
        // The lock stays held, so later starts still defer to this process, though their Send
        // fails.
        return true;
    }
    listener_ = std::move(listener);
    return true;
}

void TSingleInstance::Listen(THandler handler) {
    // Runs only with a bound listener and no thread yet; a nonzero result from stop_.Open() leaves
    // it without one.
    if (!listener_.IsOpen() || thread_.joinable()) {
        return;
    }
    if (stop_.Open() != 0) {
        return;
    }
    handler_ = std::move(handler);
    // The thread uses this object, so Stop, which the destructor also runs, must join it before
    // the object goes.
    thread_ = std::thread([this] { ListenLoop(); });
}

void TSingleInstance::Stop() {
    if (thread_.joinable()) {
        stop_.Signal();
        thread_.join();
    }
}

void TSingleInstance::ListenLoop() {
    for (;;) {
        // No timeout: the loop wakes only for a client or the stop signal, and stop is checked
        // first so it wins over waiting clients.
        std::array<pollfd, 2> fds{pollfd{listener_.Get(), POLLIN, 0}, pollfd{stop_.Get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        // Clients are served one at a time on this thread, so a slow one holds the others up to
        // the two-second deadline.
        const TIOFileDescriptor client(
            ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.IsOpen()) {
            ServeClient(client.Get());
        }
    }
}

void TSingleInstance::ServeClient(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // Only a peer with this process's effective uid is served; others are dropped with no answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kClientDeadline;
    // The client half-closes after its request; read up to the end.
    std::vector<std::byte> bytes;
    std::array<std::byte, 4096> chunk{};
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline)) {
            return;
        }
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return;
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        // Reading stops once past the limit; the decoder then refuses the oversized request.
        if (bytes.size() > kMaxInstanceRequestBytes) {
            break;
        }
    }
    const std::optional<TInstanceRequest> request = DecodeInstanceRequest(bytes);
    // The answer waits for the handler: an accepted request is one the handler took.
    bool accepted = false;
    if (request && handler_) {
        try {
            accepted = handler_(*request);
        } catch (...) {
            accepted = false; // the handler's failure must not end the listener
        }
    }
    const std::array<std::byte, 1> answer{accepted ? kAccepted : kRefused};
    // A failed answer is not retried: the client reads its absence as a refusal.
    WriteAll(fd, answer, deadline);
}

bool TSingleInstance::Send(const std::filesystem::path& socketPath, const TInstanceRequest& request,
                           std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    if (!MakeAddress(socketPath, address)) {
        return false;
    }
    const std::vector<std::byte> bytes = EncodeInstanceRequest(request);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A fresh socket for each attempt, since one whose connect failed is not reused.
        const TIOFileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.IsOpen()) {
            return false;
        }
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            // The half-close is what ends the server's read loop.
            if (!WriteAll(fd.Get(), bytes, deadline) || ::shutdown(fd.Get(), SHUT_WR) != 0) {
                return false;
            }
            std::array<std::byte, 1> answer{};
            return ReadAll(fd.Get(), answer, deadline) && answer[0] == kAccepted;
        }
        // The first instance may still be setting its socket up.
        if ((errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Retries every 50 ms until the deadline: a 2,000 ms timeout allows about 40 attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace ravix
