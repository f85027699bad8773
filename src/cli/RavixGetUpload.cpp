// ravix-get --upload: the files checked and sent to the cloud disk's FTP
// servers through the upload manager, one task per file.

#include "cli/GetTerminal.h"
#include "cli/JobTexts.h"
#include "cli/RavixGetApp.h"

namespace ravix::cli {

// The data module is built with UDP off and no keep-alive, the CA certificate and web-API address
// are applied, and link hand-overs are refused while PrepareAndUpload runs. The engine is then
// torn down before any result is reported. A signal code gets the resume hint, any other failure
// code is returned as it is, and only kExitOk leads to Summary, which decides the final code from
// the jobs.
int TRavixGet::RunUpload(TSingleInstance& instance) {
    TDMOptions dmOptions;
    dmOptions.StartKeepAlive = false;
    // Uploads speak FTP and the web API only.
    dmOptions.EnableUdp = false;
    TDMHooks hooks;
    UseGivenProxies(hooks);
    dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
    // Called only after dm_ exists, because a readable certificate is passed to
    // dm_->SetCaCertificate.
    if (!KeepCaCertificate()) {
        return kExitUsage;
    }
    if (options_.Api) {
        dm_->SetWebApiUrl(*options_.Api);
    }
    // Links handed over by other starts are not taken while uploading.
    const TStopListening stopListening(instance);
    // The filter answers false only for a link hand-over, so other requests still pass while the
    // listening lasts; stopListening ends it on every return path.
    instance.Listen(
        [](const TInstanceRequest& request) { return request.Kind != TInstanceRequestKind::HandOverLinks; });
    const int code = PrepareAndUpload();
    // Resetting dm_ stops the engine on every outcome, so nothing is still running when the result
    // is printed.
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

// Without --ca-certificate there is nothing to check. Otherwise the path must open as a stream and
// be a regular file, so a directory or unreadable file is refused with a usage error.
bool TRavixGet::KeepCaCertificate() {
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

// ClearProgress runs first so the message is not drawn over the progress lines. The text is made
// terminal-safe, and the code is returned so that callers can write "return Refuse(...)".
int TRavixGet::Refuse(int code, const std::string& text) {
    ClearProgress();
    std::fprintf(stderr, "ravix-get: %s\n", TerminalSafeText(text).c_str());
    return code;
}

int TRavixGet::PrepareAndUpload() {
    // Checked before the files or the account, since the login cannot happen without this address.
    if (dm_->WebApiUrl().empty()) {
        return Refuse(kExitFailed, "no web-API address is set, and uploads log in there: give one with "
                                   "--api URL");
    }
    // Every file is checked before anything is sent.
    std::vector<std::filesystem::path> files;
    // The first bad name ends the run with kExitUsage, so no upload starts when any argument is
    // wrong.
    for (const std::string& name : options_.Links) {
        // The upload list keeps one file a line.
        if (name.find_first_of("\r\n") != std::string::npos) {
            return Refuse(kExitUsage,
                          "\"" + EscapedName(name) + "\": a file name with a line break cannot be uploaded");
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
        // Without --account, the last name in the saved accounts is used.
        account = names.back();
    } else {
        return Refuse(kExitUsage, "no saved account: give one with --account NAME");
    }
    std::string password;
    // A saved password counts only when the account was saved with Remember set; otherwise the
    // user is prompted.
    if (const std::optional<TSavedAccount> saved = accounts.Find(account); saved && saved->Remember) {
        password = saved->Password;
    }
    if (password.empty()) {
        // Asked for this run only; it is not stored.
        const std::optional<std::string> typed = ReadPassword("password for " + account + ": ");
        // Checked before the result, so Ctrl-C at the prompt ends with the interrupt code rather
        // than "none was typed".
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
    if (options_.Retries) {
        uploads.MaxRetries = *options_.Retries;
    }
    if (options_.RetryWait) {
        uploads.RetryPause = std::chrono::seconds(*options_.RetryWait);
    }
    // Example: --max-upload-speed 100 with 3 files and MaxUpCount 2 gives together = clamp(3, 1,
    // 2) = 2, so each upload gets 100*1024/2 = 51200. The result is never below 1.
    if (options_.MaxUploadSpeed && *options_.MaxUploadSpeed > 0) {
        // Shared evenly by the uploads that may run at once.
        const auto together = static_cast<std::int64_t>(std::clamp<std::size_t>(
            files.size(), 1, static_cast<std::size_t>(std::max(uploads.MaxUpCount(), 1))));
        uploads.MaxSendSpeed =
            std::max<std::int64_t>(std::int64_t{*options_.MaxUploadSpeed} * 1024 / together, 1);
    }

    AppMessages().Clear();
    dm_->StartLogin(account, password);
    // The local copy is overwritten in place once it has been handed to StartLogin.
    password.assign(password.size(), '\0');
    // Polling every 100 ms lets a signal end the wait within about a tenth of a second.
    while (!dm_->WaitLoginDone(100ms)) {
        if (gSignal != 0) {
            return InterruptCode();
        }
    }
    // All queued messages are drained, and only WM_LOGIN_FAILED is acted on; no such message means
    // the login succeeded. Its WParam carries the TLoginResult that picks the text.
    while (const auto message = AppMessages().TryTake()) {
        if (message->Id == WM_LOGIN_FAILED) {
            switch (static_cast<TLoginResult>(message->WParam)) {
            case TLoginResult::ConnectFailed:
                return Refuse(kExitFailed,
                              "cannot reach the web API at " + dm_->WebApiUrl() + WebApiCertificateProblem());
            case TLoginResult::NoAccount:
                return Refuse(kExitFailed, "the web API accepted " + account + " but gave no account");
            default:
                return Refuse(kExitFailed, "the service refused the account " + account + " or its password");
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
    // Addresses, Descriptions and Ports are parallel lists, so they must all have the same length
    // for the chosen index to be valid in each.
    if (count == 0 || servers->Config.Descriptions.size() != count || servers->Config.Ports.size() != count) {
        return Refuse(kExitFailed, "the service names no upload server");
    }
    // A negative Recommended value falls back to the first server.
    std::size_t index = servers->Recommended < 0 ? 0 : static_cast<std::size_t>(servers->Recommended);
    if (options_.Server) {
        // --server counts from 1, and any number past the list's length is refused.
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

void TRavixGet::AddUpload(const TUploadServerList& servers, std::size_t index,
                          const std::filesystem::path& file) {
    TJob& job = jobs_.emplace_back();
    job.Upload = true;
    job.Link = file.string();
    job.Name = file.filename().string();
    job.Path = file.string();
    // An unreadable file also measures 0 here, so it fails as empty.
    const std::int64_t size = GetFileSizeOrZero(job.Path);
    job.Size = size;
    if (size <= 0) {
        Fail(job, "the file is empty");
        return;
    }
    // A SizeLimit of 0 or below means the service sets no limit.
    if (servers.SizeLimit > 0 && size > servers.SizeLimit) {
        Fail(job, "the file is larger than the service takes (" + FormatSize(servers.SizeLimit) + ")");
        return;
    }
    // What the new-upload dialog makes of a chosen file; the label is the
    // server's plain description, so that the same server stays the same task.
    TUpTaskParam param;
    param.UpType = 1;
    param.LocalPath = job.Path;
    param.RemoteName = options_.RemoteName.value_or(job.Name);
    param.FileSize = size;
    param.Host = servers.Config.Addresses[index];
    param.Port = servers.Config.Ports[index];
    param.UserName = servers.Config.UserName;
    param.Password = servers.Config.Password;
    param.RemoteDir = options_.RemoteDir.value_or("upload");
    param.ServerLabel = std::string(TrimControls(servers.Config.Descriptions[index]));
    param.StatePath = DefaultUpStatePath(param.LocalPath, param.ServerLabel);
    job.ServerLabel = param.ServerLabel;
    TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
    TFTPUpTask* task = uploads.AddUpTask(param, options_.Restart);
    if (task == nullptr) {
        Fail(job, "the upload could not be added");
        return;
    }
    // AddUpTask reports that a task for this file and label was already listed, either from an
    // earlier run or from this file given twice in this run.
    if (param.AlreadyListed == 1) {
        const auto lock = uploads.ListLock();
        if (TracksUpload(job)) {
            if (!options_.Quiet) {
                Print("given twice: " + job.Link);
            }
            // The job being dropped is the one just added at the back, so pop_back removes exactly
            // it.
            jobs_.pop_back();
            return;
        }
        // An unfinished upload goes on to the copy it began; another place would
        // silently be ignored.
        if (const TUpTaskParam listed = task->Param();
            listed.RemoteName != param.RemoteName || listed.RemoteDir != param.RemoteDir) {
            Fail(job, "an unfinished upload of this file to that server goes to " + listed.RemoteDir + "/" +
                          listed.RemoteName + ": give that --remote-dir and --remote-name to finish it");
            return;
        }
        // A task that is already Completed is left alone; the next SampleUploads reports it as
        // uploaded.
        if (task->State() != TUpTaskState::Completed) {
            uploads.StartUpTask(task, options_.Restart);
        }
        if (!options_.Quiet) {
            Print((options_.Restart ? "replacing: " : "resuming: ") + job.Path);
        }
    }
}

bool TRavixGet::TracksUpload(const TJob& self) const {
    // The job is compared by address so it does not match itself; only running uploads of the same
    // path to the same label count.
    return std::any_of(jobs_.begin(), jobs_.end(), [&self](const TJob& job) {
        return &job != &self && job.Upload && job.State == TJobState::Running && job.Path == self.Path &&
               job.ServerLabel == self.ServerLabel;
    });
}

// A linear search by local path and server label, the same pair that keys an upload. The caller
// must hold ListLock.
TFTPUpTask* TRavixGet::FindUpload(const TJob& job) const {
    TFTPUpFileManager& uploads = dm_->FTPUpFileManager();
    for (int i = 0; i < uploads.UpTaskCount(); ++i) {
        TFTPUpTask* task = uploads.GetUpTask(i);
        if (task != nullptr && task->LocalPath() == job.Path && task->ServerLabel() == job.ServerLabel) {
            return task;
        }
    }
    return nullptr;
}

std::vector<TFTPUpTask*> TRavixGet::SampleUploads() {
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
        // A negative Uploaded count is treated as 0.
        const std::int64_t bytes = std::max<std::int64_t>(task->Uploaded(), 0);
        // A Waiting task counts as moving, so an upload queued for a slot is not failed by
        // kStallLimit.
        job.Measure(bytes, now, state == TUpTaskState::Waiting);
        if (task->FileSize() > 0) {
            job.Size = task->FileSize();
        }
        // Only a task that is both Completed and Done is reported; finished tasks are returned so
        // they are deleted outside the list lock.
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

int TRavixGet::MonitorUploads() {
    // Without a terminal, a plain progress line is printed every 5 s, counted from the start.
    auto nextPlain = TClock::now() + 5s;
    for (;;) {
        if (gSignal != 0) {
            ClearProgress();
            return InterruptCode();
        }
        // SampleUploads has released its list lock when it returns, and only then are the finished
        // tasks deleted.
        for (TFTPUpTask* task : SampleUploads()) {
            // Reported: its line and state file go; the history row stays.
            dm_->FTPUpFileManager().DeleteUpTask(task);
        }
        // The finish messages are the desktop's; ravix-get reads the tasks.
        AppMessages().Clear();
        // Returns kExitOk even when some jobs failed; RunUpload's Summary sets the final code from
        // the job states.
        if (!AnyRunning()) {
            ClearProgress();
            return kExitOk;
        }
        ShowProgress(nextPlain);
        Pause();
    }
}

void TRavixGet::UseGivenProxies(TDMHooks& hooks) {
    // Without --proxy the hook stays unset, so the data module never calls PickProxy.
    if (!options_.Proxies.empty()) {
        hooks.GetProxy = [this](std::string& host, int& port, std::string& user, std::string& password,
                                int kind) { return PickProxy(kind, host, port, user, password); };
    }
}

bool TRavixGet::PickProxy(int kind, std::string& host, int& port, std::string& user,
                          std::string& password) const {
    // HTTP goes through an HTTP proxy, FTP and the UDP session through SOCKS5.
    const bool wantSocks = kind != kProxyKindHttp;
    // The first --proxy of the wanted kind wins. False means no given proxy fits that kind.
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

} // namespace ravix::cli
