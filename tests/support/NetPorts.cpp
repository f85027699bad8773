/*
 * Finds loopback ports by binding a throwaway socket to port 0 and reading back the port the
 * kernel chose, then releasing it. It also opens plain TCP connections to loopback and polls until
 * a server accepts one. FreePort serves both TCP and UDP through the socket type, so both report
 * ports in the same way.
 */
#include "support/NetPorts.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ravix::test {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t FreePort(int type) {
    TUniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Port 0 asks the kernel for any unused port, and getsockname then reads back the one it
    // picked.
    sockaddr_in address = Loopback(0);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    return ntohs(address.sin_port);
}

} // namespace

std::uint16_t FreeTcpPort() {
    return FreePort(SOCK_STREAM);
}

std::uint16_t FreeUdpPort() {
    return FreePort(SOCK_DGRAM);
}

TUniqueFd ConnectTcp(std::uint16_t port) {
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A refused or failed connect returns a default, invalid descriptor instead of throwing;
        // only a failure to create the socket throws.
        return {};
    }
    return fd;
}

bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (ConnectTcp(port).Valid()) {
            return true;
        }
        // The deadline is checked after the attempt, so even a zero timeout makes one connection
        // attempt. Further tries come every 20 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace ravix::test
