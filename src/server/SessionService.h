#pragma once

// The registration server and a group-0 command server in one: user ids and
// registration versions, the server list, log-in and keep-alive replies that
// carry the address the service saw, log-out, pings and the NAT verdict
// notice that follows an answered ping. It speaks through a TUDPClient in
// server mode, the same frame code the client uses.

#include "net/UDPClientClass.h"
#include "server/LiveSessions.h"
#include "server/RateLimiter.h"
#include "server/ServerLog.h"
#include "server/SessionConfig.h"
#include "server/StateStore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravix {

// The verdict on a client's reachability from the address it claims (local)
// and the one the service saw: 0 when they agree, 4 when only the port was
// changed, 1 when only the address was, 3 when both were.
std::uint8_t NATVerdict(std::uint32_t localIP, std::uint16_t localPort, std::uint32_t seenIP,
                        std::uint16_t seenPort);

class TSessionService {
public:
    using TLogEvent = std::function<void(std::string_view line)>;
    // Messages of other codes (the later groups' services).
    using TOtherMessageEvent = std::function<void(TUDPWorkThread& sender, TRecvData& recvData)>;

    // The sessions live in memory and reach the store in batches.
    TSessionService(TSessionConfig config, std::shared_ptr<TStateStore> store);
    ~TSessionService();
    TSessionService(const TSessionService&) = delete;
    TSessionService& operator=(const TSessionService&) = delete;

    // Binds the configured UDP address and port and starts the work threads;
    // raises ESessionConfig when the host is no address of this machine,
    // EUDPError when the port cannot be bound.
    void Start();
    void Stop();
    [[nodiscard]] bool Active() const { return udp_.Active(); }
    // The port bound (the configured one).
    [[nodiscard]] std::uint16_t Port() const;
    [[nodiscard]] const TSessionConfig& Config() const { return config_; }
    [[nodiscard]] TUDPClient& UDP() { return udp_; }
    [[nodiscard]] TLiveSessions& Sessions() { return sessions_; }
    // Where clients reach this instance (set by Start).
    [[nodiscard]] std::uint32_t SelfIP() const { return selfIP_.load(); }

    // One line per event worth a log: registrations, log-ins, refusals, errors.
    // Like lines beyond a few in ten seconds are summed up in one.
    TLogEvent OnLog;
    TOtherMessageEvent OnOtherMessage;
    // Whether OnOtherMessage handles a message of this code without waiting
    // for a store or the network; such messages are answered on the thread
    // that read them. Unset: none.
    std::function<bool(std::uint16_t code)> OnOtherMessageQuick;

    // The answer to one received message, as the UDP handler gives it; empty
    // when the message is not answered. Exposed for tests and fuzzing.
    std::vector<std::byte> Answer(std::span<const std::byte> message, bool isRequest, std::uint32_t peerIP,
                                  std::uint16_t peerPort);

private:
    struct TPendingPing {
        std::uint32_t UserID = 0;
        std::uint32_t IP = 0;
        std::uint16_t Port = 0;
    };

    void HandleRead(TUDPWorkThread& sender, TRecvData& recvData);
    std::vector<std::byte> Register(std::span<const std::byte> message, std::uint32_t peerIP);
    std::vector<std::byte> ServerList(std::span<const std::byte> message);
    std::vector<std::byte> Login(std::span<const std::byte> message, std::uint32_t peerIP,
                                 std::uint16_t peerPort);
    std::vector<std::byte> KeepAlive(std::span<const std::byte> message, std::uint32_t peerIP,
                                     std::uint16_t peerPort);
    void Logout(std::span<const std::byte> message);
    void PingReply(std::span<const std::byte> message, std::uint32_t peerIP, std::uint16_t peerPort);
    void SendPing(std::uint32_t userID, std::uint32_t ip, std::uint16_t port);
    // Notes an id a client was seen to hold.
    void HoldsUserID(std::uint32_t userID);
    void Log(const std::string& line) const;
    // A line of a kind that a flood could repeat without end.
    void LogOften(std::string_view kind, const std::string& line);
    void FlushLoop(const std::stop_token& stop);

    TSessionConfig config_;
    std::shared_ptr<TStateStore> store_;
    TLiveSessions sessions_;
    // Where clients reach this instance, kept with the sessions held here.
    std::atomic<std::uint32_t> selfIP_ = 0;
    // The highest user id seen in a log-in or a keep-alive since the start.
    std::atomic<std::uint32_t> highestUserID_ = 0;
    TUDPClient udp_;

    std::mutex mutex_; // guards pings_
    std::map<std::uint32_t, TPendingPing> pings_;

    TRateLimiter registrationsByAddress_;
    TRateLimiter registrations_;
    TLogThrottle throttle_;
    std::mutex flushLock_; // with flushWake_, ends the flush thread's waits
    std::condition_variable_any flushWake_;
    std::jthread flusher_;
};

struct TServerConfig;

// ravixd's registration server and group 0, started from its configuration
// with the given store: nothing when the configuration has no "udp" section.
// Log lines go to the service's log. Raises ESessionConfig for a bad
// "session" section, EUDPError when the port cannot be bound.
// `beforeStart` may attach the later groups' services.
std::unique_ptr<TSessionService>
StartSessionService(const TServerConfig& config, std::shared_ptr<TStateStore> store,
                    const std::function<void(TSessionService&)>& beforeStart = {});

} // namespace ravix
