/*
 * Runs a non-blocking IPv4 UDP socket with a listener thread that delivers incoming datagrams to
 * OnUDPRead, with optional relaying through a SOCKS5 proxy. Open creates and binds the socket
 * (optionally moving to the next free port), applies buffer sizes, may set up the proxy
 * association and starts ListenerLoop, which waits on the socket and on a stop event. Without a
 * proxy, datagrams are read 32 at a time with recvmmsg. Each one is offered to the handler through
 * the thread-local tOffer, which ReceiveFrom picks up, and the handler's sends are collected in
 * the thread-local tOutbox and leave in one sendmmsg per batch. `fdLock_` is taken shared for I/O
 * and exclusive to create or close the descriptor; `proxyLock_` guards the proxy settings and
 * control connection, and `peerLock_` guards the peer set.
 */
#include "net/UDPClass.h"

#include "core/uDataStructures.h"
#include "net/NetErrors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ravix {
namespace {

// Packs the relay into one 64-bit value, the address above the 16-bit port, so senders and
// receivers can read it with a single atomic load and no lock. For example, 0x0100007F with port
// 1080 gives 0x0100007F0438; 0 means no relay.
std::uint64_t PackRelay(TSocks5Address address) {
    return (static_cast<std::uint64_t>(address.IP) << 16U) | address.Port;
}

TSocks5Address UnpackRelay(std::uint64_t packed) {
    return {static_cast<std::uint32_t>(packed >> 16U), static_cast<std::uint16_t>(packed & 0xFFFFU)};
}

// `ip` is stored unchanged, since it is already in network order; only the port is converted.
sockaddr_in MakeAddress(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = htons(port);
    return address;
}

// The datagram the listener offers to the handler running on its thread;
// ReceiveFrom hands it over instead of asking the system.
struct TOffer {
    const TUDP* Owner = nullptr;
    std::span<const std::byte> Stored;
    std::size_t Length = 0; // the datagram's real length, beyond Stored when it was cut
    std::uint32_t IP = 0;
    std::uint16_t Port = 0;
};
// Each listener thread has its own offer. `Owner` ties it to one TUDP, so a handler that reads
// from another TUDP reaches that socket instead of taking this datagram.
thread_local TOffer tOffer;

// What the handlers send while the listener works through a batch, sent
// together once the batch is done: one system call for many datagrams.
struct TOutbox {
    struct TEntry {
        std::size_t Offset = 0;
        std::size_t Length = 0;
        sockaddr_in Target{};
    };
    TUDP* Owner = nullptr;
    std::vector<std::byte> Bytes;
    std::vector<TEntry> Entries;
};
// `Owner` is set only while DrainBatches runs on this thread. Sends from any other thread, or
// outside a batch, go straight to the system.
thread_local TOutbox tOutbox;
// Caps of 256 KiB and 256 datagrams trigger an early flush in Hold, so the buffer cannot grow
// without bound during one batch.
constexpr std::size_t kOutboxBytes = std::size_t{1} << 18;
constexpr std::size_t kOutboxEntries = 256;

// Hands `headers` to the system in as few calls as it takes, waiting a
// little on a full send buffer as a single send does. A datagram the system
// refuses is reported; the rest then follow when `skipRefused`, else stay.
// Returns the number handed over.
template <typename TReport>
std::size_t SendMessages(int fd, std::span<mmsghdr> headers, bool skipRefused, int attempts,
                         const TReport& report) {
    // `sent` counts datagrams the system took, and `done` also counts refused datagrams that were
    // skipped.
    std::size_t sent = 0;
    std::size_t done = 0;
    int stalls = 0;
    while (done < headers.size()) {
        const auto rest = headers.subspan(done);
        // At most 1024 headers are passed per call; the loop passes the rest in further calls.
        const int count = ::sendmmsg(
            fd, rest.data(), static_cast<unsigned>(std::min<std::size_t>(rest.size(), 1024)), MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            done += static_cast<std::size_t>(count);
            stalls = 0;
            continue;
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
            // `attempts` limits consecutive stalls, since a successful call resets the count. With
            // 9 attempts the loop sleeps 1 ms after stalls 3 and 6 and gives up at the ninth.
            if (++stalls >= attempts) {
                break;
            }
            if (stalls % 3 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        report(code);
        if (!skipRefused) {
            break;
        }
        // A failing sendmmsg sent nothing, so the datagram at `done` is the refused one, and only
        // that one is skipped.
        ++done;
    }
    return sent;
}

// Beyond this a datagram's head is cut in a batch slot, so larger receive
// limits read one datagram at a time.
constexpr int kMaxBatchSlot = 16384;
// Batches read before the listener looks at its stop event again.
constexpr int kBatchRounds = 64;

// These errors end a read without a report.
bool IsQuietReceiveError(int code) {
    // Nothing waiting, or an ICMP "port unreachable" left by an earlier send.
    return code == EAGAIN || code == EWOULDBLOCK || code == ECONNREFUSED || code == ECONNRESET ||
           code == EINTR;
}

} // namespace

// Holds 32 receive slots of `SlotSize` bytes each, in one contiguous `Store`. Prepare must run
// before every recvmmsg, because the call overwrites each header's `msg_namelen` and `msg_len`.
struct TUDP::TReceiveBatch {
    static constexpr std::size_t kCount = 32;

    explicit TReceiveBatch(std::size_t slotSize) : SlotSize(slotSize), Store(slotSize * kCount) {}

    void Prepare() {
        for (std::size_t i = 0; i < kCount; ++i) {
            Parts[i] = {Store.data() + i * SlotSize, SlotSize};
            Headers[i] = {};
            Headers[i].msg_hdr.msg_name = &From[i];
            Headers[i].msg_hdr.msg_namelen = sizeof From[i];
            Headers[i].msg_hdr.msg_iov = &Parts[i];
            Headers[i].msg_hdr.msg_iovlen = 1;
        }
    }

    std::size_t SlotSize;
    std::vector<std::byte> Store;
    std::array<mmsghdr, kCount> Headers{};
    std::array<iovec, kCount> Parts{};
    std::array<sockaddr_in, kCount> From{};
};

TUDP::TUDP() = default;

TUDP::~TUDP() {
    Close();
}

void TUDP::SetActive(bool value) {
    // Setting the current state again does nothing.
    if (value == active_.load()) {
        return;
    }
    if (value) {
        Open();
        return;
    }
    // Close joins the listener thread, and that thread cannot join itself, so deactivating from
    // inside a handler is refused with an exception.
    if (listener_.joinable() && listener_.get_id() == std::this_thread::get_id()) {
        throw std::logic_error("TUDP deactivated from its own listener thread");
    }
    Close();
}

// Closes before throwing, so a failed activation never leaves a half-open socket behind.
void TUDP::FailActivation(int code, const char* api) {
    Close();
    throw EUDPError(SocketErrorText(code, api));
}

void TUDP::Open() {
    if (defaultPort_.load() == 0) {
        // Port 0 is refused before any socket is made.
        throw EUDPError("监听的端口号为0!");
    }
    int socketError = 0;
    {
        const std::unique_lock<std::shared_mutex> guard(fdLock_);
        // The descriptor is replaced under the exclusive lock, so no sender or receiver holds it
        // during the change.
        fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // errno is captured inside the lock, right after socket(), before any later call can
        // overwrite it.
        socketError = errno;
    }
    if (!fd_.IsOpen()) {
        throw EUDPError(SocketErrorText(socketError, "socket"));
    }
    // Without SO_REUSEADDR a Linux socket already has the address to itself.
    const int broadcast = enableBroadcast_ ? 1 : 0;
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
        FailActivation(errno, "setsockopt");
    }

    std::uint16_t port = defaultPort_.load();
    // With `autoIncPort_`, a port in use moves the attempt to the next one. For example, 5000
    // taken gives 5001, then further ports, up to `kBindAttempts` attempts in total; `port <
    // 0xFFFF` keeps the port from wrapping to 0.
    for (int attempt = 1;; ++attempt) {
        const sockaddr_in local = MakeAddress(defaultIP_, port);
        sockaddr address{};
        std::memcpy(&address, &local, sizeof local);
        if (::bind(fd_.Get(), &address, sizeof local) == 0) {
            break;
        }
        const int code = errno;
        const bool moveOn = autoIncPort_ && (code == EADDRINUSE || code == EINVAL) && port < 0xFFFF &&
                            attempt < kBindAttempts;
        if (!moveOn) {
            // Also after the last port tried: a socket that bound nothing must not pass for active.
            FailActivation(code, "bind");
        }
        ++port;
    }
    // Records the port actually bound, which may differ from the one asked for.
    defaultPort_ = port;

    // A peer set exists only when the socket is bound to a specific address. Otherwise KnowsPeer
    // accepts every address.
    if (defaultIP_ != 0) {
        const std::lock_guard<std::mutex> guard(peerLock_);
        peerSet_ = std::make_unique<TDWORDBloomFilter>(kPeerSetCapacity);
    }
    ApplyBufferSize(SO_SNDBUF, sendBufSize_, "SetSendBufSize");
    ApplyBufferSize(SO_RCVBUF, recvBufSize_, "SetRecvBufSize");

    if (proxyEnabled_.load()) {
        // A failed association does not stop activation. It leaves `proxyState_` at Failed and
        // `relay_` at 0, and proxied sends then report ENOTCONN.
        ConnectProxy();
    }

    if (const int code = stopEvent_.Open(); code != 0) {
        Close();
        throw EUDPError("监听线程 WSACreateEvent error,Code:" + std::to_string(code));
    }
    // `active_` must be true before the thread starts, or ListenerLoop's loop condition would end
    // it at once.
    active_ = true;
    listener_ = std::thread(&TUDP::ListenerLoop, this);
}

void TUDP::Close() noexcept {
    // Clearing `active_` first stops both ListenerLoop and DrainBatches at their next check.
    active_ = false;
    {
        const std::lock_guard<std::mutex> guard(peerLock_);
        peerSet_.reset();
    }
    if (listener_.joinable()) {
        // The stop event wakes the indefinite poll. The thread is joined before the descriptor is
        // closed, so it never polls or reads a descriptor that was closed or reused.
        stopEvent_.Signal();
        listener_.join();
    }
    stopEvent_.Close();
    {
        // Taking the lock exclusively waits for every current sender and receiver to leave before
        // the descriptor goes.
        const std::unique_lock<std::shared_mutex> guard(fdLock_);
        if (fd_.IsOpen()) {
            ::shutdown(fd_.Get(), SHUT_RDWR);
            fd_.Reset();
        }
    }
    const std::lock_guard<std::mutex> guard(proxyLock_);
    DropProxyLocked();
}

// Does nothing while the socket is closed. Setters used before Open therefore only store their
// value, and Open applies it. A failure closes the socket and throws, also when called from a
// setter on an active socket.
void TUDP::ApplyBufferSize(int option, int value, const char* api) {
    int code = 0;
    {
        const std::shared_lock<std::shared_mutex> guard(fdLock_);
        if (!fd_.IsOpen()) {
            return;
        }
        if (::setsockopt(fd_.Get(), SOL_SOCKET, option, &value, sizeof value) != 0) {
            code = errno;
        }
    }
    if (code != 0) {
        FailActivation(code, api);
    }
}

void TUDP::SetSendBufSize(int value) {
    // The new value is stored only after it was applied without an exception.
    if (value != sendBufSize_) {
        ApplyBufferSize(SO_SNDBUF, value, "SetSendBufSize");
        sendBufSize_ = value;
    }
}

void TUDP::SetRecvBufSize(int value) {
    if (value != recvBufSize_) {
        ApplyBufferSize(SO_RCVBUF, value, "SetRecvBufSize");
        recvBufSize_ = value;
    }
}

void TUDP::ListenerLoop() {
    // Index 0 is the socket and index 1 is the stop event. Both descriptors are fixed for the
    // thread's lifetime, because Close joins the thread before changing either.
    std::array<pollfd, 2> waits{pollfd{fd_.Get(), POLLIN, 0}, pollfd{stopEvent_.Get(), POLLIN, 0}};
    while (active_.load()) {
        waits[0].revents = 0;
        waits[1].revents = 0;
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue; // a signal is no reason to stop listening
            }
            ReportSocketError(errno, "poll");
            return;
        }
        // The stop event wins over waiting data. POLLNVAL means the socket descriptor is no longer
        // valid.
        if (waits[1].revents != 0 || (waits[0].revents & POLLNVAL) != 0) {
            return;
        }
        // POLLERR also leads to a read, so that the pending error, such as an ICMP "port
        // unreachable", is taken off the socket by recv.
        if ((waits[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        // Every datagram waiting is read in batches (one system call for up to
        // a batch, no poll between them); through a proxy, or with a receive
        // limit beyond a batch slot, one at a time.
        if (!DrainBatches()) {
            RunReadHandler();
        }
    }
}

void TUDP::RunReadHandler() {
    // Reset before the handler runs, so the check below sees only this handler's reads.
    readCalled_ = false;
    try {
        if (OnUDPRead) {
            OnUDPRead(*this);
        }
    } catch (const std::exception& error) {
        ReportError("OnUDPRead \"" + ExceptionClassName(error) + "\" Excpetion: " + error.what());
    } catch (...) {
        ReportError("OnUDPRead \"unknown\" Excpetion: ");
    }
    if (!readCalled_.load()) {
        // The datagram would wake the loop again at once, for ever.
        std::array<std::byte, 1> scratch{};
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        // During a batch this consumes the pending offer rather than the socket. Otherwise it
        // reads and drops one datagram; a UDP datagram is consumed whole even into one byte.
        ReceiveFrom(scratch, ip, port);
    }
}

bool TUDP::DrainBatches() {
    const int limit = bufferSize_.load();
    // Returning false sends the caller to the one-at-a-time path. The proxy needs the relay header
    // stripped and the sender checked, and a limit outside 1–16384 does not fit a batch slot.
    if (proxyEnabled_.load() || limit <= 0 || limit > kMaxBatchSlot) {
        return false;
    }
    if (!batch_ || batch_->SlotSize != static_cast<std::size_t>(limit)) {
        // The batch is rebuilt only when the receive limit changed since the last drain.
        batch_ = std::make_unique<TReceiveBatch>(static_cast<std::size_t>(limit));
    }
    TReceiveBatch& batch = *batch_;
    // The handlers' answers wait for the end of each batch and leave together.
    struct THoldSends {
        // RAII guard: held datagrams are flushed on every way out of this function, including an
        // early return or an exception from a report.
        explicit THoldSends(TUDP* owner) { tOutbox.Owner = owner; }
        ~THoldSends() {
            SendHeldDatagrams();
            tOutbox.Owner = nullptr;
        }
        THoldSends(const THoldSends&) = delete;
        THoldSends& operator=(const THoldSends&) = delete;
    } holdSends(this);
    // At most 64 rounds of 32, that is 2048 datagrams, are read before control returns to poll, so
    // a flood cannot keep the stop event unseen.
    for (int round = 0; round < kBatchRounds && active_.load(); ++round) {
        batch.Prepare();
        int count = 0;
        {
            const std::shared_lock<std::shared_mutex> guard(fdLock_);
            if (!fd_.IsOpen()) {
                return true;
            }
            // MSG_TRUNC: each length is the datagram's real one, as ReceiveFrom reports it.
            count = ::recvmmsg(fd_.Get(), batch.Headers.data(), TReceiveBatch::kCount,
                               MSG_DONTWAIT | MSG_TRUNC, nullptr);
        }
        if (count < 0) {
            const int code = errno;
            if (!IsQuietReceiveError(code)) {
                ReportSocketError(code, "recvfrom");
            }
            return true;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            // With MSG_TRUNC this may exceed the slot. With 1500-byte slots, a 2000-byte datagram
            // gives `stored` 1500 bytes and `Length` 2000.
            const std::size_t length = batch.Headers[i].msg_len;
            const auto stored = std::span<const std::byte>(batch.Store)
                                    .subspan(i * batch.SlotSize, std::min(length, batch.SlotSize));
            tOffer = {this, stored, length, batch.From[i].sin_addr.s_addr, ntohs(batch.From[i].sin_port)};
            RunReadHandler();
            // Cleared so that a later ReceiveFrom on this thread cannot pick up a datagram that
            // was already delivered.
            tOffer = {};
        }
        SendHeldDatagrams();
        // A short batch means the queue is empty for now. With 40 datagrams waiting, round 0 reads
        // 32 and round 1 reads 8, which ends the drain.
        if (static_cast<std::size_t>(count) < TReceiveBatch::kCount) {
            return true;
        }
    }
    return true;
}

// Exceptions from the error handler are swallowed, so reporting can be done from inside the
// listener's loops.
void TUDP::ReportError(const std::string& message) {
    if (!OnUDPError) {
        return;
    }
    try {
        OnUDPError(*this, message);
    } catch (...) {
        // An error report must not end the caller's loop.
    }
}

void TUDP::ReportSocketError(int code, const char* api) {
    ReportError(SocketErrorText(code, api));
}

void TUDP::SetProxyInfo(const TProxyInfo& info) {
    // The check happens before any state changes, so rejected settings leave the old ones in
    // place.
    if (!Socks5CredentialsFit(info)) {
        throw EUDPError("SOCKS5 代理的用户名或密码超过255字节");
    }
    {
        const std::lock_guard<std::mutex> guard(proxyLock_);
        proxyInfo_ = info;
        // The stored copy always has Enabled false. The live switch is `proxyEnabled_`, which
        // ProxyInfo merges back in.
        proxyInfo_.Enabled = false;
        // The old association is dropped so that new settings never keep using a relay granted
        // under the old ones.
        DropProxyLocked();
    }
    proxyEnabled_ = info.Enabled;
    if (info.Enabled && active_.load()) {
        ConnectProxy();
    }
}

TProxyInfo TUDP::ProxyInfo() const {
    const std::lock_guard<std::mutex> guard(proxyLock_);
    TProxyInfo info = proxyInfo_;
    info.Enabled = proxyEnabled_.load();
    return info;
}

void TUDP::SetProxyEnabled(bool value) {
    // The exchange makes setting the current value a no-op. Enabling while inactive only takes
    // effect at the next Open.
    if (proxyEnabled_.exchange(value) == value) {
        return;
    }
    if (!value) {
        const std::lock_guard<std::mutex> guard(proxyLock_);
        DropProxyLocked();
    } else if (active_.load()) {
        ConnectProxy();
    }
}

TSocks5Address TUDP::RelayAddress() const {
    return UnpackRelay(relay_.load());
}

// The caller holds `proxyLock_`. Closing the control connection ends the association at the proxy,
// and `relay_` 0 makes SendTo report ENOTCONN and ReceiveFrom drop incoming datagrams.
void TUDP::DropProxyLocked() noexcept {
    control_.Reset();
    relay_ = 0;
    proxyState_ = TProxyState::Failed;
}

bool TUDP::ConnectProxy() {
    // `proxyLock_` is held through the whole handshake, up to `proxyTimeout_`, so concurrent
    // changes to the proxy wait for it.
    const std::lock_guard<std::mutex> guard(proxyLock_);
    DropProxyLocked();
    proxyState_ = TProxyState::Pending;
    TSocks5Address local;
    {
        const std::shared_lock<std::shared_mutex> fdGuard(fdLock_);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        sockaddr address{};
        if (!fd_.IsOpen() || ::getsockname(fd_.Get(), &address, &length) != 0) {
            proxyState_ = TProxyState::Failed;
            return false;
        }
        std::memcpy(&bound, &address, sizeof bound);
        // The proxy is told the socket's own bound address and port. A socket bound to any address
        // therefore sends IP 0.
        local = {bound.sin_addr.s_addr, ntohs(bound.sin_port)};
    }
    auto association = Socks5Associate(proxyInfo_, local, proxyTimeout_);
    if (!association) {
        proxyState_ = TProxyState::Failed;
        return false;
    }
    control_ = std::move(association->Control);
    relay_ = PackRelay(association->Relay);
    proxyState_ = TProxyState::Connected;
    return true;
}

bool TUDP::SendTo(std::uint32_t peerIP, std::uint16_t peerPort, std::span<const std::byte> data) {
    if (peerIP == 0 || peerIP == 0xFFFFFFFFU || peerPort == 0) {
        return false;
    }
    const std::shared_lock<std::shared_mutex> guard(fdLock_);
    if (!fd_.IsOpen()) {
        return false;
    }
    const bool proxied = proxyEnabled_.load();
    std::array<std::byte, kSocks5UdpHeaderSize> header{};
    sockaddr_in target = MakeAddress(peerIP, peerPort);
    // Inside a batch the datagram is only queued, and `true` means accepted for the flush, not yet
    // sent.
    if (!proxied && tOutbox.Owner == this) {
        Hold(target, data);
        return true;
    }
    if (proxied) {
        const TSocks5Address relay = RelayAddress();
        if (relay.IP == 0) {
            ReportSocketError(ENOTCONN, "sendto");
            return false;
        }
        WriteSocks5UdpHeader(header, {peerIP, peerPort});
        // Through the proxy, every datagram goes to the relay, and the real destination travels in
        // the header.
        target = MakeAddress(relay.IP, relay.Port);
    }
    std::array<iovec, 2> parts{};
    std::size_t partCount = 0;
    if (proxied) {
        parts[partCount++] = {header.data(), header.size()};
    }
    // sendmsg does not write through the data pointer.
    parts[partCount++] = {const_cast<std::byte*>(data.data()), data.size()};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = parts.data();
    message.msg_iovlen = partCount;

    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (::sendmsg(fd_.Get(), &message, MSG_NOSIGNAL) >= 0) {
            return true;
        }
        const int code = errno;
        if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR) {
            ReportSocketError(code, "sendto");
            return false;
        }
        // Up to `kSendAttempts` tries on a full buffer, sleeping 1 ms after every third one.
        // Running out of attempts returns false without a report.
        if (attempt % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return false;
}

std::size_t TUDP::SendBatch(std::uint32_t peerIP, std::uint16_t peerPort,
                            std::span<const std::span<const std::byte>> datagrams) {
    // The proxied path stops at the first failed send and returns how many datagrams were sent
    // before it.
    if (proxyEnabled_.load()) {
        // Each datagram needs its own relay header: one at a time.
        std::size_t sent = 0;
        while (sent < datagrams.size() && SendTo(peerIP, peerPort, datagrams[sent])) {
            ++sent;
        }
        return sent;
    }
    if (peerIP == 0 || peerIP == 0xFFFFFFFFU || peerPort == 0) {
        return 0;
    }
    const std::shared_lock<std::shared_mutex> guard(fdLock_);
    if (!fd_.IsOpen()) {
        return 0;
    }
    sockaddr_in target = MakeAddress(peerIP, peerPort);
    // Inside a batch every datagram is queued, and all of them count as accepted.
    if (tOutbox.Owner == this) {
        for (const auto datagram : datagrams) {
            Hold(target, datagram);
        }
        return datagrams.size();
    }
    std::vector<mmsghdr> headers(datagrams.size());
    std::vector<iovec> parts(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // sendmmsg does not write through the data pointers.
        parts[i] = {const_cast<std::byte*>(datagrams[i].data()), datagrams[i].size()};
        headers[i].msg_hdr.msg_name = &target;
        headers[i].msg_hdr.msg_namelen = sizeof target;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // `skipRefused` is false, so a refusal stops the batch and the return value counts only what
    // went before it. Every datagram shares one `target`.
    return SendMessages(fd_.Get(), headers, false, kSendAttempts,
                        [this](int code) { ReportSocketError(code, "sendto"); });
}

// Called with `fdLock_` held shared, because a flush here uses `fd_`. Entries keep offsets, not
// pointers, since `Bytes` may reallocate as it grows.
void TUDP::Hold(const sockaddr_in& target, std::span<const std::byte> datagram) {
    TOutbox& box = tOutbox;
    // Flushes first when one more datagram would exceed either cap. A single datagram larger than
    // 256 KiB is still queued, alone, after the flush.
    if (box.Entries.size() == kOutboxEntries || box.Bytes.size() + datagram.size() > kOutboxBytes) {
        SendHeldLocked();
    }
    box.Entries.push_back({box.Bytes.size(), datagram.size(), target});
    box.Bytes.insert(box.Bytes.end(), datagram.begin(), datagram.end());
}

void TUDP::SendHeldLocked() {
    TOutbox& box = tOutbox;
    if (box.Entries.empty()) {
        return;
    }
    // Pointers into `Bytes` are taken only now, when the buffer no longer grows.
    std::vector<mmsghdr> headers(box.Entries.size());
    std::vector<iovec> parts(box.Entries.size());
    for (std::size_t i = 0; i < box.Entries.size(); ++i) {
        TOutbox::TEntry& entry = box.Entries[i];
        parts[i] = {box.Bytes.data() + entry.Offset, entry.Length};
        headers[i].msg_hdr.msg_name = &entry.Target;
        headers[i].msg_hdr.msg_namelen = sizeof entry.Target;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // Datagrams to several peers: one refused (an unreachable network, say) holds up no other.
    SendMessages(fd_.Get(), headers, true, kSendAttempts,
                 [this](int code) { ReportSocketError(code, "sendto"); });
    // The box is cleared even when some datagrams were refused or the stall limit was reached;
    // those are dropped.
    box.Entries.clear();
    box.Bytes.clear();
}

void TUDP::SendHeldDatagrams() {
    // Works on the outbox's owner rather than on an object, so the batch guard can call it, and it
    // takes that owner's shared lock itself.
    if (TUDP* owner = tOutbox.Owner; owner != nullptr) {
        const std::shared_lock<std::shared_mutex> guard(owner->fdLock_);
        if (owner->fd_.IsOpen()) {
            owner->SendHeldLocked();
        }
    }
}

int TUDP::ReceiveFrom(std::span<std::byte> buffer, std::uint32_t& peerIP, std::uint16_t& peerPort) {
    // Tells RunReadHandler that the handler did read, whichever path follows.
    readCalled_ = true;
    peerIP = 0;
    peerPort = 0;
    if (tOffer.Owner == this) {
        const TOffer offer = std::exchange(tOffer, TOffer{});
        const int limit = bufferSize_.load();
        // The copy is bounded by both the buffer and the receive limit, but the real length is
        // returned. With a 512-byte buffer, limit 1500 and a 2000-byte datagram, 512 bytes are
        // copied and 2000 is returned.
        const std::size_t room = limit <= 0 ? 0 : std::min(buffer.size(), static_cast<std::size_t>(limit));
        std::copy_n(offer.Stored.begin(), std::min(room, offer.Stored.size()), buffer.begin());
        peerIP = offer.IP;
        peerPort = offer.Port;
        return static_cast<int>(offer.Length);
    }
    const std::shared_lock<std::shared_mutex> guard(fdLock_);
    if (!fd_.IsOpen()) {
        return -1;
    }
    const int limit = bufferSize_.load();
    const std::size_t room = limit <= 0 ? 0 : std::min(buffer.size(), static_cast<std::size_t>(limit));
    const bool proxied = proxyEnabled_.load();

    std::array<std::byte, kSocks5UdpHeaderSize> header{};
    std::array<iovec, 2> parts{};
    std::size_t partCount = 0;
    if (proxied) {
        // Through the proxy the relay header is read into its own array, so the payload lands at
        // the start of `buffer`.
        parts[partCount++] = {header.data(), header.size()};
    }
    parts[partCount++] = {buffer.data(), room};
    sockaddr_in from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = parts.data();
    message.msg_iovlen = partCount;

    // MSG_TRUNC: the result is the datagram's real length, so that a longer
    // datagram is recognised instead of being taken for a short one.
    const ssize_t received = ::recvmsg(fd_.Get(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        const int code = errno;
        if (!IsQuietReceiveError(code)) {
            ReportSocketError(code, "recvfrom");
        }
        return -1;
    }
    if (!proxied) {
        peerIP = from.sin_addr.s_addr;
        peerPort = ntohs(from.sin_port);
        return static_cast<int>(received);
    }
    // Through the proxy only the relay speaks; anything else is a forgery.
    const TSocks5Address relay = RelayAddress();
    // Datagrams that are dropped return 0, not -1, so a caller can tell them apart from a failed
    // read.
    if (relay.IP == 0 || from.sin_addr.s_addr != relay.IP || ntohs(from.sin_port) != relay.Port) {
        return 0;
    }
    const auto sender = ParseSocks5UdpHeader(
        std::span<const std::byte>(header).first(std::min<std::size_t>(header.size(), received)));
    if (!sender) {
        return 0;
    }
    peerIP = sender->IP;
    peerPort = sender->Port;
    // The header is subtracted from the real length: 110 bytes received gives a 100-byte payload.
    return static_cast<int>(received - static_cast<ssize_t>(kSocks5UdpHeaderSize));
}

void TUDP::RememberPeer(std::uint32_t ip) {
    const std::lock_guard<std::mutex> guard(peerLock_);
    if (!peerSet_) {
        return;
    }
    // When Add throws EIOBlockLinkedLists, the set is replaced by an empty one of the same
    // capacity, which then holds only this address.
    try {
        peerSet_->Add(ip);
    } catch (const EIOBlockLinkedLists&) {
        // Full: the addresses heard from most recently matter most.
        peerSet_ = std::make_unique<TDWORDBloomFilter>(kPeerSetCapacity);
        peerSet_->Add(ip);
    }
}

bool TUDP::KnowsPeer(std::uint32_t ip) {
    const std::lock_guard<std::mutex> guard(peerLock_);
    // Without a set, every address counts as known.
    return !peerSet_ || peerSet_->Contains(ip, false);
}

void TUDP::RefreshPeerSet() {
    const std::lock_guard<std::mutex> guard(peerLock_);
    // The set is replaced by an empty one once it holds more than 90% of `kPeerSetCapacity`
    // entries.
    if (peerSet_ && static_cast<double>(peerSet_->Count()) / kPeerSetCapacity > 0.9) {
        peerSet_ = std::make_unique<TDWORDBloomFilter>(kPeerSetCapacity);
    }
}

std::uint32_t TUDP::PeerCount() {
    const std::lock_guard<std::mutex> guard(peerLock_);
    return peerSet_ ? peerSet_->Count() : 0;
}

} // namespace ravix
