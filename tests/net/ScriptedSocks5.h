/*
 * A background thread serves a single TCP connection on 127.0.0.1. It reads the SOCKS5 greeting
 * and sends the scripted greeting answer. It reads a user/password message only when that answer
 * picks method 02, then reads a 10-byte request and sends the scripted associate answer. After
 * each stage the bytes read so far are copied into heard_ under lock_, which Heard returns to the
 * caller. The thread then keeps the connection open until the client closes it or the destructor
 * sets stop_, and every wait polls in 50 ms steps.
 */
#pragma once

// A SOCKS5 server that plays one scripted conversation on 127.0.0.1 and
// records what the client said: for the negotiation cases a real proxy
// cannot be made to produce (user/password without system accounts, refusals,
// odd answers).

#include "core/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix::test {

struct TSocks5Script {
    // 05 00 is SOCKS version 5 choosing no authentication; 01 00 below is a successful
    // user/password status.
    std::vector<std::uint8_t> GreetingAnswer{0x05, 0x00};
    // Sent after the user/password message, which is read when the greeting answer chose method 02.
    std::vector<std::uint8_t> AuthAnswer{0x01, 0x00};
    // Empty by default, in which case Write sends nothing and the client's request gets no answer.
    std::vector<std::uint8_t> AssociateAnswer;
    // Accept the connection and never answer.
    bool Silent = false;
};

// Raw bytes of each client message, published stage by stage, so a failed conversation still shows
// how far it got.
struct TSocks5Heard {
    std::vector<std::uint8_t> Greeting;
    std::vector<std::uint8_t> Auth;
    std::vector<std::uint8_t> Associate;
};

class TScriptedSocks5 {
public:
    // The listener takes a free loopback port. If bind, listen or getsockname fails, the listener
    // is released, Port() stays 0 and no thread starts.
    explicit TScriptedSocks5(TSocks5Script script)
        : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr address{};
        std::memcpy(&address, &local, sizeof local);
        socklen_t length = sizeof local;
        if (::bind(listener_.Get(), &address, sizeof local) != 0 || ::listen(listener_.Get(), 4) != 0 ||
            ::getsockname(listener_.Get(), &address, &length) != 0) {
            listener_.Reset();
            return;
        }
        std::memcpy(&local, &address, sizeof local);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    // Run sees stop_ within one 50 ms poll, so join does not hang on a client that never talks or
    // never closes.
    ~TScriptedSocks5() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    TScriptedSocks5(const TScriptedSocks5&) = delete;
    TScriptedSocks5& operator=(const TScriptedSocks5&) = delete;

    std::uint16_t Port() const { return port_; }

    TSocks5Heard Heard() const {
        const std::lock_guard<std::mutex> guard(lock_);
        return heard_;
    }

    // An ASSOCIATE answer naming the relay 127.0.0.1:port.
    static std::vector<std::uint8_t> RelayAnswer(std::uint16_t port, std::uint8_t code = 0x00) {
        return {0x05,
                code,
                0x00,
                0x01,
                127,
                0,
                0,
                1,
                static_cast<std::uint8_t>(port >> 8),
                static_cast<std::uint8_t>(port & 0xFF)};
    }

private:
    // Polls in 50 ms slices until the descriptor reports an event or stop_ is set, and returns
    // false on stop or poll error. With `events` 0, poll still reports hang-up and errors, so the
    // call also returns when the client disconnects.
    bool Wait(int fd, short events) const {
        while (!stop_) {
            pollfd item{fd, events, 0};
            const int ready = ::poll(&item, 1, 50);
            if (ready > 0) {
                return true;
            }
            if (ready < 0) {
                return false;
            }
        }
        return false;
    }

    // Reads one byte at a time, so no more than `count` bytes are taken from the stream; a closed
    // connection (recv returning 0) or an error fails.
    bool Read(int fd, std::vector<std::uint8_t>& into, std::size_t count) const {
        while (count > 0) {
            if (!Wait(fd, POLLIN)) {
                return false;
            }
            std::uint8_t byte = 0;
            if (::recv(fd, &byte, 1, 0) != 1) {
                return false;
            }
            into.push_back(byte);
            --count;
        }
        return true;
    }

    // An empty answer counts as success. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of SIGPIPE, and a short send fails.
    static bool Write(int fd, const std::vector<std::uint8_t>& bytes) {
        return bytes.empty() ||
               ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void Run() {
        if (!Wait(listener_.Get(), POLLIN)) {
            return;
        }
        // Only one connection is ever accepted.
        TUniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int fd = client.Get();
        TSocks5Heard heard;
        const auto publish = [&] {
            const std::lock_guard<std::mutex> guard(lock_);
            heard_ = heard;
        };
        // Greeting: version and method count, then that many method bytes; 05 02 00 02 means two
        // method bytes follow the first two.
        bool ok = Read(fd, heard.Greeting, 2) && Read(fd, heard.Greeting, heard.Greeting[1]);
        publish();
        if (!ok || script_.Silent) {
            Wait(fd, 0); // hold until stopped
            return;
        }
        ok = Write(fd, script_.GreetingAnswer);
        if (ok && script_.GreetingAnswer.size() >= 2 && script_.GreetingAnswer[1] == 0x02) {
            // User/password message: version, user length, user, password length, password; back()
            // is the password length byte just read.
            ok = Read(fd, heard.Auth, 2) && Read(fd, heard.Auth, heard.Auth[1]) && Read(fd, heard.Auth, 1) &&
                 Read(fd, heard.Auth, heard.Auth.back());
            publish();
            ok = ok && Write(fd, script_.AuthAnswer);
        }
        // 10 bytes is a request with an IPv4 address: version, command, reserved, address type, 4
        // address bytes and 2 port bytes.
        ok = ok && Read(fd, heard.Associate, 10);
        publish();
        if (ok) {
            Write(fd, script_.AssociateAnswer);
        }
        // The control connection stays open while the association is used.
        while (!stop_) {
            pollfd item{fd, POLLIN, 0};
            // Incoming bytes are discarded; recv returning 0 or an error ends the thread.
            if (::poll(&item, 1, 50) > 0) {
                std::uint8_t byte = 0;
                if (::recv(fd, &byte, 1, 0) <= 0) {
                    break;
                }
            }
        }
    }

    TSocks5Script script_;
    TUniqueFd listener_;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it while Run's thread reads it.
    std::atomic<bool> stop_ = false;
    // Guards heard_ between Run and Heard.
    mutable std::mutex lock_;
    TSocks5Heard heard_;
    std::thread thread_;
};

} // namespace ravix::test
