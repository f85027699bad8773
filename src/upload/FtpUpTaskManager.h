#pragma once

// The list of FTP uploads: how many run at once, which wait, their speeds, the
// removal of finished ones, and `UpList.dat` with the state files so that
// unfinished uploads survive a restart.

#include "net/ProxyTypes.h"
#include "upload/FtpUpTaskClass.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravix {

class TSecretStore;

class TFTPUpFileManager;
using TFTPUpTaskEvent = std::function<void(TFTPUpFileManager& sender, TFTPUpTask& task)>;
using TFTPUpTaskLogEvent = std::function<void(TFTPUpFileManager& sender, const std::string& text)>;

inline constexpr int kDefaultMaxUpCount = 5;

class TFTPUpFileManager {
public:
    TFTPUpFileManager();
    // Deactivates and frees every task.
    ~TFTPUpFileManager();
    TFTPUpFileManager(const TFTPUpFileManager&) = delete;
    TFTPUpFileManager& operator=(const TFTPUpFileManager&) = delete;

    // Configuration, before activation.
    // The list file, `UpList.dat` in the data folder.
    std::filesystem::path UpListFileName{};
    // Where state files go when they cannot be written beside the local file
    // (`Uploads` in the data folder; the list file's folder + "Uploads" when empty).
    std::filesystem::path FallbackStateDir{};
    bool AutoStartOnActive = false;
    bool DeleteOnCompleted = true;
    // Keeps upload passwords out of the state files; null: the scrambled form.
    std::shared_ptr<TSecretStore> SecretStore{};
    // Failed connections and cut transfers are tried again this many times, the
    // pause doubling from RetryPause each time, before the task stops.
    int MaxRetries = 3;
    std::chrono::milliseconds RetryPause{2000};
    // Bytes per second each upload may send; 0: as fast as it goes.
    std::atomic<std::int64_t> MaxSendSpeed{0};

    // Events. OnUpTaskFinish runs on the task's worker, exactly once per upload,
    // before the task shows state 5; OnAddUpTask/OnDeleteUpTask on the thread
    // that adds or removes (under the list lock: they must not call back into
    // the manager).
    TFTPUpTaskEvent OnAddUpTask;
    TFTPUpTaskEvent OnDeleteUpTask;
    TFTPUpTaskEvent OnUpTaskFinish;
    TFTPUpTaskLogEvent OnUpTaskLog;
    TGetProxyEvent OnProxySettings;

    // The first activation loads the list file; activation starts the 1 s tick.
    // Deactivation stops every task and ends the tick.
    void SetActive(bool active);
    [[nodiscard]] bool Active() const noexcept { return active_; }

    // The existing task for the same local file (compared exactly) and server label
    // (trimmed, case-insensitive; param.AlreadyListed = 1) or a new one
    // (AlreadyListed = 0), started when a slot is free, else waiting. Null when the
    // record cannot make a task: no such file, or a line break in its path or label.
    // `replace`: a new task replaces the server's copy instead of resuming it.
    TFTPUpTask* AddUpTask(TUpTaskParam& param, bool replace = false);
    // Raises OnDeleteUpTask, removes the task's line and state file, frees it.
    void DeleteUpTask(TFTPUpTask* task);
    // Clears the error and starts the task, or lets it wait for a slot.
    // `replace`: the server's copy is replaced from the first byte, the way out
    // when it holds a different file of the same name.
    void StartUpTask(TFTPUpTask* task, bool replace = false);
    void StopUpTask(TFTPUpTask* task);
    void StartAll();
    void StopAll();

    void SetMaxUpCount(int count);
    [[nodiscard]] int MaxUpCount() const noexcept { return maxUpCount_.load(); }

    // Tasks in state 0, 2 or 3.
    [[nodiscard]] int RunningCount() const;
    [[nodiscard]] int UpTaskCount() const;
    // Null outside 0..count-1. A task stays valid until deleted (by DeleteUpTask
    // or, once completed, by the tick): hold ListLock while using it elsewhere.
    [[nodiscard]] TFTPUpTask* GetUpTask(int index) const;
    [[nodiscard]] std::unique_lock<std::recursive_mutex> ListLock() const {
        return std::unique_lock<std::recursive_mutex>(listLock_);
    }
    // Every task's facts in list order, taken under the list lock.
    [[nodiscard]] std::vector<TUpTaskInfo> Infos() const;

private:
    friend class TFTPUpTask;

    int RunningCountLocked() const;
    void StartOrWait(TFTPUpTask& task, bool replace = false);
    void LoadList();
    void TickLoop();
    void DoTick();
    void RemoveTaskLocked(std::size_t index);
    bool SaveTask(TFTPUpTask& task);
    void UnsaveTask(TFTPUpTask& task);
    std::filesystem::path FallbackDir() const;

    mutable std::recursive_mutex listLock_; // guards tasks_ and the list file
    std::vector<std::unique_ptr<TFTPUpTask>> tasks_;
    std::atomic<int> maxUpCount_{kDefaultMaxUpCount};
    bool active_ = false;
    bool loaded_ = false;
    std::uint32_t tickCount_ = 0;

    std::mutex tickLock_; // guards tickStop_ for the tick thread's wait
    std::condition_variable tickWake_;
    bool tickStop_ = false;
    std::thread tickThread_;
};

} // namespace ravix
