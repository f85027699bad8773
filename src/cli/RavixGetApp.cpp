// ravix-get's run: the links taken in as tasks, the progress, the links
// handed over by a later start, and the summary.

#include "cli/RavixGetApp.h"

#include "cli/GetTerminal.h"
#include "cli/JobTexts.h"

#include <nlohmann/json.hpp>

namespace ravix::cli {
namespace {

// Strips every byte at or below space from both ends; bytes from 0x80 up count as not blank
// through the unsigned char cast. A link made only of blanks gives an empty string, because begin
// then lies past end.
std::string TrimmedLink(std::string_view link) {
    const auto notBlank = [](unsigned char c) { return c > ' '; };
    const auto* begin = std::find_if(link.begin(), link.end(), notBlank);
    const auto end = std::find_if(link.rbegin(), link.rend(), notBlank).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// A link as the engine keeps it in a task: trimmed, without a password.
std::string TaskAddress(std::string_view link) {
    // Both the --checksum table and the finished-file hook build their keys through this, so a
    // link given with spaces or a password still finds its checksum.
    return StripUrlPassword(TrimmedLink(link));
}

} // namespace

TRavixGet::TRavixGet(TGetOptions options, std::filesystem::path dataDir)
    : options_(std::move(options)), dataDir_(std::move(dataDir)) {
    // Decides whether progress is redrawn in place or printed as plain lines every 5 seconds.
    tty_ = ::isatty(STDOUT_FILENO) == 1;
}

void TRavixGet::ApplyRequestOptions() {
    TRequestDefaults defaults;
    defaults.Headers = options_.Headers;
    if (options_.UserAgent) {
        defaults.UserAgent = *options_.UserAgent;
    }
    if (options_.ConnectTimeout) {
        // --connect-timeout is in seconds and the default in milliseconds. The cast to long comes
        // first so the product is computed in long; for example, 15 becomes 15000.
        defaults.ConnectTimeoutMs = static_cast<long>(*options_.ConnectTimeout) * 1000;
    }
    defaults.Trace = options_.Verbose;
    SetRequestDefaults(std::move(defaults));
}

int TRavixGet::Run(TSingleInstance& instance) {
    // Before the first client is made: every request of the run carries them.
    ApplyRequestOptions();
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
    // Any yes/no question the engine asks while creating a task is answered no, so nothing waits
    // for an answer.
    hooks.CreateTask.AskYesNo = [](const std::string&, const std::string&) { return false; };
    // Only the same file, whole, is already downloaded; anything else at that
    // path is another file, and the new one takes a free name beside it.
    hooks.CreateTask.AskRedownload = [this](const TDownTaskParam& param, const TDownHistoryRow& row) {
        // A file finished under another name is not the one --out asks for.
        if (options_.Out && std::filesystem::path(row.FileName).filename() != *options_.Out) {
            return true;
        }
        return !IsSameFinishedFile(param, row);
    };
    // AddLink clears this before each CreateDownTask and uses a hint left behind as the reason the
    // task could not be added.
    hooks.CreateTask.ShowHintBox = [this](const std::string& text, const std::string&) { lastHint_ = text; };
    UseGivenProxies(hooks);
    dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
    if (!KeepCaCertificate()) {
        return kExitUsage;
    }
    TSystemParam& settings = dm_->SysParam();
    // These are written back after Monitor and before dm_ is reset, so the settings saved on
    // teardown hold the user's values, not this run's options.
    const std::string savedDir = settings.DownDir;
    const std::int32_t savedSpeed = settings.MaxDownSpeed;
    const std::int32_t savedUpSpeed = settings.MaxUpSpeed;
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
        // Errors from absolute and create_directories go into ec and are not checked here.
        std::filesystem::create_directories(dir, ec);
        settings.DownDir = dir.string();
    }
    if (options_.MaxDownloadSpeed) {
        settings.MaxDownSpeed = *options_.MaxDownloadSpeed;
    }
    // Finished downloads are served to peers while the run lasts.
    if (options_.MaxUploadSpeed) {
        settings.MaxUpSpeed = *options_.MaxUploadSpeed;
    }
    if (options_.MaxTasks) {
        settings.DownTaskNum = *options_.MaxTasks;
    }
    // A link whose server fails for a passing reason is tried again soon:
    // someone waits for the command to end.
    TEngineTuning& tuning = dm_->TaskManager().Tuning;
    // --retry-wait is given in seconds and the tuning is in milliseconds; for example, 5 becomes
    // 5000.
    tuning.ResolveRetryInterval =
        options_.RetryWait ? static_cast<std::uint32_t>(*options_.RetryWait) * 1000 : kResolveRetryInterval;
    tuning.OwnAddressAttempts = ResolveAttempts();
    if (options_.MaxConnectionPerServer) {
        tuning.MaxWorkersPerSource = *options_.MaxConnectionPerServer;
    }
    for (const auto& [link, checksum] : options_.Checksums) {
        // Keyed by TaskAddress so the lookup by a task's SourceUrl in the hook below matches.
        expected_[TaskAddress(link)] = checksum;
    }
    // Bytes that are not the file the user named never take its name.
    dm_->TaskManager().OnCheckFinishedFile = [this](TTaskManager&, const TDownTaskParam& param) {
        // A link given no checksum gets an empty string; any other link has its temporary file
        // checked against the expected checksum.
        const auto found = expected_.find(TaskAddress(param.SourceUrl));
        return found == expected_.end() ? std::string()
                                        : CheckFileChecksum(param.TempFileName, found->second);
    };
    // A task that ends is reported at once, not at the next look: a small file is done
    // long before it.
    dm_->TaskManager().OnTaskStateChange = [this](TTaskManager&, TDownTask&, TTaskState, TTaskState) {
        // Only raises the flag; Pause sees it and cuts its wait short, so Sample runs again at
        // once.
        stateChanged_.store(true);
    };
    dm_->StartEngine();
    // Finished tasks stay listed until they were reported here.
    dm_->TaskManager().DeleteOnCompleted = false;

    // Listening to the end, after the tasks stopped, refuses at once what
    // other starts hand over meanwhile; the handler needs this object.
    const TStopListening stopListening(instance);
    // handedMutex_ guards handed_ and closing_ between this handler and Monitor, which drains
    // handed_ and sets closing_ when it is ready to end.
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
    // Monitor returns only on a signal or once no job runs and no handed link waits.
    const int code = Monitor();
    settings.DownDir = savedDir;
    settings.MaxDownSpeed = savedSpeed;
    settings.MaxUpSpeed = savedUpSpeed;
    settings.DownTaskNum = savedTasks;
    // Stops the tasks (resume files saved) and saves the settings.
    dm_.reset();
    if (code == kExitInterrupted || code == kExitTerminated) {
        // With --json, each job still running when the signal came gets a failed event carrying
        // the interrupt's exit code.
        for (const TJob& job : jobs_) {
            if (options_.Json && job.State == TJobState::Running) {
                Emit({{"event", "failed"},
                      {"link", StripUrlPassword(job.Link)},
                      {"reason", "interrupted"},
                      {"exit_code", code}});
            }
        }
        if (!options_.Quiet) {
            std::fprintf(stderr, "ravix-get: interrupted; the same command resumes the downloads\n");
        }
        return code;
    }
    return Summary();
}

// Bytes is set to Size so any later figures show the job as whole. With --json, EmitAdded comes
// first so a done event always follows an added one. The size is null when file_size fails, and
// the SHA-1 is computed from the file when the task gave none.
void TRavixGet::Done(TJob& job, std::string_view line, const std::string& detail) {
    job.State = TJobState::Done;
    job.Bytes = job.Size;
    if (!options_.Quiet) {
        Print(std::string(line) + job.Path + detail);
    }
    if (options_.Json && !job.Upload) {
        EmitAdded(job);
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(job.Path, ec);
        if (job.Sha1.empty()) {
            job.Sha1 = FileDigestHex(job.Path, TDigestKind::Sha1);
        }
        Emit({{"event", "done"},
              {"link", StripUrlPassword(job.Link)},
              {"path", job.Path},
              {"size", ec ? nlohmann::json() : nlohmann::json(size)},
              {"sha1", job.Sha1.empty() ? nlohmann::json() : nlohmann::json(job.Sha1)}});
    }
}

void TRavixGet::Emit(const nlohmann::json& event) {
    // Names and links may hold bytes that are not UTF-8: replaced, never thrown over.
    const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void TRavixGet::EmitAdded(TJob& job) {
    // added is emitted at most once per job, whether from AddLink, Done or Fail.
    if (options_.Json && !job.AddedEmitted) {
        job.AddedEmitted = true;
        Emit({{"event", "added"}, {"link", StripUrlPassword(job.Link)}});
    }
}

void TRavixGet::EmitProgress(TJob& job, TClock::time_point now) {
    // At most one progress event per job per second; a Size of 0 is sent as null, meaning unknown.
    if (!options_.Json || now - job.LastReport < 1s) {
        return;
    }
    job.LastReport = now;
    Emit({{"event", "progress"},
          {"link", StripUrlPassword(job.Link)},
          {"bytes", job.Bytes},
          {"size", job.Size > 0 ? nlohmann::json(job.Size) : nlohmann::json()},
          {"speed", static_cast<std::int64_t>(job.Speed)},
          {"sources", job.Sources}});
}

std::string TRavixGet::SourceShares(const TJob& job) {
    std::string text;
    // The server part is left out when nothing came from servers; the peer part is always there.
    if (job.ServerBytes > 0) {
        text = FormatSize(job.ServerBytes) + " from servers, ";
    }
    return text + FormatSize(job.PeerBytes) + " from peers";
}

bool TRavixGet::AnyRunning() const {
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [](const TJob& job) { return job.State == TJobState::Running; });
}

void TRavixGet::ShowProgress(TClock::time_point& nextPlain) {
    // With --json, standard output carries the events alone and their progress replaces these lines.
    if (options_.Quiet || options_.Json) {
        return;
    }
    // On a terminal the block is redrawn on every pass. Otherwise each running job gets one plain
    // line, at most every 5 seconds.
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

void TRavixGet::Fail(TJob& job, std::string reason) {
    job.State = TJobState::Failed;
    job.Reason = std::move(reason);
    if (!options_.Quiet) {
        Print("failed: " + Label(job) + ": " + job.Reason);
    }
    // Upload jobs print the failed line but emit no JSON event.
    if (options_.Json && !job.Upload) {
        EmitAdded(job);
        Emit({{"event", "failed"},
              {"link", StripUrlPassword(job.Link)},
              {"reason", job.Reason},
              {"exit_code", kExitFailed}});
    }
}

std::string TRavixGet::WebApiCertificateProblem() const {
    const std::string error = dm_->WebApi().LastError();
    // Keeps LastError from the certificate phrase onward, prefixed with ": " so it can be appended
    // to a reason; returns empty when that phrase is absent.
    const std::size_t at = error.find("the server's certificate");
    return at == std::string::npos ? std::string() : ": " + error.substr(at);
}

std::string TRavixGet::Label(const TJob& job) {
    return job.Name.empty() ? Shown(job.Link) : TerminalSafeText(job.Name);
}

// Each attempt uses a new resolver, waited on in 100 ms slices. On a signal it returns false
// without calling Fail; AddLink then sees the job still Running and fails it as interrupted. After
// the last attempt, the reason from that attempt is used.
bool TRavixGet::CheckAddress(TJob& job, TDownTaskParam& param) {
    std::string reason;
    for (int attempt = 0; attempt < ResolveAttempts(); ++attempt) {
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
            reason =
                message.empty() ? resolver.ErrorText + WebApiCertificateProblem() : EngineReasonText(message);
            if (!message.empty()) {
                break;
            }
        } else {
            reason = ResolveReasonText(resolver);
            if (ResolveFailureIsFinal(resolver)) {
                break;
            }
        }
        const auto until =
            TClock::now() + (options_.RetryWait ? std::chrono::seconds(*options_.RetryWait) : 1s);
        // Between attempts it waits --retry-wait seconds, or 1 s by default, in 20 ms steps so a
        // signal ends the wait quickly. There is no wait after the final attempt.
        while (attempt + 1 < ResolveAttempts() && TClock::now() < until && gSignal == 0) {
            std::this_thread::sleep_for(20ms);
        }
    }
    Fail(job, reason);
    return false;
}

void TRavixGet::AddLink(const std::string& link) {
    TJob& job = jobs_.emplace_back();
    job.Link = link;
    const std::string text = TrimmedLink(link);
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
        if (!options_.Out && DeriveFileName(text).empty()) {
            Fail(job, "the address names no file (a folder?)");
            return;
        }
    } else {
        Fail(job, "not a link ravix-get can download (http://, https://, ftp://, ravix:// or a pick code)");
        return;
    }
    if (options_.Out) {
        param.FileName = *options_.Out;
        param.FixedName = true;
    }
    // The earlier task for this address is deleted before CreateDownTask, so the new one starts
    // from nothing.
    if (options_.Restart) {
        DiscardEarlierDownload(param.SourceUrl);
    }
    lastHint_.clear();
    TDownTask* task = nullptr;
    const bool added = dm_->CreateDownTask(param, false, true, &task);
    job.Name = param.FileName;
    if (!added) {
        if (param.AddResult == 3) {
            job.Path = param.DestFileName;
            // The file there is checked as a new one would be.
            if (const auto found = expected_.find(TaskAddress(text)); found != expected_.end()) {
                if (std::string refusal = CheckFileChecksum(job.Path, found->second); !refusal.empty()) {
                    Fail(job, refusal + " (" + job.Path + ", already downloaded)");
                    return;
                }
            }
            Done(job, "already downloaded: ");
        } else if (param.FileName.empty()) {
            Fail(job, "the address names no file (a folder?)");
        } else if (param.AddResult == kAddResultNoTempFile) {
            Fail(job, "cannot create the target file " + param.DestFileName);
        } else {
            Fail(job, lastHint_.empty() ? "the task could not be added" : lastHint_);
        }
        return;
    }
    // Takes the address as CreateDownTask left it in param; that is the address Sample and
    // TracksTask later look the task up by.
    job.SourceUrl = param.SourceUrl;
    if (param.AddResult == kAddResultExisting) {
        const std::lock_guard lock(dm_->TaskManager().TaskListLock());
        // The new job is the last element, so pop_back drops exactly it and leaves the other jobs'
        // references valid.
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
        // Only a stopped task is started again; one that is already running is left alone.
        if (existing != nullptr && existing->State() == TTaskState::Stopped) {
            existing->Start();
        }
        if (!options_.Quiet) {
            Print("resuming: " + param.DestFileName);
        }
    }
    EmitAdded(job);
}

// Only other running jobs are compared, each through a task-list lookup by its own address.
// AddLink calls this while holding TaskListLock.
bool TRavixGet::TracksTask(const TDownTask* task, const TJob& self) {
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

// Refuses to close while handed links are waiting, so Monitor loops once more and adds them.
// Because closing_ is set under the handler's lock, a link arriving after this point is refused to
// its sender instead of being dropped.
bool TRavixGet::CloseHandOver() {
    const std::lock_guard lock(handedMutex_);
    if (!handed_.empty()) {
        return false;
    }
    closing_ = true;
    return true;
}

// The path is copied while the lock is held; the task is deleted only after the lock is released.
void TRavixGet::DiscardEarlierDownload(const std::string& sourceUrl) {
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

// Runs entirely under TaskListLock. Finished tasks are returned rather than deleted here, so
// Monitor deletes them after the lock is released.
std::vector<TDownTask*> TRavixGet::Sample() {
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
        // Completed counts as done only with DoneFlag set. Completed without it is set to wake the
        // next Pause, so the job is looked at again within moments.
        if (state == TTaskState::Completed && task->DoneFlag()) {
            if (!IsZeroDigest(param.FileHash)) {
                job.Sha1 = LowerAsciiText(DigestToHex(param.FileHash));
            }
            Done(job, "done: ", job.PeerBytes > 0 ? " (" + SourceShares(job) + ")" : std::string());
            finished.push_back(task);
        } else if (state == TTaskState::Failed) {
            Fail(job, EngineReasonText(task->FailReason()));
            StopFailed(task);
        } else if (state == TTaskState::Completed) {
            // Named already, its record being written: done within moments.
            stateChanged_.store(true);
            EmitProgress(job, now);
        } else if (state != TTaskState::Verifying && now - job.LastChange > kStallLimit) {
            Fail(job, StallText("no data from any source"));
            StopFailed(task);
        } else {
            EmitProgress(job, now);
        }
    }
    return finished;
}

// A task with bytes is stopped, so its partial file can be resumed. One with none is queued in
// discarded_, because Sample holds the task-list lock here, and Monitor deletes it later.
void TRavixGet::StopFailed(TDownTask* task) {
    if (task->DownloadedBytes() > 0) {
        task->Stop();
    } else {
        discarded_.push_back(task);
    }
}

// Each pass handles a signal, adds handed links, samples the jobs, deletes finished and discarded
// tasks, drains app messages, reports the session, and then either ends, redraws or pauses.
int TRavixGet::Monitor() {
    auto nextPlain = TClock::now() + 5s;
    for (;;) {
        if (gSignal != 0) {
            ClearProgress();
            std::vector<std::string> untouched;
            {
                const std::lock_guard lock(handedMutex_);
                // Once closing_ is set, later hand-overs are refused; links taken in but never
                // started are named on stderr instead of vanishing.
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
            // Skips Pause so handed links found by CloseHandOver are added on the very next pass.
            continue;
        }
        ShowProgress(nextPlain);
        Pause();
    }
}

void TRavixGet::ReportSession() {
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

// Waits up to 200 ms in 10 ms steps. It returns early on a signal, a resize or a task state
// change; exchange clears the state flag as it reads it.
void TRavixGet::Pause() {
    const auto end = TClock::now() + 200ms;
    do {
        std::this_thread::sleep_for(10ms);
    } while (TClock::now() < end && gSignal == 0 && gResized == 0 && !stateChanged_.exchange(false));
}

std::string TRavixGet::ProgressFigures(const TJob& job) {
    std::string percent = "  ?%";
    if (job.Size > 0) {
        // Tenths of a percent in integers; for example, 1234 of 10000 bytes gives 123, shown as
        // "12.3%".
        const std::int64_t tenths = job.Bytes * 1000 / job.Size;
        percent = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
    }
    const auto speed = static_cast<std::int64_t>(job.Speed);
    std::string remaining = "--:--:--";
    if (speed > 0 && job.Size > job.Bytes) {
        // Capped at 359999 seconds, just under 100 hours, so the time stays within two-digit
        // hours.
        remaining = FormatDuration(static_cast<std::int32_t>(
            std::min<std::int64_t>((job.Size - job.Bytes) / speed, std::int64_t{359999})));
    }
    std::string line = percent + "  " + FormatSize(job.Bytes) + " / " +
                       (job.Size > 0 ? FormatSize(job.Size) : std::string("?")) + "  " + FormatSpeed(speed) +
                       "  " + remaining + " left";
    if (!job.Upload) {
        line += "  " + std::to_string(job.Sources) + " source" + (job.Sources == 1 ? "" : "s");
    }
    return line;
}

// Erase and redraw go out in one write, so the old block is never shown half cleared. gResized is
// reset here because each redraw reads the current width anyway.
void TRavixGet::DrawProgress() {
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

void TRavixGet::ClearProgress() {
    if (tty_ && !progress_.Empty()) {
        std::fputs(progress_.Erase(TerminalColumns(STDOUT_FILENO)).c_str(), stdout);
        std::fflush(stdout);
    }
}

void TRavixGet::Print(const std::string& line) {
    // The progress block is erased first so the message does not mix with it. With --json,
    // messages go to stderr so stdout carries only events.
    ClearProgress();
    std::FILE* out = options_.Json ? stderr : stdout;
    std::fprintf(out, "%s\n", TerminalSafeText(line).c_str());
    std::fflush(out);
}

// Every job not Done gives one line with its reason, or "not finished", and makes the exit code
// kExitFailed.
int TRavixGet::Summary() const {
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

} // namespace ravix::cli
