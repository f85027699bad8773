/*
 * Helpers for the transport checks. Pattern and Bytes build payloads, and Header and RawCmdFrame
 * build command frames, including malformed ones. TRawUdp sends and receives single datagrams with
 * a poll timeout, taking and reporting addresses in network byte order and ports in host order.
 * CollectInto hooks a TUDPClient's read and data-frame callbacks to TInbox objects. Those
 * callbacks add entries under the inbox mutex and wake waiters, while the checking thread blocks
 * in WaitFor or WaitForData until enough has arrived or the timeout ends.
 */
#pragma once

// Shared pieces of the transport tests: plain loopback UDP sockets that stand
// for servers, peers and relays, and an inbox that collects what a client's
// handlers received.

#include "core/CmdConstUnit.h"
#include "core/Encrypt.h"
#include "net/CmdFrame.h"
#include "net/UDPClientClass.h"
#include "support/NetPorts.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix::test {

// 127.0.0.1 and 127.0.0.2 in network order: the whole of 127/8 is local on Linux.
inline const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);
inline const std::uint32_t kLoopback2 = htonl(INADDR_LOOPBACK + 1);

using namespace std::chrono_literals;

// Byte i is (i*131 + seed*7 + (i >> 8)) mod 256; with seed 1, bytes 0 and 1 are 7 and 138. Since
// 256*131 is a multiple of 256, the i >> 8 term keeps each 256-byte block from repeating the one
// before: byte 256 is 8, not 7.
inline std::vector<std::byte> Pattern(std::size_t size, unsigned seed = 1) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

// Copies each char of `text` as one byte, with no terminator added.
inline std::vector<std::byte> Bytes(std::string_view text) {
    std::vector<std::byte> bytes;
    for (const char c : text) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    return bytes;
}

// PeerIP stays in network byte order as received; PeerPort is converted to host order.
struct TDatagram {
    std::vector<std::byte> Data;
    std::uint32_t PeerIP = 0;
    std::uint16_t PeerPort = 0;
};

// A plain UDP socket bound to `ip`:`port` (0: any free port).
class TRawUdp {
public:
    // `ip` is taken in network byte order and `port` in host order. If bind fails the descriptor
    // is released, so Valid() is false and IP() and Port() stay 0.
    explicit TRawUdp(std::uint32_t ip = kLoopback, std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ip;
        local.sin_port = htons(port);
        sockaddr address{};
        std::memcpy(&address, &local, sizeof local);
        if (::bind(fd_.Get(), &address, sizeof local) != 0) {
            fd_.Reset();
            return;
        }
        // Reading the bound address back gives the port the kernel chose when 0 was requested.
        socklen_t length = sizeof local;
        ::getsockname(fd_.Get(), &address, &length);
        std::memcpy(&local, &address, sizeof local);
        ip_ = local.sin_addr.s_addr;
        port_ = ntohs(local.sin_port);
        const int size = 1 << 20;
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool Valid() const { return fd_.Valid(); }
    std::uint32_t IP() const { return ip_; }
    std::uint16_t Port() const { return port_; }

    // Returns true only when the whole datagram went out in one sendto call; a partial or failed
    // send gives false.
    bool SendTo(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> data) const {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = ip;
        target.sin_port = htons(port);
        sockaddr address{};
        std::memcpy(&address, &target, sizeof target);
        return ::sendto(fd_.Get(), data.data(), data.size(), 0, &address, sizeof target) ==
               static_cast<ssize_t>(data.size());
    }

    // Waits up to `timeout` for one datagram; a timeout, a poll error or a recvfrom error gives
    // nullopt. The 65536-byte buffer holds any UDP datagram, so nothing is cut, and it is shrunk
    // to the received length.
    std::optional<TDatagram> Receive(std::chrono::milliseconds timeout = 3000ms) const {
        pollfd item{fd_.Get(), POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        std::vector<std::byte> buffer(65536);
        sockaddr_in from{};
        sockaddr address{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_.Get(), buffer.data(), buffer.size(), 0, &address, &length);
        if (got < 0) {
            return std::nullopt;
        }
        std::memcpy(&from, &address, sizeof from);
        buffer.resize(static_cast<std::size_t>(got));
        return TDatagram{std::move(buffer), from.sin_addr.s_addr, ntohs(from.sin_port)};
    }

private:
    TUniqueFd fd_;
    std::uint32_t ip_ = 0;
    std::uint16_t port_ = 0;
};

// One command frame with the header as given (the checksum is computed); the
// payload may be longer than a fragment allows, for frames no sender builds.
inline std::vector<std::byte> RawCmdFrame(const TCmdFrameHeader& header, std::span<const std::byte> payload) {
    std::vector<std::byte> frame(kCmdFrameHeaderSize + payload.size());
    // SealCmdFrame returns 0 for empty or oversized payloads, so only payloads of 1 to
    // kMaxFragmentPayload bytes go through it; the rest take the hand-built path below.
    if (payload.size() <= kMaxFragmentPayload && !payload.empty()) {
        frame.resize(SealCmdFrame(frame, header, payload));
        return frame;
    }
    TCmdFrameHeader plain = header;
    // The checksum field is written as 0 first and filled in once the scrambled sum is known.
    plain.Checksum = 0;
    WriteCmdFrameHeader(frame, plain);
    std::copy(payload.begin(), payload.end(), frame.begin() + kCmdFrameHeaderSize);
    // ScrambleFrame works in place from kCmdFrameScrambledOffset to the end, and its result
    // becomes the checksum, stored little-endian in bytes 2 to 5: a sum of 0x11223344 is written
    // as 44 33 22 11.
    const std::uint32_t sum = ScrambleFrame(std::span(frame).subspan(kCmdFrameScrambledOffset));
    for (std::size_t i = 0; i < 4; ++i) {
        frame[2 + i] = static_cast<std::byte>((sum >> (8 * i)) & 0xFF);
    }
    return frame;
}

// The defaults describe a whole message: one fragment at index 0 with no flags. Checksum keeps the
// type's default for sealing to fill.
inline TCmdFrameHeader Header(std::uint32_t userID, std::uint32_t sequence, std::uint8_t count = 1,
                              std::uint8_t index = 0, std::uint8_t flags = 0) {
    TCmdFrameHeader header;
    header.Flags = flags;
    header.UserID = userID;
    header.Sequence = sequence;
    header.FragmentCount = count;
    header.FragmentIndex = index;
    return header;
}

// What a client's handlers saw, copied out of the handler's buffers.
struct TReceived {
    std::vector<std::byte> Data;
    std::uint32_t UserID = 0;
    std::uint32_t Sequence = 0;
    std::uint32_t PeerIP = 0;
    std::uint16_t PeerPort = 0;
    std::uint8_t Flags = 0;
    // A non-owning pointer copied from the event's data.
    TUDP* Socket = nullptr;
};

// Shared between the client's handler threads, which call Add, and the checking thread, which
// waits; every member takes lock_.
class TInbox {
public:
    void Add(TReceived received) {
        const std::lock_guard<std::mutex> guard(lock_);
        items_.push_back(std::move(received));
        // notify_all wakes every waiter so that each one re-checks its own predicate.
        arrived_.notify_all();
    }

    // Waits until at least `count` items arrived.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate is checked before sleeping, so items that came earlier count; false means
        // the timeout passed with fewer than `count` items.
        return arrived_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }

    // Waits until a message with exactly these bytes arrived.
    bool WaitForData(const std::vector<std::byte>& data, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(lock_);
        // Each wake-up rescans all items for an exact byte-for-byte match.
        return arrived_.wait_for(lock, timeout, [&] {
            return std::any_of(items_.begin(), items_.end(),
                               [&](const TReceived& item) { return item.Data == data; });
        });
    }

    std::vector<TReceived> Items() const {
        const std::lock_guard<std::mutex> guard(lock_);
        // Returns a copy taken under the lock, so the caller can read it while handlers keep
        // adding.
        return items_;
    }

    std::size_t Count() const {
        const std::lock_guard<std::mutex> guard(lock_);
        return items_.size();
    }

    void Clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        items_.clear();
    }

private:
    // mutable so that the const Items and Count can lock it.
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<TReceived> items_;
};

// Wires a client's read and data-frame events into inboxes.
inline void CollectInto(TUDPClient& client, TInbox& messages, TInbox* dataFrames = nullptr) {
    // The handlers hold the inboxes by reference and by pointer, so both inboxes must outlive the
    // client's use of them. The event's bytes are copied into the entry before the handler
    // returns.
    client.OnUDPClientRead = [&messages](TUDPWorkThread&, TRecvData& data) {
        messages.Add({std::vector<std::byte>(data.Data, data.Data + data.DataLength), data.UserID,
                      data.Sequence, data.PeerIP, data.PeerPort, data.Flags, data.Socket});
    };
    // Without a second inbox, the data-frame event is left as it was.
    if (dataFrames != nullptr) {
        client.OnUDPClientFTPData = [dataFrames](TUDP& socket, std::span<const std::byte> body,
                                                 std::uint32_t ip, std::uint16_t port) {
            // Data frames carry no user ID, sequence or flags here, so those fields are recorded
            // as 0.
            dataFrames->Add({std::vector<std::byte>(body.begin(), body.end()), 0, 0, ip, port, 0, &socket});
        };
    }
}

// A client bound on loopback at a free port (moving on when it is taken meanwhile).
inline void ActivateOnLoopback(TUDPClient& client) {
    client.SetDefaultPort(FreeUdpPort());
    client.SetActive(true);
}

} // namespace ravix::test
