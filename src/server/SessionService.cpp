#include "server/SessionService.h"

#include "core/CmdConstUnit.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "session/NetUtilsEx.h"
#include "session/SessionMessages.h"

#include <chrono>
#include <cstring>

namespace ravix {

namespace {

// Unanswered pings remembered at most; older ones are forgotten first.
constexpr std::size_t kMaxPendingPings = 4096;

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

TSessionService::TSessionService(TSessionConfig config, std::unique_ptr<TSessionStore> store)
    : config_(std::move(config)), store_(std::move(store)), random_(std::random_device{}()) {
    // User id 0 is never a client's, so no request is mistaken for a reply to this service.
    udp_.SetUserID(0);
    udp_.SetServerMode(true);
    udp_.SetDefaultPort(config_.Port);
    udp_.OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& recvData) {
        HandleRead(sender, recvData);
    };
    udp_.OnUDPClientError = [this](TUDPClient&, const std::string& message) { Log("udp: " + message); };
}

TSessionService::~TSessionService() {
    Stop();
}

void TSessionService::Start() {
    udp_.SetActive(true);
    Log("session service on udp port " + std::to_string(Port()));
}

void TSessionService::Stop() {
    udp_.SetActive(false);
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
        return isRequest ? Register(message) : std::vector<std::byte>{};
    case CMD_SERVER_LIST:
        return isRequest ? ServerList(message) : std::vector<std::byte>{};
    case CMD_LOGIN:
        return isRequest ? Login(message, peerIP, peerPort) : std::vector<std::byte>{};
    case CMD_KEEP_ALIVE:
        return isRequest ? KeepAlive(message, peerIP, peerPort) : std::vector<std::byte>{};
    case CMD_LOGOUT:
        Logout(message);
        return {};
    case CMD_PING_REPLY:
        PingReply(message, peerIP, peerPort);
        return {};
    default:
        return {};
    }
}

std::vector<std::byte> TSessionService::Register(std::span<const std::byte> message) {
    const auto request = ParseRegisterRequest(message);
    if (!request) {
        return {};
    }
    TRegisterReply reply;
    reply.RegVersion = config_.RegistrationVersion;
    if (!config_.RegistrationOpen) {
        reply.Status = kStatusRefused;
        Log("registration refused: registration is closed");
        return BuildRegisterReply(reply);
    }
    reply.Status = kStatusAccepted;
    reply.UserID = store_->RegisterUser(request->MachineID, request->PID, config_.RegistrationVersion);
    Log("registered user " + std::to_string(reply.UserID) + " (registration version " +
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
    if (request->UserID == 0 || !store_->FindUser(request->UserID)) {
        reply.Status = kStatusRefused;
        Log("log-in refused: unknown user " + std::to_string(request->UserID));
        return BuildLoginReply(reply);
    }
    TSessionRecord session;
    session.UserID = request->UserID;
    session.SessionKey = RandomNonZero();
    session.SeenIP = peerIP;
    session.SeenPort = peerPort;
    session.LocalIP = request->LocalIP;
    session.LocalPort = request->LocalPort;
    session.NATType = request->NATType;
    session.LastSeen = UnixNow();
    store_->PutSession(session);
    reply.Status = kStatusAccepted;
    reply.ExternalIP = peerIP;
    reply.ExternalPort = peerPort;
    reply.ServerTime = session.LastSeen;
    reply.SessionKey = session.SessionKey;
    Log("user " + std::to_string(session.UserID) + " logged in from " + Address(peerIP, peerPort));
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
    auto session = store_->FindSession(request->UserID);
    if (!session || session->SessionKey != request->SessionKey) {
        // Not logged in here, or replaced by a later log-in: the client is offline.
        reply.Status = kStatusOffline;
        return BuildKeepAliveReply(reply);
    }
    session->SeenIP = peerIP;
    session->SeenPort = peerPort;
    session->LocalIP = request->LocalIP;
    session->LocalPort = request->LocalPort;
    session->LastSeen = reply.ServerTime;
    store_->PutSession(*session);
    reply.Status = kStatusAccepted;
    return BuildKeepAliveReply(reply);
}

void TSessionService::Logout(std::span<const std::byte> message) {
    const auto logout = ParseLogout(message);
    if (!logout) {
        return;
    }
    store_->RemoveSession(logout->UserID, logout->SessionKey);
    Log("user " + std::to_string(logout->UserID) + " logged out");
}

void TSessionService::SendPing(std::uint32_t userID, std::uint32_t ip, std::uint16_t port) {
    std::uint32_t token = 0;
    {
        const std::lock_guard lock(mutex_);
        if (pings_.size() >= kMaxPendingPings) {
            pings_.clear();
        }
        do {
            token = static_cast<std::uint32_t>(random_());
        } while (token == 0 || pings_.contains(token));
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
        pings_.erase(found);
    }
    auto session = store_->FindSession(ping.UserID);
    if (!session) {
        return;
    }
    session->NATType = NATVerdict(session->LocalIP, session->LocalPort, peerIP, peerPort);
    store_->PutSession(*session);
    TServerNotice notice;
    notice.UserID = ping.UserID;
    notice.SeenIP = peerIP;
    notice.SeenPort = peerPort;
    notice.NATType = session->NATType;
    udp_.Send(peerIP, peerPort, BuildServerNotice(notice));
    Log("user " + std::to_string(ping.UserID) + " answered the ping: NAT type " +
        std::to_string(session->NATType));
}

std::uint32_t TSessionService::RandomNonZero() {
    const std::lock_guard lock(mutex_);
    std::uint32_t value = 0;
    while (value == 0) {
        value = static_cast<std::uint32_t>(random_());
    }
    return value;
}

void TSessionService::Log(const std::string& line) const {
    if (OnLog) {
        OnLog(line);
    }
}

std::unique_ptr<TSessionService> StartSessionService(const TServerConfig& config) {
    if (!config.Udp) {
        return nullptr;
    }
    TSessionConfig sessionConfig = TSessionConfig::FromJson(config.Document);
    auto service = std::make_unique<TSessionService>(std::move(sessionConfig),
                                                     std::make_unique<TSqliteSessionStore>(config.StorePath));
    service->OnLog = [](std::string_view line) { ServerLog(line); };
    service->Start();
    return service;
}

} // namespace ravix
