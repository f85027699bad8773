#pragma once

// The centre of the download engine: the ordered task list and downlist.dat,
// the engine thread (a 5 ms loop with a 1 s tick), the running-task limit,
// the bandwidth budgets, the routing of peer commands and data to tasks, and
// the events through which the application hears of it all.
//
// Lock order, outermost first: the upload list lock, the task list lock
// (recursive), a task's lock, that task's file manager and write cache locks.
// Two leaf locks are taken last and hold nothing else: the task vector lock
// (the list's contents, so that worker threads holding a task lock may count
// running tasks) and the downlist.dat lock. Tasks are unlinked under the task
// list lock and destroyed (joining their threads) or reported after it is
// released, so no event handler runs while the engine holds it.

#include "core/Queues.h"
#include "core/SHA1.h"
#include "engine/DiskCacheClass.h"
#include "engine/DownList.h"
#include "engine/DownTaskClass.h"
#include "engine/DownTaskParam.h"
#include "engine/OutboundQueues.h"
#include "engine/UpTaskClass.h"
#include "engine/UploadRequestQueue.h"
#include "net/ProxyTypes.h"
#include "sources/ResolveUrlClass.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ravix {

class TUpTask;

// The session's identity as the queries carry it.
struct TSelfInfo {
    std::uint32_t UserId = 0;
    std::uint32_t FirstIp = 0;
    std::uint16_t FirstPort = 0;
    std::uint32_t SecondIp = 0;
    std::uint16_t SecondPort = 0;
    std::uint32_t Netmask = 0;
    std::uint32_t CmdServerIp = 0;
    std::uint16_t CmdServerPort = 0;
    std::uint16_t ClientBuild = 0;
    std::uint8_t NatType = 0;
};

// Intervals of the engine (milliseconds) and the worker limit per server
// source. Tests and the benchmark driver change them; the program keeps the
// defaults.
struct TEngineTuning {
    std::uint32_t StallInterval = 60000;        // no data this long restarts a task
    std::uint32_t ResolveRetryInterval = 30000; // between two resolutions of one task
    // Failed resolutions of a task's own address before a passing fault (a
    // 503, a refused connection) counts as lasting.
    std::int32_t OwnAddressAttempts = 3;
    std::uint32_t SourceDeadline = 30000; // a server source without data
    std::uint32_t TickInterval = 1000;
    std::uint32_t PeriodicSaveTicks = 30;
    std::int32_t MaxWorkersPerSource = 2;
    std::uint32_t UpTaskIdleInterval = 20000;    // an upload task without activity this long goes
    std::uint32_t UpTaskFirstServeGrace = 10000; // added to it before the first piece served
    std::uint32_t UpQueryExpiry = 60000;         // pieces go only to an address that queried within this
    // A peer-list query or URL look-up unanswered this long is asked again.
    std::uint32_t IndexAnswerWait = 10000;
};

// Query kinds of OnGetCmdAddr.
inline constexpr std::uint16_t kGroupPeerList = 1;
inline constexpr std::uint16_t kGroupUrlLookup = 2;
inline constexpr std::uint16_t kGroupServerSources = 3;
inline constexpr std::uint16_t kGroupSegmentHashes = 5;

inline constexpr std::int32_t kUnlimitedBandwidth = 2147483647;
// A download budget per second is handed out in this many slices, one every
// tenth of a second, so that a limited transfer flows evenly instead of in
// one burst a second.
inline constexpr std::uint32_t kBudgetSlices = 10;
inline constexpr std::uint32_t kBudgetSliceMs = 1000 / kBudgetSlices;

// Slice `index` (0 to kBudgetSlices - 1) of `perSecond`; the slices of a
// second add up to it exactly. Unlimited stays unlimited.
std::int32_t BudgetSlice(std::int32_t perSecond, std::uint32_t index);
// `current` after slice `index` of `perSecond` was added: a debt (a read
// larger than what was left) is paid from it, and what was not used is kept
// up to two slices, so that no burst builds up.
std::int32_t RefilledBudget(std::int32_t current, std::int32_t perSecond, std::uint32_t index);
inline constexpr std::size_t kDataBufferSize = 1088;
inline constexpr std::size_t kDataBodyMax = 1080;
inline constexpr std::size_t kInboundBuffers = 1024;
inline constexpr std::size_t kOutboundBuffers = 256;
// Frames one requester may have waiting for the upload budget: three full
// requests, more than the two request windows a downloader keeps open. A
// request that would pass it is not served.
inline constexpr std::size_t kMaxQueuedFramesPerRequester = 48;
// Upload commands waiting for their turn, in all and from one address: room
// for the two request windows of each of a few downloads from one client,
// and its queries and progress reports.
inline constexpr std::size_t kMaxQueuedUploadCommands = 1024;
inline constexpr std::size_t kMaxQueuedUploadCommandsPerSender = 8;
inline constexpr std::int32_t kMaxDownTaskLimit = 10;

class TTaskManager {
public:
    TTaskManager();
    // Deactivates, stops and frees every task (raising OnDeleteDownTask).
    ~TTaskManager();
    TTaskManager(const TTaskManager&) = delete;
    TTaskManager& operator=(const TTaskManager&) = delete;

    // --- properties ---
    [[nodiscard]] bool Active() const { return active_.load(); }
    void SetActive(bool active);
    std::atomic<bool> EnableBTType{false};
    std::atomic<bool> AutoStartOnActive{false};
    std::atomic<bool> AutoGetBestName{false};
    std::atomic<bool> DeleteOnCompleted{false};
    [[nodiscard]] std::int32_t MaxDownTaskCount() const { return maxDownTaskCount_.load(); }
    // Above 10 is stored as 10; lowering it sends the last running tasks to Waiting.
    void SetMaxDownTaskCount(std::int32_t count);
    std::atomic<std::int32_t> MaxSourceCount{15};
    std::atomic<std::int32_t> MaxSeaFileCount{5};
    std::atomic<std::int32_t> MaxUpFileCount{5};
    [[nodiscard]] std::int32_t MaxDownBandwide() const { return maxDownBandwide_.load(); }
    // KiB/s; 0 or less means unlimited; a negative value is stored as 0.
    void SetMaxDownBandwide(std::int32_t kibPerSecond);
    [[nodiscard]] std::int32_t MaxUpBandwide() const { return maxUpBandwide_.load(); }
    // Datagrams per second; 0 or less unlimited; 1 to 5 is stored as 5.
    void SetMaxUpBandwide(std::int32_t datagramsPerSecond);
    std::atomic<std::int32_t> ReadyReadBlockSize{128};
    [[nodiscard]] std::string DownListFileName() const { return downList_.FileName().string(); }
    void SetDownListFileName(const std::string& fileName) { downList_.SetFileName(fileName); }
    std::string UrlProtocolHead = "ravix://";
    [[nodiscard]] const std::string& TempFileDirectory() const { return tempFileDirectory_; }
    // Creates the folder when missing.
    void SetTempFileDirectory(const std::string& directory);

    // --- events (sender first) ---
    std::function<void(TTaskManager&, TDownTask&)> OnAddDownTask;
    std::function<void(TTaskManager&, TUpTask&)> OnAddUpTask;
    std::function<void(TTaskManager&, TDownTask&)> OnDeleteDownTask;
    std::function<void(TTaskManager&, TUpTask&)> OnDeleteUpTask;
    std::function<void(TTaskManager&, TDownTask&)> OnDownFinish;
    // A peer asks for a file by digest: the handler names a shared local file
    // (full path) and its size, or leaves the name empty. Whatever it names is
    // served to peers, so it must only name files of the share table that are
    // unchanged since they were hashed.
    std::function<void(TTaskManager&, const TSHA1Digest&, std::string&, std::int64_t&)> OnLocateFile;
    // A peer asks for a file by name (kind 2; the name comes from the peer).
    // The handler must answer True only for a path that is a shared file,
    // unchanged since it was hashed, and then give its size: a True makes
    // that path readable by any peer.
    std::function<bool(TTaskManager&, const std::string&, std::int64_t&)> OnIMLocalFile;
    std::function<bool(TTaskManager&, std::uint32_t userId, std::uint16_t group, std::uint32_t& ip,
                       std::uint16_t& port)>
        OnGetCmdAddr;
    std::function<void(TTaskManager&, const std::string&)> OnDeleteTempFile;
    std::function<void(TTaskManager&, std::int32_t userId, std::uint32_t ip, std::uint16_t port,
                       std::uint8_t natType)>
        OnRecvProxyUserInfo;
    std::function<void(TTaskManager&, const std::string&)> OnLogInfoOutput;
    std::function<bool(TTaskManager&, std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer,
                       bool encrypt)>
        OnUDPSendBuffer;
    // Several unencrypted data frames to one peer in one go; returns how many
    // were handed over. Unset: each goes through OnUDPSendBuffer.
    std::function<std::size_t(TTaskManager&, std::uint32_t ip, std::uint16_t port,
                              std::span<const std::span<const std::byte>> frames)>
        OnUDPSendBatch;
    std::function<bool(TTaskManager&, const TSHA1Digest&)> OnUpBTSource;
    std::function<void(TTaskManager&, TDownTask&)> OnResolvePickCodeError;
    // Where the password of a source URL is kept while the task's resume file
    // holds the URL without it (the URL given without its password; an empty
    // password forgets it). Unset: nowhere, and a task loaded from its resume
    // file goes on without the password.
    std::function<void(TTaskManager&, const std::string& url, const std::string& password)> OnKeepUrlPassword;
    std::function<std::string(TTaskManager&, const std::string& url)> OnLookupUrlPassword;
    // Whether a datagram's source is a server of the address book; the lists,
    // look-up answers and segment hashes only servers send are taken from no
    // one else. Unset: every source is taken.
    std::function<bool(TTaskManager&, std::uint32_t ip, std::uint16_t port)> OnIsServerAddress;
    // Whether a service is configured to find peers through. Unset: there is
    // one when OnGetCmdAddr is set.
    std::function<bool(TTaskManager&)> OnHasPeerService;
    // Every state change of a task (old, new). Runs under the task's lock on
    // whichever thread changed it: the handler must only record, never call back.
    std::function<void(TTaskManager&, TDownTask&, TTaskState, TTaskState)> OnTaskStateChange;
    // Checks a verified download's bytes, in its temp file, before the file takes
    // its name: a non-empty answer says why they are refused, and the task fails
    // with it, keeping its temp and resume files. Runs on the task's completion
    // thread with no lock held: it may read the file, never call into the task.
    // Unset: every verified download takes its name.
    std::function<std::string(TTaskManager&, const TDownTaskParam&)> OnCheckFinishedFile;
    // Runs OnDeleteDownTask raised by the engine thread on the application's
    // main thread. Called after the task list lock was released; the default
    // runs the handler directly.
    std::function<void(const std::function<void()>&)> MainThreadDispatcher;

    // --- fields the application fills ---
    // The session thread sets the identity while the engine thread reads it:
    // both go through a copy taken under a leaf lock.
    [[nodiscard]] TSelfInfo SelfInfo() const;
    void SetSelfInfo(const TSelfInfo& info);
    std::int32_t SourceHint = 0;
    const std::atomic<bool>* AbortFlag = nullptr;
    TGetProxyEvent OnProxySettings;
    TPickCodeLookup PickCodeLookup;
    std::atomic<bool> SegmentHashCheck{true};
    bool DefaultCheckHash = true;
    bool KeepCompletedSequential = true;
    bool ReportProgress = false;
    TEngineTuning Tuning;

    // --- operations ---
    TDownTask* AddDownTask(TDownTaskParam& param, const std::string& tag = {});
    void DeleteDownTask(TDownTask* task, bool deleteFiles);
    int AddTaskFromResumeFile(const std::string& cfgFileName);
    void StartAllTasks();
    void StopAllTasks();
    TDownTask* GetTask(int index) const;
    [[nodiscard]] int TaskCount() const;
    [[nodiscard]] int RunningTaskCount() const;
    // Running tasks other than `except` (a task asking for a slot holds its own).
    [[nodiscard]] int RunningTaskCountExcept(const TDownTask* except) const;
    [[nodiscard]] int UpTaskCount() const;
    int FindTaskByUrl(const std::string& url, TDownTask** task = nullptr);
    TDownTask* FindTaskByHash(const TSHA1Digest& hash);
    TDownTask* FindTaskByDestFile(const std::string& destFileName);
    TDownTask* FindTaskByCfgFile(const std::string& cfgFileName);
    TDownTask* FindTaskByTag(const std::string& tag);
    TDownTask* FindTaskByTagHash(const TSHA1Digest& hash);
    TDownTask* FindTaskByUrlHash(const TSHA1Digest& hash);
    void GetUpSpeedInfos(TUpSpeedInfos& infos) const;

    // UDP work threads.
    void ProcessPeerCommand(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                            std::span<const std::byte> payload);
    void ProcessPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port);

    // Used by tasks.
    bool SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer);
    // Messages whose handling here is quick and never waits, and whose delay
    // is the transfer's: piece requests (served at once while one peer asks,
    // put in their sender's queue while several compete). A UDP owner may
    // hand them over on its listener thread.
    [[nodiscard]] static bool HandledWithoutWaiting(std::span<const std::byte> payload);
    bool SendData(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer);
    // Several data frames to one peer, in order: while no other frame waits,
    // those within the upload budget leave at once (in one batch through
    // OnUDPSendBatch when it is set); the rest wait in the requester's own
    // queue, sent in turn with the other requesters' as the budget accrues.
    // False when one was refused.
    bool SendDataBatch(std::uint32_t ip, std::uint16_t port,
                       std::span<const std::span<const std::byte>> frames);
    bool GetCmdAddr(std::uint32_t key, std::uint16_t group, std::uint32_t& ip, std::uint16_t& port);
    bool HasPeerService();
    void LogInfo(const std::string& text);
    void RaiseDownFinish(TDownTask& task);
    void RaiseDeleteTempFile(const std::string& path);
    void RaiseResolvePickCodeError(TDownTask& task);
    // The password of `url` goes where OnKeepUrlPassword keeps it; nothing without one.
    void KeepUrlPassword(const std::string& url);
    // A URL read from a resume file gets its kept password back.
    void RestoreUrlPassword(std::string& url);
    // The task is gone for good: its URL's password is no longer kept.
    void ForgetUrlPassword(const std::string& url);
    void RaiseStateChange(TDownTask& task, TTaskState from, TTaskState to);
    [[nodiscard]] std::int32_t DownBudget() const { return downBudget_.load(); }
    void ConsumeDownBudget(std::int32_t kibibytes) { downBudget_.fetch_sub(kibibytes); }
    void AddDownloadBytes(std::int64_t bytes) { downBytes_.fetch_add(bytes); }
    [[nodiscard]] std::int32_t DownSpeed() const { return downSpeed_.load(); }
    [[nodiscard]] std::int32_t UpSpeed() const { return upSpeed_.load(); }
    TDownList& DownList() { return downList_; }
    TWriteCacheMsg& WriteCache() { return *writeCache_; }
    std::recursive_mutex& TaskListLock() { return listLock_; }
    // True when a task other than `except` has this DestFileName (leaf lock
    // only; the other tasks' names are read under their own locks never).
    bool DestNameTaken(const std::string& destFileName, const TDownTask* except) const;
    // `dest`, or the first " (n)" variant of it that is free: no file on disk,
    // no temp file "_tmp_<name>" beside it, no other task (except `except`)
    // with it as DestFileName, and, with countResumeFiles, no resume file.
    std::string FreeTargetName(const std::string& dest, const TDownTask* except, bool countResumeFiles) const;
    // Budget of one task per second, in KiB.
    [[nodiscard]] std::int32_t TaskBudgetFor(std::int32_t speedLimit) const;
    // The running-task limit with the leaf lock only (worker and resolver threads).
    [[nodiscard]] bool RunningSlotFree() const { return RunningTaskCount() < MaxDownTaskCount(); }

    // One pass of the engine, normally run by the engine thread every 5 ms.
    void EngineStep();
    // The engine thread's once-a-second work (upload budget, speeds, periodic save).
    void EngineTick();
    // The engine thread's tenth of a second: the next slice of the download budgets.
    void BudgetSliceTick();

private:
    bool QueueOutbound(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer);
    struct TDeleted {
        std::unique_ptr<TDownTask> Task;
        bool Notify = false;
    };

    void LoadTaskList();
    // The upload budget accrues continuously (engine thread), at most one second's worth.
    void RefillUpBudget();
    // Takes up to `wanted` units of the upload budget; how many it got.
    std::int32_t TakeUpBudget(std::int32_t wanted);
    // Whether a bitmap may go to this address: it asked for the file lately or is served it.
    bool BitmapWanted(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& digest);
    void ProcessInboundData();
    // One data frame body to its task; false for a frame without a user id.
    bool DeliverPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port);
    void FlushOutbound();
    void EngineThread();
    // Waits until the next engine step is due, taking peer data as it comes meanwhile.
    void WaitForNextStep(std::chrono::steady_clock::time_point due);
    void StartWaitingTasks();
    void ChooseFreeName(TDownTaskParam& param);
    bool NameTakenForNewTask(const std::string& candidate);
    int IndexOf(const TDownTask* task) const;
    std::unique_ptr<TDownTask> Unlink(const TDownTask* task);
    void Append(std::unique_ptr<TDownTask> task);
    std::vector<TDownTask*> Snapshot() const;
    TDownTask* AdoptUnlistedResumeFile(const TDownTaskParam& param);
    void Dispose(std::vector<TDeleted>& deleted, TRetiredObjects& retired, bool fromEngine);
    void StopEngineThread();
    void ReportException(const char* place, const std::exception& e);
    // Upload side: file queries (16, 17), piece requests (19), progress (27).
    void ProcessUploadCommand(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                              std::span<const std::byte> payload);
    void AnswerFileQuery(std::uint8_t kind, const TSHA1Digest& digest, std::int64_t size,
                         const std::string& tag, std::uint32_t ip, std::uint16_t port);
    void HandlePieceRequest(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port);
    TUpTask* CreateUpTask(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port);
    bool IsServerAddress(std::uint32_t ip, std::uint16_t port);
    std::optional<TLocatedFile> LocateFile(const TSHA1Digest& digest);
    void RememberQuery(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& key);
    bool QueriedRecently(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& key);
    void RemoveIdleUpTasks();
    // Tells every requester that its upload ended and frees the upload tasks.
    void CloseAllUpTasks();
    void RaiseDeleteUpTasks(std::vector<std::unique_ptr<TUpTask>>& removed);

    std::atomic<bool> active_{false};
    std::atomic<std::int32_t> maxDownTaskCount_{5};
    std::atomic<std::int32_t> maxDownBandwide_{kUnlimitedBandwidth};
    std::atomic<std::int32_t> maxUpBandwide_{kUnlimitedBandwidth};
    std::string tempFileDirectory_;

    mutable std::recursive_mutex listLock_;
    mutable std::mutex tasksMutex_;    // leaf: tasks_
    mutable std::mutex selfInfoMutex_; // leaf: selfInfo_
    TSelfInfo selfInfo_;
    std::vector<std::unique_ptr<TDownTask>> tasks_;
    // Outermost lock: upTasks_. Recursive so that OnAddUpTask handlers may read the list.
    mutable std::recursive_mutex upListLock_;
    std::vector<std::unique_ptr<TUpTask>> upTasks_;
    // Addresses whose file queries were answered 0 or 4 lately (leaf lock).
    struct TRecentQuery {
        std::uint32_t Ip = 0;
        std::uint16_t Port = 0;
        TSHA1Digest Key{};
        std::uint32_t Tick = 0;
    };
    std::mutex recentQueriesMutex_;
    std::vector<TRecentQuery> recentQueries_;

    TDownList downList_;
    std::unique_ptr<TWriteCacheMsg> writeCache_;
    TStaticBufferQueue inbound_;
    TOutboundQueues outbound_;

    std::atomic<std::int32_t> downBudget_{kUnlimitedBandwidth};
    std::atomic<std::int32_t> upBudget_{kUnlimitedBandwidth};
    std::uint32_t upRefillTick_ = 0; // engine thread
    std::int64_t upRefillCarry_ = 0; // budget units x 1000 not yet added
    std::atomic<std::int64_t> downBytes_{0};
    std::atomic<std::int64_t> upBytes_{0};
    std::atomic<std::int32_t> downSpeed_{0};
    std::atomic<std::int32_t> upSpeed_{0};
    std::uint32_t speedTick_ = 0;
    std::uint32_t lastTick_ = 0;
    std::uint32_t lastSliceTick_ = 0;
    std::uint32_t sliceIndex_ = 0;
    std::uint32_t tickCount_ = 0;
    std::atomic<std::int32_t> upTaskId_{0};

    bool listNotLoaded_ = true;
    std::atomic<bool> deleting_{false};
    std::atomic<bool> terminate_{false};
    std::thread engineThread_;
    // Peer data wakes the engine thread between its steps: a peer sends the
    // next pieces only once it has the request that the last ones provoke, so
    // every millisecond the data waits is a millisecond the link stands still.
    // Set by the first datagram queued since the engine last looked (leaf lock).
    std::atomic<bool> inboundPending_{false};
    // Buffers in inbound_ (counted before the push, so never below the truth).
    std::atomic<std::int32_t> inboundCount_{0};
    std::mutex engineWakeLock_;
    std::condition_variable engineWake_;
    // Last, so that its thread ends before anything it uses goes.
    TUploadRequestQueue uploadCommands_;
};

} // namespace ravix
