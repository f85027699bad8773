// ravix-get: the headless front end of the data module. Each link becomes a
// task through CreateDownTask; the program shows progress and ends when every
// task it was given completed and verified (0) or cannot complete (1, with
// one line per task saying why). Ctrl-C stops the tasks, which keep their
// resume files, and ends with 130; the same command then resumes.

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/CreateDownTask.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "cli/GetOptions.h"
#include "cli/ProgressDisplay.h"
#include "core/AsciiText.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/SingleInstance.h"
#include "share/ShareFileManagerClass.h"
#include "sources/FileFunc.h"
#include "sources/FileNameRules.h"
#include "sources/FormatFunc.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlFunc.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/GetServerThread.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ravix::cli {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kExitTerminated = 143;
// A task that receives nothing for this long cannot complete from here.
constexpr auto kStallLimit = 300s;
constexpr int kResolveAttempts = 3;
constexpr std::uint32_t kResolveRetryInterval = 2000;
// How long a start waits for a ravix-get that refuses its links to end.
constexpr auto kHandOverLimit = 60s;

volatile std::sig_atomic_t gSignal = 0;
// The terminal changed its size: the progress is drawn again at once.
volatile std::sig_atomic_t gResized = 0;

extern "C" void OnStopSignal(int signal) {
    gSignal = signal;
}

extern "C" void OnWindowSize(int /*signal*/) {
    gResized = 1;
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Restarted: a resize while a password is typed must not end the reading.
    struct sigaction resize {};
    resize.sa_handler = OnWindowSize;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    ::sigaction(SIGWINCH, &resize, nullptr);
}

enum class TJobState : std::uint8_t { Running, Done, Failed };

struct TJob {
    std::string Link;
    std::string SourceUrl; // the task's key in the task list
    std::string Name;
    std::string Path;
    TJobState State = TJobState::Running;
    std::string Reason;
    std::int64_t Bytes = 0;
    std::int64_t Size = 0;
    double Speed = 0; // bytes/s, smoothed
    std::int64_t Sources = 0;
    std::int64_t PeerBytes = 0; // of Bytes, those that came from other Ravix clients
    std::int64_t ServerBytes = 0;
    std::int64_t LastBytes = -1;
    TClock::time_point LastChange = TClock::now();
    TClock::time_point LastSample = TClock::now();
    bool Announced = false;
    // An upload: the task's server label (its key with Path, the local file).
    bool Upload = false;
    std::string ServerLabel;

    // Takes the task's byte count: a smoothed speed, and the last time it moved
    // (`moving` also counts as moving, e.g. an upload waiting for its slot).
    void Measure(std::int64_t bytes, TClock::time_point now, bool moving = false) {
        const double seconds = std::chrono::duration<double>(now - LastSample).count();
        if (LastBytes >= 0 && seconds > 0.05) {
            const double current =
                static_cast<double>(std::max<std::int64_t>(bytes - LastBytes, 0)) / seconds;
            Speed = Speed == 0 ? current : Speed * 0.7 + current * 0.3;
        }
        if (bytes != LastBytes || moving) {
            LastChange = now;
        }
        LastBytes = bytes;
        LastSample = now;
        Bytes = bytes;
    }
};

std::string StallText(std::string_view what) {
    return std::string(what) + " for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) + " s";
}

constexpr const char* kNoWebApiAddressLine =
    "no web-API address is set, and pick codes are looked up there: give one with --api URL";

std::string EngineReasonText(const std::string& reason) {
    // A reason with details: the engine's text, ": ", what and why.
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos) {
        const std::string head = reason.substr(0, colon);
        if (head == kCreateTempFailedText) {
            return EngineReasonText(head) + " " + reason.substr(colon + 2);
        }
        if (head == kNoRoomForFileText) {
            // "SIZE > FREE", in bytes.
            const std::string sizes = reason.substr(colon + 2);
            const std::size_t gt = sizes.find(" > ");
            if (gt != std::string::npos) {
                return "the file (" + FormatSize(std::atoll(sizes.c_str())) +
                       ") is larger than the free space of its folder (" +
                       FormatSize(std::atoll(sizes.c_str() + gt + 3)) + ")";
            }
        }
    }
    if (reason == kSourceChangedText) {
        return "the file on the server changed since the download began; --restart downloads it again";
    }
    if (reason == "磁盘空间不足") {
        return "no space left on the target disk";
    }
    if (reason == "写入文件失败") {
        return "cannot write the file";
    }
    if (reason == "无法创建临时文件") {
        return "cannot create the temporary file";
    }
    if (reason == "文件校验失败") {
        return "verification failed";
    }
    if (reason == "无法移动文件到目标位置") {
        return "cannot move the finished file to its target";
    }
    if (reason == kNoWebApiAddressText) {
        return kNoWebApiAddressLine;
    }
    if (reason == kUserNotLoginText) {
        return "the web API wants a log-in for this pick code";
    }
    return reason.empty() ? "failed" : reason;
}

std::string UploadReasonText(TUpErrorKind kind, const std::string& text) {
    switch (kind) {
    case TUpErrorKind::TooManyConnections:
        return "the upload server has no free connection; try again later";
    case TUpErrorKind::UploadDirFull:
        return "the upload folder on the server is full";
    case TUpErrorKind::ServerClosed:
        return "the upload server closed the connection (maintenance?); try again later";
    case TUpErrorKind::LocalFileChanged:
        return "the file changed while it was uploaded; the same command uploads it again";
    case TUpErrorKind::DifferentRemoteFile:
        return "a different file of that name is already on the server; --restart replaces it";
    default:
        break;
    }
    if (!text.empty()) {
        return text;
    }
    return kind == TUpErrorKind::None ? std::string("stopped") : UpErrorKindText(kind);
}

// A file name as one line of text: control bytes and backslashes escaped.
std::string EscapedName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr std::string_view kHex = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4U];
            out += kHex[byte & 0xFU];
        } else {
            out += c;
        }
    }
    return out;
}

// Reads one line without echo from the terminal on stdin; from stdin as it is
// when that is no terminal. Nothing on end of input or an interrupt.
std::optional<std::string> ReadPassword(const std::string& prompt) {
    std::string line;
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool restore = false;
    if (terminal) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            // An interrupt (Ctrl-C) or the end of the input.
            ended = line.empty() || got < 0;
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (restore) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (terminal) {
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (ended || gSignal != 0) {
        return std::nullopt;
    }
    return line;
}

// Stops the instance socket's listening when it goes, so the handler it calls
// never outlives the objects the handler uses.
class TStopListening {
public:
    explicit TStopListening(TSingleInstance& listening) : instance_(listening) {}
    TStopListening(const TStopListening&) = delete;
    TStopListening& operator=(const TStopListening&) = delete;
    ~TStopListening() { instance_.Stop(); }

private:
    TSingleInstance& instance_;
};

class TRavixGet {
public:
    TRavixGet(TGetOptions options, std::filesystem::path dataDir)
        : options_(std::move(options)), dataDir_(std::move(dataDir)) {
        tty_ = ::isatty(STDOUT_FILENO) == 1;
    }

    int Run(TSingleInstance& instance) {
        if (options_.Upload) {
            return RunUpload(instance);
        }
        if (options_.Share) {
            return RunShare(instance);
        }
        TDMOptions dmOptions;
        dmOptions.StartKeepAlive = false;
        // The UDP client serves peers and the session: only for a configured service.
        dmOptions.EnableUdp = options_.Service.has_value() ||
                              LoadRegistrationHosts(dataDir_ / TSystemParam::kFileName).Configured();
        TDMHooks hooks;
        hooks.CreateTask.AskYesNo = [](const std::string&, const std::string&) { return false; };
        // Only the same file, whole, is already downloaded; anything else at that
        // path is another file, and the new one takes a free name beside it.
        hooks.CreateTask.AskRedownload = [](const TDownTaskParam& param, const TDownHistoryRow& row) {
            return !IsSameFinishedFile(param, row);
        };
        hooks.CreateTask.ShowHintBox = [this](const std::string& text, const std::string&) {
            lastHint_ = text;
        };
        if (!options_.Proxies.empty()) {
            hooks.GetProxy = [this](std::string& host, int& port, std::string& user, std::string& password,
                                    int kind) { return PickProxy(kind, host, port, user, password); };
        }
        dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
        if (!KeepCaCertificate()) {
            return kExitUsage;
        }
        TSystemParam& settings = dm_->SysParam();
        const std::string savedDir = settings.DownDir;
        const std::int32_t savedSpeed = settings.MaxDownSpeed;
        const std::int32_t savedTasks = settings.DownTaskNum;
        if (options_.Api) {
            dm_->SetWebApiUrl(*options_.Api);
        }
        if (options_.Service) {
            dm_->SetServiceAddress(options_.Service->Host, options_.Service->Port);
        }
        // The options hold for this run; the settings file keeps the user's values.
        if (options_.Dir) {
            std::error_code ec;
            const std::filesystem::path dir = std::filesystem::absolute(*options_.Dir, ec);
            std::filesystem::create_directories(dir, ec);
            settings.DownDir = dir.string();
        }
        if (options_.MaxDownloadSpeed) {
            settings.MaxDownSpeed = *options_.MaxDownloadSpeed;
        }
        if (options_.MaxTasks) {
            settings.DownTaskNum = *options_.MaxTasks;
        }
        // A link whose server fails for a passing reason is tried again soon:
        // someone waits for the command to end.
        dm_->TaskManager().Tuning.ResolveRetryInterval = kResolveRetryInterval;
        dm_->StartEngine();
        // Finished tasks stay listed until they were reported here.
        dm_->TaskManager().DeleteOnCompleted = false;

        // Listening to the end, after the tasks stopped, refuses at once what
        // other starts hand over meanwhile; the handler needs this object.
        const TStopListening stopListening(instance);
        instance.Listen([this](const TInstanceRequest& request) {
            if (request.Kind != TInstanceRequestKind::HandOverLinks) {
                return true;
            }
            // Once the last check ran, nothing here would download them: the
            // sender is told no and runs them itself.
            const std::lock_guard lock(handedMutex_);
            if (closing_) {
                return false;
            }
            handed_.insert(handed_.end(), request.Links.begin(), request.Links.end());
            return true;
        });
        for (const std::string& link : options_.Links) {
            AddLink(link);
        }
        const int code = Monitor();
        settings.DownDir = savedDir;
        settings.MaxDownSpeed = savedSpeed;
        settings.DownTaskNum = savedTasks;
        // Stops the tasks (resume files saved) and saves the settings.
        dm_.reset();
        if (code == kExitInterrupted || code == kExitTerminated) {
            if (!options_.Quiet) {
                std::fprintf(stderr, "ravix-get: interrupted; the same command resumes the downloads\n");
            }
            return code;
        }
        return Summary();
    }

private:
    // --- sharing ---

    int RunShare(TSingleInstance& instance) {
        std::vector<std::string> files;
        for (const std::string& name : options_.Links) {
            std::error_code ec;
            const std::filesystem::path path = std::filesystem::absolute(name, ec);
            if (ec || !std::filesystem::is_regular_file(path, ec)) {
                return Refuse(kExitUsage, name + ": not a file");
            }
            files.push_back(path.lexically_normal().string());
        }
        TDMOptions dmOptions;
        dmOptions.StartKeepAlive = false;
        // Peers reach the files over UDP, with or without a service.
        dmOptions.EnableUdp = true;
        TDMHooks hooks;
        if (!options_.Proxies.empty()) {
            hooks.GetProxy = [this](std::string& host, int& port, std::string& user, std::string& password,
                                    int kind) { return PickProxy(kind, host, port, user, password); };
        }
        // The share thread and the UDP threads report; one line at a time.
        hooks.ConfigureShare = [this](TShareFilesManager& share) {
            if (options_.Quiet) {
                return;
            }
            share.OnFileHashed = [this](TShareFilesManager&, const std::string& name,
                                        const TSHA1Digest& digest) {
                const std::lock_guard lock(printMutex_);
                Print(name + ": hashed, SHA-1 " + DigestToHex(digest));
            };
            share.OnFileAnnounced = [this](TShareFilesManager&, const std::string& name,
                                           std::uint32_t owners) {
                const std::lock_guard lock(printMutex_);
                Print(name + ": announced, " + std::to_string(owners) + (owners == 1 ? " owner" : " owners"));
            };
        };
        dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
        if (options_.Service) {
            dm_->SetServiceAddress(options_.Service->Host, options_.Service->Port);
        }
        const TStopListening stopListening(instance);
        instance.Listen([](const TInstanceRequest& request) {
            return request.Kind != TInstanceRequestKind::HandOverLinks;
        });
        dm_->StartEngine();
        TShareFilesManager* share = dm_->ShareManager();
        if (share == nullptr) {
            return Refuse(kExitFailed, "the share table could not be opened");
        }
        if (!options_.Quiet && dm_->ClientSession() == nullptr) {
            const std::lock_guard lock(printMutex_);
            Print("no service configured: the files are served but not announced (give one with --service)");
        }
        for (const std::string& file : files) {
            if (share->AddShareFileAutoSize(file, nullptr)) {
                continue;
            }
            // Announced again, so that its result is printed as for a new file.
            const bool known = share->AnnounceAgain(file);
            if (!options_.Quiet) {
                TSHA1Digest digest{};
                std::int64_t size = 0;
                share->GetShareFileInfo(file, digest, size);
                const std::lock_guard lock(printMutex_);
                Print(!known ? file + ": cannot be shared (its name does not fit the share table)"
                             : file + ": already shared" +
                                   (IsZeroDigest(digest) ? "" : ", SHA-1 " + DigestToHex(digest)));
            }
        }
        // Served until interrupted.
        while (gSignal == 0) {
            std::this_thread::sleep_for(100ms);
        }
        // Stops the work thread and the UDP client, saves the share table.
        dm_.reset();
        if (!options_.Quiet) {
            std::fprintf(stderr, "ravix-get: interrupted; stopped sharing\n");
        }
        return InterruptCode();
    }

    // --- uploads ---

    int RunUpload(TSingleInstance& instance) {
        TDMOptions dmOptions;
        dmOptions.StartKeepAlive = false;
        // Uploads speak FTP and the web API only.
        dmOptions.EnableUdp = false;
        TDMHooks hooks;
        if (!options_.Proxies.empty()) {
            hooks.GetProxy = [this](std::string& host, int& port, std::string& user, std::string& password,
                                    int kind) { return PickProxy(kind, host, port, user, password); };
        }
        dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
        if (!KeepCaCertificate()) {
            return kExitUsage;
        }
        if (options_.Api) {
            dm_->SetWebApiUrl(*options_.Api);
        }
        // Links handed over by other starts are not taken while uploading.
        const TStopListening stopListening(instance);
        instance.Listen([](const TInstanceRequest& request) {
            return request.Kind != TInstanceRequestKind::HandOverLinks;
        });
        const int code = PrepareAndUpload();
        dm_.reset();
        if (code == kExitInterrupted || code == kExitTerminated) {
            if (!options_.Quiet) {
                std::fprintf(stderr, "ravix-get: interrupted; the same command resumes the uploads\n");
            }
            return code;
        }
        if (code != kExitOk) {
            return code;
        }
        return Summary();
    }

    // --ca-certificate: kept in the settings once it can be read.
    bool KeepCaCertificate() {
        if (!options_.CaCertificate) {
            return true;
        }
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::absolute(*options_.CaCertificate, ec);
        std::ifstream in(path);
        if (ec || !in || !std::filesystem::is_regular_file(path, ec)) {
            Refuse(kExitUsage, *options_.CaCertificate + ": cannot be read (the certificates to trust, PEM)");
            return false;
        }
        dm_->SetCaCertificate(path.string());
        return true;
    }

    static int InterruptCode() { return gSignal == SIGTERM ? kExitTerminated : kExitInterrupted; }

    int Refuse(int code, const std::string& text) {
        ClearProgress();
        std::fprintf(stderr, "ravix-get: %s\n", TerminalSafeText(text).c_str());
        return code;
    }

    int PrepareAndUpload() {
        if (dm_->WebApiUrl().empty()) {
            return Refuse(kExitFailed, "no web-API address is set, and uploads log in there: give one with "
                                       "--api URL");
        }
        // Every file is checked before anything is sent.
        std::vector<std::filesystem::path> files;
        for (const std::string& name : options_.Links) {
            // The upload list keeps one file a line.
            if (name.find_first_of("\r\n") != std::string::npos) {
                return Refuse(kExitUsage, "\"" + EscapedName(name) +
                                              "\": a file name with a line break cannot be uploaded");
            }
            std::error_code ec;
            const std::filesystem::path path = std::filesystem::absolute(name, ec);
            if (ec || !std::filesystem::is_regular_file(path, ec)) {
                return Refuse(kExitUsage, name + ": not a file");
            }
            files.push_back(path.lexically_normal());
        }
        const TAccountsFile accounts = dm_->Accounts();
        std::string account;
        if (options_.Account) {
            account = *options_.Account;
        } else if (const std::vector<std::string> names = accounts.Names(); !names.empty()) {
            account = names.back();
        } else {
            return Refuse(kExitUsage, "no saved account: give one with --account NAME");
        }
        std::string password;
        if (const std::optional<TSavedAccount> saved = accounts.Find(account); saved && saved->Remember) {
            password = saved->Password;
        }
        if (password.empty()) {
            // Asked for this run only; it is not stored.
            const std::optional<std::string> typed = ReadPassword("password for " + account + ": ");
            if (gSignal != 0) {
                return InterruptCode();
            }
            if (!typed) {
                return Refuse(kExitFailed, "no saved password for " + account + " and none was typed");
            }
            password = *typed;
        }
        dm_->StartEngine();
        TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
        // Finished uploads stay listed until they were reported here.
        uploads.DeleteOnCompleted = false;

        AppMessages().Clear();
        dm_->StartLogin(account, password);
        password.assign(password.size(), '\0');
        while (!dm_->WaitLoginDone(100ms)) {
            if (gSignal != 0) {
                return InterruptCode();
            }
        }
        while (const auto message = AppMessages().TryTake()) {
            if (message->Id == WM_LOGIN_FAILED) {
                switch (static_cast<TLoginResult>(message->WParam)) {
                case TLoginResult::ConnectFailed:
                    return Refuse(kExitFailed, "cannot reach the web API at " + dm_->WebApiUrl() +
                                                   WebApiCertificateProblem());
                case TLoginResult::NoAccount:
                    return Refuse(kExitFailed, "the web API accepted " + account + " but gave no account");
                default:
                    return Refuse(kExitFailed,
                                  "the service refused the account " + account + " or its password");
                }
            }
        }
        const std::optional<TUploadServerList> servers = dm_->UploadServers();
        if (!servers || servers->Result == TFtpConfigResult::NoAnswer) {
            return Refuse(kExitFailed, "the web API gave no upload servers");
        }
        if (servers->Result == TFtpConfigResult::Refused) {
            return Refuse(kExitFailed, "the service refused the upload servers: " + servers->Message);
        }
        const std::size_t count = servers->Config.Addresses.size();
        if (count == 0 || servers->Config.Descriptions.size() != count ||
            servers->Config.Ports.size() != count) {
            return Refuse(kExitFailed, "the service names no upload server");
        }
        std::size_t index = servers->Recommended < 0 ? 0 : static_cast<std::size_t>(servers->Recommended);
        if (options_.Server) {
            index = static_cast<std::size_t>(*options_.Server - 1);
            if (index >= count) {
                return Refuse(kExitUsage, "there is no upload server " + std::to_string(*options_.Server) +
                                              ": the service lists " + std::to_string(count));
            }
        }
        if (!options_.Quiet) {
            Print("uploading to " + servers->Config.Descriptions[index] + " (" +
                  servers->Config.Addresses[index] + ")");
        }
        for (const std::filesystem::path& file : files) {
            AddUpload(*servers, index, file);
        }
        return MonitorUploads();
    }

    void AddUpload(const TUploadServerList& servers, std::size_t index, const std::filesystem::path& file) {
        TJob& job = jobs_.emplace_back();
        job.Upload = true;
        job.Link = file.string();
        job.Name = file.filename().string();
        job.Path = file.string();
        const std::int64_t size = GetFileSizeOrZero(job.Path);
        job.Size = size;
        if (size <= 0) {
            Fail(job, "the file is empty");
            return;
        }
        if (servers.SizeLimit > 0 && size > servers.SizeLimit) {
            Fail(job, "the file is larger than the service takes (" + FormatSize(servers.SizeLimit) + ")");
            return;
        }
        // What the new-upload dialog makes of a chosen file; the label is the
        // server's plain description, so that the same server stays the same task.
        TUpTaskParam param;
        param.UpType = 1;
        param.LocalPath = job.Path;
        param.RemoteName = job.Name;
        param.FileSize = size;
        param.Host = servers.Config.Addresses[index];
        param.Port = servers.Config.Ports[index];
        param.UserName = servers.Config.UserName;
        param.Password = servers.Config.Password;
        param.RemoteDir = "upload";
        param.ServerLabel = std::string(TrimControls(servers.Config.Descriptions[index]));
        param.StatePath = DefaultUpStatePath(param.LocalPath, param.ServerLabel);
        job.ServerLabel = param.ServerLabel;
        TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
        TFTPUpTask* task = uploads.AddUpTask(param, options_.Restart);
        if (task == nullptr) {
            Fail(job, "the upload could not be added");
            return;
        }
        if (param.AlreadyListed == 1) {
            const auto lock = uploads.ListLock();
            if (TracksUpload(job)) {
                if (!options_.Quiet) {
                    Print("given twice: " + job.Link);
                }
                jobs_.pop_back();
                return;
            }
            if (task->State() != TUpTaskState::Completed) {
                uploads.StartUpTask(task, options_.Restart);
            }
            if (!options_.Quiet) {
                Print((options_.Restart ? "replacing: " : "resuming: ") + job.Path);
            }
        }
    }

    // Whether a running job other than the last one follows the same upload.
    bool TracksUpload(const TJob& self) const {
        return std::any_of(jobs_.begin(), jobs_.end(), [&self](const TJob& job) {
            return &job != &self && job.Upload && job.State == TJobState::Running && job.Path == self.Path &&
                   job.ServerLabel == self.ServerLabel;
        });
    }

    // The task of a job; under the list lock.
    TFTPUpTask* FindUpload(const TJob& job) const {
        TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
        for (int i = 0; i < uploads.UpTaskCount(); ++i) {
            TFTPUpTask* task = uploads.GetUpTask(i);
            if (task != nullptr && task->LocalPath() == job.Path && task->ServerLabel() == job.ServerLabel) {
                return task;
            }
        }
        return nullptr;
    }

    std::vector<TFTPUpTask*> SampleUploads() {
        std::vector<TFTPUpTask*> finished;
        TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
        const auto lock = uploads.ListLock();
        const auto now = TClock::now();
        for (TJob& job : jobs_) {
            if (job.State != TJobState::Running) {
                continue;
            }
            TFTPUpTask* task = FindUpload(job);
            if (task == nullptr) {
                Fail(job, "the upload left the list");
                continue;
            }
            const TUpTaskState state = task->State();
            const std::int64_t bytes = std::max<std::int64_t>(task->Uploaded(), 0);
            job.Measure(bytes, now, state == TUpTaskState::Waiting);
            if (task->FileSize() > 0) {
                job.Size = task->FileSize();
            }
            if (state == TUpTaskState::Completed && task->Done()) {
                Done(job, "uploaded: ");
                finished.push_back(task);
            } else if (state == TUpTaskState::Stopped) {
                Fail(job, UploadReasonText(task->ErrorKind(), task->ErrorText()));
            } else if (now - job.LastChange > kStallLimit) {
                Fail(job, StallText("the upload server took nothing"));
                task->Stop();
            }
        }
        return finished;
    }

    int MonitorUploads() {
        auto nextPlain = TClock::now() + 5s;
        for (;;) {
            if (gSignal != 0) {
                ClearProgress();
                return InterruptCode();
            }
            for (TFTPUpTask* task : SampleUploads()) {
                // Reported: its line and state file go; the history row stays.
                dm_->FTPUpFileManager().DeleteUpTask(task);
            }
            // The finish messages are the desktop's; ravix-get reads the tasks.
            AppMessages().Clear();
            if (!AnyRunning()) {
                ClearProgress();
                return kExitOk;
            }
            ShowProgress(nextPlain);
            Pause();
        }
    }

    bool PickProxy(int kind, std::string& host, int& port, std::string& user, std::string& password) const {
        // HTTP goes through an HTTP proxy, FTP and the UDP session through SOCKS5.
        const bool wantSocks = kind != kProxyKindHttp;
        for (const TProxyOption& proxy : options_.Proxies) {
            if (proxy.Socks5 == wantSocks) {
                host = proxy.Host;
                port = proxy.Port;
                user = proxy.User;
                password = proxy.Password;
                return true;
            }
        }
        return false;
    }

    void Done(TJob& job, std::string_view line, const std::string& detail = {}) {
        job.State = TJobState::Done;
        job.Bytes = job.Size;
        if (!options_.Quiet) {
            Print(std::string(line) + job.Path + detail);
        }
    }

    // Where a download's bytes came from: "1.00 MB from servers, 2.00 MB from peers".
    static std::string SourceShares(const TJob& job) {
        std::string text;
        if (job.ServerBytes > 0) {
            text = FormatSize(job.ServerBytes) + " from servers, ";
        }
        return text + FormatSize(job.PeerBytes) + " from peers";
    }

    bool AnyRunning() const {
        return std::any_of(jobs_.begin(), jobs_.end(),
                           [](const TJob& job) { return job.State == TJobState::Running; });
    }

    // The progress: redrawn on a terminal, a plain line per job every 5 s otherwise.
    void ShowProgress(TClock::time_point& nextPlain) {
        if (options_.Quiet) {
            return;
        }
        if (tty_) {
            DrawProgress();
        } else if (TClock::now() >= nextPlain) {
            nextPlain = TClock::now() + 5s;
            for (const TJob& job : jobs_) {
                if (job.State == TJobState::Running) {
                    std::printf("%s\n", ProgressLine(job).c_str());
                }
            }
            std::fflush(stdout);
        }
    }

    void Fail(TJob& job, std::string reason) {
        job.State = TJobState::Failed;
        job.Reason = std::move(reason);
        if (!options_.Quiet) {
            Print("failed: " + Label(job) + ": " + job.Reason);
        }
    }

    // ": " and what is wrong with the web API's certificate when that kept the
    // last call from an answer; empty otherwise.
    std::string WebApiCertificateProblem() const {
        const std::string error = dm_->WebApi().LastError();
        const std::size_t at = error.find("the server's certificate");
        return at == std::string::npos ? std::string() : ": " + error.substr(at);
    }

    static std::string Label(const TJob& job) {
        return job.Name.empty() ? Shown(job.Link) : TerminalSafeText(job.Name);
    }

    // A link as the terminal shows it: a password in it stays unseen, and no byte of it
    // reaches the terminal as a control.
    static std::string Shown(const std::string& link) { return TerminalSafeText(StripUrlPassword(link)); }

    // Looks a pick code up before a task is made for it, so that a refused code
    // ends the run instead of waiting for a source that will never answer. A
    // pick code's file takes the service's name, as the new-task dialog gives it.
    // (An HTTP or FTP address that no source can serve fails its task instead.)
    bool CheckAddress(TJob& job, TDownTaskParam& param) {
        std::string reason;
        for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
            TResolveUrl resolver(options_.Referer, false, job.SourceUrl);
            resolver.OnProxySettings = [this](std::string& host, int& port, std::string& user,
                                              std::string& password, int kind) {
                return dm_->GetProxy(kind, host, port, user, password);
            };
            resolver.Start();
            while (!resolver.WaitFor(100ms)) {
                if (gSignal != 0) {
                    return false;
                }
            }
            if (resolver.State == TResolveState::Resolved) {
                if (resolver.Kind == TUrlKind::PickCode) {
                    param.FileName = resolver.FileName;
                }
                return true;
            }
            if (resolver.Kind == TUrlKind::PickCode) {
                // The service's refusal is its verdict; only silence is asked again.
                const std::string& message = resolver.PickInfo.Message;
                reason = message.empty() ? resolver.ErrorText + WebApiCertificateProblem()
                                         : EngineReasonText(message);
                if (!message.empty()) {
                    break;
                }
            } else {
                reason = ResolveReasonText(resolver);
                if (ResolveFailureIsFinal(resolver)) {
                    break;
                }
            }
            std::this_thread::sleep_for(1s);
        }
        Fail(job, reason);
        return false;
    }

    void AddLink(const std::string& link) {
        TJob& job = jobs_.emplace_back();
        job.Link = link;
        std::string text = link;
        const auto notBlank = [](unsigned char c) { return c > ' '; };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
        text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
        job.SourceUrl = text;
        const TUrlKind kind = ClassifyUrl(text);
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        TDownTaskParam param;
        param.SourceUrl = text;
        param.RefererUrl = options_.Referer;
        if (lower.starts_with("ravix://")) {
            // Its file comes from peers, and peers are found through the service only.
            if (dm_->ClientSession() == nullptr) {
                Fail(job, "ravix:// links are fetched from peers, found through the service: give one with "
                          "--service HOST[:PORT]");
                return;
            }
        } else if (kind == TUrlKind::PickCode) {
            if (dm_->WebApiUrl().empty()) {
                Fail(job, kNoWebApiAddressLine);
                return;
            }
            if (!CheckAddress(job, param)) {
                if (job.State == TJobState::Running) {
                    Fail(job, "interrupted");
                }
                return;
            }
        } else if (kind == TUrlKind::Http || kind == TUrlKind::Ftp) {
            // CreateDownTask refuses it too; asking the server first would only blur the reason.
            if (DeriveFileName(text).empty()) {
                Fail(job, "the address names no file (a folder?)");
                return;
            }
        } else {
            Fail(job,
                 "not a link ravix-get can download (http://, https://, ftp://, ravix:// or a pick code)");
            return;
        }
        if (options_.Restart) {
            DiscardEarlierDownload(param.SourceUrl);
        }
        lastHint_.clear();
        TDownTask* task = nullptr;
        const bool added = dm_->CreateDownTask(param, false, true, &task);
        job.Name = param.FileName;
        if (!added) {
            if (param.AddResult == 3) {
                job.State = TJobState::Done;
                job.Path = param.DestFileName;
                if (!options_.Quiet) {
                    Print("already downloaded: " + job.Path);
                }
            } else if (param.FileName.empty()) {
                Fail(job, "the address names no file (a folder?)");
            } else if (param.AddResult == kAddResultNoTempFile) {
                Fail(job, "cannot create the target file " + param.DestFileName);
            } else {
                Fail(job, lastHint_.empty() ? "the task could not be added" : lastHint_);
            }
            return;
        }
        job.SourceUrl = param.SourceUrl;
        if (param.AddResult == kAddResultExisting) {
            const std::lock_guard lock(dm_->TaskManager().TaskListLock());
            if (TracksTask(task, job)) {
                // One task, one job: a second job would report and remove it twice.
                if (!options_.Quiet) {
                    Print("given twice: " + Shown(job.Link));
                }
                jobs_.pop_back();
                return;
            }
            TDownTask* existing = nullptr;
            dm_->TaskManager().FindTaskByUrl(job.SourceUrl, &existing);
            if (existing != nullptr && existing->State() == TTaskState::Stopped) {
                existing->Start();
            }
            if (!options_.Quiet) {
                Print("resuming: " + param.DestFileName);
            }
        }
    }

    // Whether a job of this run other than `self` follows `task`; under the task list lock.
    bool TracksTask(const TDownTask* task, const TJob& self) {
        for (const TJob& job : jobs_) {
            if (&job == &self || job.State != TJobState::Running) {
                continue;
            }
            TDownTask* found = nullptr;
            dm_->TaskManager().FindTaskByUrl(job.SourceUrl, &found);
            if (found == task) {
                return true;
            }
        }
        return false;
    }

    // Stops taking links over the socket. False when some arrived since the last look.
    bool CloseHandOver() {
        const std::lock_guard lock(handedMutex_);
        if (!handed_.empty()) {
            return false;
        }
        closing_ = true;
        return true;
    }

    // The task an earlier run left for the link goes, with its temp and resume files.
    void DiscardEarlierDownload(const std::string& sourceUrl) {
        TDownTask* task = nullptr;
        std::string path;
        {
            const std::lock_guard lock(dm_->TaskManager().TaskListLock());
            dm_->TaskManager().FindTaskByUrl(sourceUrl, &task);
            if (task != nullptr) {
                path = task->Param().DestFileName;
            }
        }
        if (task == nullptr) {
            return;
        }
        dm_->TaskManager().DeleteDownTask(task, true);
        if (!options_.Quiet) {
            Print("restarting from the start: " + path);
        }
    }

    // One pass over the jobs under the task list lock; returns the tasks to remove.
    std::vector<TDownTask*> Sample() {
        std::vector<TDownTask*> finished;
        TTaskManager& tasks = dm_->TaskManager();
        const std::lock_guard lock(tasks.TaskListLock());
        const auto now = TClock::now();
        for (TJob& job : jobs_) {
            if (job.State != TJobState::Running) {
                continue;
            }
            TDownTask* task = nullptr;
            tasks.FindTaskByUrl(job.SourceUrl, &task);
            if (task == nullptr) {
                Fail(job, "the task left the list");
                continue;
            }
            const TDownTaskParam param = task->Param();
            job.Name = param.FileName;
            job.Path = param.DestFileName;
            job.Size = param.FileSize;
            const std::int64_t bytes = task->DownloadedBytes();
            job.Measure(bytes, now);
            job.Sources = static_cast<std::int64_t>(task->ServerSourceCount() + task->PeerSourceCount());
            job.PeerBytes = task->PeerBytes();
            job.ServerBytes = task->ServerBytes();
            const TTaskState state = task->State();
            if (state == TTaskState::Completed && task->DoneFlag()) {
                Done(job, "done: ", job.PeerBytes > 0 ? " (" + SourceShares(job) + ")" : std::string());
                finished.push_back(task);
            } else if (state == TTaskState::Failed) {
                Fail(job, EngineReasonText(task->FailReason()));
                StopFailed(task);
            } else if (state != TTaskState::Verifying && now - job.LastChange > kStallLimit) {
                Fail(job, StallText("no data from any source"));
                StopFailed(task);
            }
        }
        return finished;
    }

    // A failed task keeps what it fetched for the next run; one that never
    // received a byte leaves nothing behind (no resume file, no list line),
    // so that the next run starts afresh instead of "resuming" nothing.
    void StopFailed(TDownTask* task) {
        if (task->DownloadedBytes() > 0) {
            task->Stop();
        } else {
            discarded_.push_back(task);
        }
    }

    int Monitor() {
        auto nextPlain = TClock::now() + 5s;
        for (;;) {
            if (gSignal != 0) {
                ClearProgress();
                std::vector<std::string> untouched;
                {
                    const std::lock_guard lock(handedMutex_);
                    closing_ = true;
                    untouched.swap(handed_);
                }
                for (const std::string& link : untouched) {
                    std::fprintf(stderr, "ravix-get: %s: handed over, not started before the interrupt\n",
                                 Shown(link).c_str());
                }
                return InterruptCode();
            }
            std::vector<std::string> links;
            {
                const std::lock_guard lock(handedMutex_);
                links.swap(handed_);
            }
            for (const std::string& link : links) {
                if (!options_.Quiet) {
                    Print("handed over: " + Shown(link));
                }
                AddLink(link);
            }
            for (TDownTask* task : Sample()) {
                dm_->TaskManager().DeleteDownTask(task, false);
            }
            for (TDownTask* task : std::exchange(discarded_, {})) {
                dm_->TaskManager().DeleteDownTask(task, true);
            }
            while (const auto message = AppMessages().TryTake()) {
                // The finished-task messages are the desktop's; ravix-get reads the tasks.
                if (message->Id == WM_SERVER_VERSIONS) {
                    dm_->CheckServerNotice(static_cast<std::uint32_t>(message->WParam),
                                           static_cast<std::uint32_t>(message->LParam));
                }
            }
            ReportSession();
            if (!AnyRunning()) {
                if (CloseHandOver()) {
                    ClearProgress();
                    return kExitOk;
                }
                continue;
            }
            ShowProgress(nextPlain);
            Pause();
        }
    }

    // One line whenever the session goes online or offline; nothing without a service.
    void ReportSession() {
        const TClientSession* session = dm_->ClientSession();
        if (session == nullptr) {
            return;
        }
        const bool online = AppState().OnlineFlag.load();
        if (online == reportedOnline_) {
            return;
        }
        reportedOnline_ = online;
        if (!options_.Quiet) {
            Print(online ? "service: online as user " + std::to_string(session->UserID())
                         : std::string("service: offline"));
        }
    }

    // Until the next look at the tasks; a signal or a new terminal size ends it early.
    static void Pause() {
        const auto end = TClock::now() + 200ms;
        while (TClock::now() < end && gSignal == 0 && gResized == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }

    static std::string ProgressLine(const TJob& job) { return Label(job) + "  " + ProgressFigures(job); }

    // A progress line without the name.
    static std::string ProgressFigures(const TJob& job) {
        std::string percent = "  ?%";
        if (job.Size > 0) {
            const std::int64_t tenths = job.Bytes * 1000 / job.Size;
            percent = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
        }
        const auto speed = static_cast<std::int64_t>(job.Speed);
        std::string remaining = "--:--:--";
        if (speed > 0 && job.Size > job.Bytes) {
            remaining = FormatDuration(static_cast<std::int32_t>(
                std::min<std::int64_t>((job.Size - job.Bytes) / speed, std::int64_t{359999})));
        }
        std::string line = percent + "  " + FormatSize(job.Bytes) + " / " +
                           (job.Size > 0 ? FormatSize(job.Size) : std::string("?")) + "  " +
                           FormatSpeed(speed) + "  " + remaining + " left";
        if (!job.Upload) {
            line += "  " + std::to_string(job.Sources) + " source" + (job.Sources == 1 ? "" : "s");
        }
        return line;
    }

    void DrawProgress() {
        gResized = 0;
        const std::size_t columns = TerminalColumns(STDOUT_FILENO);
        std::string text = progress_.Erase(columns);
        std::vector<std::pair<std::string, std::string>> lines;
        for (const TJob& job : jobs_) {
            if (job.State == TJobState::Running) {
                lines.emplace_back(Label(job), ProgressFigures(job));
            }
        }
        text += progress_.Draw(lines, columns);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    // Moves the cursor back over the progress lines, so that other lines print in their place.
    void ClearProgress() {
        if (tty_ && !progress_.Empty()) {
            std::fputs(progress_.Erase(TerminalColumns(STDOUT_FILENO)).c_str(), stdout);
            std::fflush(stdout);
        }
    }

    // Every line may carry names from links and servers: printed escaped.
    void Print(const std::string& line) {
        ClearProgress();
        std::printf("%s\n", TerminalSafeText(line).c_str());
        std::fflush(stdout);
    }

    int Summary() const {
        int code = kExitOk;
        for (const TJob& job : jobs_) {
            if (job.State != TJobState::Done) {
                std::fprintf(stderr, "ravix-get: %s: %s\n", Shown(job.Link).c_str(),
                             TerminalSafeText(job.Reason.empty() ? "not finished" : job.Reason).c_str());
                code = kExitFailed;
            }
        }
        return code;
    }

    TGetOptions options_;
    std::filesystem::path dataDir_;
    bool tty_ = false;
    TProgressArea progress_;
    std::unique_ptr<TDM> dm_;
    bool reportedOnline_ = false;
    std::deque<TJob> jobs_;
    // Failed tasks without a byte, deleted with their files after a Sample.
    std::vector<TDownTask*> discarded_;
    std::string lastHint_;
    // Guards handed_ and closing_.
    std::mutex handedMutex_;
    std::mutex printMutex_; // one line at a time from the share and UDP threads
    std::vector<std::string> handed_;
    bool closing_ = false;
};

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TGetOptions options;
    std::string error;
    if (!ParseGetOptions(args, options, error)) {
        std::fprintf(stderr, "ravix-get: %s\n%s", TerminalSafeText(error).c_str(), UsageText().c_str());
        return kExitUsage;
    }
    if (options.Help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (options.Version) {
        std::printf("ravix-get %s (build %u)\n", TAppState::ClientVersion().c_str(), unsigned{kClientBuild});
        return kExitOk;
    }
    if (options.Links.empty()) {
        std::fprintf(stderr, "ravix-get: %s\n%s",
                     options.Upload || options.Share ? "no file given" : "no link given",
                     UsageText().c_str());
        return kExitUsage;
    }
    if (options.DataDir) {
        std::error_code ec;
        SetAppDataDirOverride(std::filesystem::absolute(*options.DataDir, ec));
    }
    std::filesystem::path dataDir;
    try {
        dataDir = AppDataDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix-get: no data folder: %s\n", e.what());
        return kExitFailed;
    }
    InstallSignalHandlers();
    TSingleInstance instance(InstanceSocketPath(dataDir));
    // A ravix-get that refuses the links is finishing; once it is gone this
    // one holds the data folder and downloads them itself.
    const auto handOverDeadline = std::chrono::steady_clock::now() + kHandOverLimit;
    while (!instance.Acquire()) {
        if (options.Upload || options.Share) {
            // The upload list and the share table belong to the one that runs;
            // files are not handed over.
            std::fprintf(stderr, "ravix-get: another ravix-get uses %s; %s when it has ended\n",
                         dataDir.c_str(), options.Upload ? "upload" : "share");
            return kExitFailed;
        }
        TInstanceRequest request;
        request.Kind = TInstanceRequestKind::HandOverLinks;
        request.Links = options.Links;
        if (TSingleInstance::Send(instance.SocketPath(), request)) {
            if (!options.Quiet) {
                std::printf("handed %zu link%s to the ravix-get already running on %s\n",
                            options.Links.size(), options.Links.size() == 1 ? "" : "s", dataDir.c_str());
            }
            return kExitOk;
        }
        if (gSignal != 0) {
            return gSignal == SIGTERM ? kExitTerminated : kExitInterrupted;
        }
        if (std::chrono::steady_clock::now() >= handOverDeadline) {
            std::fprintf(stderr, "ravix-get: another ravix-get uses %s and did not take the links\n",
                         dataDir.c_str());
            return kExitFailed;
        }
        std::this_thread::sleep_for(100ms);
    }
    try {
        TRavixGet program(std::move(options), dataDir);
        return program.Run(instance);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix-get: %s\n", e.what());
        return kExitFailed;
    }
}

} // namespace
} // namespace ravix::cli

int main(int argc, char** argv) {
    return ravix::cli::Main(argc, argv);
}
