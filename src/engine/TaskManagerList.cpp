// The task manager's list of downloads: the snapshot the other threads walk,
// the counts, free target names, and the look-ups by URL, digest, file and tag.

#include "engine/TaskManager.h"
#include "platform/Ticks.h"
#include "sources/UrlFunc.h"
#include "sources/UrlLinkClass.h"

#include <algorithm>
#include <filesystem>

#include <strings.h>

namespace ravix {

namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

// Sizes are compared first, so strncasecmp over a.size() bytes compares the whole of both strings
// and ignores only letter case.
bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace

// ---------------------------------------------------------------- list

std::vector<TDownTask*> TTaskManager::Snapshot() const {
    // Copies the raw pointers under the leaf lock so callers can read each task without holding
    // tasksMutex_. The pointers stay valid only while no task is unlinked, which is why the
    // finders below take listLock_ before calling this. Null entries are left out.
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

// Returns -1 for a task that is not listed. The index is only true while the lock is held, since
// another thread may unlink or append right after.
int TTaskManager::IndexOf(const TDownTask* task) const {
    const std::lock_guard lock(tasksMutex_);
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].get() == task) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Hands ownership to the caller and keeps the other tasks in order. Returns nullptr when the task
// is not in the list. The caller destroys the task after releasing the list lock, so its threads
// are joined with no engine lock held.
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

// Takes only the leaf lock, so a worker thread that holds a task lock can ask whether a running
// slot is free. Passing the asking task as `except` keeps it from counting its own slot.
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

// The tighter of the task limit and the manager limit wins, and 0 or less means no limit on either
// side. For example, limits of 200 and 150 give 150, limits of 0 and 300 give 300, and limits of 0
// and 0 give kUnlimitedBandwidth.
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
    // A link that starts with UrlProtocolHead (case ignored) is matched by the file hash parsed
    // from it, not by its text. Any other URL is compared with each task's SourceUrl, ignoring
    // case. A link that fails to parse finds nothing.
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
        // Walks from the end, so among several matches the most recently appended task is the one
        // returned.
        for (auto it = tasks.rbegin(); it != tasks.rend() && task == nullptr; ++it) {
            if (SameNoCase((*it)->Param().SourceUrl, url)) {
                task = *it;
            }
        }
    }
    if (found != nullptr) {
        *found = task;
    }
    // The index is looked up again after the search, so it reflects the list as it stands now.
    return task == nullptr ? -1 : IndexOf(task);
}

TDownTask* TTaskManager::FindTaskByHash(const TSHA1Digest& hash) {
    // A zero digest never matches. Otherwise every task whose hash is still unknown would match
    // it.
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
    // Clearing first leaves the result empty when no uploads run. All tasks measure their speed
    // against the same `now`.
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
    // The 64-bit sum is clamped so that many fast uploads cannot overflow the 32-bit total.
    infos.TotalSpeed = static_cast<std::int32_t>(std::min<std::int64_t>(total, kUnlimitedBandwidth));
}

} // namespace ravix
