#pragma once

// One bound IPv4 UDP socket: a listener thread that calls the owner for every
// datagram (read from the system in batches), sends with a short retry on a full send buffer, an optional
// SOCKS5 relay for all traffic, and, when bound to one local address, the set of remote addresses heard from,
// so that an owner of several sockets can answer each peer from the socket the peer knows.
//
// Configure while inactive; SetActive(true) binds and starts the listener,
// SetActive(false) joins it and closes everything. SendTo may be called from
// any thread at any time.
//
// Lock order: proxyLock_, then fdLock_; peerLock_ is taken alone. No lock is
// held while OnUDPRead or OnUDPError runs, except that OnUDPError may run under
// fdLock_ (shared) from SendTo and ReceiveFrom: the handler must not change
// the socket's activation.

#include "core/DWORDBloomFilter.h"
#include "core/IOFileDescriptor.h"
#include "net/EventFd.h"
#include "net/ProxyTypes.h"
#include "net/Socks5.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include <netinet/in.h>

namespace ravix {

class EUDPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TProxyState : std::uint8_t { Pending = 0, Connected = 1, Failed = 2 };

class TUDP {
public:
    using TUDPReadEvent = std::function<void(TUDP& sender)>;
    using TUDPErrorEvent = std::function<void(TUDP& sender, const std::string& errorMessage)>;

    static constexpr int kDefaultBufferSize = 4088;
    static constexpr int kDefaultSocketBufferSize = 32768;
    static constexpr int kBindAttempts = 20;
    static constexpr int kSendAttempts = 10;
    static constexpr std::uint32_t kPeerSetCapacity = TDWORDBloomFilter::kDefaultCapacity;
    static constexpr std::chrono::milliseconds kProxyTimeout{5000};

    TUDP();
    ~TUDP();
    TUDP(const TUDP&) = delete;
    TUDP& operator=(const TUDP&) = delete;

    [[nodiscard]] bool Active() const { return active_.load(); }
    // Raises EUDPError when the socket cannot be opened, configured or bound;
    // the component then stays inactive.
    void SetActive(bool value);

    // Local address to bind, network order; 0 binds to all addresses.
    [[nodiscard]] std::uint32_t DefaultIP() const { return defaultIP_; }
    void SetDefaultIP(std::uint32_t value) { defaultIP_ = value; }
    // The port to bind; after activation the port actually bound.
    [[nodiscard]] std::uint16_t DefaultPort() const { return defaultPort_.load(); }
    void SetDefaultPort(std::uint16_t value) { defaultPort_ = value; }
    [[nodiscard]] bool AutoIncPort() const { return autoIncPort_; }
    void SetAutoIncPort(bool value) { autoIncPort_ = value; }
    [[nodiscard]] bool EnableBroadcast() const { return enableBroadcast_; }
    void SetEnableBroadcast(bool value) { enableBroadcast_ = value; }
    // Largest datagram a receive accepts.
    [[nodiscard]] int BufferSize() const { return bufferSize_.load(); }
    void SetBufferSize(int value) { bufferSize_ = value; }
    [[nodiscard]] int SendBufSize() const { return sendBufSize_; }
    // Applied at once while active; a refusal closes the socket and raises EUDPError.
    void SetSendBufSize(int value);
    [[nodiscard]] int RecvBufSize() const { return recvBufSize_; }
    void SetRecvBufSize(int value);
    // A number the owner gives the socket; not used here.
    [[nodiscard]] int EventIndex() const { return eventIndex_; }
    void SetEventIndex(int value) { eventIndex_ = value; }

    // Proxy address and credentials. Raises EUDPError when the user name or
    // the password does not fit the SOCKS5 negotiation (255 bytes each).
    // Enabled is applied as by SetProxyEnabled.
    void SetProxyInfo(const TProxyInfo& info);
    [[nodiscard]] TProxyInfo ProxyInfo() const;
    [[nodiscard]] bool ProxyEnabled() const { return proxyEnabled_.load(); }
    // True associates at once when active; False drops the association.
    void SetProxyEnabled(bool value);
    [[nodiscard]] TProxyState ProxyState() const { return proxyState_.load(); }
    // The relay the proxy assigned; zero when there is none.
    [[nodiscard]] TSocks5Address RelayAddress() const;

    // A datagram is waiting; the handler calls ReceiveFrom once.
    TUDPReadEvent OnUDPRead;
    // A non-fatal socket error, as text.
    TUDPErrorEvent OnUDPError;

    // Hands one datagram to the system (through the relay when the proxy is
    // enabled). Refused for address 0 or 255.255.255.255, port 0, or while inactive.
    bool SendTo(std::uint32_t peerIP, std::uint16_t peerPort, std::span<const std::byte> data);
    // Several datagrams to one peer in as few system calls as the system
    // allows, in order; the number handed over (stops at the first refusal).
    std::size_t SendBatch(std::uint32_t peerIP, std::uint16_t peerPort,
                          std::span<const std::span<const std::byte>> datagrams);

    // Receives one datagram into `buffer` without waiting, storing at most
    // min(buffer.size(), BufferSize()) bytes. Returns the datagram's full
    // length, which is larger than the buffer when the datagram did not fit
    // (only its head was stored; the caller drops it); -1 on a socket error or
    // when none was waiting; 0 for a proxied datagram without a valid header
    // or one that did not come from the relay.
    int ReceiveFrom(std::span<std::byte> buffer, std::uint32_t& peerIP, std::uint16_t& peerPort);

    // The peer address set exists only while active with a non-zero DefaultIP.
    // A full set is renewed rather than refusing the address.
    void RememberPeer(std::uint32_t ip);
    // True without a peer address set, else whether `ip` is in it.
    [[nodiscard]] bool KnowsPeer(std::uint32_t ip);
    // Starts an empty set when the set is more than 90 % full.
    void RefreshPeerSet();
    [[nodiscard]] std::uint32_t PeerCount();

    // Negotiates the relay; true when the association is up. Blocks for up to
    // the proxy time-out.
    bool ConnectProxy();

    // Test-only: a shorter wait for the proxy than the protocol's 5 seconds.
    void SetProxyTimeoutForTest(std::chrono::milliseconds value) { proxyTimeout_ = value; }

private:
    void Open();
    void Close() noexcept;
    void ListenerLoop();
    void RunReadHandler();
    // What a handler sends through its own socket waits until the listener
    // has handled the datagrams read with it, then leaves in one go.
    void Hold(const sockaddr_in& target, std::span<const std::byte> datagram);
    static void SendHeldDatagrams();
    // Under fdLock_ (shared), with the socket open.
    void SendHeldLocked();
    // Reads what waits in batches and runs the handler once per datagram;
    // false when the batch path cannot serve the current settings.
    bool DrainBatches();
    void ApplyBufferSize(int option, int value, const char* api);
    void ReportError(const std::string& message);
    void ReportSocketError(int code, const char* api);
    void DropProxyLocked() noexcept;
    [[noreturn]] void FailActivation(int code, const char* api);

    std::atomic<bool> active_ = false;
    std::uint32_t defaultIP_ = 0;
    std::atomic<std::uint16_t> defaultPort_ = 0;
    bool autoIncPort_ = false;
    bool enableBroadcast_ = false;
    std::atomic<int> bufferSize_ = kDefaultBufferSize;
    int sendBufSize_ = kDefaultSocketBufferSize;
    int recvBufSize_ = kDefaultSocketBufferSize;
    int eventIndex_ = 0;
    std::chrono::milliseconds proxyTimeout_ = kProxyTimeout;

    // Guards fd_ being opened and closed: senders hold it shared.
    mutable std::shared_mutex fdLock_;
    TIOFileDescriptor fd_;

    TEventFd stopEvent_;
    std::thread listener_;
    // Set by ReceiveFrom so that the listener knows whether the handler took the datagram.
    std::atomic<bool> readCalled_ = false;
    // The listener's batch of received datagrams; only the listener thread touches it.
    struct TReceiveBatch;
    std::unique_ptr<TReceiveBatch> batch_;

    // Guards proxyInfo_ and control_, and runs one negotiation at a time.
    mutable std::mutex proxyLock_;
    TProxyInfo proxyInfo_;
    TIOFileDescriptor control_;
    std::atomic<bool> proxyEnabled_ = false;
    std::atomic<TProxyState> proxyState_ = TProxyState::Failed;
    // The relay as address << 16 | port, read by senders without a lock.
    std::atomic<std::uint64_t> relay_ = 0;

    // Guards peerSet_ (the set itself is thread-safe; replacing it is not).
    std::mutex peerLock_;
    std::unique_ptr<TDWORDBloomFilter> peerSet_;
};

} // namespace ravix
