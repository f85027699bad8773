/*
 * Owns the download task list and runs the engine thread that drives it. Public operations take
 * the recursive listLock_, and tasksMutex_ also guards the vector itself. The engine thread
 * repeats EngineStep, an outbound flush, budget slices and periodic ticks, waking early for
 * inbound data. Removed tasks and the workers they retire are gathered under the lock and
 * destroyed afterwards by Dispose, outside it. Each host callback (On...) is optional and is
 * checked before it is called.
 */
#include "engine/TaskManager.h"

#include "platform/Ticks.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <typeinfo>

namespace ravix {

namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing; on an error the status reads as
    // not found, so the result is false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

} // namespace

TTaskManager::TTaskManager()
    : writeCache_(std::make_unique<TWriteCacheMsg>()), inbound_(kDataBufferSize, kInboundBuffers),
      outbound_(kOutboundBuffers, kMaxQueuedFramesPerRequester),
      uploadCommands_(
          [this](std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                 std::span<const std::byte> payload) {
              // An exception from an upload command is logged here and goes no further into the
              // command queue.
              try {
                  ProcessUploadCommand(code, port, ip, payload);
              } catch (const std::exception& e) {
                  ReportException("ProcessUploadCommand", e);
              }
          },
          kMaxQueuedUploadCommands, kMaxQueuedUploadCommandsPerSender) {}

TTaskManager::~TTaskManager() {
    try {
        // Deactivating first stops the engine thread and every task, so nothing touches the list
        // while it is torn down.
        SetActive(false);
    } catch (const std::exception& e) {
        ReportException("TFTPManager.Free", e);
    }
    CloseAllUpTasks();
    // Tasks are moved out under both locks and freed after the locks are released. Each task's
    // delete callback is called first, and a throwing callback is swallowed so that every task is
    // still freed.
    std::vector<std::unique_ptr<TDownTask>> tasks;
    {
        const TListGuard guard(listLock_);
        for (const auto& task : tasks_) {
            if (task != nullptr && !task->Complete()) {
                task->Stop();
            }
        }
        const std::lock_guard lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        if (task == nullptr) {
            continue;
        }
        if (OnDeleteDownTask) {
            try {
                OnDeleteDownTask(*this, *task);
            } catch (...) {
            }
        }
        task.reset();
    }
}

// ---------------------------------------------------------------- properties

void TTaskManager::SetMaxDownTaskCount(std::int32_t count) {
    // Capped at kMaxDownTaskLimit; there is no lower bound here.
    count = std::min(count, kMaxDownTaskLimit);
    maxDownTaskCount_ = count;
    const TListGuard guard(listLock_);
    if (RunningTaskCount() <= count) {
        return;
    }
    const std::vector<TDownTask*> tasks = Snapshot();
    // Walks from the end of the list, so the most recently listed running tasks are moved to
    // Waiting, and stops once the running count fits. Example: with a limit of 2 and four running
    // tasks, the last two wait.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        TDownTask* task = *it;
        const TTaskState state = task->State();
        if (state == TTaskState::Initializing || state == TTaskState::Connecting ||
            state == TTaskState::Downloading) {
            task->Stop();
            task->SetWaiting();
        }
        if (RunningTaskCount() <= count) {
            break;
        }
    }
}

TSelfInfo TTaskManager::SelfInfo() const {
    const std::lock_guard lock(selfInfoMutex_);
    return selfInfo_;
}

void TTaskManager::SetSelfInfo(const TSelfInfo& info) {
    const std::lock_guard lock(selfInfoMutex_);
    selfInfo_ = info;
}

void TTaskManager::SetMaxDownBandwide(std::int32_t kibPerSecond) {
    // A negative limit is stored as 0.
    maxDownBandwide_ = std::max(kibPerSecond, 0);
}

void TTaskManager::SetMaxUpBandwide(std::int32_t datagramsPerSecond) {
    // Example: 1 to 5 becomes 5; 0, negative values and values above 5 are kept as given.
    maxUpBandwide_ = datagramsPerSecond >= 1 && datagramsPerSecond <= 5 ? 5 : datagramsPerSecond;
}

void TTaskManager::SetTempFileDirectory(const std::string& directory) {
    tempFileDirectory_ = directory;
    if (!directory.empty()) {
        std::error_code ec;
        // Any error is discarded.
        std::filesystem::create_directories(directory, ec);
    }
}

void TTaskManager::SetActive(bool active) {
    // A call with the current state does nothing.
    if (active == active_.load()) {
        return;
    }
    if (active) {
        writeCache_->SetEnabled(true);
        // The task list is loaded from disk only on the first activation.
        if (listNotLoaded_) {
            listNotLoaded_ = false;
            LoadTaskList();
        }
        downBytes_ = 0;
        upBytes_ = 0;
        speedTick_ = GetTickCount();
        lastTick_ = GetTickCount();
        lastSliceTick_ = lastTick_;
        // A limit of zero or less means unlimited.
        upBudget_ = maxUpBandwide_.load() > 0 ? maxUpBandwide_.load() : kUnlimitedBandwidth;
        upRefillTick_ = GetTickCount();
        upRefillCarry_ = 0;
        // Budgets for the first slice are set before the engine thread starts.
        BudgetSliceTick();
        // Cleared before the thread starts; otherwise, after an earlier stop, the new loop would
        // exit at once.
        terminate_ = false;
        active_ = true;
        engineThread_ = std::thread([this] { EngineThread(); });
        uploadCommands_.Start();
        return;
    }
    active_ = false;
    // No piece leaves after the close notices.
    uploadCommands_.Stop();
    // Peers learn at once that their uploads ended instead of timing out.
    CloseAllUpTasks();
    writeCache_->SetEnabled(false);
    try {
        StopAllTasks();
    } catch (const std::exception& e) {
        ReportException("TFTPManager.Free", e);
    }
    // The engine thread is joined after the tasks stop, and outbound frames are cleared after the
    // join, so no frame from its last step remains.
    StopEngineThread();
    outbound_.Clear();
    // The workers the stops retired end now, outside every lock.
    TRetiredObjects retired;
    {
        const TListGuard guard(listLock_);
        for (TDownTask* task : Snapshot()) {
            retired.Append(task->TakeRetired());
        }
    }
}

void TTaskManager::StopEngineThread() {
    {
        // Set under engineWakeLock_ so that WaitForNextStep's predicate cannot miss it between
        // checking and sleeping.
        const std::lock_guard wake(engineWakeLock_);
        terminate_ = true;
    }
    engineWake_.notify_all();
    if (engineThread_.joinable()) {
        engineThread_.join();
    }
}

// ---------------------------------------------------------------- operations

bool TTaskManager::DestNameTaken(const std::string& destFileName, const TDownTask* except) const {
    const std::lock_guard lock(tasksMutex_);
    return std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& task) {
        // `except` lets a task leave itself out when checking its own name.
        return task != nullptr && task.get() != except && task->DestFileNameCopy() == destFileName;
    });
}

std::string TTaskManager::FreeTargetName(const std::string& dest, const TDownTask* except,
                                         bool countResumeFiles) const {
    // A name is taken by an existing file or link, optionally by an existing resume file, or by
    // another task's destination.
    auto taken = [&](const std::string& candidate) {
        return Exists(candidate) || (countResumeFiles && Exists(ResumeFileNameOf(candidate))) ||
               DestNameTaken(candidate, except);
    };
    if (!taken(dest)) {
        return dest;
    }
    const TPathParts parts = SplitPath(dest);
    constexpr int kMaxNumber = 100000;
    // Tries "stem (1).ext", "stem (2).ext" and so on up to 99999, also skipping a number whose
    // temp-prefixed file exists. If all are taken, the original name comes back unchanged.
    for (int n = 1; n < kMaxNumber; ++n) {
        const std::string file = parts.Stem + " (" + std::to_string(n) + ")" + parts.Extension;
        const std::string candidate = parts.Directory + file;
        if (!taken(candidate) && !Exists(parts.Directory + kTempFilePrefix + file)) {
            return candidate;
        }
    }
    return dest;
}

bool TTaskManager::NameTakenForNewTask(const std::string& candidate) {
    return Exists(candidate) || Exists(ResumeFileNameOf(candidate)) ||
           FindTaskByDestFile(candidate) != nullptr;
}

void TTaskManager::ChooseFreeName(TDownTaskParam& param) {
    // Another task with the same destination is a clash only when its source URL differs. An
    // existing file or resume file is always a clash.
    TDownTask* other = FindTaskByDestFile(param.DestFileName);
    const bool clash = (other != nullptr && other->Param().SourceUrl != param.SourceUrl) ||
                       Exists(param.DestFileName) || Exists(ResumeFileNameOf(param.DestFileName));
    if (!clash) {
        return;
    }
    const TPathParts parts = SplitPath(param.DestFileName);
    constexpr int kMaxNumber = 100000;
    // Same numbering as FreeTargetName, but it also sets FileName, and leaves param unchanged when
    // every number is taken.
    for (int n = 1; n < kMaxNumber; ++n) {
        const std::string file = parts.Stem + " (" + std::to_string(n) + ")" + parts.Extension;
        const std::string candidate = parts.Directory + file;
        if (!NameTakenForNewTask(candidate) && !Exists(parts.Directory + kTempFilePrefix + file)) {
            param.DestFileName = candidate;
            param.FileName = file;
            return;
        }
    }
}

TDownTask* TTaskManager::AddDownTask(TDownTaskParam& param, const std::string& tag) {
    std::vector<TDeleted> deleted;
    TRetiredObjects retired;
    TDownTask* result = nullptr;
    {
        const TListGuard guard(listLock_);
        // CheckHash is overwritten from DefaultCheckHash, whatever the caller passed.
        param.CheckHash = DefaultCheckHash ? 1 : 0;
        TDownTask* existing = nullptr;
        // Lookup order: by file hash when it is not all zero, otherwise by source URL; then by
        // tag; then by an unlisted resume file on disk.
        if (!IsZeroDigest(param.FileHash)) {
            existing = FindTaskByHash(param.FileHash);
        } else if (!param.SourceUrl.empty()) {
            FindTaskByUrl(param.SourceUrl, &existing);
        }
        if (existing == nullptr && !tag.empty()) {
            existing = FindTaskByTag(tag);
        }
        if (existing == nullptr) {
            existing = AdoptUnlistedResumeFile(param);
        }
        if (existing != nullptr) {
            {
                const std::lock_guard taskLock(existing->TaskLock());
                // Only the new request's download type is carried over to the found task, written
                // under that task's lock.
                existing->FileManager().Param().DownType = param.DownType;
            }
            // A found task restarts when a slot is free (counting running
            // tasks, as for hash links: the list length says nothing of slots).
            if (RunningTaskCount() < MaxDownTaskCount()) {
                // A completed task whose file is gone is reopened, so that it downloads again.
                if (existing->State() == TTaskState::Completed && !Exists(existing->Param().DestFileName)) {
                    existing->Reopen();
                }
                const TTaskState state = existing->State();
                if (state == TTaskState::Waiting || state == TTaskState::Connecting ||
                    state == TTaskState::Stopped) {
                    existing->Start();
                }
            }
            param.AddResult = kAddResultExisting;
            result = existing;
        } else {
            std::string error;
            // Checked again after ChooseFreeName, because a " (n)" suffix lengthens the name.
            if (!FitPathFields(param, error)) {
                LogInfo(error + ": " + param.DestFileName);
                param.AddResult = kAddResultNoTempFile;
                // This early return comes before anything is gathered, so there is nothing to
                // dispose of and OnAddDownTask is not raised.
                return nullptr;
            }
            ChooseFreeName(param);
            if (!FitPathFields(param, error)) {
                LogInfo(error + ": " + param.DestFileName);
                param.AddResult = kAddResultNoTempFile;
                return nullptr;
            }
            // For DownType 1 or 3, the new task replaces every unfinished task of the same type. A
            // task being verified is only marked; the others are closed with their files deleted
            // and freed after the lock. The delete callback is raised only for type 3.
            if (param.DownType == 1 || param.DownType == 3) {
                for (TDownTask* task : Snapshot()) {
                    if (task->Param().DownType != param.DownType || task->State() == TTaskState::Completed) {
                        continue;
                    }
                    if (task->State() == TTaskState::Verifying) {
                        task->MarkDoneWhileVerifying(true);
                        continue;
                    }
                    std::unique_ptr<TDownTask> removed = Unlink(task);
                    try {
                        removed->Close(true);
                    } catch (...) {
                    }
                    retired.Append(removed->TakeRetired());
                    deleted.push_back(TDeleted{std::move(removed), param.DownType == 3});
                }
            }
            param.CfgFileName = ResumeFileNameOf(param.DestFileName);
            auto task = std::make_unique<TDownTask>(*this, tag, -1, param);
            bool opened = true;
            // Without a free slot the task waits and its file is not opened here; a task with
            // NeedResolve 1 is not opened here either.
            if (RunningTaskCount() >= MaxDownTaskCount()) {
                task->SetWaiting();
            } else if (param.NeedResolve == 0) {
                opened = task->OpenFile();
            }
            // A task that failed to open is freed without a delete notification.
            if (!opened) {
                param.AddResult = kAddResultNoTempFile;
                retired.Append(task->TakeRetired());
                deleted.push_back(TDeleted{std::move(task), false});
                result = nullptr;
            } else {
                param.AddResult = kAddResultNew;
                // The task's names may have moved to a numbered temp name.
                const TDownTaskParam now = task->Param();
                param.FileName = now.FileName;
                param.DestFileName = now.DestFileName;
                param.TempFileName = now.TempFileName;
                param.CfgFileName = now.CfgFileName;
                result = task.get();
                Append(std::move(task));
                KeepUrlPassword(param.SourceUrl);
                // Every unfinished task's resume state is saved, the new one included.
                for (TDownTask* listed : Snapshot()) {
                    if (!listed->Complete() && listed->State() != TTaskState::Completed) {
                        listed->SaveResumeState(false, false);
                    }
                }
                // For NeedResolve 1, the source URL becomes the task's first server source, with
                // itself as the resolved URL.
                if (param.NeedResolve == 1) {
                    TP2SSourceInfo info;
                    info.Referer = param.RefererUrl;
                    info.Url = param.SourceUrl;
                    info.ResolvedUrl = param.SourceUrl;
                    result->AddServerSource(info, true);
                }
            }
        }
    }
    // Freeing and callbacks happen after the list lock is released.
    Dispose(deleted, retired, false);
    if (result != nullptr && OnAddDownTask) {
        OnAddDownTask(*this, *result);
    }
    return result;
}

void TTaskManager::DeleteDownTask(TDownTask* task, bool deleteFiles) {
    std::vector<TDeleted> deleted;
    TRetiredObjects retired;
    // While set, EngineStep does not start waiting tasks.
    deleting_ = true;
    {
        const TListGuard guard(listLock_);
        if (IndexOf(task) >= 0) {
            // A task being verified stays listed and is only marked with the delete request.
            if (task->State() == TTaskState::Verifying) {
                task->MarkDoneWhileVerifying(deleteFiles);
            } else {
                std::unique_ptr<TDownTask> removed = Unlink(task);
                if (deleteFiles) {
                    // The kept password is forgotten only when the files go too.
                    ForgetUrlPassword(removed->Param().SourceUrl);
                }
                // A completed task is not closed; it is only unlinked and freed.
                if (!removed->Complete() && removed->State() != TTaskState::Completed) {
                    try {
                        removed->Close(deleteFiles);
                    } catch (...) {
                    }
                }
                retired.Append(removed->TakeRetired());
                deleted.push_back(TDeleted{std::move(removed), true});
            }
        }
    }
    deleting_ = false;
    Dispose(deleted, retired, false);
}

void TTaskManager::Dispose(std::vector<TDeleted>& deleted, TRetiredObjects& retired, bool fromEngine) {
    // Assigning an empty object destroys the retired workers before any task is freed.
    retired = TRetiredObjects{};
    for (TDeleted& entry : deleted) {
        if (entry.Notify && OnDeleteDownTask) {
            TDownTask& task = *entry.Task;
            auto notify = [this, &task] {
                try {
                    OnDeleteDownTask(*this, task);
                } catch (...) {
                }
            };
            // When the removal came from the engine thread and a dispatcher is set, the callback
            // is handed to it; otherwise it runs here.
            if (fromEngine && MainThreadDispatcher) {
                MainThreadDispatcher(notify);
            } else {
                notify();
            }
        }
        entry.Task.reset();
    }
    deleted.clear();
}

TDownTask* TTaskManager::AdoptUnlistedResumeFile(const TDownTaskParam& param) {
    // A run that ended between writing a new task's resume file and listing
    // it leaves the file unlisted: the same download added again resumes it
    // instead of starting over under a numbered name.
    if (param.SourceUrl.empty() || param.DestFileName.empty()) {
        return nullptr;
    }
    const std::string cfg = ResumeFileNameOf(param.DestFileName);
    // Adopted only when the resume file exists and no listed task uses it.
    if (!Exists(cfg) || FindTaskByCfgFile(cfg) != nullptr) {
        return nullptr;
    }
    TDownTaskParam stored;
    if (!TFileManager::ReadResumeParam(cfg, stored) ||
        stored.SourceUrl != StripUrlPassword(param.SourceUrl) || stored.DestFileName != param.DestFileName) {
        return nullptr;
    }
    const int index = AddTaskFromResumeFile(cfg);
    // A negative index means the resume file did not load.
    return index < 0 ? nullptr : FindTaskByCfgFile(cfg);
}

int TTaskManager::AddTaskFromResumeFile(const std::string& cfgFileName) {
    if (!Exists(cfgFileName)) {
        return -1;
    }
    const TListGuard guard(listLock_);
    // An already listed resume file gives that task's index, and nothing is loaded.
    if (TDownTask* existing = FindTaskByCfgFile(cfgFileName)) {
        return IndexOf(existing);
    }
    TDownTaskParam param;
    param.CfgFileName = cfgFileName;
    auto task = std::make_unique<TDownTask>(*this, std::string(), -1, param);
    // Asked to start: without a free slot it waits.
    if (!task->LoadResumeFile(true)) {
        return -1;
    }
    task->SaveResumeState(false, false);
    Append(std::move(task));
    // The appended task is last in the list.
    return TaskCount() - 1;
}

void TTaskManager::LoadTaskList() {
    const TListGuard guard(listLock_);
    const std::filesystem::path listFile = downList_.FileName();
    if (listFile.empty()) {
        return;
    }
    std::error_code ec;
    const std::filesystem::path dir = listFile.parent_path();
    // When the list's directory is missing, it is created and nothing is loaded.
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        return;
    }
    if (!std::filesystem::exists(listFile, ec)) {
        return;
    }
    std::vector<std::string> kept;
    for (const std::string& line : downList_.Load()) {
        // Lines naming a missing resume file, or one already listed, are skipped; so are files
        // that fail to load. None of these are written back.
        if (!Exists(line) || FindTaskByCfgFile(line) != nullptr) {
            continue;
        }
        TDownTaskParam param;
        param.CfgFileName = line;
        auto task = std::make_unique<TDownTask>(*this, std::string(), -1, param);
        if (task->LoadResumeFile(AutoStartOnActive.load())) {
            kept.push_back(line);
            Append(std::move(task));
        }
    }
    // Rewrites the list with only the entries that loaded.
    downList_.Save(kept);
}

void TTaskManager::StartAllTasks() {
    const TListGuard guard(listLock_);
    for (TDownTask* task : Snapshot()) {
        // Tasks start in list order while slots remain; after that, only Stopped tasks are set to
        // Waiting.
        if (RunningTaskCount() < MaxDownTaskCount()) {
            task->Start();
        } else if (task->State() == TTaskState::Stopped) {
            task->SetWaiting();
        }
    }
}

void TTaskManager::StopAllTasks() {
    const TListGuard guard(listLock_);
    for (TDownTask* task : Snapshot()) {
        task->Stop();
    }
}

// ---------------------------------------------------------------- engine

void TTaskManager::EngineThread() {
    while (!terminate_.load()) {
        try {
            EngineStep();
        } catch (const std::exception& e) {
            ReportException("ThreadExecute", e);
        }
        FlushOutbound();
        // A budget slice runs every kBudgetSliceMs and a tick once more than Tuning.TickInterval
        // has passed. An exception in any part is logged and the loop goes on.
        if (TicksSince(lastSliceTick_) >= kBudgetSliceMs) {
            try {
                BudgetSliceTick();
            } catch (const std::exception& e) {
                ReportException("ThreadExecute", e);
            }
            lastSliceTick_ = GetTickCount();
        }
        if (TicksSince(lastTick_) > Tuning.TickInterval) {
            try {
                EngineTick();
            } catch (const std::exception& e) {
                ReportException("ThreadExecute", e);
            }
            lastTick_ = GetTickCount();
        }
        if (terminate_.load()) {
            break;
        }
        // Sleeps up to 5 ms, but handles inbound data as soon as it is signalled.
        WaitForNextStep(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
}

void TTaskManager::WaitForNextStep(std::chrono::steady_clock::time_point due) {
    // Returns when the deadline passes with no signal, or on terminate. Each signal processes
    // inbound data under the list lock, then waits again for the same deadline.
    while (!terminate_.load()) {
        {
            std::unique_lock wake(engineWakeLock_);
            if (!engineWake_.wait_until(wake, due,
                                        [this] { return inboundPending_.load() || terminate_.load(); })) {
                return;
            }
        }
        // Cleared before processing, so a signal that arrives during processing causes another
        // pass.
        inboundPending_ = false;
        try {
            const TListGuard guard(listLock_);
            // Inbound data is processed only while download budget remains.
            if (downBudget_.load() > 0) {
                ProcessInboundData();
            }
        } catch (const std::exception& e) {
            ReportException("ThreadExecute", e);
        }
    }
}

void TTaskManager::EngineTick() {
    RefillUpBudget();
    ++tickCount_;
    const std::uint32_t now = GetTickCount();
    const std::uint32_t elapsed = TicksBetween(speedTick_, now);
    // Speeds are recomputed at most every 2 s from the bytes counted since. Example: 5,000,000
    // bytes over 2500 ms gives 2,000,000 B/s, capped at kUnlimitedBandwidth.
    if (elapsed >= 2000) {
        downSpeed_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(downBytes_.exchange(0) * 1000 / elapsed, kUnlimitedBandwidth));
        upSpeed_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(upBytes_.exchange(0) * 1000 / elapsed, kUnlimitedBandwidth));
        speedTick_ = now;
    }
    if (tickCount_ % 2 == 0) {
        // Idle upload tasks are removed on every second tick.
        RemoveIdleUpTasks();
    }
    // A PeriodicSaveTicks of 0 or less turns periodic saves off.
    if (Tuning.PeriodicSaveTicks > 0 && tickCount_ % Tuning.PeriodicSaveTicks == 0) {
        const TListGuard guard(listLock_);
        for (TDownTask* task : Snapshot()) {
            if (task->State() == TTaskState::Downloading) {
                task->SaveResumeState(false, false);
            }
        }
    }
}

void TTaskManager::EngineStep() {
    std::vector<TDeleted> deleted;
    TRetiredObjects retired;
    std::vector<TSHA1Digest> offers;
    {
        const TListGuard guard(listLock_);
        if (downBudget_.load() > 0) {
            ProcessInboundData();
        }
        const std::vector<TDownTask*> tasks = Snapshot();
        // Walks a snapshot, so unlinking a task during the walk does not disturb it.
        for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
            TDownTask* task = *it;
            if (task->TaskBudget() > 0) {
                task->ProcessQueuedData();
            }
            task->UpdateSpeedInfos();
            // The file hashes are passed to OnUpBTSource only after the list lock is released.
            if (task->TakeBTOfferDue()) {
                offers.push_back(task->Param().FileHash);
            }
            switch (task->State()) {
            case TTaskState::Initializing:
                task->EngineInitializing();
                break;
            case TTaskState::Connecting:
            case TTaskState::Downloading:
                task->SchedulePass();
                break;
            default:
                break;
            }
            retired.Append(task->TakeRetired());
            // Tasks due for removal are unlinked here and freed by Dispose, with the delete
            // notification dispatched as from the engine.
            if (task->RemovalDue(DeleteOnCompleted.load())) {
                std::unique_ptr<TDownTask> removed = Unlink(task);
                if (removed != nullptr) {
                    deleted.push_back(TDeleted{std::move(removed), true});
                }
            }
        }
        // Waiting tasks are not started while DeleteDownTask runs.
        if (!deleting_.load()) {
            StartWaitingTasks();
        }
    }
    for (const TSHA1Digest& hash : offers) {
        if (OnUpBTSource) {
            OnUpBTSource(*this, hash);
        }
    }
    Dispose(deleted, retired, true);
}

void TTaskManager::StartWaitingTasks() {
    const int limit = MaxDownTaskCount();
    if (RunningTaskCount() >= limit) {
        return;
    }
    const int count = TaskCount();
    // Each pass starts the first Waiting task in list order. The loop ends at the slot limit, when
    // no task waits, or after as many passes as there are tasks.
    for (int i = 0; i < count && RunningTaskCount() < limit; ++i) {
        TDownTask* waiting = nullptr;
        for (TDownTask* task : Snapshot()) {
            if (task->State() == TTaskState::Waiting) {
                waiting = task;
                break;
            }
        }
        if (waiting == nullptr) {
            break;
        }
        waiting->LeaveWaiting();
    }
}

bool TTaskManager::GetCmdAddr(std::uint32_t key, std::uint16_t group, std::uint32_t& ip,
                              std::uint16_t& port) {
    // False when no callback is set.
    return OnGetCmdAddr && OnGetCmdAddr(*this, key, group, ip, port);
}

void TTaskManager::KeepUrlPassword(const std::string& url) {
    const TUrlPassword parts = SplitUrlPassword(url);
    // Reported only for a URL that carries a password; the callback gets the URL without it, and
    // the password.
    if (!parts.Password.empty() && OnKeepUrlPassword) {
        OnKeepUrlPassword(*this, parts.Url, parts.Password);
    }
}

void TTaskManager::RestoreUrlPassword(std::string& url) {
    // Looked up only when a lookup callback exists and the URL has no password already.
    if (!OnLookupUrlPassword || !SplitUrlPassword(url).Password.empty()) {
        return;
    }
    url = WithUrlPassword(url, OnLookupUrlPassword(*this, url));
}

void TTaskManager::ForgetUrlPassword(const std::string& url) {
    const TUrlPassword parts = SplitUrlPassword(url);
    if (!parts.Password.empty() && OnKeepUrlPassword) {
        // Forgetting is reporting an empty password through the same keep callback.
        OnKeepUrlPassword(*this, parts.Url, std::string());
    }
}

bool TTaskManager::HasPeerService() {
    // Without OnHasPeerService, having OnGetCmdAddr set counts as having a peer service.
    return OnHasPeerService ? OnHasPeerService(*this) : static_cast<bool>(OnGetCmdAddr);
}

void TTaskManager::LogInfo(const std::string& text) {
    if (OnLogInfoOutput) {
        // Exceptions from the log callback are swallowed, so logging never throws into its caller.
        try {
            OnLogInfoOutput(*this, text);
        } catch (...) {
        }
    }
}

void TTaskManager::ReportException(const char* place, const std::exception& e) {
    // Message format: "place" raised exception class [type name] with message "what"; the type
    // name is whatever typeid gives on the platform.
    LogInfo(std::string("\"") + place + "\" raised exception class [" + typeid(e).name() +
            "] with message \"" + e.what() + "\"");
}

void TTaskManager::RaiseDownFinish(TDownTask& task) {
    if (OnDownFinish) {
        OnDownFinish(*this, task);
    }
}

void TTaskManager::RaiseDeleteTempFile(const std::string& path) {
    if (OnDeleteTempFile) {
        OnDeleteTempFile(*this, path);
    }
}

void TTaskManager::RaiseResolvePickCodeError(TDownTask& task) {
    if (OnResolvePickCodeError) {
        OnResolvePickCodeError(*this, task);
    }
}

void TTaskManager::RaiseStateChange(TDownTask& task, TTaskState from, TTaskState to) {
    if (OnTaskStateChange) {
        OnTaskStateChange(*this, task, from, to);
    }
}

} // namespace ravix
