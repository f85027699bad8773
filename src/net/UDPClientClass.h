#pragma once

// The component through which the program talks UDP. It owns the sockets,
// turns command messages into command frames (fragmented, scrambled,
// checksummed) and back, matches replies to the requests that wait for them,
// hands every other command message to the application on a pool of work
// threads, and passes data frames straight on from the listener threads.
//
// Threads: one listener per socket runs the receive handler,
// OnUDPClientFTPData and OnUDPClientRead for the messages OnUDPClientInline
// chooses; WorkThreadCount work threads run frame processing, reply
// matching and OnUDPClientRead for the rest, several at once; with UsedMulIPBind a
// maintenance thread renews full peer sets. Send, SendRaw and Request may be
// called from any thread, handlers included.
//
// Lock order: socketsLock_ (shared by senders), then a socket's own locks.
// pendingLock_ and the assembler's partial-message lock are leaves: neither is
// held while a handler runs or while sending, and they never nest.

#include "core/CmdStreamClass.h"
#include "core/Queues.h"
#include "net/CmdFrame.h"
#include "net/FrameAssembler.h"
#include "net/UDPClass.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ravix {

class TUDPClient;

// A received command message as handed to the application.
struct TRecvData {
    const std::byte* Data = nullptr;
    int DataLength = 0;
    // The work thread's buffer for an immediate reply (kReplyBufferSize bytes).
    std::byte* ReplyBuffer = nullptr;
    // Set above 0 by a handler to have that many bytes of ReplyBuffer sent
    // back with the message's flags, sequence and user id.
    int ReplyLength = 0;
    std::uint32_t UserID = 0;
    std::uint32_t Sequence = 0;
    std::uint32_t PeerIP = 0;   // network order
    std::uint16_t PeerPort = 0; // host order
    std::uint8_t FrameKind = kFrameKindCmd;
    std::uint8_t Flags = 0;
    TUDP* Socket = nullptr;
};

class TUDPWorkThread {
public:
    static constexpr std::size_t kReplyBufferSize = 12288;

    TUDPWorkThread(TUDPClient& client, int index);
    TUDPWorkThread(const TUDPWorkThread&) = delete;
    TUDPWorkThread& operator=(const TUDPWorkThread&) = delete;

    [[nodiscard]] TUDPClient& Client() const { return client_; }
    [[nodiscard]] int Index() const { return index_; }

    // For handlers running on this thread, to parse and to build answers.
    TCmdStream Stream;

private:
    friend class TUDPClient;

    TUDPClient& client_;
    int index_;
    std::array<std::byte, kReplyBufferSize> replyBuffer_{};
    std::array<std::byte, TFrameAssembler::kMessageCapacity> messageBuffer_{};
    std::jthread thread_;
};

// Protocol intervals; tests shorten them, the program keeps the defaults.
struct TUDPClientTimings {
    std::chrono::milliseconds PartialExpiry = TFrameAssembler::kDefaultExpiry;
    int MaintenanceWaits = 601;
    std::chrono::milliseconds MaintenanceStep{500};
    // The local host's IPv4 addresses (network order), for UsedMulIPBind;
    // nothing when the look-up fails. Empty: look up the host name.
    std::function<std::optional<std::vector<std::uint32_t>>()> LocalAddresses;
    // Datagrams dropped for want of a receive buffer are reported at most once per interval.
    std::chrono::milliseconds DropReportInterval{10000};
};

class TUDPClient {
public:
    using TUDPClientReadEvent = std::function<void(TUDPWorkThread& sender, TRecvData& recvData)>;
    using TUDPClientFTPDataEvent = std::function<void(TUDP& sender, std::span<const std::byte> buffer,
                                                      std::uint32_t peerIP, std::uint16_t peerPort)>;
    using TErrorNotifyEvent = std::function<void(TUDPClient& sender, const std::string& errorMessage)>;

    // A receive buffer: socket number (32 bits), peer address (32), peer port
    // (16), datagram length (16), then the datagram.
    static constexpr std::size_t kReceiveHeadSize = 12;
    static constexpr std::size_t kReceiveBufferSize = kReceiveHeadSize + kMaxDatagramSize;
    static constexpr std::size_t kMaxSockets = 10;
    static constexpr int kDefaultPort = 2010;
    // Socket buffers of the client's sockets: a peer answers a piece request
    // with a burst of data frames, two requests in flight, and a few
    // downloads at once must fit while the listener catches up. The system
    // caps them at its own maximum (net.core.rmem_max, wmem_max).
    static constexpr int kSocketBufferSize = 1 << 20;

    TUDPClient();
    ~TUDPClient();
    TUDPClient(const TUDPClient&) = delete;
    TUDPClient& operator=(const TUDPClient&) = delete;

    [[nodiscard]] bool Active() const { return active_.load(); }
    // Activation raises EUDPError when no socket can be bound; the client then stays inactive.
    void SetActive(bool value);

    [[nodiscard]] std::uint32_t UserID() const { return userID_.load(); }
    void SetUserID(std::uint32_t value) { userID_ = value; }
    // The port to bind; after activation the port actually bound. Changed only while inactive.
    [[nodiscard]] int DefaultPort() const { return defaultPort_.load(); }
    void SetDefaultPort(int value);
    // The local address to bind (network order); 0, the default, binds every
    // local address. Ignored with UsedMulIPBind. Changed only while inactive.
    [[nodiscard]] std::uint32_t BindIP() const { return bindIP_.load(); }
    void SetBindIP(std::uint32_t value);
    [[nodiscard]] bool UsedMulIPBind() const { return usedMulIPBind_.load(); }
    void SetUsedMulIPBind(bool value);
    [[nodiscard]] bool ServerMode() const { return serverMode_; }
    void SetServerMode(bool value);
    [[nodiscard]] int MaxBufferCount() const { return maxBufferCount_; }
    void SetMaxBufferCount(int value);
    [[nodiscard]] int WorkThreadCount() const { return workThreadCount_; }
    void SetWorkThreadCount(int value);
    // The application's shutdown flag: waits and requests end early once it is set.
    void SetShutdownFlag(const std::atomic<bool>* flag) { shutdownFlag_ = flag; }
    // Test-only: shorter protocol intervals and a chosen address list. Only while inactive.
    void SetTimingsForTest(TUDPClientTimings timings);

    // SOCKS5 proxy for every socket, now and after later activations. Raises
    // EUDPError when the credentials do not fit the negotiation or the port is
    // outside 1 to 65535.
    void SetProxy(const TProxyInfo& info);
    // Asks `getProxy` for the proxy of connection kind 0 and, when one is to be
    // used, sets it and enables it; otherwise leaves the proxy as it is.
    bool ApplyProxy(const TGetProxyEvent& getProxy);

    // A command message arrived that is not a reply to a pending request.
    TUDPClientReadEvent OnUDPClientRead;
    // Whether a one-fragment command message (its payload given) goes to
    // OnUDPClientRead at once on the listener thread that read it rather than
    // through the work threads: for messages that must be answered with the
    // least delay and whose handling never waits. Unset: none.
    std::function<bool(std::span<const std::byte> payload)> OnUDPClientInline;
    // A data frame with a correct checksum arrived; `buffer` is its body (bytes 5 to the end).
    TUDPClientFTPDataEvent OnUDPClientFTPData;
    // A non-fatal error, as text (the sockets' errors included).
    TErrorNotifyEvent OnUDPClientError;

    // A command message without waiting; true when its last fragment was handed to a socket.
    bool Send(std::uint32_t peerIP, std::uint16_t peerPort, std::span<const std::byte> data,
              std::uint32_t sequence = 0, std::uint32_t userID = 0);
    // Sends a request and waits for its reply from the same address and port.
    // A reply longer than `reply` is refused (the wait goes on). `replyLength`
    // is the reply's length, 0 when none came.
    bool Request(std::uint32_t peerIP, std::uint16_t peerPort, std::span<const std::byte> data,
                 std::span<std::byte> reply, int& replyLength, std::uint32_t sequence = 0,
                 std::uint32_t userID = 0, std::uint32_t timeoutMs = 5000);
    // One command message as 1 to 8 frames; messages above 10271 bytes are not sent.
    bool SendFrame(std::uint32_t peerIP, std::uint16_t peerPort, std::span<const std::byte> data,
                   std::uint8_t flags, std::uint32_t sequence, std::uint32_t userID, TUDP* socket);
    // One datagram, unchanged (data frames). `socket` nullptr chooses automatically.
    bool SendRaw(std::uint32_t peerIP, std::uint16_t peerPort, TUDP* socket, std::span<const std::byte> data);
    // Several datagrams to one peer, unchanged and in order, in as few system
    // calls as possible; the number handed over.
    std::size_t SendRawBatch(std::uint32_t peerIP, std::uint16_t peerPort, TUDP* socket,
                             std::span<const std::span<const std::byte>> datagrams);
    std::uint32_t NextSequence();

    // The sockets in creation order (valid while active), and the default one.
    [[nodiscard]] std::vector<TUDP*> Sockets() const;
    [[nodiscard]] TUDP* DefaultSocket() const;
    // Inspection of the bounded resources.
    [[nodiscard]] std::size_t PartialMessageCount() const { return assembler_.PartialCount(); }
    [[nodiscard]] std::size_t MaxPartialMessages() const { return assembler_.MaxPartials(); }
    [[nodiscard]] int BuffersInUse() const { return buffersInUse_.load(); }
    // Datagrams read and dropped because every receive buffer was taken, since construction.
    [[nodiscard]] std::uint64_t DroppedDatagramCount() const { return droppedDatagrams_.load(); }
    [[nodiscard]] std::size_t PendingRequestCount() const;

    // Runs one datagram through the work threads' processing on the calling
    // thread, as if `socket` had received it. For the fuzz target and tests.
    void ProcessDatagramForTest(std::span<const std::byte> datagram, std::uint32_t peerIP,
                                std::uint16_t peerPort);

private:
    struct TPendingRequest {
        std::uint32_t Sequence = 0;
        std::uint32_t PeerIP = 0;
        std::uint16_t PeerPort = 0;
        std::span<std::byte> Reply;
        int Received = 0;
    };

    void Open();
    // Deactivation reports the drops not yet reported; destruction does not.
    void Close(bool reportDrops = true);
    std::unique_ptr<TUDP> MakeSocket(std::uint32_t ip, int eventIndex, std::uint16_t port);
    std::optional<std::vector<std::uint32_t>> LocalAddresses() const;
    void ReadHandler(TUDP& socket, std::uint32_t socketNumber, TUDPWorkThread& listenerThread);
    // Handles the command frame on the listener when OnUDPClientInline wants it.
    bool HandledInline(TUDPWorkThread& listenerThread, std::span<const std::byte> datagram,
                       std::uint32_t socketNumber, std::uint32_t peerIP, std::uint16_t peerPort);
    void WorkLoop(TUDPWorkThread& thread, const std::stop_token& stop);
    void MaintenanceLoop(const std::stop_token& stop);
    void ProcessBuffer(TUDPWorkThread& thread, std::span<std::byte> datagram, std::uint32_t socketNumber,
                       std::uint32_t peerIP, std::uint16_t peerPort);
    void DeliverFrame(TUDPWorkThread& thread, const TOpenedCmdFrame& frame, std::uint32_t socketNumber,
                      std::uint32_t peerIP, std::uint16_t peerPort);
    void Deliver(TUDPWorkThread& thread, TRecvData& recvData);
    bool DeliverReply(const TRecvData& recvData);
    void ReturnBuffer(std::byte* buffer);
    void ReportError(const std::string& message);
    // Reports the drops counted since the last report, once the interval has passed or when `now`.
    void ReportDrops(bool now);
    [[nodiscard]] bool ShuttingDown() const;
    [[nodiscard]] TUDP* SocketByNumber(std::uint32_t number) const;
    // `socket` when it is one of this client's, else the one that knows the
    // peer or the default; nullptr when none can send. Under socketsLock_.
    TUDP* ChooseSocketLocked(std::uint32_t peerIP, TUDP* socket) const;

    std::atomic<bool> active_ = false;
    std::atomic<std::uint32_t> userID_;
    std::atomic<int> defaultPort_ = kDefaultPort;
    std::atomic<std::uint32_t> bindIP_ = 0;
    std::atomic<bool> usedMulIPBind_ = false;
    bool serverMode_ = false;
    int maxBufferCount_ = 256;
    int workThreadCount_ = 5;
    const std::atomic<bool>* shutdownFlag_ = nullptr;
    TUDPClientTimings timings_;
    std::atomic<std::uint32_t> sequence_;

    // Guards sockets_ and defaultSocket_ against being freed under a sender.
    mutable std::shared_mutex socketsLock_;
    std::vector<std::unique_ptr<TUDP>> sockets_;
    TUDP* defaultSocket_ = nullptr;
    // Guards proxy_.
    mutable std::mutex proxyLock_;
    TProxyInfo proxy_;

    std::unique_ptr<TStaticBufferQueue> queue_;
    std::atomic<int> buffersInUse_ = 0;
    std::atomic<std::uint64_t> droppedDatagrams_ = 0;
    std::atomic<std::uint64_t> unreportedDrops_ = 0;
    // Steady-clock ticks of the last drop report; 0 before the first.
    std::atomic<std::int64_t> lastDropReport_ = 0;
    std::counting_semaphore<> queued_{0};
    std::vector<std::unique_ptr<TUDPWorkThread>> workThreads_;
    std::unique_ptr<TUDPWorkThread> testThread_;
    std::jthread maintenance_;
    std::mutex maintenanceLock_;
    std::condition_variable_any maintenanceWake_;

    TFrameAssembler assembler_;

    // Guards pending_ and the records it points to; pendingArrived_ wakes waiting requests.
    mutable std::mutex pendingLock_;
    std::condition_variable pendingArrived_;
    std::vector<TPendingRequest*> pending_;
};

} // namespace ravix
