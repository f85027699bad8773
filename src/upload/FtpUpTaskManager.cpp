/*
 * Keeps the list of upload tasks, starts them as slots free up, and stores each unfinished one as
 * a state file plus a line in a list file. SetActive(true) reads the list once and starts a tick
 * thread that calls DoTick about once a second. SetActive(false) stops every task, saves the
 * unfinished ones and joins that thread. listLock_ is recursive and guards tasks_, so public
 * methods and the tick can call the Locked helpers and StartOrWait while holding it. A task taken
 * out of the list is destroyed only after the lock is released. Passwords go to a secret store
 * when one is available; otherwise they are scrambled into the state file.
 */
#include "upload/FtpUpTaskManager.h"

#include "core/AsciiText.h"
#include "core/Encrypt.h"
#include "engine/DownList.h"
#include "platform/SecretStore.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"
#include "sources/CurlEasy.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

namespace ravix {
namespace {

// The scrambled password is cut to at most this many bytes before it goes into the state file.
constexpr std::size_t kStoredPasswordMax = 50;
// DoTick saves transferring tasks on every 30th tick, which is about every 30 seconds given the
// tick loop's one-second wait.
constexpr std::uint32_t kSaveEveryTicks = 30;

// Reads the whole list file as raw bytes and splits it with ReadUpListLines. A missing or
// unreadable file gives no lines.
std::vector<std::string> LoadListLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadUpListLines(bytes);
}

// An empty path counts as present, so a list file name with no folder part passes. Errors from
// create_directories are ignored. The result is whether a directory exists afterwards, so a folder
// that already existed also gives true.
bool EnsureFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return std::filesystem::is_directory(folder, error);
}

// A desktop secret store; the file fallback of TPasswordStore is fine too, as
// long as it writes into a file of its own and never the state file.
bool HasSecretStore(const std::shared_ptr<TSecretStore>& store) {
    // No store at all means the password goes scrambled into the state file.
    if (!store) {
        return false;
    }
    // Only a TPasswordStore is checked further, and it counts only when HasDesktopStore says so.
    // Any other store type counts as a secret store.
    const auto* passwords = dynamic_cast<const TPasswordStore*>(store.get());
    return passwords == nullptr || passwords->HasDesktopStore();
}

// A local path longer than its field in the state file was stored cut. The
// state file's own name, made from the whole path, tells which file of the cut
// path's folder it was.
std::optional<std::string> FindCutLocalPath(const TUpTaskParam& record, const std::string& statePath) {
    // The path may have been cut only when its converted form comes within 4 bytes of the limit.
    // For example, 251 bytes gives 255, which is not below 255, so the folder is searched. 250
    // bytes gives 254, so it is not.
    constexpr std::size_t kStoredPathMax = 255;
    if (Utf8ToAnsiCut(record.LocalPath, kStoredPathMax).size() + 4 < kStoredPathMax) {
        return std::nullopt;
    }
    const std::filesystem::path cut(record.LocalPath);
    const std::string stateName = std::filesystem::path(statePath).filename().string();
    const std::string namePrefix = cut.filename().string();
    std::error_code error;
    // An unreadable folder sets error and the loop runs no iteration. A candidate must be longer
    // than the cut name and start with it. The state file name DefaultUpStatePath makes for it,
    // with the same label, must also equal this one. The first match wins.
    for (const auto& entry : std::filesystem::directory_iterator(cut.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > namePrefix.size() && name.starts_with(namePrefix) &&
            std::filesystem::path(DefaultUpStatePath(entry.path().string(), record.ServerLabel)).filename() ==
                stateName) {
            return entry.path().string();
        }
    }
    return std::nullopt;
}

// The view is built with length 3 so the NUL is one of the searched characters; the literal alone
// would end at it.
bool IsListableText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

// Called once per manager, before any task is created through it.
TFTPUpFileManager::TFTPUpFileManager() {
    CurlGlobalInit();
}

// SetActive(false) first stops and saves the tasks and joins the tick thread. The tasks are then
// moved out under the lock and destroyed after it; each destructor stops its task and waits for
// the worker.
TFTPUpFileManager::~TFTPUpFileManager() {
    SetActive(false);
    std::vector<std::unique_ptr<TFTPUpTask>> tasks;
    {
        const std::lock_guard<std::recursive_mutex> guard(listLock_);
        tasks.swap(tasks_);
    }
    tasks.clear();
}

// A repeated call with the same value does nothing.
void TFTPUpFileManager::SetActive(bool active) {
    if (active == active_) {
        return;
    }
    if (active) {
        // The list file is read only on the first activation. Later activations keep the tasks
        // already in memory.
        if (!loaded_) {
            loaded_ = true;
            LoadList();
        }
        {
            const std::lock_guard<std::mutex> guard(tickLock_);
            // Resets the flag so a thread started after an earlier deactivation does not exit at
            // once.
            tickStop_ = false;
        }
        tickThread_ = std::thread([this] { TickLoop(); });
        active_ = true;
        return;
    }
    // Tasks are stopped before saving, so each state file records where its transfer ended.
    StopAll();
    {
        // What each unfinished task has on the server, as last known, for the next start.
        const std::lock_guard<std::recursive_mutex> guard(listLock_);
        for (const auto& task : tasks_) {
            if (!task->Done()) {
                SaveTask(*task);
            }
        }
    }
    {
        // Setting the flag under tickLock_ keeps the tick thread's wait predicate from missing it
        // between its check and its sleep.
        const std::lock_guard<std::mutex> guard(tickLock_);
        tickStop_ = true;
    }
    tickWake_.notify_all();
    if (tickThread_.joinable()) {
        tickThread_.join();
    }
    active_ = false;
}

// A slot is held by Initializing, Connecting and Transferring tasks. Waiting, Stopped and
// Completed tasks hold none. The caller must hold listLock_.
int TFTPUpFileManager::RunningCountLocked() const {
    return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
        const TUpTaskState state = task->State();
        return state == TUpTaskState::Initializing || state == TUpTaskState::Connecting ||
               state == TUpTaskState::Transferring;
    }));
}

int TFTPUpFileManager::RunningCount() const {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    return RunningCountLocked();
}

int TFTPUpFileManager::UpTaskCount() const {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    return static_cast<int>(tasks_.size());
}

TFTPUpTask* TFTPUpFileManager::GetUpTask(int index) const {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    if (index < 0 || static_cast<std::size_t>(index) >= tasks_.size()) {
        return nullptr;
    }
    return tasks_[static_cast<std::size_t>(index)].get();
}

std::vector<TUpTaskInfo> TFTPUpFileManager::Infos() const {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    std::vector<TUpTaskInfo> infos;
    infos.reserve(tasks_.size());
    for (const auto& task : tasks_) {
        infos.push_back(task->Info());
    }
    return infos;
}

// The caller holds listLock_, and Done tasks are left alone. Only a true replace is stored while
// the task waits, so a plain start does not clear an earlier replace request.
void TFTPUpFileManager::StartOrWait(TFTPUpTask& task, bool replace) {
    if (task.Done()) {
        return;
    }
    if (RunningCountLocked() < maxUpCount_.load()) {
        task.Start(replace);
    } else {
        if (replace) {
            task.replace_.store(true, std::memory_order_release);
        }
        task.ClearError();
        task.SetState(TUpTaskState::Waiting);
    }
}

// With the same local path and a label equal ignoring ASCII case, the listed task is returned with
// AlreadyListed set to 1. Null is returned for an empty or unlistable path or label, or a missing
// local file. The caller's param only gets the trimmed label and AlreadyListed.
TFTPUpTask* TFTPUpFileManager::AddUpTask(TUpTaskParam& param, bool replace) {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    // The label as the dialog shows it; the list file and the state file keep it so.
    param.ServerLabel = std::string(TrimControls(param.ServerLabel));
    // Paths are compared exactly: names that differ in case are two files here.
    for (const auto& task : tasks_) {
        if (task->LocalPath() == param.LocalPath && SameTextAscii(task->ServerLabel(), param.ServerLabel)) {
            param.AlreadyListed = 1;
            return task.get();
        }
    }
    param.AlreadyListed = 0;
    // A line break or a NUL cannot be kept in the line-based list file.
    if (param.LocalPath.empty() || !IsListableText(param.LocalPath) || !IsListableText(param.ServerLabel)) {
        return nullptr;
    }
    TUpTaskParam record = param;
    if (record.StatePath.empty()) {
        // The default state path is filled into the copy only, not into the caller's param.
        record.StatePath = DefaultUpStatePath(record.LocalPath, record.ServerLabel);
    }
    auto task = std::make_unique<TFTPUpTask>(*this, record);
    if (task->FileSize() < 0) {
        return nullptr;
    }
    task->OnProxySettings = OnProxySettings;
    // The slot is checked before push_back. The new task starts out Initializing, which counts as
    // running, so checking later would count it against itself.
    const bool slotFree = RunningCountLocked() < maxUpCount_.load();
    TFTPUpTask* added = task.get();
    tasks_.push_back(std::move(task));
    if (slotFree) {
        added->Start(replace);
    } else {
        // Unlike StartOrWait, replace is stored as given, false included.
        added->replace_.store(replace, std::memory_order_release);
        added->SetState(TUpTaskState::Waiting);
    }
    // Every unfinished task is saved again, not only the new one.
    for (const auto& each : tasks_) {
        if (!each->Done()) {
            SaveTask(*each);
        }
    }
    if (OnAddUpTask) {
        OnAddUpTask(*this, *added);
    }
    return added;
}

// A pointer not in the list is ignored. OnDeleteUpTask runs before the state file, the stored
// password and the list line are removed.
void TFTPUpFileManager::DeleteUpTask(TFTPUpTask* task) {
    std::unique_ptr<TFTPUpTask> removed;
    {
        const std::lock_guard<std::recursive_mutex> guard(listLock_);
        const auto found = std::find_if(tasks_.begin(), tasks_.end(),
                                        [task](const auto& each) { return each.get() == task; });
        if (found == tasks_.end()) {
            return;
        }
        if (OnDeleteUpTask) {
            OnDeleteUpTask(*this, *task);
        }
        UnsaveTask(*task);
        removed = std::move(*found);
        tasks_.erase(found);
    }
    // Freed outside the lock: its worker may still be in a finish handler.
}

// A task not in the list is ignored. The error is cleared in both branches of StartOrWait.
void TFTPUpFileManager::StartUpTask(TFTPUpTask* task, bool replace) {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    const auto found =
        std::find_if(tasks_.begin(), tasks_.end(), [task](const auto& each) { return each.get() == task; });
    if (found == tasks_.end()) {
        return;
    }
    task->ClearError();
    StartOrWait(*task, replace);
}

void TFTPUpFileManager::StopUpTask(TFTPUpTask* task) {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    const auto found =
        std::find_if(tasks_.begin(), tasks_.end(), [task](const auto& each) { return each.get() == task; });
    if (found != tasks_.end()) {
        task->Stop();
    }
}

// Skips completed tasks and those already holding a slot. Slots are recounted for each task, since
// each Start takes one. When no slot is free, only Stopped tasks become Waiting, and Waiting tasks
// stay as they are.
void TFTPUpFileManager::StartAll() {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (const auto& task : tasks_) {
        const TUpTaskState state = task->State();
        if (state == TUpTaskState::Completed || state == TUpTaskState::Initializing ||
            state == TUpTaskState::Connecting || state == TUpTaskState::Transferring) {
            continue;
        }
        if (RunningCountLocked() < maxUpCount_.load()) {
            task->ClearError();
            task->Start();
        } else if (state == TUpTaskState::Stopped) {
            task->SetState(TUpTaskState::Waiting);
        }
    }
}

void TFTPUpFileManager::StopAll() {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (const auto& task : tasks_) {
        task->Stop();
    }
}

// A negative count becomes 0. Running tasks are stopped and set back to Waiting from the end of
// the list until the count fits. For example, with 4 running and a new maximum of 2, the last two
// running tasks wait, and the tick restarts them when slots free up.
void TFTPUpFileManager::SetMaxUpCount(int count) {
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    maxUpCount_.store(std::max(count, 0));
    for (std::size_t i = tasks_.size(); i-- > 0 && RunningCountLocked() > maxUpCount_.load();) {
        TFTPUpTask& task = *tasks_[i];
        const TUpTaskState state = task.State();
        if (state == TUpTaskState::Initializing || state == TUpTaskState::Connecting ||
            state == TUpTaskState::Transferring) {
            task.Stop();
            task.SetState(TUpTaskState::Waiting);
        }
    }
}

// Uses FallbackStateDir when set; otherwise an Uploads folder next to the list file.
std::filesystem::path TFTPUpFileManager::FallbackDir() const {
    if (!FallbackStateDir.empty()) {
        return FallbackStateDir;
    }
    return UpListFileName.parent_path() / "Uploads";
}

// Returns false when there is no list file name, its folder cannot be made, or both state file
// writes fail.
bool TFTPUpFileManager::SaveTask(TFTPUpTask& task) {
    if (UpListFileName.empty() || !EnsureFolder(UpListFileName.parent_path())) {
        return false;
    }
    const TUpTaskParam param = task.Param();
    std::string path = param.StatePath;
    // The password is stored under the state path as its key, so it is worked out again for each
    // path. On success the state file gets an empty password. An empty password, or a store that
    // fails, yields the scrambled text instead.
    const auto storedPassword = [&](const std::string& statePath) {
        if (HasSecretStore(SecretStore) && !param.Password.empty() &&
            SecretStore->Store(
                TSecretRef{UpListFileName.parent_path() / "UpPasswords.ini", statePath, "Password"},
                param.Password)) {
            return std::string();
        }
        std::string scrambled = ScrambleText(param.Password);
        scrambled.resize(std::min(scrambled.size(), kStoredPasswordMax));
        return scrambled;
    };
    // The first write goes to the task's own state path. On failure the fallback folder is tried.
    if (!task.WriteStateFile(path, storedPassword(path))) {
        // A folder we may not write into: the state file goes to the data folder.
        const std::filesystem::path folder = FallbackDir();
        if (!EnsureFolder(folder)) {
            return false;
        }
        ::chmod(folder.c_str(), 0700);
        const std::string fallback = (folder / std::filesystem::path(path).filename()).string();
        // A fallback equal to the path would only repeat the write that failed.
        if (fallback == path || !task.WriteStateFile(fallback, storedPassword(fallback))) {
            return false;
        }
        // The stored password now sits under the fallback path's key, so the entry under the old
        // path is dropped.
        if (HasSecretStore(SecretStore)) {
            SecretStore->Remove(
                TSecretRef{UpListFileName.parent_path() / "UpPasswords.ini", path, "Password"});
        }
        path = fallback;
        // The task's StatePath is updated under paramLock_, so later saves and UnsaveTask use the
        // new file.
        const std::lock_guard<std::mutex> guard(task.paramLock_);
        task.param_.StatePath = path;
    }
    // The list file is rewritten only when no line already names this state path.
    std::vector<std::string> lines = LoadListLines(UpListFileName);
    const bool listed = std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return UpListStatePath(line) == path; });
    if (!listed) {
        // The path ends at the line's last ';': none may follow in the label.
        std::string label = param.ServerLabel;
        std::replace(label.begin(), label.end(), ';', ',');
        lines.push_back(path + ";" + label);
        WriteDownList(UpListFileName, lines);
    }
    return true;
}

// Removes the list line, the state file and the stored password. Errors from remove are ignored,
// and the list is rewritten even when no line matched.
void TFTPUpFileManager::UnsaveTask(TFTPUpTask& task) {
    if (UpListFileName.empty() || !EnsureFolder(UpListFileName.parent_path())) {
        return;
    }
    const std::string path = task.Param().StatePath;
    std::vector<std::string> lines = LoadListLines(UpListFileName);
    std::erase_if(lines, [&](const std::string& line) { return UpListStatePath(line) == path; });
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (HasSecretStore(SecretStore)) {
        SecretStore->Remove(TSecretRef{UpListFileName.parent_path() / "UpPasswords.ini", path, "Password"});
    }
    WriteDownList(UpListFileName, lines);
}

// A missing folder is created and nothing is loaded. A missing list file leaves the list empty.
void TFTPUpFileManager::LoadList() {
    if (UpListFileName.empty()) {
        return;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(UpListFileName.parent_path(), error)) {
        EnsureFolder(UpListFileName.parent_path());
        return;
    }
    if (!std::filesystem::exists(UpListFileName, error)) {
        return;
    }
    const std::lock_guard<std::recursive_mutex> guard(listLock_);
    std::vector<std::string> kept;
    // Lines are dropped when their state file cannot be read, has no local path, or names a file
    // that vanished or changed size. The list file is rewritten with the kept lines only.
    for (const std::string& line : LoadListLines(UpListFileName)) {
        const std::string statePath = UpListStatePath(line);
        std::optional<TUpTaskParam> record = ReadUpStateFile(statePath);
        if (!record || record->LocalPath.empty()) {
            continue;
        }
        record->StatePath = statePath;
        // A cut path is looked up only when the stored path does not exist.
        if (std::error_code missing; !std::filesystem::exists(record->LocalPath, missing)) {
            if (std::optional<std::string> whole = FindCutLocalPath(*record, statePath)) {
                record->LocalPath = std::move(*whole);
            }
        }
        // The secret store is asked only when the state file held no password.
        if (record->Password.empty() && HasSecretStore(SecretStore)) {
            record->Password = SecretStore
                                   ->Lookup(TSecretRef{UpListFileName.parent_path() / "UpPasswords.ini",
                                                       statePath, "Password"})
                                   .value_or(std::string());
        }
        auto task = std::make_unique<TFTPUpTask>(*this, *record);
        // A local file that vanished or changed size since is not uploaded.
        if (task->FileSize() < 0 || task->FileSize() != record->FileSize) {
            continue;
        }
        task->OnProxySettings = OnProxySettings;
        task->startOffset_.store(record->Uploaded);
        // Tasks start or wait in list order, so the first ones take the free slots. This runs
        // before push_back, so the task is not counted against itself.
        if (AutoStartOnActive) {
            StartOrWait(*task);
        } else {
            task->SetState(TUpTaskState::Stopped);
        }
        tasks_.push_back(std::move(task));
        kept.push_back(line);
    }
    WriteDownList(UpListFileName, kept);
}

// wait_for returns true when woken with tickStop_ set, which ends the loop at once. After a
// timeout, tickLock_ is dropped while DoTick runs, so SetActive(false) can set the flag without
// waiting for a tick to finish.
void TFTPUpFileManager::TickLoop() {
    std::unique_lock<std::mutex> lock(tickLock_);
    while (!tickStop_) {
        if (tickWake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return tickStop_; })) {
            break;
        }
        lock.unlock();
        DoTick();
        lock.lock();
    }
}

void TFTPUpFileManager::DoTick() {
    std::vector<std::unique_ptr<TFTPUpTask>> finished;
    {
        const std::lock_guard<std::recursive_mutex> guard(listLock_);
        const std::uint32_t now = GetTickCount();
        // Walks backwards so an erase does not shift entries not yet visited. Null entries are
        // dropped, and every task's Tick gets the same now.
        for (std::size_t i = tasks_.size(); i-- > 0;) {
            if (!tasks_[i]) {
                tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            TFTPUpTask& task = *tasks_[i];
            task.Tick(now);
            // With DeleteOnCompleted, a completed task goes the way of DeleteUpTask, but is held
            // in finished until the lock is released.
            if (task.State() == TUpTaskState::Completed && DeleteOnCompleted) {
                if (OnDeleteUpTask) {
                    OnDeleteUpTask(*this, task);
                }
                UnsaveTask(task);
                finished.push_back(std::move(tasks_[i]));
                tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // find_if restarts at the front each time, which works because Start moves the task out of
        // Waiting. tries caps the loop at the list size, so it ends even if a task stays Waiting.
        for (std::size_t tries = tasks_.size(); tries > 0 && RunningCountLocked() < maxUpCount_.load();
             --tries) {
            const auto waiting = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
                return task->State() == TUpTaskState::Waiting;
            });
            if (waiting == tasks_.end()) {
                break;
            }
            (*waiting)->Start();
        }
        // On every 30th tick, unfinished transferring tasks are saved, so their state files follow
        // their progress.
        if (++tickCount_ % kSaveEveryTicks == 0) {
            for (const auto& task : tasks_) {
                if (!task->Done() && task->State() == TUpTaskState::Transferring) {
                    SaveTask(*task);
                }
            }
        }
    }
    // Freed outside the lock, like DeleteUpTask.
    finished.clear();
}

} // namespace ravix
