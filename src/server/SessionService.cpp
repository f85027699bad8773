/*
 * Answers registration and group-0 messages from one UDP socket. Each datagram reaches HandleRead,
 * which sends the six group-0 codes through Answer to one handler each and copies the reply into
 * the frame's reply buffer; other codes go to OnOtherMessage. Register hands out user ids behind a
 * form check and two rate limiters. Login checks the machine identity, keeps a new session under
 * the digest of a random key and pings the client; PingReply matches the token in pings_ to set
 * the NAT verdict. KeepAlive compares and Logout removes sessions by that digest, and Start fixes
 * selfIP_ before the socket goes active.
 */
#include "server/SessionService.h"

#include "core/CmdConstUnit.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/SessionKeys.h"
#include "session/NetUtilsEx.h"
#include "session/SessionMessages.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ravix {

namespace {

// Unanswered pings remembered at most; older ones are forgotten first.
constexpr std::size_t kMaxPendingPings = 4096;
// The flush thread's wait between flushes of throttled log lines.
constexpr std::chrono::seconds kFlushInterval{1};

// Byte offsets in a registration that a client always leaves 0.
constexpr std::size_t kRegisterZeroWord = 2;
// With kRegisterZeroWord, bytes 2, 3 and 10 of a registration must be 0.
constexpr std::size_t kRegisterZeroByte = 10;

// Whether a registration has the form a client sends: exactly its size, the
// bytes it leaves 0, a build number and a machine identity that is a digest
// rather than nothing. Random bodies with the right message code fail here.
bool WellFormedRegistration(std::span<const std::byte> message, const TRegisterRequest& request) {
    // The size must match exactly, so a longer datagram with a valid head is rejected too.
    if (message.size() != TRegisterRequest::kSize || message[kRegisterZeroWord] != std::byte{0} ||
        message[kRegisterZeroWord + 1] != std::byte{0} || message[kRegisterZeroByte] != std::byte{0}) {
        return false;
    }
    // A machine identity made only of zero bytes counts as none, whatever MachineID's element type
    // is.
    const bool noIdentity = std::all_of(request.MachineID.begin(), request.MachineID.end(),
                                        [](auto b) { return b == decltype(b){0}; });
    return request.Build != 0 && !noIdentity;
}

// Each source address gets RegistrationBurst tokens and one more every RegistrationRefillSeconds;
// with the defaults 10 and 60, ten at once and then one a minute.
TRateLimit PerAddressLimit(const TSessionConfig& config) {
    TRateLimit limit;
    limit.Burst = config.RegistrationBurst;
    limit.Refill = std::chrono::seconds(config.RegistrationRefillSeconds);
    return limit;
}

TRateLimit OverallLimit(const TSessionConfig& config) {
    TRateLimit limit;
    // Burst is the per-minute count capped at 1,000,000; Refill spreads a minute over that count,
    // at least 1 ms. With 600: burst 600, one token back every 100 ms; with 0: burst 0, refill 60
    // s.
    limit.Burst = static_cast<int>(std::min<std::uint32_t>(config.RegistrationsPerMinute, 1'000'000));
    limit.Refill = std::max(
        std::chrono::milliseconds(1),
        std::chrono::milliseconds(60'000 / std::max<std::uint32_t>(config.RegistrationsPerMinute, 1)));
    // One key is enough, since Register takes from this limiter only under the empty key.
    limit.MaxKeys = 1;
    return limit;
}

// The bound address: 0 for every address, else the host's dotted address or what its name resolves to.
std::uint32_t BindAddress(const std::string& host) {
    if (auto ip = TextToIP(host)) {
        return *ip;
    }
    // A name is resolved and the result parsed; anything that still is no IPv4 address ends the
    // start with ESessionConfig.
    if (auto ip = TextToIP(ResolveHost(host))) {
        return *ip;
    }
    throw ESessionConfig("configuration: \"udp\" host \"" + host +
                         "\" is no IPv4 address and resolves to none");
}

// Seconds since the Unix epoch, used as a session's LastSeen and a reply's ServerTime.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Address(std::uint32_t ip, std::uint16_t port) {
    return IPToText(ip) + ":" + std::to_string(port);
}

} // namespace

std::uint8_t NATVerdict(std::uint32_t localIP, std::uint16_t localPort, std::uint32_t seenIP,
                        std::uint16_t seenPort) {
    const bool sameIP = localIP == seenIP;
    const bool samePort = localPort == seenPort;
    if (sameIP) {
        return samePort ? 0 : 4;
    }
    return samePort ? 1 : 3;
}

// The limiters read config_, not the moved-from config, and sessions_ receives an already set
// store_, because config_ and store_ are declared before them.
TSessionService::TSessionService(TSessionConfig config, std::shared_ptr<TStateStore> store)
    : config_(std::move(config)), store_(std::move(store)), sessions_(store_),
      registrationsByAddress_(PerAddressLimit(config_)), registrations_(OverallLimit(config_)),
      throttle_([this](std::string_view line) { Log(std::string(line)); }) {
    // User id 0 is never a client's, so no request is mistaken for a reply to this service.
    udp_.SetUserID(0);
    udp_.SetServerMode(true);
    udp_.SetDefaultPort(config_.Port);
    udp_.OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& recvData) {
        HandleRead(sender, recvData);
    };
    // Decides whether a message is handled on the thread that read it: codes that may wait for the
    // store are not, nor one whose code cannot be read; other codes defer to OnOtherMessageQuick,
    // false when unset.
    udp_.OnUDPClientInline = [this](std::span<const std::byte> payload) {
        const auto code = MessageCode(payload);
        if (!code) {
            return false;
        }
        switch (*code) {
        case CMD_REGISTER:
        case CMD_LOGIN:
            return false; // they wait for the store
        case CMD_SERVER_LIST:
        case CMD_KEEP_ALIVE:
        case CMD_LOGOUT:
        case CMD_PING_REPLY:
            return true; // live sessions are in memory
        default:
            return OnOtherMessageQuick && OnOtherMessageQuick(*code);
        }
    };
    // A store that is away fails every message that needs it: one line each would flood the log.
    udp_.OnUDPClientError = [this](TUDPClient&, const std::string& message) {
        LogOften("udp error", "udp: " + message);
    };
    sessions_.OnError = [this](std::string_view message) { LogOften("store", std::string(message)); };
}

TSessionService::~TSessionService() {
    // Stop may thus run twice; on the second run the flush thread is no longer joinable, so it is
    // not joined again.
    Stop();
}

void TSessionService::Start() {
    // The bind address is set before the socket goes active; a name that resolves to nothing
    // throws here, before any thread starts.
    udp_.SetBindIP(BindAddress(config_.Host));
    selfIP_ = config_.AdvertisedIP();
    // AdvertisedIP gives 0 for a host name; then the resolved bind address is advertised, or
    // loopback when every address is bound.
    if (selfIP_ == 0) {
        selfIP_ = udp_.BindIP() != 0 ? udp_.BindIP() : *TextToIP("127.0.0.1");
    }
    udp_.SetActive(true);
    flusher_ = std::jthread([this](const std::stop_token& stop) { FlushLoop(stop); });
    Log("session service on udp " + IPToText(udp_.BindIP()) + ":" + std::to_string(Port()));
}

void TSessionService::Stop() {
    // The socket goes inactive first, then the live sessions stop, then the flush thread ends; a
    // last flush follows once that thread is gone.
    udp_.SetActive(false);
    sessions_.Stop();
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flushWake_.notify_all();
        flusher_.join();
    }
    throttle_.Flush(TLogThrottle::TClock::now(), true);
}

void TSessionService::FlushLoop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(flushLock_);
            // The predicate is always false, so a wake-up alone does not end the wait: it lasts
            // the whole interval unless a stop is requested.
            flushWake_.wait_for(lock, stop, kFlushInterval, [] { return false; });
        }
        throttle_.Flush();
    }
}

std::uint16_t TSessionService::Port() const {
    return static_cast<std::uint16_t>(udp_.DefaultPort());
}

void TSessionService::HandleRead(TUDPWorkThread& sender, TRecvData& recvData) {
    const std::span<const std::byte> message(recvData.Data, static_cast<std::size_t>(recvData.DataLength));
    const auto code = MessageCode(message);
    if (!code) {
        return;
    }
    switch (*code) {
    case CMD_REGISTER:
    case CMD_SERVER_LIST:
    case CMD_LOGIN:
    case CMD_KEEP_ALIVE:
    case CMD_LOGOUT:
    case CMD_PING_REPLY: {
        // The frame's request flag decides whether a reply is built; a reply larger than the
        // thread's reply buffer is dropped, so the client gets none.
        const auto reply =
            Answer(message, (recvData.Flags & kFrameFlagRequest) != 0, recvData.PeerIP, recvData.PeerPort);
        if (!reply.empty() && reply.size() <= TUDPWorkThread::kReplyBufferSize) {
            std::memcpy(recvData.ReplyBuffer, reply.data(), reply.size());
            recvData.ReplyLength = static_cast<int>(reply.size());
        }
        return;
    }
    default:
        if (OnOtherMessage) {
            OnOtherMessage(sender, recvData);
        }
    }
}

std::vector<std::byte> TSessionService::Answer(std::span<const std::byte> message, bool isRequest,
                                               std::uint32_t peerIP, std::uint16_t peerPort) {
    const auto code = MessageCode(message);
    if (!code) {
        return {};
    }
    // Requests are answered only when they expect an answer; plain messages never are.
    switch (*code) {
    case CMD_REGISTER:
        return isRequest ? Register(message, peerIP) : std::vector<std::byte>{};
    case CMD_SERVER_LIST:
        return isRequest ? ServerList(message) : std::vector<std::byte>{};
    case CMD_LOGIN:
        return isRequest ? Login(message, peerIP, peerPort) : std::vector<std::byte>{};
    case CMD_KEEP_ALIVE:
        return isRequest ? KeepAlive(message, peerIP, peerPort) : std::vector<std::byte>{};
    case CMD_LOGOUT:
        // Log-outs and ping replies are acted on with or without the request flag, and never
        // answered.
        Logout(message);
        return {};
    case CMD_PING_REPLY:
        PingReply(message, peerIP, peerPort);
        return {};
    default:
        return {};
    }
}

std::vector<std::byte> TSessionService::Register(std::span<const std::byte> message, std::uint32_t peerIP) {
    const auto request = ParseRegisterRequest(message);
    // A malformed registration gets no reply at all, unlike a refused one.
    if (!request || !WellFormedRegistration(message, *request)) {
        LogOften("registration ignored",
                 "registration ignored: not as a client sends it, from " + IPToText(peerIP));
        return {};
    }
    TRegisterReply reply;
    reply.RegVersion = config_.RegistrationVersion;
    // The reply starts as a refusal and turns accepted only after both checks below pass.
    reply.Status = kStatusRefused;
    if (!config_.RegistrationOpen) {
        LogOften("registration refused", "registration refused: registration is closed");
        return BuildRegisterReply(reply);
    }
    // The overall bound is asked only once the address has a token left, so that one
    // busy address cannot use up every other's share.
    if (!registrationsByAddress_.Take(IPToText(peerIP)) || !registrations_.Take({})) {
        LogOften("registration refused", "registration refused: too many from " + IPToText(peerIP));
        return BuildRegisterReply(reply);
    }
    reply.Status = kStatusAccepted;
    // A store that lost its data would hand out again the ids of clients still logged in here.
    if (const std::uint32_t held = highestUserID_.load(); held != 0) {
        store_->KeepUserIDsAbove(held);
    }
    reply.UserID = store_->RegisterUser(request->MachineID, request->PID, config_.RegistrationVersion);
    LogOften("registered", "registered user " + std::to_string(reply.UserID) + " (registration version " +
                               std::to_string(config_.RegistrationVersion) + ")");
    return BuildRegisterReply(reply);
}

std::vector<std::byte> TSessionService::ServerList(std::span<const std::byte> message) {
    if (!ParseServerListRequest(message)) {
        return {};
    }
    // The whole list is sent whatever version the client holds: a client
    // that asks has a reason to, and an unchanged list costs one datagram.
    TServerListReply reply;
    reply.Status = kStatusAccepted;
    reply.ListVersion = config_.ServerListVersion;
    reply.Entries = config_.ServerList();
    return BuildServerListReply(reply, kMaxMessageSize);
}

std::vector<std::byte> TSessionService::Login(std::span<const std::byte> message, std::uint32_t peerIP,
                                              std::uint16_t peerPort) {
    const auto request = ParseLoginRequest(message);
    if (!request) {
        return {};
    }
    TLoginReply reply;
    reply.ListVersion = config_.ServerListVersion;
    reply.RegVersion = config_.RegistrationVersion;
    // User id 0 is refused without asking the store.
    const auto user = request->UserID == 0 ? std::nullopt : store_->FindUser(request->UserID);
    if (!user) {
        reply.Status = kStatusRefused;
        LogOften("log-in refused", "log-in refused: unknown user " + std::to_string(request->UserID));
        return BuildLoginReply(reply);
    }
    // A user id is easy to guess; the machine that registered it is not. Without this
    // check anyone could take over another user's session.
    if (user->MachineID != request->MachineID) {
        reply.Status = kStatusRefused;
        LogOften("log-in refused", "log-in refused: user " + std::to_string(request->UserID) +
                                       " from another machine at " + Address(peerIP, peerPort));
        return BuildLoginReply(reply);
    }
    // The key reaches the client only in this reply; the session keeps just its digest under the
    // user id.
    const std::uint32_t key = RandomSecretWord();
    TSessionRecord session;
    session.UserID = request->UserID;
    session.SessionKey = KeptSessionKey(request->UserID, key);
    session.SeenIP = peerIP;
    session.SeenPort = peerPort;
    session.LocalIP = request->LocalIP;
    session.LocalPort = request->LocalPort;
    session.NATType = request->NATType;
    session.LastSeen = UnixNow();
    session.ServerIP = selfIP_.load();
    session.ServerPort = config_.Port;
    // The store's loss count at log-in; KeepAlive compares it to tell when the store lost this
    // client.
    session.StoreLosses = store_->LossCount();
    // Putting the session replaces the user's earlier one, so a key from an older log-in stops
    // matching in KeepAlive.
    sessions_.Put(session);
    HoldsUserID(session.UserID);
    reply.Status = kStatusAccepted;
    reply.ExternalIP = peerIP;
    reply.ExternalPort = peerPort;
    reply.ServerTime = session.LastSeen;
    reply.SessionKey = key;
    LogOften("logged in",
             "user " + std::to_string(session.UserID) + " logged in from " + Address(peerIP, peerPort));
    // The ping goes to the seen address only after the session is put, so PingReply can find it.
    SendPing(session.UserID, peerIP, peerPort);
    return BuildLoginReply(reply);
}

std::vector<std::byte> TSessionService::KeepAlive(std::span<const std::byte> message, std::uint32_t peerIP,
                                                  std::uint16_t peerPort) {
    const auto request = ParseKeepAliveRequest(message);
    if (!request) {
        return {};
    }
    TKeepAliveReply reply;
    reply.ExternalIP = peerIP;
    reply.ExternalPort = peerPort;
    reply.ServerTime = UnixNow();
    reply.ListVersion = config_.ServerListVersion;
    reply.RegVersion = config_.RegistrationVersion;
    reply.LatestVersion = config_.LatestVersion;
    reply.ForcedUpdateVersion = config_.ForcedUpdateVersion;
    reply.UpdateURL = config_.UpdateURL;
    reply.LatestVersionText = config_.LatestVersionText;
    auto session = sessions_.Find(request->UserID);
    // The presented key is hashed the same way, so only digests are compared.
    if (!session || session->SessionKey != KeptSessionKey(request->UserID, request->SessionKey)) {
        // Not logged in here, or replaced by a later log-in: the client is offline.
        reply.Status = kStatusOffline;
        return BuildKeepAliveReply(reply);
    }
    HoldsUserID(request->UserID);
    if (const std::uint64_t losses = store_->LossCount(); session->StoreLosses != losses) {
        // The store came back without what it knew of this client since its log-in: its record is
        // put back, and it announces its files again.
        store_->RestoreUser({request->UserID, request->MachineID, request->PID, config_.RegistrationVersion});
        session->StoreLosses = losses;
        reply.Reannounce = 1;
        LogOften("restored", "user " + std::to_string(request->UserID) +
                                 " restored after the store lost it; asked to announce again");
    }
    // Each keep-alive refreshes the seen and local addresses, so a changed NAT mapping is
    // followed.
    session->SeenIP = peerIP;
    session->SeenPort = peerPort;
    session->LocalIP = request->LocalIP;
    session->LocalPort = request->LocalPort;
    session->LastSeen = reply.ServerTime;
    // The client keeps alive here, so this instance now holds its session.
    session->ServerIP = selfIP_.load();
    session->ServerPort = config_.Port;
    sessions_.Put(*session);
    reply.Status = kStatusAccepted;
    return BuildKeepAliveReply(reply);
}

void TSessionService::Logout(std::span<const std::byte> message) {
    const auto logout = ParseLogout(message);
    if (!logout) {
        return;
    }
    // The key is passed as its digest, the form the session was kept in; the line is logged
    // whether or not a session was removed.
    sessions_.Remove(logout->UserID, KeptSessionKey(logout->UserID, logout->SessionKey));
    LogOften("logged out", "user " + std::to_string(logout->UserID) + " logged out");
}

void TSessionService::SendPing(std::uint32_t userID, std::uint32_t ip, std::uint16_t port) {
    std::uint32_t token = 0;
    {
        const std::lock_guard lock(mutex_);
        // Reaching the bound forgets every pending ping at once.
        if (pings_.size() >= kMaxPendingPings) {
            pings_.clear();
        }
        // A token is drawn until no pending ping holds it, so each token names one ping.
        do {
            token = RandomSecretWord();
        } while (pings_.contains(token));
        pings_[token] = {userID, ip, port};
    }
    udp_.Send(ip, port, BuildServerPing({token}));
}

void TSessionService::PingReply(std::span<const std::byte> message, std::uint32_t peerIP,
                                std::uint16_t peerPort) {
    const auto token = ParsePingReply(message);
    if (!token) {
        return;
    }
    TPendingPing ping;
    {
        const std::lock_guard lock(mutex_);
        const auto found = pings_.find(*token);
        // Only the address that was pinged can answer for it.
        if (found == pings_.end() || found->second.IP != peerIP || found->second.Port != peerPort) {
            return;
        }
        ping = found->second;
        // The token is erased, so a ping is answered once; a repeated reply finds nothing.
        pings_.erase(found);
    }
    auto session = sessions_.Find(ping.UserID);
    if (!session) {
        return;
    }
    // The verdict compares the local address the client claimed with the one that answered the
    // ping.
    session->NATType = NATVerdict(session->LocalIP, session->LocalPort, peerIP, peerPort);
    sessions_.Put(*session);
    TServerNotice notice;
    notice.UserID = ping.UserID;
    notice.SeenIP = peerIP;
    notice.SeenPort = peerPort;
    notice.NATType = session->NATType;
    udp_.Send(peerIP, peerPort, BuildServerNotice(notice));
    LogOften("ping answered", "user " + std::to_string(ping.UserID) + " answered the ping: NAT type " +
                                  std::to_string(session->NATType));
}

void TSessionService::HoldsUserID(std::uint32_t userID) {
    std::uint32_t highest = highestUserID_.load();
    // Only raises the value: a failed exchange reloads highest, and the loop ends once userID is
    // not above it. Example: 40 held, 42 seen gives 42; if 45 lands first, it ends at 45.
    while (userID > highest && !highestUserID_.compare_exchange_weak(highest, userID)) {
    }
}

void TSessionService::Log(const std::string& line) const {
    if (OnLog) {
        OnLog(line);
    }
}

void TSessionService::LogOften(std::string_view kind, const std::string& line) {
    throttle_.Line(kind, line);
}

std::unique_ptr<TSessionService>
StartSessionService(const TServerConfig& config, std::shared_ptr<TStateStore> store,
                    const std::function<void(TSessionService&)>& beforeStart) {
    // Without a "udp" section no service is made and nothing is bound.
    if (!config.Udp) {
        return nullptr;
    }
    TSessionConfig sessionConfig = TSessionConfig::FromJson(config.Document);
    auto service = std::make_unique<TSessionService>(std::move(sessionConfig), std::move(store));
    // OnLog is set before beforeStart, so the hook may replace it, and Start runs last, once every
    // handler is attached.
    service->OnLog = [](std::string_view line) { ServerLog(line); };
    if (beforeStart) {
        beforeStart(*service);
    }
    service->Start();
    return service;
}

} // namespace ravix
