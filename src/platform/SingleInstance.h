#pragma once

// One running program per data folder. The first start holds a lock file and
// listens on a Unix-domain socket beside it, in a folder only the user can
// enter ($XDG_RUNTIME_DIR/ravix, else the data folder's "run" folder); a later
// start on the same data folder hands its request over that socket and ends.
//
// The socket takes a fixed set of requests: hand over links, bring the window
// forward, quit, look into the browser mailbox. What arrives is data for the handler, never a command to run
// or a file to open; a peer of another user, a malformed request, an unknown
// kind or one above the size limits is dropped.
//
// Wire form (little-endian): "RVX1", kind (1 byte), link count (4 bytes),
// then per link its byte length (4 bytes) and its bytes. The first instance
// answers one byte once its handler has run: 'A' when the handler took the
// request, 'R' when it refused it or the request was dropped.

#include "core/IOFileDescriptor.h"
#include "net/EventFd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ravix {

// BrowserMail: the browser add-on left a request in the browser mailbox.
enum class TInstanceRequestKind : std::uint8_t { HandOverLinks = 1, Activate = 2, Quit = 3, BrowserMail = 4 };

struct TInstanceRequest {
    TInstanceRequestKind Kind = TInstanceRequestKind::Activate;
    std::vector<std::string> Links;
};

inline constexpr std::size_t kMaxInstanceLinks = 4096;
inline constexpr std::size_t kMaxInstanceLinkBytes = 65536;
inline constexpr std::size_t kMaxInstanceRequestBytes = 4U << 20U;

// The request's bytes on the socket.
std::vector<std::byte> EncodeInstanceRequest(const TInstanceRequest& request);
// Empty when the bytes are not exactly one well-formed request of a known kind.
std::optional<TInstanceRequest> DecodeInstanceRequest(std::span<const std::byte> bytes);

// The socket of the data folder, following $XDG_RUNTIME_DIR at each call.
std::filesystem::path InstanceSocketPath(const std::filesystem::path& dataDir);

class TSingleInstance {
public:
    // True when the request was taken; false refuses it, and the sender then
    // acts on it itself.
    using THandler = std::function<bool(const TInstanceRequest&)>;

    explicit TSingleInstance(std::filesystem::path socketPath);
    // Stops listening; the first instance removes its socket file.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // True when this process is the first on the socket: it holds the lock and
    // listens (a socket file a dead process left is taken over). False when
    // another process holds it. When the socket cannot be set up (unsafe
    // folder, no socket), true as well, without listening: one start too many
    // is better than none.
    bool Acquire();
    [[nodiscard]] bool Listening() const { return listener_.IsOpen(); }
    [[nodiscard]] const std::filesystem::path& SocketPath() const { return socketPath_; }
    // Runs `handler` on a thread of its own for every well-formed request.
    void Listen(THandler handler);
    void Stop();

    // Hands the request to the first instance; true when its handler took it.
    static bool Send(const std::filesystem::path& socketPath, const TInstanceRequest& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void ListenLoop();
    void ServeClient(int fd);

    std::filesystem::path socketPath_;
    TIOFileDescriptor lock_;
    TIOFileDescriptor listener_;
    TEventFd stop_;
    THandler handler_;
    std::thread thread_;
};

} // namespace ravix
