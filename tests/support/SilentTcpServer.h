#pragma once

// A TCP server on 127.0.0.1 that accepts connections and never answers: the
// kernel completes each handshake into the listen queue and nothing is ever
// read or written. A client without time-outs waits on it for ever.

#include "core/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ravix::test {

class TSilentTcpServer {
public:
    TSilentTcpServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_.Valid() ||
            ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.Get(), 64) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }

    [[nodiscard]] std::uint16_t Port() const { return port_; }
    [[nodiscard]] std::string Url(std::string_view path = "", std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // True once a new connection came; it is accepted and held open, unanswered, so each
    // call waits for a connection not seen before.
    bool WaitForConnection(std::chrono::milliseconds timeout) {
        pollfd entry{listener_.Get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1 || (entry.revents & POLLIN) == 0) {
            return false;
        }
        TUniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.Valid()) {
            return false;
        }
        held_.push_back(std::move(connection));
        return true;
    }

private:
    TUniqueFd listener_;
    std::vector<TUniqueFd> held_;
    std::uint16_t port_ = 0;
};

} // namespace ravix::test
