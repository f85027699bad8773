/*
 * Builds and tears down the client's engine. One object owns the settings, proxy list, web API,
 * history database, UDP client, and download and upload managers; once the engine starts it also
 * owns the server address book, client session, share manager and temp-file list. The constructor
 * creates the parts and wires their callbacks to its own methods. StartEngine runs once, either on
 * the keep-alive thread or from a caller: it creates the session and share manager, activates
 * uploads, UDP and downloads, applies settings, and then keeps the session alive in KeepAliveLoop.
 * Objects created after construction are published under startMutex_ together with raw pointers,
 * and the destructor clears each pointer before freeing its object. A separate log-in path runs a
 * web log-in thread that, on success, fetches the upload server list.
 */
#include "app/DataModulefrm.h"

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/DBManagerUnit.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "platform/Ticks.h"
#include "session/NetUtilsEx.h"
#include "session/ServerAddrManager.h"
#include "share/ShareFileManagerClass.h"
#include "sources/CurlEasy.h"
#include "sources/FileFunc.h"
#include "sources/FtpClass.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace ravix {
namespace {

// Ini section holding the web API URL, CA certificate path, FTP anonymous password, pick code
// domain and service domains that this file reads and writes.
constexpr std::string_view kNormalSet = "NormalSet";
// Initial user id and port given to the UDP client in the constructor; StartEngine replaces the
// port with the saved DefaultPort before binding.
constexpr std::uint32_t kDesignUserId = 1497538;
constexpr int kDesignUdpPort = 5500;
constexpr std::string_view kBootstrapFileName = "bootstap.dat";
constexpr std::string_view kUpListFileName = "UpList.dat";
constexpr std::string_view kUploadsFolderName = "Uploads";
constexpr std::string_view kShareFileName = "SysLog.dat";
// Report group under which ReportDownloadSource queues download source reports.
constexpr std::uint16_t kGroupDownloadReports = 4;
// Accepted files are announced again after this many hours.
constexpr int kReannounceHours = 12;

// Field-by-field equality of two proxy choices, Enabled included; ApplyUdpProxy uses it to skip
// reapplying an unchanged proxy.
bool SameProxy(const TProxyInfo& a, const TProxyInfo& b) {
    return a.Host == b.Host && a.Port == b.Port && a.User == b.User && a.Password == b.Password &&
           a.Enabled == b.Enabled;
}

// Takes an address in host byte order and returns false when it falls in any of the listed
// networks, true otherwise.
bool IsPublicIPv4(std::uint32_t hostOrder) {
    const auto inNet = [hostOrder](std::uint32_t net, int bits) {
        // Builds a mask of the top bits. Zero bits is handled separately because shifting a 32-bit
        // value by 32 is undefined. For 12 bits the mask is 0xFFF00000, so 0xAC1F0001 masked gives
        // 0xAC100000, which matches that net.
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (hostOrder & mask) == net;
    };
    return !(inNet(0x00000000, 8) || inNet(0x0A000000, 8) || inNet(0x7F000000, 8) || inNet(0xA9FE0000, 16) ||
             inNet(0xAC100000, 12) || inNet(0xC0A80000, 16) || inNet(0x64400000, 10) || inNet(0xE0000000, 3));
}

} // namespace

// Walks the interface list and reports whether any IPv4 address passes IsPublicIPv4; a failing
// getifaddrs counts as no public address.
bool HasPublicIPv4Address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    // Frees the list on every return path, including the early return inside the loop.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in address{};
        // Copies into a local sockaddr_in instead of reading through a cast pointer to the stored
        // address.
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        // s_addr is in network byte order; ntohl converts it to the host order IsPublicIPv4
        // expects.
        if (IsPublicIPv4(ntohl(address.sin_addr.s_addr))) {
            return true;
        }
    }
    return false;
}

// Builds the engine's parts without activating them; the session, share manager and temp-file list
// are created later by StartEngine.
TDM::TDM(TDMOptions options, TDMHooks hooks) : options_(options), hooks_(std::move(hooks)) {
    TAppState& state = AppState();
    state.ShutdownFlag = false;
    state.SetStartTime(Now(), GetTickCount());
    state.SetExeDir(ExecutableDir());
    state.ClientBuild = kClientBuild;
    state.OnlineFlag = false;
    // The machine identity and the session's address probe belong to the session.
    state.NatType = HasPublicIPv4Address() ? 0 : 3;
    dataDir_ = AppDataDir();

    // Loads the saved settings from the ini file; the download directory here, and later ports and
    // limits, come from them.
    sysParam_ = std::make_unique<TSystemParam>(SettingsFile());
    state.SetDownloadDir(sysParam_->DownDir);
    const std::filesystem::path proxyFile = dataDir_ / TProxyServerManager::kFileName;
    proxyManager_ = std::make_unique<TProxyServerManager>(proxyFile, proxyFile, DefaultSecretStore());
    webApi_ = std::make_unique<TNimboDiskOrder>();
    webApi_->SetBaseUrl(WebApiUrl());
    // Web requests also ask GetProxy, so a hook-supplied proxy takes precedence over the saved
    // list for them too.
    webApi_->OnProxySettings = [this](std::string& host, int& port, std::string& user, std::string& password,
                                      int kind) { return GetProxy(kind, host, port, user, password); };
    InstallPickCodeLookup(*webApi_);
    if (hooks_.InstallWebApi) {
        hooks_.InstallWebApi(*this);
    }
    dbManager_ = std::make_unique<TDBManager>();
    // historyOpen_ gates every later history use: CreateDownTask and RecordFinishedDownload skip
    // the database when opening failed.
    historyOpen_ = dbManager_->OpenDatabase(dataDir_ / "Data");
    if (historyOpen_) {
        dbManager_->OpenTables();
    }

    udpClient_ = std::make_unique<TUDPClient>();
    udpClient_->SetUserID(kDesignUserId);
    udpClient_->SetDefaultPort(kDesignUdpPort);
    udpClient_->SetUsedMulIPBind(sysParam_->MultiIPBind);

    taskManager_ = std::make_unique<TTaskManager>();
    TTaskManager& tasks = *taskManager_;
    // Starting values only; ApplySettings later replaces the bandwidth, download task and source
    // limits from the saved settings.
    tasks.EnableBTType = false;
    tasks.DeleteOnCompleted = true;
    tasks.SetMaxDownTaskCount(5);
    tasks.MaxSourceCount = 5;
    tasks.MaxSeaFileCount = 5;
    tasks.MaxUpFileCount = 5;
    tasks.SetMaxDownBandwide(0);
    tasks.SetMaxUpBandwide(kUnlimitedBandwidth);
    tasks.ReadyReadBlockSize = 256;
    tasks.UrlProtocolHead = "ravix://";
    tasks.PickCodeLookup = DefaultPickCodeLookup();

    ftpUpFileManager_ = std::make_unique<TFTPUpFileManager>();
    ftpUpFileManager_->DeleteOnCompleted = true;

    // The sweep timer is configured here but enabled only near the end of StartEngine, after the
    // temp-file list exists.
    clearTempFileTimer_.SetInterval(options_.ClearTempFileInterval);
    clearTempFileTimer_.SetCallback([this] { ClearTempFileTimerTimer(); });
    WireEvents();

    // With StartKeepAlive the whole start runs on the keep-alive thread, so the constructor
    // returns before the engine is up; WaitEngineStarted lets a caller wait for it.
    if (options_.StartKeepAlive) {
        keepAlive_ = std::jthread([this](const std::stop_token& stop) {
            try {
                StartEngine();
                KeepAliveLoop(stop);
            } catch (...) {
                // The thread ends quietly; the engine stays as it is.
            }
        });
    }
}

// Tears down in dependency order: log out, raise the shutdown flag, stop the share manager and
// keep-alive thread, end the web threads, deactivate tasks, uploads and UDP, and only then free
// the objects. Each stop call is wrapped so that one failure does not skip the rest.
TDM::~TDM() {
    TAppState& state = AppState();
    if (TClientSession* session = ClientSession(); session != nullptr) {
        try {
            session->Logout();
        } catch (...) {
        }
    }
    state.OnlineFlag = false;
    clearTempFileTimer_.SetEnabled(false);
    state.ShutdownFlag = true;
    if (TShareFilesManager* share = ShareManager(); share != nullptr) {
        share->SetActive(false);
    }
    if (keepAlive_.joinable()) {
        // A request in flight ends on the shutdown flag; the wait ends at once.
        keepAlive_.request_stop();
        keepAliveWake_.notify_all();
        keepAlive_.join();
    }
    // A log-in in flight ends with its request; what it starts must not outlive the web API.
    std::unique_ptr<TLoginThread> login;
    {
        const std::lock_guard lock(loginMutex_);
        // The thread is moved out under the lock and destroyed after the lock is released, so
        // waiting for it to end does not hold loginMutex_.
        login = std::move(login_);
    }
    login.reset();
    std::unique_ptr<TGetServerThread> servers;
    {
        const std::lock_guard lock(serversMutex_);
        // Released outside serversMutex_: the fetch thread's completion callback locks
        // serversMutex_, so destroying the thread while holding that lock could deadlock.
        servers = std::move(serverThread_);
    }
    servers.reset();
    try {
        // Downloads stop before UDP is deactivated, since the task manager sends through
        // udpClient_ via OnUDPSendBuffer and OnUDPSendBatch.
        taskManager_->SetActive(false);
    } catch (...) {
    }
    try {
        // Uploads stop and keep their state files for the next start.
        ftpUpFileManager_->SetActive(false);
    } catch (...) {
    }
    try {
        udpClient_->SetActive(false);
    } catch (...) {
    }
    taskManager_.reset();
    ftpUpFileManager_.reset();
    // No UDP work thread runs any more: the session's parts can go.
    sessionPtr_ = nullptr;
    session_.reset();
    sharePtr_ = nullptr;
    share_.reset(); // saves SysLog.dat when it changed
    addrBookPtr_ = nullptr;
    addrBook_.reset(); // saves bootstap.dat
    udpClient_.reset();
    dbManager_.reset();
    // The default pick code lookup is cleared before the web API it was installed from is
    // destroyed.
    SetDefaultPickCodeLookup({});
    webApi_.reset();
    sysParam_.reset(); // saves Syscfg.ini
    proxyManager_.reset();
    tempFileListPtr_ = nullptr;
    tempFileList_.reset();
}

std::filesystem::path TDM::SettingsFile() const {
    return dataDir_ / TSystemParam::kFileName;
}

// Routes UDP client, task manager and upload manager events to this object's handlers; the lambdas
// capture this, and the destructor frees these objects before this one.
void TDM::WireEvents() {
    udpClient_->OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
        UDPClientUDPClientRead(sender, data);
    };
    // Captures nothing: a static TTaskManager function decides from the payload alone.
    udpClient_->OnUDPClientInline = [](std::span<const std::byte> payload) {
        return TTaskManager::HandledWithoutWaiting(payload);
    };
    udpClient_->OnUDPClientFTPData = [this](TUDP& sender, std::span<const std::byte> buffer, std::uint32_t ip,
                                            std::uint16_t port) {
        UDPClientUDPClientFTPData(sender, buffer, ip, port);
    };
    TTaskManager& tasks = *taskManager_;
    tasks.OnDownFinish = [this](TTaskManager& sender, TDownTask& task) {
        TaskManagerDownFinish(sender, task);
    };
    tasks.OnIMLocalFile = [this](TTaskManager& sender, const std::string& name, std::int64_t& size) {
        return TaskManagerIMLocalFile(sender, name, size);
    };
    tasks.OnDeleteTempFile = [this](TTaskManager& sender, const std::string& name) {
        TaskManagerDeleteTempFile(sender, name);
    };
    tasks.OnUDPSendBuffer = [this](TTaskManager& sender, std::uint32_t ip, std::uint16_t port,
                                   std::span<const std::byte> buffer, bool encrypt) {
        return TaskManagerUDPSendBuffer(sender, ip, port, buffer, encrypt);
    };
    tasks.OnUDPSendBatch = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                  std::span<const std::span<const std::byte>> frames) {
        // Returns 0 when the UDP client is inactive instead of sending on unbound sockets.
        return udpClient_->Active() ? udpClient_->SendRawBatch(ip, port, nullptr, frames) : std::size_t{0};
    };
    tasks.OnResolvePickCodeError = [this](TTaskManager& sender, TDownTask& task) {
        TaskManagerResolvePickCodeError(sender, task);
    };
    ftpUpFileManager_->OnUpTaskFinish = [this](TFTPUpFileManager& sender, TFTPUpTask& task) {
        FTPUpFileManagerUpTaskFinish(sender, task);
    };
    tasks.OnGetCmdAddr = [this](TTaskManager&, std::uint32_t key, std::uint16_t group, std::uint32_t& ip,
                                std::uint16_t& port) {
        // No address book exists until CreateSession builds one, so the lookup fails rather than
        // dereferencing null.
        const TServerAddrManager* book = AddrManager();
        return book != nullptr && book->GetCmdAddr(key, group, ip, port);
    };
    tasks.OnHasPeerService = [this](TTaskManager&) { return ClientSession() != nullptr; };
    // Passwords in source URLs stay out of the resume files; they wait in the
    // password store, under the URL without them.
    const auto urlPasswordRef = [this](const std::string& url) {
        // Entries are keyed by the hex SHA-1 of the URL inside the URL-passwords file, so the same
        // URL always maps to the same entry.
        return TSecretRef{dataDir_ / kUrlPasswordsFileName, DigestToHex(SHA1String(url)), "Password"};
    };
    tasks.OnKeepUrlPassword = [urlPasswordRef](TTaskManager&, const std::string& url,
                                               const std::string& password) {
        const std::shared_ptr<TSecretStore> store = DefaultSecretStore();
        // An empty password removes the stored entry instead of storing an empty one.
        if (password.empty()) {
            store->Remove(urlPasswordRef(url));
        } else {
            store->Store(urlPasswordRef(url), password);
        }
    };
    tasks.OnLookupUrlPassword = [urlPasswordRef](TTaskManager&, const std::string& url) {
        // A missing entry yields an empty string.
        return DefaultSecretStore()->Lookup(urlPasswordRef(url)).value_or(std::string());
    };
    tasks.OnIsServerAddress = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port) {
        return IsServerAddress(ip, port);
    };
    tasks.OnLocateFile = [this](TTaskManager& sender, const TSHA1Digest& hash, std::string& name,
                                std::int64_t& size) { TaskManagerLocateFile(sender, hash, name, size); };
    tasks.OnUpBTSource = [this](TTaskManager& sender, const TSHA1Digest& hash) {
        return TaskManagerUpBTSource(sender, hash);
    };
}

// Version data and network state are copied into the app state and posted as messages. The log-in
// resets the start time, and re-announce requests go to the share manager if one exists.
void TDM::WireSession(TClientSession& session) {
    // The session triggers this after keep-alives, so ApplySettings runs often and must stay cheap
    // when nothing changed.
    session.OnApplySettings = [this](TClientSession&) { ApplySettings(); };
    session.OnServerVersions = [](TClientSession& sender, std::uint16_t regVersion,
                                  std::uint16_t listVersion) {
        TAppState& state = AppState();
        state.LatestBuild = sender.LatestVersion();
        state.SecondBuild = sender.ForcedUpdateVersion();
        state.SetUpdateUrl(sender.UpdateURL());
        state.SetNewVersionText(sender.LatestVersionText());
        AppMessages().Post(WM_SERVER_VERSIONS, regVersion, listVersion);
    };
    session.OnLogin = [](TClientSession& sender) {
        // The online time counts from the server's clock at the log-in.
        AppState().SetStartTime(sender.CurrentServerTime(), GetTickCount());
    };
    session.OnNetState = [](TClientSession&, int netState) { AppMessages().Post(WM_NET_STATE, netState, 0); };
    session.OnUpdateAvailable = [](TClientSession&) {
        // No update notice is posted while an update is already in progress.
        if (!AppState().UpdateInProgress.load()) {
            AppMessages().Post(WM_UPDATE_AVAILABLE, 0, 0);
        }
    };
    session.OnReannounce = [this](TClientSession&) {
        if (TShareFilesManager* share = ShareManager(); share != nullptr) {
            share->RequestReannounce(false);
        }
    };
}

// Builds the address book and session, or nothing when registration hosts are not configured or
// UDP is disabled; in that case the session-dependent paths in this file return early.
void TDM::CreateSession() {
    const TRegistrationHosts hosts = ServiceHosts();
    if (!hosts.Configured() || !options_.EnableUdp) {
        return;
    }
    TAppState& state = AppState();
    auto book = std::make_unique<TServerAddrManager>(dataDir_ / kBootstrapFileName);
    auto session = std::make_unique<TClientSession>(*udpClient_, *book, *sysParam_, sysInfo_);
    session->SetShutdownFlag(&state.ShutdownFlag);
    session->SetOnlineFlag(&state.OnlineFlag);
    session->SetRegistrationHosts(hosts);
    session->SetTimingsForTest(options_.SessionTimings);
    WireSession(*session);
    session->GatherLocalFacts();
    // An installation that registered before it kept an identity keeps the one it registered with.
    std::optional<TSHA1Digest> earlier;
    // A nonzero UID means this data directory registered before; only then is the earlier
    // installation-based id passed on to ClientMachineID.
    if (sysParam_->UID != 0) {
        earlier = InstallationMachineID(sysInfo_.MachineID(), dataDir_.lexically_normal().string());
    }
    sysInfo_.SetMachineID(ClientMachineID(dataDir_, earlier));
    state.NatType = sysInfo_.NATType();
    // Book and session are handed over together under startMutex_, owners first and raw pointers
    // after.
    const std::lock_guard lock(startMutex_);
    addrBook_ = std::move(book);
    session_ = std::move(session);
    addrBookPtr_ = addrBook_.get();
    sessionPtr_ = session_.get();
}

// The share manager is linked to the UDP user id, session key, and online and shutdown flags, and
// its server lookups and sends go through the address book and the task manager's UDP send path;
// each of these copes with a missing session or book.
void TDM::CreateShareManager() {
    TAppState& state = AppState();
    auto share = std::make_unique<TShareFilesManager>(dataDir_ / kShareFileName);
    share->ReannounceHours = kReannounceHours;
    share->SetSessionLinks({[this] { return udpClient_->UserID(); },
                            [this] {
                                const TClientSession* session = ClientSession();
                                // Session key 0 when there is no session.
                                return session != nullptr ? session->SessionKey() : 0U;
                            },
                            &state.OnlineFlag, &state.ShutdownFlag});
    share->OnGetServerTime = [this](TShareFilesManager&, TDateTime& now) { return GetOnlineSeconds(now); };
    share->OnGetServerAddr = [this](TShareFilesManager&, std::uint32_t key, std::uint16_t group,
                                    std::uint32_t& ip, std::uint16_t& port) {
        const TServerAddrManager* book = AddrManager();
        return book != nullptr && book->GetCmdAddr(key, group, ip, port);
    };
    share->OnGetServerCount = [this](TShareFilesManager&, int group) {
        const TServerAddrManager* book = AddrManager();
        return book != nullptr ? book->GetServerCount(group) : 0;
    };
    share->OnSendBuffer = [this](TShareFilesManager&, std::uint32_t ip, std::uint16_t port, bool encrypt,
                                 std::span<const std::byte> buffer) {
        return TaskManagerUDPSendBuffer(*taskManager_, ip, port, buffer, encrypt);
    };
    if (hooks_.ConfigureShare) {
        hooks_.ConfigureShare(*share);
    }
    {
        const std::lock_guard lock(startMutex_);
        share_ = std::move(share);
        sharePtr_ = share_.get();
    }
    // Activated after the hand-over and outside startMutex_, so activation does not run under the
    // lock.
    sharePtr_.load()->SetActive(true);
}

// True when ip and port belong to any group in the address book or, with a session, match the
// saved registration server; a registration address that fails to parse or parses to 0 never
// matches.
bool TDM::IsServerAddress(std::uint32_t ip, std::uint16_t port) const {
    if (const TServerAddrManager* book = AddrManager(); book != nullptr) {
        for (std::uint16_t group = 0; group < TServerAddrManager::kGroupCount; ++group) {
            if (book->IsGroupServer(group, ip, port)) {
                return true;
            }
        }
    }
    if (ClientSession() == nullptr) {
        return false;
    }
    const auto regServer = TextToIP(sysParam_->RIP.Get());
    return regServer && *regServer != 0 && *regServer == ip && sysParam_->RPort == port;
}

// Rejects a zero address or port and always sends encrypted.
bool TDM::SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> message) {
    return ip != 0 && port != 0 && TaskManagerUDPSendBuffer(*taskManager_, ip, port, message, true);
}

// A hook replaces the session start; with no hook and no session this does nothing.
void TDM::RunSessionSteps() {
    try {
        if (hooks_.StartSession) {
            hooks_.StartSession(*this);
        } else if (TClientSession* session = ClientSession(); session != nullptr) {
            session->StartSession();
        }
    } catch (...) {
        // A failed registration or log-in is retried by the keep-alive loop.
    }
}

// Returns at once without a session. Each round sends a keep-alive, flushes pending reports, then
// waits one keep-alive interval in slices of WaitStep, at least 1 ms, so a shutdown flag raised
// without notification is seen within one slice. For example, a 30 s interval with a 100 ms step
// wakes up to 300 times.
void TDM::KeepAliveLoop(const std::stop_token& stop) {
    TClientSession* session = ClientSession();
    if (session == nullptr) {
        return;
    }
    const auto stopping = [&stop] { return stop.stop_requested() || AppState().ShutdownFlag.load(); };
    const std::chrono::milliseconds step =
        std::max(session->Timings().WaitStep, std::chrono::milliseconds(1));
    while (!stopping()) {
        session->KeepAlive();
        SendPendingReports();
        const auto deadline = std::chrono::steady_clock::now() + session->KeepAliveInterval();
        std::unique_lock lock(keepAliveMutex_);
        while (!stopping()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            // The shutdown flag is set without a notification, hence the steps.
            keepAliveWake_.wait_until(lock, stop, std::min(deadline, now + step), [] { return false; });
        }
    }
}

// Runs at most once: engineStarting_ is set under startMutex_ before anything else, so a second or
// concurrent call returns immediately, even while the first is still running.
void TDM::StartEngine() {
    {
        const std::lock_guard lock(startMutex_);
        if (engineStarting_) {
            return;
        }
        engineStarting_ = true;
    }
    TAppState& state = AppState();
    CreateSession();
    CreateShareManager();
    TTaskManager& tasks = *taskManager_;
    tasks.SetDownListFileName((dataDir_ / "downlist.dat").string());
    tasks.EnableBTType = false;
    tasks.SegmentHashCheck = true;
    tasks.UrlProtocolHead = "ravix://";
    tasks.OnProxySettings = [this](std::string& host, int& port, std::string& user, std::string& password,
                                   int kind) { return GetProxy(kind, host, port, user, password); };
    // Task manager work sees the same shutdown flag that the destructor raises.
    tasks.AbortFlag = &state.ShutdownFlag;
    TFTPUpFileManager& uploads = *ftpUpFileManager_;
    uploads.UpListFileName = dataDir_ / kUpListFileName;
    uploads.FallbackStateDir = dataDir_ / kUploadsFolderName;
    uploads.SecretStore = DefaultSecretStore();
    uploads.OnProxySettings = [this](std::string& host, int& port, std::string& user, std::string& password,
                                     int kind) { return GetProxy(kind, host, port, user, password); };
    uploads.SetMaxUpCount(sysParam_->UpTaskNum);
    try {
        uploads.SetActive(true);
    } catch (const std::exception&) {
        // An unreadable upload list must not keep the downloads from starting.
    }
    if (options_.EnableUdp) {
        // Port and binding options are reapplied from settings because the constructor's values
        // were only initial.
        udpClient_->SetDefaultPort(sysParam_->DefaultPort);
        udpClient_->SetUsedMulIPBind(sysParam_->MultiIPBind);
        udpClient_->SetShutdownFlag(&state.ShutdownFlag);
        try {
            udpClient_->SetActive(true);
            // The next start tries the port actually bound first.
            const auto port = static_cast<std::uint16_t>(udpClient_->DefaultPort());
            sysParam_->DefaultPort = port;
            if (TClientSession* session = ClientSession(); session != nullptr) {
                session->SetBoundPort(port);
            }
        } catch (const std::exception&) {
            // No socket could be bound: the engine runs on its server sources alone.
        }
    }
    {
        // Loaded before taking startMutex_, so reading the disk does not hold the lock; only the
        // hand-over does.
        auto list = std::make_unique<TTempFileList>(dataDir_ / TTempFileList::kFileName);
        list->Load();
        const std::lock_guard lock(startMutex_);
        tempFileList_ = std::move(list);
        tempFileListPtr_ = tempFileList_.get();
    }
    // Applied after the UDP client is activated, so the UDP proxy reaches its sockets, and before
    // the task manager is activated.
    ApplySettings();
    tasks.SetActive(true);
    if (options_.StartKeepAlive) {
        // On the keep-alive thread already.
        RunSessionSteps();
    }
    clearTempFileTimer_.SetEnabled(true);
    {
        const std::lock_guard lock(startMutex_);
        // engineStarted_ is set under startMutex_ so that WaitEngineStarted cannot miss the
        // notification between its check and its wait.
        engineStarted_ = true;
    }
    startedCv_.notify_all();
    // Without StartKeepAlive no thread exists yet; one is started here for the session steps and
    // keep-alive, unless there is no session or shutdown has begun.
    if (!options_.StartKeepAlive && ClientSession() != nullptr && !state.ShutdownFlag.load()) {
        keepAlive_ = std::jthread([this](const std::stop_token& stop) {
            try {
                RunSessionSteps();
                KeepAliveLoop(stop);
            } catch (...) {
                // The thread ends quietly; the engine stays as it is.
            }
        });
    }
}

// Returns false when the timeout passes before StartEngine finishes, and true at once if it
// already has.
bool TDM::WaitEngineStarted(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(startMutex_);
    return startedCv_.wait_for(lock, timeout, [this] { return engineStarted_.load(); });
}

// Serialized by applyMutex_ because both StartEngine and the session's OnApplySettings call it.
// Limits come from sysParam_, and the remaining values are reread from the ini file on each call.
void TDM::ApplySettings() {
    TAppState& state = AppState();
    const std::lock_guard lock(applyMutex_);
    ApplyUdpProxy();
    TTaskManager& tasks = *taskManager_;
    const TSystemParam& settings = *sysParam_;
    CopySelfInfo();
    tasks.SetMaxUpBandwide(settings.MaxUpSpeed);
    tasks.SetMaxDownBandwide(settings.MaxDownSpeed);
    tasks.SetMaxDownTaskCount(settings.DownTaskNum);
    // The source limit comes from the app state, not from the settings object.
    tasks.MaxSourceCount = state.MaxSourceCount.load();
    tasks.WriteCache().SetMaxSize(settings.MaxDiskCacheSize);
    tasks.AutoStartOnActive = settings.AutoStartDownTask;
    state.SetDownloadDir(settings.DownDir);
    // Fixed credentials and service names are settings with their defaults.
    const TIniFile ini(SettingsFile());
    // Missing keys fall back to their defaults; an absent CA entry gives an empty path.
    SetFtpAnonymousPassword(
        ini.ReadString(kNormalSet, kFtpAnonymousPasswordKey, kDefaultFtpAnonymousPassword));
    SetPickCodeDomain(ini.ReadString(kNormalSet, kPickCodeDomainKey, kDefaultPickCodeDomain));
    SetTrustedCaFile(ini.ReadString(kNormalSet, kCaCertificateKey, ""));
    ftpUpFileManager_->SetMaxUpCount(settings.UpTaskNum);
}

// Fills the task manager's self info. Without a session only user id, build and NAT type are set;
// with one, the identity block supplies addresses, netmask, command server and build.
void TDM::CopySelfInfo() {
    TAppState& state = AppState();
    // Only this thread writes the identity: the copy cannot go stale.
    TSelfInfo self = taskManager_->SelfInfo();
    const TClientSession* session = ClientSession();
    if (session == nullptr) {
        self.UserId = udpClient_->UserID();
        self.ClientBuild = state.ClientBuild.load();
        self.NatType = state.NatType.load();
        taskManager_->SetSelfInfo(self);
        return;
    }
    TIdentityBlock block = sysInfo_.Block();
    if (block.LocalIP == 0) {
        block.LocalIP = block.ExternalIP;
        block.LocalPort = block.ExternalPort;
    }
    state.NatType = sysInfo_.NATType();
    self.UserId = block.UserID;
    self.FirstIp = block.ExternalIP;
    self.FirstPort = block.ExternalPort;
    self.SecondIp = block.LocalIP;
    self.SecondPort = block.LocalPort;
    self.Netmask = block.Netmask;
    self.CmdServerIp = block.CmdServerIP;
    self.CmdServerPort = block.CmdServerPort;
    self.ClientBuild = block.Build;
    self.NatType = state.NatType.load();
    taskManager_->SetSelfInfo(self);
}

// Applies the UDP proxy only when one is configured with a port in 1..65535; port 0 or 70000, for
// example, returns without touching the sockets.
void TDM::ApplyUdpProxy() {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    if (!GetProxy(kProxyKindUdp, host, port, user, password)) {
        return; // none configured: the sockets keep what they have
    }
    if (port < 1 || port > 0xFFFF) {
        return; // a broken setting must not stop the engine
    }
    const TProxyInfo info{host, static_cast<std::uint16_t>(port), user, password, true};
    const std::lock_guard lock(udpProxyMutex_);
    // Setting the proxy drops the relay and associates anew, and the session
    // applies the settings after every keep-alive: only a changed choice or a
    // lost association is worth that.
    bool failed = false;
    // Any socket whose proxy state is Failed forces a new SetProxy even when the choice is
    // unchanged.
    for (TUDP* socket : udpClient_->Sockets()) {
        failed = failed || socket->ProxyState() == TProxyState::Failed;
    }
    if (udpProxy_ && SameProxy(*udpProxy_, info) && !failed) {
        return;
    }
    try {
        udpClient_->SetProxy(info);
        // Remembered only after SetProxy succeeds, so a failed attempt is retried on the next
        // call.
        udpProxy_ = info;
    } catch (const std::exception&) {
        // Credentials too long for SOCKS5: the sockets keep what they have.
    }
}

// A hook replaces the proxy manager entirely; the hook takes kind last, while the manager takes it
// first as a byte.
bool TDM::GetProxy(int kind, std::string& host, int& port, std::string& user, std::string& password) const {
    if (hooks_.GetProxy) {
        return hooks_.GetProxy(host, port, user, password, kind);
    }
    return proxyManager_->GetProxy(static_cast<std::uint8_t>(kind), host, port, user, password);
}

// Reads the ini file on every call; an absent key gives an empty URL.
std::string TDM::WebApiUrl() const {
    return TIniFile(SettingsFile()).ReadString(kNormalSet, kWebApiUrlKey, "");
}

// Saves the URL first, then points the live web API at it.
void TDM::SetWebApiUrl(std::string_view url) {
    TIniFile ini(SettingsFile());
    ini.WriteString(kNormalSet, kWebApiUrlKey, url);
    webApi_->SetBaseUrl(std::string(url));
}

// Saves the path and applies it at once; ApplySettings also reapplies it from the ini file each
// time it runs.
void TDM::SetCaCertificate(std::string_view path) {
    TIniFile ini(SettingsFile());
    ini.WriteString(kNormalSet, kCaCertificateKey, path);
    SetTrustedCaFile(std::string(path));
}

// Passes the history database only when it opened, so task creation also works without history.
bool TDM::CreateDownTask(TDownTaskParam& P, bool ShowDialog, bool CheckExisting, TDownTask** task) {
    const TCreateTaskContext context{*taskManager_, historyOpen_ ? dbManager_.get() : nullptr,
                                     sysParam_->DownDir, dataDir_, hooks_.CreateTask};
    return ravix::CreateDownTask(P, ShowDialog, CheckExisting, context, task);
}

// Does nothing without a hint-box hook; an empty caption is replaced by the default caption.
void TDM::ShowHintBox(const std::string& text, const std::string& caption) {
    if (hooks_.CreateTask.ShowHintBox) {
        hooks_.CreateTask.ShowHintBox(text, caption.empty() ? std::string("Ravix") : caption);
    }
}

// Finish steps run in order. A history row is added if the database opened. URL downloads that are
// not pick code task 1 get a source report. Segment hashes are published and the file is shared. A
// DownType of 1 also posts an update-ready message carrying the destination name.
void TDM::RecordFinishedDownload(TDownTask& task) {
    const TDownTaskParam param = task.Param();
    if (historyOpen_) {
        dbManager_->AddDownHistory(param.DestFileName, DigestToHex(param.FileHash), param.FileSize,
                                   task.CreateTime(), Now(), param.SourceUrl, param.RefererUrl,
                                   task.AvgSpeed(), param.DownType);
    }
    if (!param.SourceUrl.empty() && param.PickCodeTask != 1) {
        ReportDownloadSource(task);
    }
    PublishSegmentHashes(task);
    ShareFinishedFile(param.DestFileName, task.FileManager().FullHash(), param.FileSize);
    if (param.DownType == 1) {
        AppMessages().Post(WM_UPDATE_READY, 0, 1, param.DestFileName);
    }
}

// Does nothing without a session. A user version different from the saved UVer makes the session
// obtain the user id again. A server list version different from the book's fetches the list.
// Pending reports are flushed either way.
void TDM::CheckServerNotice(std::uint32_t uver, std::uint32_t serverListVersion) {
    TClientSession* session = ClientSession();
    if (session == nullptr) {
        return;
    }
    if (uver != sysParam_->UVer) {
        session->ObtainUserID(true);
    }
    if (const TServerAddrManager* book = AddrManager();
        book != nullptr && serverListVersion != book->ListVersion()) {
        session->FetchServerList();
    }
    SendPendingReports();
}

// A changed host or port discards the old registration: fallback host, UID, UVer and registration
// IP are cleared, and the bootstrap file is removed, with a missing file ignored through the error
// code. The same host and port are only saved again.
void TDM::SetServiceAddress(std::string_view host, std::uint16_t port) {
    TRegistrationHosts hosts = ServiceHosts();
    if (hosts.Host != host || sysParam_->RPort != port) {
        // Another service: what belonged to the old one would keep this client
        // logging in with a user id the new one never gave.
        hosts.FallbackHost.clear();
        sysParam_->UID = 0;
        sysParam_->UVer = 0;
        sysParam_->RIP = "";
        std::error_code ec;
        std::filesystem::remove(dataDir_ / kBootstrapFileName, ec);
    }
    hosts.Host = std::string(host);
    sysParam_->RPort = port;
    SaveRegistrationHosts(SettingsFile(), hosts);
    sysParam_->SaveSessionValues();
}

TRegistrationHosts TDM::ServiceHosts() const {
    return LoadRegistrationHosts(SettingsFile());
}

// Reports only sources whose URL passes IsReportableSource against the configured service domains,
// and only with a session and a nonzero full hash.
void TDM::ReportDownloadSource(TDownTask& task) {
    const TDownTaskParam param = task.Param();
    const TIniFile ini(SettingsFile());
    if (!IsReportableSource(param.SourceUrl, ini.ReadString(kNormalSet, kServiceDomainsKey,
                                                            std::string(kDefaultServiceDomains)))) {
        return;
    }
    const TSHA1Digest fullHash = task.FileManager().FullHash();
    if (ClientSession() == nullptr || IsZeroDigest(fullHash)) {
        return;
    }
    QueueReport(kGroupDownloadReports, BuildDownloadReport(fullHash, param.SampleHash, param.FileSize,
                                                           param.SourceUrl, param.RefererUrl));
}

// Built fresh on each call from the accounts file and the default secret store.
TAccountsFile TDM::Accounts() const {
    return TAccountsFile(dataDir_ / kAccountsFileName, DefaultSecretStore());
}

// Guarded by loginMutex_ because StartLogin reads it under the same lock.
void TDM::SetNetStatusCaption(std::string caption) {
    const std::lock_guard lock(loginMutex_);
    netStatusCaption_ = std::move(caption);
}

// Returns false while an earlier log-in thread is still running, since WaitFor with 0 ms only
// polls. Otherwise the finished thread is joined and a new one is started.
bool TDM::StartLogin(std::string account, std::string password) {
    std::unique_ptr<TLoginThread> previous;
    const std::lock_guard lock(loginMutex_);
    if (login_ && !login_->WaitFor(std::chrono::milliseconds(0))) {
        return false;
    }
    previous = std::move(login_); // ended: the join is immediate
    previous.reset();
    // The caption is copied now, so a later SetNetStatusCaption does not change the server fetch
    // this log-in starts.
    std::string caption = netStatusCaption_;
    login_ = std::make_unique<TLoginThread>(*webApi_, std::move(account), std::move(password),
                                            [this, caption](TLoginThread&, TLoginResult result) {
                                                // Only a successful log-in starts a server list
                                                // fetch; a failure leaves any earlier list in place.
                                                if (result != TLoginResult::LoggedIn) {
                                                    return;
                                                }
                                                std::unique_ptr<TGetServerThread> old;
                                                {
                                                    const std::lock_guard serversLock(serversMutex_);
                                                    old = std::move(serverThread_);
                                                }
                                                // The old fetch is destroyed outside serversMutex_
                                                // because its callback takes that lock.
                                                old.reset();
                                                auto fetch = std::make_unique<TGetServerThread>(
                                                    *webApi_, caption, [this](TGetServerThread& sender) {
                                                        const std::lock_guard serversLock(serversMutex_);
                                                        // The list is replaced under serversMutex_, which
                                                        // UploadServers also takes for its copy.
                                                        uploadServers_ = sender.Servers();
                                                    });
                                                const std::lock_guard serversLock(serversMutex_);
                                                serverThread_ = std::move(fetch);
                                            });
    return true;
}

// Returns false when no last account is saved, otherwise whatever StartLogin returns.
bool TDM::AutoLogin() {
    std::string name;
    std::string password;
    if (!Accounts().LastAccount(name, password)) {
        return false;
    }
    return StartLogin(std::move(name), std::move(password));
}

// Both waits share one deadline. A 5000 ms timeout with a log-in taking 3000 ms leaves 2000 ms for
// the server fetch, and a negative remainder becomes 0. Returns true when nothing is running or
// everything finished in time.
bool TDM::WaitLoginDone(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    TLoginThread* login = nullptr;
    {
        const std::lock_guard lock(loginMutex_);
        login = login_.get();
    }
    if (login != nullptr && !login->WaitFor(timeout)) {
        return false;
    }
    TGetServerThread* servers = nullptr;
    {
        const std::lock_guard lock(serversMutex_);
        servers = serverThread_.get();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return servers == nullptr || servers->WaitFor(std::max(left, std::chrono::milliseconds(0)));
}

// Empty until a server fetch has completed.
std::optional<TUploadServerList> TDM::UploadServers() const {
    const std::lock_guard lock(serversMutex_);
    return uploadServers_;
}

// There is nothing to sweep until StartEngine has built the temp-file list.
void TDM::ClearTempFileTimerTimer() {
    if (TTempFileList* list = TempFileList(); list != nullptr) {
        list->Sweep();
    }
}

} // namespace ravix
