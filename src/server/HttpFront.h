#pragma once

// ravixd's HTTP listener. One thread watches every connection while its request arrives (the TLS
// handshake, the head and the body) under one deadline for all of it, so that a client sending
// slowly holds a socket, never a thread; a few worker threads answer complete requests. Open
// connections are bounded per client address and in all, and a head beyond its bound in bytes or
// lines is answered 431 without being kept.

#include "server/HttpHead.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ravix {

struct THttpFrontLimits {
    // From the connection's acceptance to the last byte of its request.
    std::chrono::milliseconds RequestDeadline{std::chrono::seconds(10)};
    // For the answer to leave.
    std::chrono::milliseconds WriteDeadline{std::chrono::seconds(10)};
    THttpHeadLimits Head{};
    std::size_t MaxConnectionsPerAddress = 64;
    // Further bounded by the open-file limit.
    std::size_t MaxConnections = 4096;
    std::size_t Workers = 8;
    // Complete requests waiting for a worker; beyond, they are answered 503.
    std::size_t MaxQueued = 1024;
};

class THttpFront {
public:
    using THandler = std::function<void(const THttpRequest& request, THttpResponse& response)>;
    // Events that a flood could repeat: `kind` groups like lines.
    using TLogEvent = std::function<void(std::string_view kind, std::string_view line)>;

    THttpFront(THttpFrontLimits limits, THandler handler);
    ~THttpFront();
    THttpFront(const THttpFront&) = delete;
    THttpFront& operator=(const THttpFront&) = delete;

    // Serves TLS with this PEM certificate chain and key; false, with the reason, when they
    // cannot be used.
    bool UseTls(const std::filesystem::path& cert, const std::filesystem::path& key, std::string& error);
    // Binds and listens on the host's first address that can be had; false when none can.
    bool Listen(const std::string& host, std::uint16_t port);
    [[nodiscard]] std::uint16_t Port() const;
    void Start();
    // Ends every connection and joins every thread; idempotent.
    void Stop();
    // Connections open now, waiting or being answered.
    [[nodiscard]] std::size_t OpenConnections() const;

    TLogEvent OnLog;

private:
    class TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace ravix
