#include "app/DataModulefrm.h"

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/DBManagerUnit.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdConstUnit.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "platform/Ticks.h"
#include "sources/FileFunc.h"
#include "sources/FtpClass.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"

#include <array>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace ravix {
namespace {

constexpr std::string_view kNormalSet = "NormalSet";
constexpr std::uint32_t kDesignUserId = 1497538;
constexpr int kDesignUdpPort = 5500;
constexpr std::chrono::milliseconds kDefaultKeepAliveWait{120000};
constexpr std::chrono::milliseconds kKeepAliveSlice{500};

bool IsPublicIPv4(std::uint32_t hostOrder) {
    const auto inNet = [hostOrder](std::uint32_t net, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (hostOrder & mask) == net;
    };
    return !(inNet(0x00000000, 8) || inNet(0x0A000000, 8) || inNet(0x7F000000, 8) || inNet(0xA9FE0000, 16) ||
             inNet(0xAC100000, 12) || inNet(0xC0A80000, 16) || inNet(0x64400000, 10) || inNet(0xE0000000, 3));
}

} // namespace

bool HasPublicIPv4Address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        if (IsPublicIPv4(ntohl(address.sin_addr.s_addr))) {
            return true;
        }
    }
    return false;
}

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

    sysParam_ = std::make_unique<TSystemParam>(SettingsFile());
    state.SetDownloadDir(sysParam_->DownDir);
    const std::filesystem::path proxyFile = dataDir_ / TProxyServerManager::kFileName;
    proxyManager_ = std::make_unique<TProxyServerManager>(proxyFile, proxyFile, DefaultSecretStore());
    webApi_ = std::make_unique<TNimboDiskOrder>();
    webApi_->SetBaseUrl(WebApiUrl());
    webApi_->OnProxySettings = [this](std::string& host, int& port, std::string& user, std::string& password,
                                      int kind) { return GetProxy(kind, host, port, user, password); };
    InstallPickCodeLookup(*webApi_);
    if (hooks_.InstallWebApi) {
        hooks_.InstallWebApi(*this);
    }
    dbManager_ = std::make_unique<TDBManager>();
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

    clearTempFileTimer_.SetInterval(options_.ClearTempFileInterval);
    clearTempFileTimer_.SetCallback([this] { ClearTempFileTimerTimer(); });
    WireEvents();

    if (options_.StartKeepAlive) {
        keepAlive_ = std::jthread([this](const std::stop_token& stop) { KeepAliveThread(stop); });
    }
}

TDM::~TDM() {
    TAppState& state = AppState();
    // Log-out belongs to the session; the flag is what the rest of the program sees.
    state.OnlineFlag = false;
    clearTempFileTimer_.SetEnabled(false);
    state.ShutdownFlag = true;
    if (keepAlive_.joinable()) {
        keepAlive_.request_stop();
        keepAlive_.join();
    }
    try {
        taskManager_->SetActive(false);
    } catch (...) {
    }
    try {
        udpClient_->SetActive(false);
    } catch (...) {
    }
    taskManager_.reset();
    udpClient_.reset();
    dbManager_.reset();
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

void TDM::WireEvents() {
    udpClient_->OnUDPClientRead = [this](TUDPWorkThread& sender, TRecvData& data) {
        UDPClientUDPClientRead(sender, data);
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
    tasks.OnResolvePickCodeError = [this](TTaskManager& sender, TDownTask& task) {
        TaskManagerResolvePickCodeError(sender, task);
    };
    // The address book and the share files manager arrive with the session:
    // until then no server is known and nothing is shared.
    tasks.OnGetCmdAddr = [](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t&, std::uint16_t&) {
        return false;
    };
    tasks.OnLocateFile = [](TTaskManager&, const TSHA1Digest&, std::string&, std::int64_t&) {};
    tasks.OnUpBTSource = [](TTaskManager&, const TSHA1Digest&) { return false; };
}

void TDM::KeepAliveThread(const std::stop_token& stop) {
    try {
        StartEngine();
        while (!stop.stop_requested() && !AppState().ShutdownFlag.load()) {
            std::chrono::milliseconds wait = kDefaultKeepAliveWait;
            if (hooks_.KeepAliveStep) {
                wait = hooks_.KeepAliveStep(*this);
            }
            for (auto waited = std::chrono::milliseconds(0);
                 waited < wait && !stop.stop_requested() && !AppState().ShutdownFlag.load();
                 waited += kKeepAliveSlice) {
                std::this_thread::sleep_for(kKeepAliveSlice);
            }
        }
    } catch (...) {
        // The thread ends quietly; the engine stays as it is.
    }
}

void TDM::StartEngine() {
    {
        const std::lock_guard lock(startMutex_);
        if (engineStarting_) {
            return;
        }
        engineStarting_ = true;
    }
    TAppState& state = AppState();
    // Steps 1 and 2 (address book, share files manager) arrive with the session and sharing.
    TTaskManager& tasks = *taskManager_;
    tasks.SetDownListFileName((dataDir_ / "downlist.dat").string());
    tasks.EnableBTType = false;
    tasks.SegmentHashCheck = true;
    tasks.UrlProtocolHead = "ravix://";
    tasks.OnProxySettings = [this](std::string& host, int& port, std::string& user, std::string& password,
                                   int kind) { return GetProxy(kind, host, port, user, password); };
    tasks.AbortFlag = &state.ShutdownFlag;
    // Step 4, the FTP upload manager, arrives with uploads.
    if (options_.EnableUdp) {
        udpClient_->SetDefaultPort(sysParam_->DefaultPort);
        udpClient_->SetUsedMulIPBind(sysParam_->MultiIPBind);
        udpClient_->SetShutdownFlag(&state.ShutdownFlag);
        try {
            udpClient_->SetActive(true);
            sysParam_->DefaultPort = static_cast<std::uint16_t>(udpClient_->DefaultPort());
        } catch (const std::exception&) {
            // No socket could be bound: the engine runs on its server sources alone.
        }
    }
    {
        auto list = std::make_unique<TTempFileList>(dataDir_ / TTempFileList::kFileName);
        list->Load();
        const std::lock_guard lock(startMutex_);
        tempFileList_ = std::move(list);
        tempFileListPtr_ = tempFileList_.get();
    }
    ApplySettings();
    tasks.SetActive(true);
    if (hooks_.StartSession) {
        try {
            hooks_.StartSession(*this);
        } catch (...) {
            // A failed registration or log-in is retried by the keep-alive loop.
        }
    }
    clearTempFileTimer_.SetEnabled(true);
    {
        const std::lock_guard lock(startMutex_);
        engineStarted_ = true;
    }
    startedCv_.notify_all();
}

bool TDM::WaitEngineStarted(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(startMutex_);
    return startedCv_.wait_for(lock, timeout, [this] { return engineStarted_.load(); });
}

void TDM::ApplySettings() {
    TAppState& state = AppState();
    ApplyUdpProxy();
    TTaskManager& tasks = *taskManager_;
    const TSystemParam& settings = *sysParam_;
    tasks.SelfInfo.UserId = udpClient_->UserID();
    tasks.SelfInfo.ClientBuild = state.ClientBuild.load();
    tasks.SelfInfo.NatType = state.NatType.load();
    tasks.SetMaxUpBandwide(settings.MaxUpSpeed);
    tasks.SetMaxDownBandwide(settings.MaxDownSpeed);
    tasks.SetMaxDownTaskCount(settings.DownTaskNum);
    tasks.MaxSourceCount = state.MaxSourceCount.load();
    tasks.WriteCache().SetMaxSize(settings.MaxDiskCacheSize);
    tasks.AutoStartOnActive = settings.AutoStartDownTask;
    state.SetDownloadDir(settings.DownDir);
    // Fixed credentials and service names are settings with their defaults.
    const TIniFile ini(SettingsFile());
    SetFtpAnonymousPassword(
        ini.ReadString(kNormalSet, kFtpAnonymousPasswordKey, kDefaultFtpAnonymousPassword));
    SetPickCodeDomain(ini.ReadString(kNormalSet, kPickCodeDomainKey, kDefaultPickCodeDomain));
    // The upload manager's UpTaskNum arrives with uploads.
}

void TDM::ApplyUdpProxy() {
    udpClient_->ApplyProxy([this](std::string& host, int& port, std::string& user, std::string& password,
                                  int kind) { return GetProxy(kind, host, port, user, password); });
}

bool TDM::GetProxy(int kind, std::string& host, int& port, std::string& user, std::string& password) const {
    if (hooks_.GetProxy) {
        return hooks_.GetProxy(host, port, user, password, kind);
    }
    return proxyManager_->GetProxy(static_cast<std::uint8_t>(kind), host, port, user, password);
}

std::string TDM::WebApiUrl() const {
    return TIniFile(SettingsFile()).ReadString(kNormalSet, kWebApiUrlKey, "");
}

void TDM::SetWebApiUrl(std::string_view url) {
    TIniFile ini(SettingsFile());
    ini.WriteString(kNormalSet, kWebApiUrlKey, url);
    webApi_->SetBaseUrl(std::string(url));
}

bool TDM::CreateDownTask(TDownTaskParam& P, bool ShowDialog, bool CheckExisting, TDownTask** task) {
    const TCreateTaskContext context{*taskManager_, historyOpen_ ? dbManager_.get() : nullptr,
                                     sysParam_->DownDir, dataDir_, hooks_.CreateTask};
    return ravix::CreateDownTask(P, ShowDialog, CheckExisting, context, task);
}

void TDM::ShowHintBox(const std::string& text, const std::string& caption) {
    if (hooks_.CreateTask.ShowHintBox) {
        hooks_.CreateTask.ShowHintBox(text, caption.empty() ? std::string("Ravix") : caption);
    }
}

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

void TDM::CheckServerNotice(std::uint32_t /*uver*/, std::uint32_t /*serverListVersion*/) {
    // Re-registration and the server list belong to the session.
}

void TDM::ReportDownloadSource(TDownTask& /*task*/) {
    // Command 26 goes to the group-4 server of the address book, which arrives with the session.
}

void TDM::PublishSegmentHashes(TDownTask& /*task*/) {
    // Command 33 goes to the group-5 server of the address book, which arrives with the session.
}

void TDM::ShareFinishedFile(const std::string& /*path*/, const TSHA1Digest& /*fullHash*/,
                            std::int64_t /*size*/) {
    // The share files manager arrives with sharing.
}

std::int64_t TDM::GetOnlineSeconds(TDateTime& now) const {
    return AppState().OnlineSeconds(now);
}

TTempFileList* TDM::TempFileList() {
    return tempFileListPtr_.load();
}

void TDM::UDPClientUDPClientRead(TUDPWorkThread& /*sender*/, TRecvData& recvData) {
    if (recvData.Data == nullptr || recvData.DataLength < 4) {
        return;
    }
    const std::span<const std::byte> payload(recvData.Data, static_cast<std::size_t>(recvData.DataLength));
    const auto code = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(payload[0]) |
                                                 (std::to_integer<std::uint16_t>(payload[1]) << 8));
    switch (code) {
    case CMD_FILE_QUERY_EX:
        if (recvData.DataLength < 307 || (recvData.Sequence & 0xFF00U) != 0) {
            return;
        }
        break;
    case 17:
    case 18:
    case 19:
    case 21:
    case 23:
    case 25:
    case 27:
    case 31:
    case 32:
    case 36:
        break;
    default:
        // 8 (notice), 12 (ping) and 14 (announce result) belong to the session and sharing.
        return;
    }
    taskManager_->ProcessPeerCommand(code, recvData.PeerPort, recvData.PeerIP, payload);
}

void TDM::UDPClientUDPClientFTPData(TUDP& /*sender*/, std::span<const std::byte> buffer, std::uint32_t peerIp,
                                    std::uint16_t peerPort) {
    taskManager_->ProcessPeerData(buffer, peerIp, peerPort);
}

void TDM::TaskManagerDownFinish(TTaskManager& /*sender*/, TDownTask& task) {
    RecordFinishedDownload(task);
    // LParam 1 says that Text carries the path.
    AppMessages().Post(WM_TASK_FINISHED, 1, 1, task.Param().DestFileName);
}

bool TDM::TaskManagerIMLocalFile(TTaskManager& /*sender*/, const std::string& fileName, std::int64_t& size) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec)) {
        return false;
    }
    size = GetFileSizeOrZero(fileName);
    return true;
}

void TDM::TaskManagerDeleteTempFile(TTaskManager& /*sender*/, const std::string& fileName) {
    if (TTempFileList* list = TempFileList(); list != nullptr) {
        list->Add(fileName);
    }
}

bool TDM::TaskManagerUDPSendBuffer(TTaskManager& /*sender*/, std::uint32_t ip, std::uint16_t port,
                                   std::span<const std::byte> buffer, bool encrypt) {
    if (!udpClient_->Active()) {
        return false;
    }
    if (encrypt) {
        return udpClient_->Send(ip, port, buffer, udpClient_->NextSequence(), udpClient_->UserID());
    }
    return udpClient_->SendRaw(ip, port, nullptr, buffer);
}

void TDM::TaskManagerResolvePickCodeError(TTaskManager& /*sender*/, TDownTask& task) {
    // The task is named by its target path: a pointer could outlive the task.
    AppMessages().Post(WM_LOGIN_STATE, 0, 0, task.DestFileNameCopy());
}

void TDM::ClearTempFileTimerTimer() {
    if (TTempFileList* list = TempFileList(); list != nullptr) {
        list->Sweep();
    }
}

} // namespace ravix
