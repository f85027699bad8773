#pragma once

// The application's data module: it lives from start to end, owns the engine
// components (task manager, UDP client, temp-file clean-up timer) and the
// process-wide singletons (settings, proxies, history), wires every event of
// the components, and is the one place that creates download tasks.
//
// The server session (address book, registration, log-in, keep-alives) runs
// only when a registration host is configured (settings RegHost/RegHostBak);
// without one nothing is sent to any server. Its log-in state is
// AppState().OnlineFlag.
//
// Sharing: StartEngine creates the share files manager on SysLog.dat and
// starts its work thread; every finished download is shared, reported to the
// group-4 server (command 26) and its segment hashes to the group-5 server
// (command 33), once the session is online. Peers are offered only files of the share table that are as
// they were hashed. The web API: TDMHooks::InstallWebApi sets the task
// manager's pick-code look-up.
//
// Uploads: the FTP upload manager lives with the data module, is activated by
// StartEngine and deactivated after the task manager. A finished upload gets
// its upload-history row and a WM_TASK_FINISHED (WParam 2). StartLogin runs the
// web log-in and, after a success, fetches the upload servers.

#include "app/CreateDownTask.h"
#include "app/TempFileCleaner.h"
#include "core/SHA1.h"
#include "engine/DownTaskParam.h"
#include "engine/ThreadTimer.h"
#include "net/ProxyTypes.h"
#include "net/UDPClientClass.h"
#include "platform/DateTime.h"
#include "session/ClientCmdUnit.h"
#include "sources/UrlFunc.h"
#include "upload/GetServerThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravix {

class TSystemParam;
class TProxyServerManager;
class TDBManager;
class TTaskManager;
class TDownTask;
class TDM;
class TNimboDiskOrder;
class TFTPUpFileManager;
class TFTPUpTask;
class TLoginThread;
class TAccountsFile;
class TShareFilesManager;

struct TDMOptions {
    // The keep-alive thread runs StartEngine and then the keep-alive loop.
    // False: the owner calls StartEngine itself, and StartEngine hands the
    // session's steps and the loop to the keep-alive thread, so that the
    // owner never waits for a server.
    bool StartKeepAlive = true;
    // The UDP client is activated by StartEngine (it serves peers and the
    // session); without it there is no session either.
    bool EnableUdp = true;
    std::chrono::milliseconds ClearTempFileInterval{5000};
    // The session's protocol intervals; tests shorten them.
    TSessionTimings SessionTimings{};
};

struct TDMHooks {
    // The new-download dialog and the message boxes of CreateDownTask.
    TCreateTaskHooks CreateTask;
    // Replaces StartEngine's session steps (registration server, user id,
    // server list, log-in), run guarded: an exception is ignored.
    std::function<void(TDM&)> StartSession;
    // Installs the web API's pick-code look-up and proxy callback.
    std::function<void(TDM&)> InstallWebApi;
    // Replaces Proxy.ini's choice for this run (ravix-get --proxy).
    TGetProxyEvent GetProxy;
    // Sets the share files manager's own events (progress of hashing and
    // announcing) before its work thread starts.
    std::function<void(TShareFilesManager&)> ConfigureShare;
};

// Keys of Syscfg.ini (section NormalSet) that the data module reads itself.
inline constexpr std::string_view kWebApiUrlKey = "WebApiUrl";
inline constexpr std::string_view kFtpAnonymousPasswordKey = "FtpAnonymousPassword";
inline constexpr std::string_view kPickCodeDomainKey = "PickCodeDomain";
// A PEM file whose certificates HTTPS downloads and the web API trust besides the system's.
inline constexpr std::string_view kCaCertificateKey = "CaCertificate";
// Where passwords of download URLs wait (scrambled, 0600) while no desktop password store takes them.
inline constexpr std::string_view kUrlPasswordsFileName = "UrlPasswords.ini";
// The service's own domains (its web site's and its content network's),
// comma-separated: downloads from them are not reported as sources.
inline constexpr std::string_view kServiceDomainsKey = "ServiceDomains";
inline constexpr std::string_view kDefaultServiceDomains = "ravix.example,ravixcdn.example";
inline constexpr std::size_t kReportStreamSize = 1400;
inline constexpr std::int32_t kSegmentHashesPerReport = 60;
// Reports of finished downloads kept while the session is offline; the oldest go first.
inline constexpr std::size_t kMaxPendingReports = 256;

// Whether a finished download's source is worth a report: not a ravix://
// link and not on one of `ownDomains` (comma-separated), compared lower-cased.
bool IsReportableSource(std::string_view sourceUrl, std::string_view ownDomains);
// CMD_DOWNLOAD_REPORT with credentials removed from both URLs (the URL's
// digest is of the URL as sent).
std::vector<std::byte> BuildDownloadReport(const TSHA1Digest& fullHash, const TSHA1Digest& sampleHash,
                                           std::int64_t fileSize, std::string_view sourceUrl,
                                           std::string_view refererUrl);
// CMD_SEGMENT_HASH_REPORT messages: runs of consecutive segments whose hash
// is known (a zero digest is not), at most 60 segments per message.
std::vector<std::vector<std::byte>> BuildSegmentHashReports(const TSHA1Digest& fullHash,
                                                            std::int64_t fileSize,
                                                            std::span<const TSHA1Digest> segmentHashes);

class TDM {
public:
    // DataModuleCreate: on the data folder AppDataDir() names now.
    explicit TDM(TDMOptions options = {}, TDMHooks hooks = {});
    // DataModuleDestroy.
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // --- operations ---
    // The second half of the start-up (normally on the keep-alive thread). Once.
    void StartEngine();
    [[nodiscard]] bool EngineStarted() const { return engineStarted_.load(); }
    bool WaitEngineStarted(std::chrono::milliseconds timeout) const;
    void ApplySettings();
    void ApplyUdpProxy();
    bool CreateDownTask(TDownTaskParam& P, bool ShowDialog, bool CheckExisting, TDownTask** task = nullptr);
    void ShowHintBox(const std::string& text, const std::string& caption);
    void RecordFinishedDownload(TDownTask& task);
    // WM_SERVER_VERSIONS: registers anew when `uver` differs from the stored
    // UVer, fetches the server list when its version differs from the address
    // book's. Nothing without a session.
    void CheckServerNotice(std::uint32_t uver, std::uint32_t serverListVersion);
    // Command 26 to the group-4 server; skipped as RecordFinishedDownload says.
    void ReportDownloadSource(TDownTask& task);
    // Command 33 to the group-5 server, unless the hashes came from the server.
    void PublishSegmentHashes(TDownTask& task);
    // Reports wait (at most kMaxPendingReports) until the session is online
    // and knows the server of their group; this sends those that can go.
    void SendPendingReports();
    // The share files manager takes the finished file.
    void ShareFinishedFile(const std::string& path, const TSHA1Digest& fullHash, std::int64_t size);
    std::int64_t GetOnlineSeconds(TDateTime& now) const;
    bool GetProxy(int kind, std::string& host, int& port, std::string& user, std::string& password) const;

    // The web-API base address (a setting; empty: none configured).
    [[nodiscard]] std::string WebApiUrl() const;
    void SetWebApiUrl(std::string_view url);
    // Keeps the CA file in the settings and trusts it from now on; empty: the system's alone.
    void SetCaCertificate(std::string_view path);
    // The web-API client (pick codes, account); its address follows WebApiUrl().
    [[nodiscard]] TNimboDiskOrder& WebApi() const { return *webApi_; }

    // The saved accounts (Accounts.ini in the data folder, passwords in the secret store).
    [[nodiscard]] TAccountsFile Accounts() const;
    // Starts a web log-in unless one is running (false then). After a success
    // the upload servers are fetched; both results arrive as messages
    // (WM_LOGGED_IN or WM_LOGIN_FAILED, then WM_UPLOAD_SERVERS).
    bool StartLogin(std::string account, std::string password);
    // The log-in of the last saved account, when it allows one by itself.
    bool AutoLogin();
    // Waits for the running log-in and the server fetch it started; true when
    // neither runs any more.
    bool WaitLoginDone(std::chrono::milliseconds timeout);
    // The upload servers of the last fetch; nothing before one ended.
    [[nodiscard]] std::optional<TUploadServerList> UploadServers() const;
    // The network operator's name as the network pane shows it; the recommended
    // upload server is picked by it.
    void SetNetStatusCaption(std::string caption);

    // The registration server (settings RegHost and RPort). A service other
    // than the one configured before starts afresh: its user id, address and
    // server list belonged to the old one. Takes effect at StartEngine.
    void SetServiceAddress(std::string_view host, std::uint16_t port);
    [[nodiscard]] TRegistrationHosts ServiceHosts() const;

    // --- components ---
    [[nodiscard]] const std::filesystem::path& DataDir() const { return dataDir_; }
    TSystemParam& SysParam() { return *sysParam_; }
    TProxyServerManager& ProxyManager() { return *proxyManager_; }
    // The history database (operations fail quietly when it could not be opened).
    TDBManager* DBManager() { return dbManager_.get(); }
    [[nodiscard]] bool HistoryOpen() const { return historyOpen_; }
    TTaskManager& TaskManager() { return *taskManager_; }
    TFTPUpFileManager& FTPUpFileManager() { return *ftpUpFileManager_; }
    TUDPClient& UDPClient() { return *udpClient_; }
    // Absent until StartEngine created it.
    TTempFileList* TempFileList();
    // Absent until StartEngine created them, and without a configured service.
    [[nodiscard]] TServerAddrManager* AddrManager() const { return addrBookPtr_.load(); }
    [[nodiscard]] TClientSession* ClientSession() const { return sessionPtr_.load(); }
    // Absent until StartEngine created it.
    [[nodiscard]] TShareFilesManager* ShareManager() const { return sharePtr_.load(); }
    // Whether ip:port (network order, host order) is a server of any group of
    // the address book or the registration server.
    [[nodiscard]] bool IsServerAddress(std::uint32_t ip, std::uint16_t port) const;
    TDMHooks& Hooks() { return hooks_; }

    // --- event handlers ---
    void UDPClientUDPClientRead(TUDPWorkThread& sender, TRecvData& recvData);
    void UDPClientUDPClientFTPData(TUDP& sender, std::span<const std::byte> buffer, std::uint32_t peerIp,
                                   std::uint16_t peerPort);
    void TaskManagerDownFinish(TTaskManager& sender, TDownTask& task);
    void TaskManagerLocateFile(TTaskManager& sender, const TSHA1Digest& hash, std::string& fileName,
                               std::int64_t& size);
    bool TaskManagerUpBTSource(TTaskManager& sender, const TSHA1Digest& hash);
    bool TaskManagerIMLocalFile(TTaskManager& sender, const std::string& fileName, std::int64_t& size);
    void TaskManagerDeleteTempFile(TTaskManager& sender, const std::string& fileName);
    bool TaskManagerUDPSendBuffer(TTaskManager& sender, std::uint32_t ip, std::uint16_t port,
                                  std::span<const std::byte> buffer, bool encrypt);
    void TaskManagerResolvePickCodeError(TTaskManager& sender, TDownTask& task);
    void FTPUpFileManagerUpTaskFinish(TFTPUpFileManager& sender, TFTPUpTask& task);
    void ClearTempFileTimerTimer();

private:
    void WireEvents();
    void WireSession(TClientSession& session);
    void CreateSession();
    void CreateShareManager();
    bool SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> message);
    void QueueReport(std::uint16_t group, std::vector<std::byte> message);
    void RunSessionSteps();
    void KeepAliveLoop(const std::stop_token& stop);
    void CopySelfInfo();
    [[nodiscard]] std::filesystem::path SettingsFile() const;

    TDMOptions options_;
    TDMHooks hooks_;
    std::filesystem::path dataDir_;
    std::unique_ptr<TSystemParam> sysParam_;
    std::unique_ptr<TProxyServerManager> proxyManager_;
    std::unique_ptr<TDBManager> dbManager_;
    std::unique_ptr<TNimboDiskOrder> webApi_;
    bool historyOpen_ = false;
    std::unique_ptr<TUDPClient> udpClient_;
    std::unique_ptr<TTaskManager> taskManager_;
    std::unique_ptr<TFTPUpFileManager> ftpUpFileManager_;
    TThreadTimer clearTempFileTimer_;

    // The web log-in and the upload-server fetch it starts. Lock order:
    // loginMutex_ before serversMutex_; neither is held while a thread is joined.
    std::mutex loginMutex_; // guards login_ and netStatusCaption_
    std::unique_ptr<TLoginThread> login_;
    std::string netStatusCaption_;
    mutable std::mutex serversMutex_; // guards serverThread_ and uploadServers_
    std::unique_ptr<TGetServerThread> serverThread_;
    std::optional<TUploadServerList> uploadServers_;

    mutable std::mutex startMutex_;
    mutable std::condition_variable startedCv_;
    std::atomic<bool> engineStarted_{false};
    bool engineStarting_ = false;
    std::unique_ptr<TTempFileList> tempFileList_; // guarded by startMutex_ until published
    std::atomic<TTempFileList*> tempFileListPtr_{nullptr};

    // The session's parts; published by StartEngine, freed after the UDP client stopped.
    TSysInfo sysInfo_;
    std::unique_ptr<TServerAddrManager> addrBook_;
    std::atomic<TServerAddrManager*> addrBookPtr_{nullptr};
    std::unique_ptr<TClientSession> session_;
    std::atomic<TClientSession*> sessionPtr_{nullptr};
    // Published by StartEngine, freed after the UDP client stopped.
    std::unique_ptr<TShareFilesManager> share_;
    std::atomic<TShareFilesManager*> sharePtr_{nullptr};

    // ApplySettings runs on the keep-alive thread, UDP work threads and the main thread.
    std::mutex applyMutex_;
    std::mutex udpProxyMutex_;
    std::optional<TProxyInfo> udpProxy_; // the proxy last given to the UDP client

    struct TPendingReport {
        std::uint16_t Group = 0;
        std::vector<std::byte> Message;
    };
    mutable std::mutex reportsMutex_; // guards pendingReports_
    std::deque<TPendingReport> pendingReports_;

    std::mutex keepAliveMutex_;
    std::condition_variable_any keepAliveWake_;
    std::jthread keepAlive_;
};

// True when one of the machine's IPv4 addresses is a public one.
bool HasPublicIPv4Address();

} // namespace ravix
