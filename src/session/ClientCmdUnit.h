#pragma once

// The client's session with the service: the user id from the registration
// server, log-in to the group-0 server responsible for it, keep-alives that
// carry the client's reachability and bring back the server's view of it, the
// server list, pings, notices and log-out.
//
// One instance for the program, owned by the data module together with the
// UDP client, the address book, the settings and the identity block it works
// on. Threads: the keep-alive thread runs start-up, KeepAlive, RegisterClient,
// Login and FetchServerList; the main thread Logout and the reactions to
// OnServerVersions; UDP work threads HandleServerNotice and HandleServerPing.
// Every state item is a single value read and written whole (atomics, or
// copies under a lock), and no lock is held while an event runs.

#include "app/SystemOptionUnit.h"
#include "net/UDPClientClass.h"
#include "platform/DateTime.h"
#include "session/ServerAddrManager.h"
#include "session/SessionMessages.h"
#include "session/SysInfoClass.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravix {

// The protocol's intervals. The program keeps these values; tests shorten them.
struct TSessionTimings {
    std::uint32_t RequestTimeoutMs = 5000;
    std::chrono::milliseconds KeepAliveBehindNAT{30000};
    std::chrono::milliseconds KeepAlivePublic{120000};
    // Waits between keep-alives end early on stop or shutdown at this step.
    std::chrono::milliseconds WaitStep{500};
};

// Registration host names as the settings keep them (Syscfg.ini, section
// NormalSet, keys RegHost and RegHostBak). Both are empty until the user
// configures a service: the client then stays silent.
struct TRegistrationHosts {
    std::string Host;
    std::string FallbackHost;

    // A service is configured when either name is set.
    [[nodiscard]] bool Configured() const { return !Host.empty() || !FallbackHost.empty(); }
};
TRegistrationHosts LoadRegistrationHosts(const std::filesystem::path& settingsFile);
void SaveRegistrationHosts(const std::filesystem::path& settingsFile, const TRegistrationHosts& hosts);

class TClientSession {
public:
    static constexpr int kRegisterAttempts = 2;
    static constexpr int kLoginAttempts = 3;
    static constexpr int kKeepAliveAttempts = 3;
    static constexpr int kServerListAttempts = 2;
    static constexpr int kFailuresBeforeResolve = 3;
    static constexpr int kResolveTries = 2;
    // Replies are received into this much room: a long server list must fit
    // whole, and nothing longer is ever copied.
    static constexpr std::size_t kReplyBufferSize = kMaxMessageSize;

    using TSessionEvent = std::function<void(TClientSession& sender)>;
    // The registration version and the server list version of a reply.
    using TServerVersionsEvent =
        std::function<void(TClientSession& sender, std::uint16_t regVersion, std::uint16_t listVersion)>;
    // 1: a keep-alive made the client online or its external address changed;
    // 0: a server notice set the NAT type.
    using TNetStateEvent = std::function<void(TClientSession& sender, int state)>;

    TClientSession(TUDPClient& udp, TServerAddrManager& book, TSystemParam& settings, TSysInfo& sysInfo);
    TClientSession(const TClientSession&) = delete;
    TClientSession& operator=(const TClientSession&) = delete;

    // Configuration, before the keep-alive thread starts.
    void SetShutdownFlag(const std::atomic<bool>* flag) { shutdownFlag_ = flag; }
    // The process's online flag, which the session then keeps instead of its own.
    void SetOnlineFlag(std::atomic<bool>* flag) { online_ = flag != nullptr ? flag : &ownOnline_; }
    void SetRegistrationHosts(TRegistrationHosts hosts);
    [[nodiscard]] TRegistrationHosts RegistrationHosts() const;
    void SetTimingsForTest(const TSessionTimings& timings) { timings_ = timings; }
    [[nodiscard]] const TSessionTimings& Timings() const { return timings_; }

    // The facts gathered when the data module is created: server time from the
    // local clock, the machine identity, netmask, local addresses, NAT type.
    void GatherLocalFacts();
    // External and local port := the UDP port actually bound.
    void SetBoundPort(std::uint16_t port);

    // The session steps of start-up once the UDP client is active: resolve the
    // registration server, obtain the user id, fetch the server list, log in.
    // An exception ends the steps silently (KeepAlive recovers).
    void StartSession();

    // RIP := the registration host's address, else its fallback's; false when
    // neither resolves (RIP is then left as it was).
    bool ResolveRegServer();
    // The stored UID unless `force` or none is stored; else registers and
    // stores the new UID and UVer. The running session keeps its user id.
    std::uint32_t ObtainUserID(bool force);
    // The new user id, or 0 (no reply, refused, or id 0). Stores UVer.
    std::uint32_t RegisterClient();
    bool Login();
    void Logout();
    void KeepAlive();
    void FetchServerList();
    // Codes 8 and 12, accepted only from a group-0 server of the address book.
    void HandleServerNotice(const TRecvData& recvData);
    void HandleServerPing(const TRecvData& recvData);
    // Dispatch of a received message that is not a reply: true when it was a
    // notice (at least 15 bytes) or a ping (at least 8 bytes).
    bool HandleServerMessage(const TRecvData& recvData);
    void CheckNewVersion();
    // The data module's reaction to OnServerVersions: a registration version
    // other than UVer registers anew; a list version other than the address
    // book's fetches the list.
    void CheckServerVersions(std::uint16_t regVersion, std::uint16_t listVersion);
    // ServerTime plus the whole seconds since ServerTimeTick.
    [[nodiscard]] TDateTime CurrentServerTime() const;
    // 30 s behind NAT (types 1 to 3), 120 s otherwise.
    [[nodiscard]] std::chrono::milliseconds KeepAliveInterval() const;
    [[nodiscard]] bool ShuttingDown() const;

    // State.
    [[nodiscard]] std::uint32_t UserID() const { return sysInfo_.Block().UserID; }
    [[nodiscard]] bool OnlineFlag() const { return online_->load(); }
    [[nodiscard]] int FailureCount() const { return failureCount_.load(); }
    [[nodiscard]] std::uint32_t SessionKey() const { return sessionKey_.load(); }
    [[nodiscard]] std::uint16_t LatestVersion() const { return latestVersion_.load(); }
    [[nodiscard]] std::uint16_t ForcedUpdateVersion() const { return forcedUpdateVersion_.load(); }
    [[nodiscard]] std::string UpdateURL() const;
    [[nodiscard]] std::string LatestVersionText() const;
    [[nodiscard]] TDateTime ServerTime() const;
    void SetUpdateInProgress(bool value) { updateInProgress_ = value; }
    [[nodiscard]] TSysInfo& SysInfo() { return sysInfo_; }

    // Events (assigned by the owner before the keep-alive thread starts).
    // The identity block changed: the owner copies it into the engine.
    TSessionEvent OnApplySettings;
    TServerVersionsEvent OnServerVersions;
    // A log-in succeeded; ServerTime() is the server's clock from its reply.
    TSessionEvent OnLogin;
    // A newer program version is available (only assigned while a main window exists).
    TSessionEvent OnUpdateAvailable;
    TNetStateEvent OnNetState;
    // The server asked for every shared file to be announced again.
    TSessionEvent OnReannounce;

private:
    // Sends `message` up to `attempts` times, again only after an attempt got
    // no reply at all; the reply bytes, or nothing.
    std::optional<std::vector<std::byte>> Exchange(std::uint32_t ip, std::uint16_t port,
                                                   std::span<const std::byte> message, int attempts);
    bool RegServer(std::uint32_t& ip, std::uint16_t& port) const;
    bool CommandServer(std::uint32_t& ip, std::uint16_t& port) const;
    [[nodiscard]] TLoginRequest LoginFacts() const;
    void SetServerTime(std::int64_t unixSeconds);
    void ApplySettings();
    void SaveSettings();

    TUDPClient& udp_;
    TServerAddrManager& book_;
    TSystemParam& settings_;
    TSysInfo& sysInfo_;
    const std::atomic<bool>* shutdownFlag_ = nullptr;
    TSessionTimings timings_;

    mutable std::mutex mutex_; // guards the texts, the host names and the server time
    TRegistrationHosts hosts_;
    std::string updateURL_;
    std::string latestVersionText_{ClientVersion};
    TDateTime serverTime_ = 0;
    std::uint32_t serverTimeTick_ = 0;
    // Serialises the session's saves of the settings between its threads.
    std::mutex saveMutex_;

    std::atomic<bool> ownOnline_ = false;
    std::atomic<bool>* online_ = &ownOnline_;
    std::atomic<int> failureCount_ = 0;
    // Set once a refused log-in made this process register anew.
    std::atomic<bool> registeredAfterRefusal_ = false;
    std::atomic<std::uint32_t> sessionKey_ = 0;
    std::atomic<std::uint16_t> latestVersion_ = ClientBuild;
    std::atomic<std::uint16_t> forcedUpdateVersion_ = ClientBuild;
    std::atomic<bool> updateInProgress_ = false;
};

} // namespace ravix
