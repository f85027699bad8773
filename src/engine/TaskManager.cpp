#include "engine/TaskManager.h"

#include "core/CmdStreamClass.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"
#include "sources/UrlFunc.h"
#include "sources/UrlLinkClass.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <typeinfo>

#include <strings.h>

namespace ravix {

namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

TSHA1Digest DigestAt(std::span<const std::byte> payload, std::size_t offset) {
    TSHA1Digest digest{};
    if (payload.size() >= offset + digest.size()) {
        std::memcpy(digest.data(), payload.data() + offset, digest.size());
    }
    return digest;
}

} // namespace

TTaskManager::TTaskManager()
    : writeCache_(std::make_unique<TWriteCacheMsg>()), inbound_(kDataBufferSize, kInboundBuffers),
      outbound_(kOutboundBuffers, kMaxQueuedFramesPerRequester) {}

TTaskManager::~TTaskManager() {
    try {
        SetActive(false);
    } catch (const std::exception& e) {
        ReportException("TFTPManager.Free", e);
    }
    CloseAllUpTasks();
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
    count = std::min(count, kMaxDownTaskLimit);
    maxDownTaskCount_ = count;
    const TListGuard guard(listLock_);
    if (RunningTaskCount() <= count) {
        return;
    }
    const std::vector<TDownTask*> tasks = Snapshot();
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
    maxDownBandwide_ = std::max(kibPerSecond, 0);
}

void TTaskManager::SetMaxUpBandwide(std::int32_t datagramsPerSecond) {
    maxUpBandwide_ = datagramsPerSecond >= 1 && datagramsPerSecond <= 5 ? 5 : datagramsPerSecond;
}

void TTaskManager::SetTempFileDirectory(const std::string& directory) {
    tempFileDirectory_ = directory;
    if (!directory.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(directory, ec);
    }
}

void TTaskManager::SetActive(bool active) {
    if (active == active_.load()) {
        return;
    }
    if (active) {
        writeCache_->SetEnabled(true);
        if (listNotLoaded_) {
            listNotLoaded_ = false;
            LoadTaskList();
        }
        downBytes_ = 0;
        upBytes_ = 0;
        speedTick_ = GetTickCount();
        lastTick_ = GetTickCount();
        lastSliceTick_ = lastTick_;
        upBudget_ = maxUpBandwide_.load() > 0 ? maxUpBandwide_.load() : kUnlimitedBandwidth;
        upRefillTick_ = GetTickCount();
        upRefillCarry_ = 0;
        BudgetSliceTick();
        terminate_ = false;
        active_ = true;
        engineThread_ = std::thread([this] { EngineThread(); });
        return;
    }
    active_ = false;
    // Peers learn at once that their uploads ended instead of timing out.
    CloseAllUpTasks();
    writeCache_->SetEnabled(false);
    try {
        StopAllTasks();
    } catch (const std::exception& e) {
        ReportException("TFTPManager.Free", e);
    }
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
        const std::lock_guard wake(engineWakeLock_);
        terminate_ = true;
    }
    engineWake_.notify_all();
    if (engineThread_.joinable()) {
        engineThread_.join();
    }
}

// ---------------------------------------------------------------- list

std::vector<TDownTask*> TTaskManager::Snapshot() const {
    const std::lock_guard lock(tasksMutex_);
    std::vector<TDownTask*> out;
    out.reserve(tasks_.size());
    for (const auto& task : tasks_) {
        if (task != nullptr) {
            out.push_back(task.get());
        }
    }
    return out;
}

int TTaskManager::IndexOf(const TDownTask* task) const {
    const std::lock_guard lock(tasksMutex_);
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].get() == task) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::unique_ptr<TDownTask> TTaskManager::Unlink(const TDownTask* task) {
    const std::lock_guard lock(tasksMutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->get() == task) {
            std::unique_ptr<TDownTask> out = std::move(*it);
            tasks_.erase(it);
            return out;
        }
    }
    return nullptr;
}

void TTaskManager::Append(std::unique_ptr<TDownTask> task) {
    const std::lock_guard lock(tasksMutex_);
    tasks_.push_back(std::move(task));
}

TDownTask* TTaskManager::GetTask(int index) const {
    const std::lock_guard lock(tasksMutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= tasks_.size()) {
        return nullptr;
    }
    return tasks_[static_cast<std::size_t>(index)].get();
}

int TTaskManager::TaskCount() const {
    const std::lock_guard lock(tasksMutex_);
    return static_cast<int>(tasks_.size());
}

int TTaskManager::RunningTaskCount() const {
    return RunningTaskCountExcept(nullptr);
}

int TTaskManager::RunningTaskCountExcept(const TDownTask* except) const {
    const std::lock_guard lock(tasksMutex_);
    int count = 0;
    for (const auto& task : tasks_) {
        if (task != nullptr && task.get() != except && StateCountsAsRunning(task->State())) {
            ++count;
        }
    }
    return count;
}

bool TTaskManager::DestNameTaken(const std::string& destFileName, const TDownTask* except) const {
    const std::lock_guard lock(tasksMutex_);
    return std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& task) {
        return task != nullptr && task.get() != except && task->DestFileNameCopy() == destFileName;
    });
}

std::string TTaskManager::FreeTargetName(const std::string& dest, const TDownTask* except,
                                         bool countResumeFiles) const {
    auto taken = [&](const std::string& candidate) {
        return Exists(candidate) || (countResumeFiles && Exists(ResumeFileNameOf(candidate))) ||
               DestNameTaken(candidate, except);
    };
    if (!taken(dest)) {
        return dest;
    }
    const TPathParts parts = SplitPath(dest);
    constexpr int kMaxNumber = 100000;
    for (int n = 1; n < kMaxNumber; ++n) {
        const std::string file = parts.Stem + " (" + std::to_string(n) + ")" + parts.Extension;
        const std::string candidate = parts.Directory + file;
        if (!taken(candidate) && !Exists(parts.Directory + kTempFilePrefix + file)) {
            return candidate;
        }
    }
    return dest;
}

std::int32_t TTaskManager::TaskBudgetFor(std::int32_t speedLimit) const {
    const std::int32_t manager = maxDownBandwide_.load();
    std::int32_t budget = kUnlimitedBandwidth;
    if (speedLimit > 0) {
        budget = speedLimit;
    }
    if (manager > 0) {
        budget = std::min(budget, manager);
    }
    return budget;
}

// ---------------------------------------------------------------- finders

int TTaskManager::FindTaskByUrl(const std::string& url, TDownTask** found) {
    if (found != nullptr) {
        *found = nullptr;
    }
    const TListGuard guard(listLock_);
    TDownTask* task = nullptr;
    if (url.size() >= UrlProtocolHead.size() &&
        ::strncasecmp(url.c_str(), UrlProtocolHead.c_str(), UrlProtocolHead.size()) == 0) {
        const auto link = TEd2kLinkManager::ParseLink(url);
        if (link != nullptr) {
            task = FindTaskByHash(HexToDigest(link->HashText));
        }
    } else {
        const std::vector<TDownTask*> tasks = Snapshot();
        for (auto it = tasks.rbegin(); it != tasks.rend() && task == nullptr; ++it) {
            if (SameNoCase((*it)->Param().SourceUrl, url)) {
                task = *it;
            }
        }
    }
    if (found != nullptr) {
        *found = task;
    }
    return task == nullptr ? -1 : IndexOf(task);
}

TDownTask* TTaskManager::FindTaskByHash(const TSHA1Digest& hash) {
    if (IsZeroDigest(hash)) {
        return nullptr;
    }
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if (SameDigest((*it)->Param().FileHash, hash)) {
            return *it;
        }
    }
    return nullptr;
}

// Paths compare case-sensitively: on Linux two names that differ in case are two files.
TDownTask* TTaskManager::FindTaskByDestFile(const std::string& destFileName) {
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if ((*it)->Param().DestFileName == destFileName) {
            return *it;
        }
    }
    return nullptr;
}

TDownTask* TTaskManager::FindTaskByCfgFile(const std::string& cfgFileName) {
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if ((*it)->Param().CfgFileName == cfgFileName) {
            return *it;
        }
    }
    return nullptr;
}

TDownTask* TTaskManager::FindTaskByTag(const std::string& tag) {
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if (SameNoCase((*it)->Tag(), tag)) {
            return *it;
        }
    }
    return nullptr;
}

TDownTask* TTaskManager::FindTaskByTagHash(const TSHA1Digest& hash) {
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if (SameDigest((*it)->TagHash(), hash)) {
            return *it;
        }
    }
    return nullptr;
}

TDownTask* TTaskManager::FindTaskByUrlHash(const TSHA1Digest& hash) {
    const TListGuard guard(listLock_);
    const std::vector<TDownTask*> tasks = Snapshot();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if (SameDigest((*it)->UrlHash(), hash)) {
            return *it;
        }
    }
    return nullptr;
}

int TTaskManager::UpTaskCount() const {
    const TListGuard guard(upListLock_);
    return static_cast<int>(upTasks_.size());
}

void TTaskManager::GetUpSpeedInfos(TUpSpeedInfos& infos) const {
    infos.Clear();
    const TListGuard guard(upListLock_);
    const std::uint32_t now = GetTickCount();
    std::int64_t total = 0;
    infos.Infos.resize(upTasks_.size());
    for (std::size_t i = 0; i < upTasks_.size(); ++i) {
        upTasks_[i]->FillSpeedInfo(infos.Infos[i], now);
        total += infos.Infos[i].CurSpeed;
    }
    infos.InfoCount = static_cast<std::int32_t>(upTasks_.size());
    infos.TotalSpeed = static_cast<std::int32_t>(std::min<std::int64_t>(total, kUnlimitedBandwidth));
}

// ---------------------------------------------------------------- operations

bool TTaskManager::NameTakenForNewTask(const std::string& candidate) {
    return Exists(candidate) || Exists(ResumeFileNameOf(candidate)) ||
           FindTaskByDestFile(candidate) != nullptr;
}

void TTaskManager::ChooseFreeName(TDownTaskParam& param) {
    TDownTask* other = FindTaskByDestFile(param.DestFileName);
    const bool clash = (other != nullptr && other->Param().SourceUrl != param.SourceUrl) ||
                       Exists(param.DestFileName) || Exists(ResumeFileNameOf(param.DestFileName));
    if (!clash) {
        return;
    }
    const TPathParts parts = SplitPath(param.DestFileName);
    constexpr int kMaxNumber = 100000;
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
        param.CheckHash = DefaultCheckHash ? 1 : 0;
        TDownTask* existing = nullptr;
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
                existing->FileManager().Param().DownType = param.DownType;
            }
            // A found task restarts when a slot is free (counting running
            // tasks, as for hash links: the list length says nothing of slots).
            if (RunningTaskCount() < MaxDownTaskCount()) {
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
            if (!FitPathFields(param, error)) {
                LogInfo(error + ": " + param.DestFileName);
                param.AddResult = kAddResultNoTempFile;
                return nullptr;
            }
            ChooseFreeName(param);
            if (!FitPathFields(param, error)) {
                LogInfo(error + ": " + param.DestFileName);
                param.AddResult = kAddResultNoTempFile;
                return nullptr;
            }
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
            if (RunningTaskCount() >= MaxDownTaskCount()) {
                task->SetWaiting();
            } else if (param.NeedResolve == 0) {
                opened = task->OpenFile();
            }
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
                for (TDownTask* listed : Snapshot()) {
                    if (!listed->Complete() && listed->State() != TTaskState::Completed) {
                        listed->SaveResumeState(false, false);
                    }
                }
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
    Dispose(deleted, retired, false);
    if (result != nullptr && OnAddDownTask) {
        OnAddDownTask(*this, *result);
    }
    return result;
}

void TTaskManager::DeleteDownTask(TDownTask* task, bool deleteFiles) {
    std::vector<TDeleted> deleted;
    TRetiredObjects retired;
    deleting_ = true;
    {
        const TListGuard guard(listLock_);
        if (IndexOf(task) >= 0) {
            if (task->State() == TTaskState::Verifying) {
                task->MarkDoneWhileVerifying(deleteFiles);
            } else {
                std::unique_ptr<TDownTask> removed = Unlink(task);
                if (deleteFiles) {
                    ForgetUrlPassword(removed->Param().SourceUrl);
                }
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
    if (!Exists(cfg) || FindTaskByCfgFile(cfg) != nullptr) {
        return nullptr;
    }
    TDownTaskParam stored;
    if (!TFileManager::ReadResumeParam(cfg, stored) ||
        stored.SourceUrl != StripUrlPassword(param.SourceUrl) || stored.DestFileName != param.DestFileName) {
        return nullptr;
    }
    const int index = AddTaskFromResumeFile(cfg);
    return index < 0 ? nullptr : FindTaskByCfgFile(cfg);
}

int TTaskManager::AddTaskFromResumeFile(const std::string& cfgFileName) {
    if (!Exists(cfgFileName)) {
        return -1;
    }
    const TListGuard guard(listLock_);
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
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        return;
    }
    if (!std::filesystem::exists(listFile, ec)) {
        return;
    }
    std::vector<std::string> kept;
    for (const std::string& line : downList_.Load()) {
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
    downList_.Save(kept);
}

void TTaskManager::StartAllTasks() {
    const TListGuard guard(listLock_);
    for (TDownTask* task : Snapshot()) {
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

std::int32_t BudgetSlice(std::int32_t perSecond, std::uint32_t index) {
    if (perSecond >= kUnlimitedBandwidth) {
        return kUnlimitedBandwidth;
    }
    const std::int64_t total = std::max(perSecond, 0);
    const std::int64_t slice = index % kBudgetSlices;
    return static_cast<std::int32_t>(total * (slice + 1) / kBudgetSlices - total * slice / kBudgetSlices);
}

std::int32_t RefilledBudget(std::int32_t current, std::int32_t perSecond, std::uint32_t index) {
    const std::int32_t slice = BudgetSlice(perSecond, index);
    if (slice >= kUnlimitedBandwidth) {
        return kUnlimitedBandwidth;
    }
    // Two slices of the second's share, at least 1 KiB so that a tiny limit still moves.
    const std::int64_t cap =
        std::max<std::int64_t>(2 * ((std::int64_t{perSecond} + kBudgetSlices - 1) / kBudgetSlices), 1);
    // A budget left unlimited by an earlier setting starts afresh.
    const std::int64_t kept = current >= kUnlimitedBandwidth ? 0 : current;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(kept + slice, std::numeric_limits<std::int32_t>::min(), cap));
}

void TTaskManager::RefillUpBudget() {
    const std::int32_t up = maxUpBandwide_.load();
    const std::uint32_t now = GetTickCount();
    const std::int64_t elapsed = TicksBetween(upRefillTick_, now);
    upRefillTick_ = now;
    if (up <= 0) {
        upBudget_ = kUnlimitedBandwidth;
        upRefillCarry_ = 0;
        return;
    }
    // A share of the second's budget every step, so that waiting frames leave
    // in turn all the time rather than in one burst a second that the fastest
    // requester takes whole.
    upRefillCarry_ += elapsed * up;
    const std::int64_t whole = upRefillCarry_ / 1000;
    upRefillCarry_ %= 1000;
    std::int32_t current = upBudget_.load();
    std::int32_t next = 0;
    do {
        next =
            static_cast<std::int32_t>(std::min<std::int64_t>(up, std::max<std::int64_t>(current, 0) + whole));
    } while (!upBudget_.compare_exchange_weak(current, next));
}

std::int32_t TTaskManager::TakeUpBudget(std::int32_t wanted) {
    std::int32_t current = upBudget_.load();
    std::int32_t taken = 0;
    do {
        taken = std::clamp(current, 0, wanted);
    } while (taken > 0 && !upBudget_.compare_exchange_weak(current, current - taken));
    return taken;
}

void TTaskManager::BudgetSliceTick() {
    const std::uint32_t index = sliceIndex_;
    sliceIndex_ = (sliceIndex_ + 1) % kBudgetSlices;
    const std::int32_t down = maxDownBandwide_.load();
    const std::int32_t perSecond = down > 0 ? down : kUnlimitedBandwidth;
    std::int32_t current = downBudget_.load();
    while (!downBudget_.compare_exchange_weak(current, RefilledBudget(current, perSecond, index))) {
    }
    const TListGuard guard(listLock_);
    for (TDownTask* task : Snapshot()) {
        task->RefillBudget(TaskBudgetFor(task->Param().SpeedLimit), index);
    }
}

void TTaskManager::EngineThread() {
    while (!terminate_.load()) {
        try {
            EngineStep();
        } catch (const std::exception& e) {
            ReportException("ThreadExecute", e);
        }
        FlushOutbound();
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
        WaitForNextStep(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
}

void TTaskManager::WaitForNextStep(std::chrono::steady_clock::time_point due) {
    while (!terminate_.load()) {
        {
            std::unique_lock wake(engineWakeLock_);
            if (!engineWake_.wait_until(wake, due,
                                        [this] { return inboundPending_.load() || terminate_.load(); })) {
                return;
            }
        }
        inboundPending_ = false;
        try {
            const TListGuard guard(listLock_);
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
    if (elapsed >= 2000) {
        downSpeed_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(downBytes_.exchange(0) * 1000 / elapsed, kUnlimitedBandwidth));
        upSpeed_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(upBytes_.exchange(0) * 1000 / elapsed, kUnlimitedBandwidth));
        speedTick_ = now;
    }
    if (tickCount_ % 2 == 0) {
        RemoveIdleUpTasks();
    }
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
        for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
            TDownTask* task = *it;
            if (task->TaskBudget() > 0) {
                task->ProcessQueuedData();
            }
            task->UpdateSpeedInfos();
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
            if (task->RemovalDue(DeleteOnCompleted.load())) {
                std::unique_ptr<TDownTask> removed = Unlink(task);
                if (removed != nullptr) {
                    deleted.push_back(TDeleted{std::move(removed), true});
                }
            }
        }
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

void TTaskManager::ProcessInboundData() {
    std::byte* buffer = nullptr;
    while (!terminate_.load() && active_.load() && inbound_.Pop(buffer)) {
        --inboundCount_;
        TCmdStream stream;
        stream.InitRead(buffer, static_cast<std::int32_t>(kDataBufferSize));
        const std::uint32_t ip = stream.ReadCardinal();
        const std::uint16_t port = stream.ReadWord();
        const std::uint16_t length = std::min<std::uint16_t>(stream.ReadWord(), kDataBodyMax);
        const bool delivered = DeliverPeerData(std::span<const std::byte>(buffer + 8, length), ip, port);
        inbound_.FreeBuffer(buffer);
        if (!delivered || downBudget_.fetch_sub(1) - 1 <= 0) {
            break;
        }
    }
}

bool TTaskManager::DeliverPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    TCmdStream head;
    head.InitRead(body);
    head.Seek(20, TCmdStream::soBeginning);
    const std::uint32_t userId = head.ReadCardinal();
    const std::uint8_t type = head.ReadByte();
    if (userId == 0) {
        return false;
    }
    downBytes_ += static_cast<std::int64_t>(body.size());
    const TSHA1Digest identity = DigestAt(body, 0);
    TDownTask* task = FindTaskByHash(identity);
    if (task == nullptr && type == 2) {
        task = FindTaskByTagHash(identity);
    }
    if (task != nullptr && !task->Complete()) {
        task->PeerData(body, ip, port);
    }
    return true;
}

void TTaskManager::FlushOutbound() {
    RefillUpBudget();
    TOutboundFrame frame;
    while (!outbound_.Empty() && TakeUpBudget(1) == 1) {
        if (!outbound_.Pop(frame)) {
            upBudget_.fetch_add(1);
            break;
        }
        if (OnUDPSendBuffer) {
            OnUDPSendBuffer(*this, frame.Ip, frame.Port, frame.Bytes, false);
        }
        if (frame.Bytes.size() > 28) {
            upBytes_ += static_cast<std::int64_t>(frame.Bytes.size()) - 28;
        }
    }
}

// ---------------------------------------------------------------- peers

void TTaskManager::ProcessPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    // The piece's declared length must be what the datagram holds.
    constexpr std::size_t kPieceHead = 31;
    if (!active_.load() || body.size() > kDataBodyMax || body.size() < kPieceHead ||
        (std::to_integer<std::size_t>(body[29]) | (std::to_integer<std::size_t>(body[30]) << 8)) !=
            body.size() - kPieceHead) {
        return;
    }
    // Straight to its task when nothing queued is before it and the engine
    // thread is not at the list: no copy and no hand-over, and the next
    // request leaves from here. Otherwise queued for the engine thread,
    // which also keeps it while the download budget is spent.
    if (inboundCount_.load() == 0 && downBudget_.load() > 0) {
        const std::unique_lock list(listLock_, std::try_to_lock);
        if (list.owns_lock() && inboundCount_.load() == 0 && !terminate_.load()) {
            if (DeliverPeerData(body, ip, port)) {
                downBudget_.fetch_sub(1);
            }
            return;
        }
    }
    std::byte* buffer = nullptr;
    if (!inbound_.AllocBuffer(buffer)) {
        return;
    }
    TCmdStream stream;
    stream.InitWrite(buffer, static_cast<std::int32_t>(kDataBufferSize));
    stream.WriteCardinal(ip);
    stream.WriteWord(port);
    stream.WriteWord(static_cast<std::uint16_t>(body.size()));
    stream.WriteBuffer(body);
    ++inboundCount_;
    if (!inbound_.Push(buffer)) {
        --inboundCount_;
        inbound_.FreeBuffer(buffer);
        return;
    }
    if (!inboundPending_.exchange(true)) {
        // The lock orders this against the engine's look at the flag.
        { const std::lock_guard wake(engineWakeLock_); }
        engineWake_.notify_one();
    }
}

void TTaskManager::ProcessPeerCommand(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                                      std::span<const std::byte> payload) {
    if (!active_.load()) {
        return;
    }
    if (code == CMD_FILE_QUERY_EX || code == CMD_FILE_QUERY || code == CMD_PIECE_REQUEST ||
        code == CMD_PROGRESS_REPORT) {
        // Outside the task list lock: the upload list lock comes first.
        ProcessUploadCommand(code, port, ip, payload);
        return;
    }
    const std::size_t size = payload.size();
    // A bitmap is larger than its request: only an address that asked for the
    // file gets one, so nobody can aim the answers at someone else. Asked
    // before the task list lock, which comes after the upload list lock.
    if (code == CMD_BITMAP_REQUEST && (size < 28 || !BitmapWanted(ip, port, DigestAt(payload, 8)))) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    auto fromServer = [&] { return !OnIsServerAddress || OnIsServerAddress(*this, ip, port); };
    const TListGuard guard(listLock_);
    switch (code) {
    case CMD_FILE_QUERY_ANSWER:
        if (size >= 294) {
            stream.Seek(32, TCmdStream::soBeginning);
            const std::uint32_t userId = stream.ReadCardinal();
            const std::uint8_t kind = stream.ReadByte();
            if (userId == 0) {
                break;
            }
            TDownTask* task = FindTaskByHash(DigestAt(payload, 4));
            if (task == nullptr && kind == 2) {
                std::array<std::byte, kShortStringFieldSize> field{};
                std::copy_n(payload.begin() + 38, field.size(), field.begin());
                task = FindTaskByTag(ReadShortString(field));
            }
            if (task != nullptr) {
                task->PeerAnswer(payload, ip, port);
            }
        }
        break;
    case CMD_PEER_LIST:
        if (size >= 25 && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->PeerListReceived(payload);
            }
        }
        break;
    case CMD_SOURCE_LIST:
        if (size >= 26 && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->ServerSourceListReceived(payload);
            }
        }
        break;
    case CMD_URL_LOOKUP_ANSWER:
        if (size >= 73 && fromServer()) {
            if (TDownTask* task = FindTaskByUrlHash(DigestAt(payload, 4))) {
                task->UrlLookupAnswer(payload);
            }
        }
        break;
    case CMD_BITMAP_REQUEST:
        if (size >= 28) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 8))) {
                std::vector<std::uint8_t> bitmap;
                TSHA1Digest hash{};
                {
                    const std::lock_guard taskLock(task->TaskLock());
                    bitmap = task->FileManager().SegmentBitmap();
                    hash = task->FileManager().Param().FileHash;
                }
                std::vector<std::byte> reply(36 + bitmap.size());
                TCmdStream out;
                out.InitWrite(reply);
                out.WriteWord(CMD_BITMAP);
                out.WriteWord(0);
                out.WriteCardinal(SelfInfo().UserId);
                out.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
                out.WriteCardinal(0);
                out.WriteInteger(static_cast<std::int32_t>(bitmap.size()));
                out.WriteBuffer(bitmap.data(), static_cast<std::int32_t>(bitmap.size()));
                SendCommand(ip, port, out.Bytes());
            }
        }
        break;
    case CMD_BITMAP:
        if (size >= 32) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 8))) {
                task->PeerBitmap(payload);
            }
        }
        break;
    case CMD_SEGMENT_HASHES:
        if (size >= 44 && SegmentHashCheck.load() && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->SegmentHashesReceived(payload);
            }
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- used by tasks

bool TTaskManager::SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    return OnUDPSendBuffer && OnUDPSendBuffer(*this, ip, port, buffer, true);
}

bool TTaskManager::HandledWithoutWaiting(std::span<const std::byte> payload) {
    return payload.size() >= 2 && (std::to_integer<std::uint16_t>(payload[0]) |
                                   (std::to_integer<std::uint16_t>(payload[1]) << 8U)) == CMD_PIECE_REQUEST;
}

bool TTaskManager::SendData(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    const std::array<std::span<const std::byte>, 1> frames{buffer};
    return SendDataBatch(ip, port, frames);
}

bool TTaskManager::SendDataBatch(std::uint32_t ip, std::uint16_t port,
                                 std::span<const std::span<const std::byte>> frames) {
    const auto count = static_cast<std::int32_t>(frames.size());
    // Each frame takes one unit of the upload budget. While frames wait, new
    // ones queue behind them: only the queues' turns hand out the budget then.
    const bool ownAddress = ip == SelfInfo().FirstIp;
    const auto inBudget =
        ownAddress || outbound_.Empty() ? static_cast<std::size_t>(TakeUpBudget(count)) : std::size_t{0};
    const std::size_t now = ownAddress ? frames.size() : inBudget;
    for (std::size_t i = 0; i < inBudget; ++i) {
        if (frames[i].size() > 28) {
            upBytes_ += static_cast<std::int64_t>(frames[i].size()) - 28;
        }
    }
    bool handed = true;
    if (now > 0) {
        const auto direct = frames.first(now);
        if (OnUDPSendBatch) {
            handed = OnUDPSendBatch(*this, ip, port, direct) == direct.size();
        } else {
            for (const auto frame : direct) {
                handed = OnUDPSendBuffer && OnUDPSendBuffer(*this, ip, port, frame, false) && handed;
            }
        }
    }
    for (const auto frame : frames.subspan(now)) {
        handed = QueueOutbound(ip, port, frame) && handed;
    }
    return handed;
}

bool TTaskManager::QueueOutbound(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    return buffer.size() <= kDataBodyMax && outbound_.Push(ip, port, buffer);
}

bool TTaskManager::BitmapWanted(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& digest) {
    if (QueriedRecently(ip, port, digest)) {
        return true;
    }
    const TListGuard guard(upListLock_);
    return std::any_of(upTasks_.begin(), upTasks_.end(), [&](const auto& task) {
        const TUpRequester& requester = task->Requester();
        return requester.Ip == ip && requester.Port == port && SameDigest(task->FileHash(), digest);
    });
}

bool TTaskManager::GetCmdAddr(std::uint32_t key, std::uint16_t group, std::uint32_t& ip,
                              std::uint16_t& port) {
    return OnGetCmdAddr && OnGetCmdAddr(*this, key, group, ip, port);
}

void TTaskManager::KeepUrlPassword(const std::string& url) {
    const TUrlPassword parts = SplitUrlPassword(url);
    if (!parts.Password.empty() && OnKeepUrlPassword) {
        OnKeepUrlPassword(*this, parts.Url, parts.Password);
    }
}

void TTaskManager::RestoreUrlPassword(std::string& url) {
    if (!OnLookupUrlPassword || !SplitUrlPassword(url).Password.empty()) {
        return;
    }
    url = WithUrlPassword(url, OnLookupUrlPassword(*this, url));
}

void TTaskManager::ForgetUrlPassword(const std::string& url) {
    const TUrlPassword parts = SplitUrlPassword(url);
    if (!parts.Password.empty() && OnKeepUrlPassword) {
        OnKeepUrlPassword(*this, parts.Url, std::string());
    }
}

bool TTaskManager::HasPeerService() {
    return OnHasPeerService ? OnHasPeerService(*this) : static_cast<bool>(OnGetCmdAddr);
}

void TTaskManager::LogInfo(const std::string& text) {
    if (OnLogInfoOutput) {
        try {
            OnLogInfoOutput(*this, text);
        } catch (...) {
        }
    }
}

void TTaskManager::ReportException(const char* place, const std::exception& e) {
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
