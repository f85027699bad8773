#pragma once

// One download: its state, its file (through the file manager), its server
// and peer sources, its resume state and its completion.
//
// Locks: the task lock (recursive) is always taken after the manager's task
// list lock and before the file manager's and the write cache's locks. Worker
// and resolver callbacks take the task lock, so workers and resolvers are
// never destroyed while it is held: they are moved to the retired lists under
// the lock and destroyed by the engine (or the destructor) after releasing it.

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "core/Queues.h"
#include "core/SHA1.h"
#include "engine/BlockGeometry.h"
#include "engine/DownTaskParam.h"
#include "engine/FileManager.h"
#include "engine/SpeedInfo.h"
#include "sources/SourceValidator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravix {

class TTaskManager;
class TP2SDownFile;
class TResolveUrl;

// Why a task failed (FailReason); a reason may go on after ": " with details.
// The temp file could not be made; the details name it and the system's reason.
inline constexpr const char* kCreateTempFailedText = "无法创建临时文件";
// The file is larger than the free space of its folder; the details give
// both sizes in bytes ("SIZE > FREE").
inline constexpr const char* kNoRoomForFileText = "目标文件夹空间不足";
// The server's file is no longer the one the task holds bytes of.
inline constexpr const char* kSourceChangedText = "服务器上的文件已改变";
// Nothing can serve the file: the index named no peer for it (after the
// server's own reason when the task has an address) or, without a service,
// the task has no address either.
inline constexpr const char* kNoPeerHasFileText = "no peer has the file";
inline constexpr const char* kNoSourceText = "no server address and no service to find peers";
inline constexpr const char* kServiceSilentText = "the service gave no answer";

enum class TTaskState : std::uint8_t {
    Initializing = 0,
    Waiting = 1,
    Connecting = 2,
    Downloading = 3,
    Verifying = 4,
    Stopped = 5,
    Completed = 6,
    Failed = 7,
};

// The main window's texts for the states.
const char* TaskStateText(TTaskState state);
// Waiting, Stopped, Completed and Failed free a running slot: a failed task
// holds no connection, and counting it would keep the queue waiting on it.
constexpr bool StateCountsAsRunning(TTaskState state) {
    return state != TTaskState::Waiting && state != TTaskState::Stopped && state != TTaskState::Completed &&
           state != TTaskState::Failed;
}

// A peer as listed by the index server (29 bytes in command 21).
struct TPeerRecord {
    static constexpr std::size_t kSize = 29;
    std::uint32_t UserId = 0;
    std::uint32_t FirstIp = 0;
    std::uint16_t FirstPort = 0;
    std::uint32_t SecondIp = 0;
    std::uint16_t SecondPort = 0;
    std::uint32_t Unused1 = 0;
    std::uint32_t ServerIp = 0;
    std::uint16_t ServerPort = 0;
    std::uint16_t Unused2 = 0;
    std::uint8_t NatType = 0;
};

// Pieces asked of one peer in one request.
struct TRequestWindow {
    static constexpr std::size_t kEntries = 16;
    struct TEntry {
        std::int32_t Piece = 0;
        std::uint8_t Mark = 0; // 1 requested, 255 received
    };
    std::array<TEntry, kEntries> Entries{};
    std::int32_t Count = 0;
    std::int32_t Received = 0;
};

// An active peer source.
struct TPeerSource {
    TPeerRecord Peer;
    // 0 ask through the relay, 1 ask directly, 2 answered, 3 downloading, 4 needs its bitmap.
    std::uint8_t State = 0;
    bool HasAll = true;
    std::uint32_t Deadline = 0;
    std::int32_t Retries = 0;
    std::vector<std::uint8_t> Bitmap; // one bit per segment; empty when none
    bool Partial = false;
    bool UseSecond = false;
    std::int64_t Window = 8;
    std::array<TRequestWindow, 2> Windows{};
    int Current = 0; // index of the current window; the other is 1 - Current
    std::int64_t ReceivedBytes = 0;
    std::uint32_t StartTick = 0;
    std::int64_t AvgSpeed = 0;
    std::uint32_t SpeedTick = 0;
    std::int64_t BytesAtSpeedTick = 0;
    std::int64_t CurSpeed = 0;
};

// Pieces per request for a peer delivering `bytesPerSecond`.
constexpr std::int64_t PeerWindowSize(std::int64_t bytesPerSecond) {
    return bytesPerSecond < 10240 ? 4 : bytesPerSecond < 102400 ? 8 : 16;
}

// A size a peer or a server names, before it may size a block map: positive,
// at most 2^31-1 pieces, and equal to `known` when that is not 0.
constexpr bool AcceptableRemoteSize(std::int64_t size, std::int64_t known) {
    return size > 0 && size <= kMaxBlockMapFileSize && (known == 0 || size == known);
}

// A candidate server source.
struct TP2SSourceInfo {
    std::string Referer;
    std::string Url;         // as given: the key for duplicates
    std::string ResolvedUrl; // the URL to download
    std::int32_t WorkerCount = 0;
    bool RangeOk = false;
    bool VisitReferer = false;
    bool Resolved = false;
};

// An active server source.
struct TP2SDownSource {
    std::int32_t SourceId = 0;
    std::unique_ptr<TP2SDownFile> Worker;
    std::uint8_t State = 0; // 3 active, 0 not yet connected
    std::string Referer;
    std::string Url;
    std::string ResolvedUrl;
    std::uint32_t Deadline = 0;
    std::int32_t Retries = 0;
    std::int64_t Bytes = 0;
    std::uint32_t StartTick = 0;
    std::int64_t AvgSpeed = 0;
    std::uint32_t SpeedTick = 0;
    std::int64_t BytesAtSpeedTick = 0;
    std::int64_t CurSpeed = 0;
    std::int64_t FirstStart = -1; // start of the first range handed out
    // The server does not honour ranges: read the file in order from its start.
    bool Sequential = false;

    TP2SDownSource();
    ~TP2SDownSource();
    TP2SDownSource(TP2SDownSource&&) noexcept;
    TP2SDownSource& operator=(TP2SDownSource&&) noexcept;
};

// Workers and resolvers that left the task and wait to be destroyed outside its lock.
struct TRetiredObjects {
    std::vector<std::unique_ptr<TP2SDownFile>> Workers;
    std::vector<std::unique_ptr<TResolveUrl>> Resolvers;
    TRetiredObjects();
    ~TRetiredObjects();
    TRetiredObjects(TRetiredObjects&&) noexcept;
    TRetiredObjects& operator=(TRetiredObjects&&) noexcept;
    void Append(TRetiredObjects&& other);
    [[nodiscard]] bool Empty() const { return Workers.empty() && Resolvers.empty(); }
};

// The counters the task properties dialog shows, read together.
struct TDownTaskCounters {
    std::int64_t PiecesReceived = 0;
    std::int32_t DuplicatePieces = 0;
    std::int32_t PeerListsReceived = 0;
    std::int32_t ServerListsReceived = 0;
};

class TDownTask final : public TFileManagerOwner {
public:
    static constexpr std::int32_t kInitialRestartBudget = 20;
    // A pick code that the web API does not answer fails at this budget: the fourth look-up.
    static constexpr std::int32_t kPickCodeFailBudget = 16;
    static constexpr std::size_t kMaxServerSources = 5;
    static constexpr std::size_t kMaxWorkersPerSource = 2;
    static constexpr std::size_t kMaxServerCandidates = 30;
    static constexpr int kMaxVerifyRestarts = 10;
    static constexpr std::size_t kMaxNameVotes = 10;
    // Look-ups of the address at the index before it counts as unknown there.
    static constexpr std::int32_t kUrlLookupAttempts = 3;

    // `sourceIndex` is kept and not used.
    TDownTask(TTaskManager& manager, std::string tag, int sourceIndex, const TDownTaskParam& param);
    // Stops and destroys workers and resolvers, joins the completion thread and
    // shuts the file manager down. Never call it while holding the task list
    // lock or the task lock.
    ~TDownTask() override;
    TDownTask(const TDownTask&) = delete;
    TDownTask& operator=(const TDownTask&) = delete;

    // Lifecycle.
    void Start();
    void Stop();
    void Close(bool deleteFiles);
    bool OpenFile();
    bool LoadResumeFile(bool startIt);
    // Why the file cannot go in its folder (kNoRoomForFileText and the
    // sizes); empty when it fits or the free space cannot be told.
    [[nodiscard]] std::string NoRoomReason() const;
    void SaveResumeState(bool remove, bool deleteResume);
    // A Completed task whose target has gone: a fresh temp file, from the start.
    void Reopen();

    // Engine thread.
    void SchedulePass();
    void UpdateSpeedInfos();
    void ProcessQueuedData();
    void ResolveSource(const std::string& referer, const std::string& url, bool visitReferer);
    // Moves out the workers and resolvers that left the task (destroy them
    // after releasing every lock).
    TRetiredObjects TakeRetired();
    // Called by the engine for an Initializing task.
    void EngineInitializing();
    // Called by the engine when a Waiting task gets a running slot.
    void LeaveWaiting();
    // Sets the task budget for the coming second.
    // Slice `index` of the task's budget per second (see RefilledBudget).
    void RefillBudget(std::int32_t perSecond, std::uint32_t index);

    // Resolver's completion (on the resolver's thread).
    void ResolveDone(TResolveUrl& resolver);

    void AddServerSource(const TP2SSourceInfo& info, bool takeLock);

    // Server-source workers (on their threads).
    void GetRange(TP2SDownFile& worker, std::int64_t& start, std::int64_t& end, std::int64_t prevEnd);
    void ServerData(TP2SDownFile& worker, const std::byte* data, std::int64_t position, int count);

    // Command handlers (UDP work threads, under the task list lock). The
    // payload is the whole command message.
    void PeerAnswer(std::span<const std::byte> payload, std::uint32_t ip, std::uint16_t port);
    void PeerListReceived(std::span<const std::byte> payload);
    void ServerSourceListReceived(std::span<const std::byte> payload);
    void UrlLookupAnswer(std::span<const std::byte> payload);
    void SegmentHashesReceived(std::span<const std::byte> payload);
    void PeerBitmap(std::span<const std::byte> payload);
    // One data frame body from a peer; queued when the task budget is used up.
    void PeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port);
    // Name reported by a peer (when AutoGetBestName is set).
    void VoteFileName(const std::string& name);

    // TFileManagerOwner.
    std::recursive_mutex& TaskLock() override { return lock_; }
    void SegmentWasReset(std::int32_t segment) override;
    void WriteOutFailed(std::int32_t segment, bool diskFull) override;

    // Read by the UI and the manager.
    [[nodiscard]] TTaskState State() const { return state_.load(); }
    [[nodiscard]] bool Complete() const { return complete_.load(); }
    [[nodiscard]] bool DoneFlag() const { return doneFlag_.load(); }
    [[nodiscard]] bool FileOpened() const { return fileOpened_.load(); }
    [[nodiscard]] bool Resolving() const { return resolving_.load(); }
    [[nodiscard]] std::int32_t RestartBudget() const { return restartBudget_.load(); }
    [[nodiscard]] std::int64_t DownloadedBytes() const { return downloadedBytes_.load(); }
    [[nodiscard]] std::int64_t SessionBytes() const { return sessionBytes_.load(); }
    [[nodiscard]] std::int64_t ServerBytes() const { return serverBytes_.load(); }
    [[nodiscard]] std::int64_t PeerBytes() const { return peerBytes_.load(); }
    [[nodiscard]] std::int32_t TaskBudget() const { return taskBudget_.load(); }
    [[nodiscard]] std::int32_t SegmentResets() const { return segmentResets_.load(); }
    [[nodiscard]] std::int32_t VerifyRestarts() const { return verifyRestarts_.load(); }
    [[nodiscard]] std::int32_t ServerSourcesDropped() const { return serverSourcesDropped_.load(); }
    [[nodiscard]] std::int32_t DuplicatePieces() const { return duplicatePieces_.load(); }
    [[nodiscard]] std::uint32_t StartTick() const { return startTick_.load(); }
    [[nodiscard]] double CreateTime() const { return createTime_; }
    [[nodiscard]] int VerifyProgress() const { return fileManager_->VerifyProgress(); }
    [[nodiscard]] const std::string& Tag() const { return tag_; }
    [[nodiscard]] const TSHA1Digest& TagHash() const { return tagHash_; }
    [[nodiscard]] int SourceIndex() const { return sourceIndex_; }
    // DestFileName as last published (a leaf lock; any thread, any locks held).
    [[nodiscard]] std::string DestFileNameCopy() const;
    // Why the task failed; empty otherwise.
    [[nodiscard]] std::string FailReason() const;
    // Resolutions of the task's own address begun since it was (re)started,
    // and why the last one that failed did (empty when none failed).
    [[nodiscard]] std::int32_t ResolveAttempts() const { return resolveAttempts_.load(); }
    [[nodiscard]] std::string LastResolveError() const;
    // SHA-1 of the lower-cased SourceUrl, computed on first use.
    TSHA1Digest UrlHash();
    // A copy of the parameters (under the task lock).
    [[nodiscard]] TDownTaskParam Param() const;
    // Speed records as of the last update (a copy, under the task lock).
    [[nodiscard]] TDownSpeedInfos SpeedInfos() const;
    // The counters (under the task lock).
    [[nodiscard]] TDownTaskCounters Counters() const;
    [[nodiscard]] std::int32_t AvgSpeed() const { return avgSpeed_.load(); }
    [[nodiscard]] std::int32_t TotalSpeed() const { return totalSpeed_.load(); }
    [[nodiscard]] std::int64_t RemainSeconds() const { return remainSeconds_.load(); }
    [[nodiscard]] std::size_t ServerSourceCount() const;
    [[nodiscard]] std::size_t ServerCandidateCount() const;
    [[nodiscard]] std::size_t PeerSourceCount() const;
    TFileManager& FileManager() { return *fileManager_; }
    TTaskManager& Manager() { return manager_; }

    // Called after OnDownFinish.
    std::function<void(TDownTask&)> OnFinish;

    // Manager's use: the Verifying task was deleted; with deleteFiles its temp
    // file goes once verification ends.
    void MarkDoneWhileVerifying(bool deleteFiles);
    // Manager's use: the state the engine or the limit setter imposes.
    void SetWaiting();
    // True once the partial-source offer is due (asked once per task).
    bool TakeBTOfferDue();
    // The engine may unlink and free the task now.
    [[nodiscard]] bool RemovalDue(bool deleteOnCompleted) const;

private:
    void SetState(TTaskState state);
    void SyncNames();
    bool OpenFileLocked();
    void ClearQueryBookkeeping();
    void ReleaseTakenSegments();
    void DropServerSources();
    void DropPeerSources();
    void DropServerCandidates();
    void RetireWorker(std::unique_ptr<TP2SDownFile> worker);
    void StartWorkers(TP2SSourceInfo info);
    // False once every segment's expected hash is known: bytes of another
    // version then fail their segment's check and are fetched again.
    bool VersionsMatter() const;
    void RememberValidator(const TSourceValidator& validator);
    void DropChangedSource(const std::string& url);
    void FailWhenOnlyChangedSourcesWere();
    // Notes a failed resolution of the task's own address.
    void OwnAddressFailed(const TResolveUrl& resolver);
    // Fails the task once neither its server nor any peer can serve it.
    void FailWhenNoSourceCan();
    bool RecomputeComplete();
    void BeginVerification();
    void CompletionRun();
    bool TakePendingVerification();
    bool FinishCompletion();
    void HandleFailedVerification(TVerifyResult result);
    bool ReopenTempFile();
    std::int32_t PeerSourcePass();
    void ServerSourcePass();
    void PeerTimerStep();
    void ServerSourceTimers();
    void StallCheck();
    void QueryPeerList();
    struct TListQuery;
    void NoteUnsentQuery(TListQuery& query);
    // A peer-list query unanswered for 10 s is asked again, four times at most.
    void PeerListTimeoutStep(std::uint32_t now);
    void QueryServerSources();
    void QueryUrlLookup();
    // Sends or repeats the URL look-up while the file's hash is unknown.
    void UrlLookupPass();
    // Whether the look-up can change no more: answered, or its tries used up
    // by silence or by finding no index server for as long.
    [[nodiscard]] bool UrlLookupSettled() const;
    void QuerySegmentHashes();
    bool SendToServer(std::uint32_t key, std::uint16_t group, std::span<const std::byte> message);
    void ProcessPeerPiece(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port);
    // Peer protocol (under the task lock).
    void SendFileQuery(const TPeerSource& peer);
    // Fills window `which` of the peer and sends it; the number of pieces it named.
    std::int32_t SendPieceRequest(TPeerSource& peer, int which);
    void SendStopRequest(const TPeerSource& peer);
    // Command 19 up to its piece list, the count byte still 0.
    void WritePieceRequestHead(TCmdStream& stream) const;
    void SendBitmapRequest(const TPeerSource& peer);
    void FillWindow(TPeerSource& peer, TRequestWindow& window, std::int64_t size);
    // Adds the segment's pieces that are free (or, aggressive, asked of
    // another peer); false when the window is full or the task complete.
    bool WalkPeerSegment(TPeerSource& peer, TRequestWindow& window, std::int64_t size, std::int32_t segment,
                         bool aggressive, std::int32_t& added);
    bool AddWindowPiece(TPeerSource& peer, TRequestWindow& window, std::int64_t piece, bool aggressive);
    // Removes one peer source: a downloading peer is told it is no longer
    // used, and its requested pieces are released.
    void RemovePeerSource(std::size_t index);
    void ReleasePeerPieces(const TPeerSource& peer);
    // Reset segments are left to server sources while the task has any.
    [[nodiscard]] bool PeersTakeResetSegments() const;
    TP2SDownSource* FindServerSource(int sourceId);
    bool SlotFree() const;
    int SchedulingMode() const;

    TTaskManager& manager_;
    std::string tag_;
    TSHA1Digest tagHash_{};
    TSHA1Digest urlHash_{};
    int sourceIndex_;

    mutable std::recursive_mutex lock_;
    mutable std::mutex nameMutex_; // leaf: destCopy_
    std::string destCopy_;
    std::unique_ptr<TFileManager> fileManager_;

    std::atomic<TTaskState> state_{TTaskState::Initializing};
    std::atomic<bool> complete_{false};
    std::atomic<bool> doneFlag_{false};
    std::atomic<bool> fileOpened_{false};
    bool openTried_ = false;
    bool openResult_ = false;
    // The resume file a task renamed by its server still has listed, until
    // the next save puts the new one in its place (under lock_).
    std::string renamedFrom_;
    std::atomic<bool> resolving_{false};
    std::uint32_t resolveTick_ = 0;
    bool resolvedOnce_ = false;
    std::atomic<std::int32_t> restartBudget_{kInitialRestartBudget};
    std::atomic<std::uint32_t> lastDataTick_{0};
    std::atomic<bool> shuttingDown_{false};
    bool restartedAfterVerify_ = false;
    bool deleteFilesAfterVerify_ = false;
    std::atomic<bool> markedDeleted_{false};
    std::string failReason_;

    // Sources.
    std::vector<TPeerRecord> peerCandidates_;
    std::vector<TPeerSource> peerSources_;
    std::vector<TP2SSourceInfo> serverCandidates_;
    std::vector<TP2SDownSource> serverSources_;
    std::vector<std::unique_ptr<TResolveUrl>> resolvers_;
    std::vector<std::int32_t> peerSegments_;
    std::int32_t nextSourceId_ = 0;
    std::vector<std::string> noRangeUrls_;        // sources whose workers were refused a range
    std::vector<std::string> sequentialRestarts_; // of those, the ones restarted at once (once each)
    // The file versions the sources named when the task took bytes from them
    // (kept beside the resume file), and the sources that since named another.
    std::vector<TSourceValidator> validators_;
    std::vector<std::string> changedUrls_;
    // The task's own address: failed resolutions in a row, whether asking it
    // again is pointless, and why it failed last.
    std::int32_t ownAddressFailures_ = 0;
    std::atomic<std::int32_t> resolveAttempts_{0};
    bool ownAddressSettled_ = false;
    std::string ownAddressReason_;
    bool lastPeerListEmpty_ = false;
    TRetiredObjects retired_;

    // Query bookkeeping.
    struct TListQuery {
        bool Waiting = false;
        std::uint32_t SentTick = 0;
        std::int32_t Unanswered = 0;
        std::int32_t Total = 0;
        std::uint32_t NextDue = 0;
        bool LastFull = false; // peer lists: the last one was full
        bool Answered = false; // server lists: one has arrived
        // Since when queries found no index server to go to (0: none such);
        // each answer wait spent so counts as one unanswered query.
        std::uint32_t UnsentSince = 0;
    };
    TListQuery peerQuery_;
    TListQuery serverQuery_;
    struct TUrlLookupQuery {
        bool Waiting = false;
        std::uint32_t SentTick = 0;
        std::int32_t Count = 0;
        bool Answered = false;
        // Tries that found no index server to go to (the session is offline),
        // counted once per wait; the first one's tick starts the count.
        std::int32_t OfflineTries = 0;
        std::uint32_t OfflineTick = 0;
    } urlQuery_;
    std::uint32_t segHashTick_ = 0;
    bool segHashAsked_ = false;
    std::int32_t segHashCount_ = 0;

    // Name votes.
    struct TNameVote {
        std::string Name;
        std::int32_t Votes = 0;
    };
    std::vector<TNameVote> nameVotes_;
    std::int32_t highestVotes_ = 0;
    bool votesLocked_ = false;

    // Counters.
    std::atomic<std::int64_t> downloadedBytes_{0};
    std::atomic<std::int64_t> sessionBytes_{0};
    std::atomic<std::int64_t> peerBytes_{0};
    std::atomic<std::int64_t> serverBytes_{0};
    std::atomic<std::int64_t> piecesReceived_{0};
    std::atomic<std::int64_t> piecesRequested_{0};
    std::atomic<std::int32_t> duplicatePieces_{0};
    std::atomic<std::int32_t> serverSourcesDropped_{0};
    std::atomic<std::int32_t> segmentResets_{0};
    std::atomic<std::int32_t> verifyRestarts_{0};
    std::int32_t writeFailures_ = 0;
    std::int32_t peerListsReceived_ = 0;
    std::int32_t serverListsReceived_ = 0;

    // Speed.
    TDownSpeedInfos speedInfos_;
    std::uint32_t speedTick_ = 0;
    std::atomic<std::int32_t> avgSpeed_{0};
    std::atomic<std::int32_t> totalSpeed_{0};
    std::atomic<std::int64_t> remainSeconds_{0};
    std::atomic<std::uint32_t> startTick_{0};
    double createTime_ = 0;
    bool btOffered_ = false;

    std::atomic<std::int32_t> taskBudget_{0};
    std::unique_ptr<TStaticBufferQueue> peerQueue_;

    // The completion thread, joined by the destructor (or before a new one starts).
    // A verification asked for while the previous run is still winding down
    // is left to that run as `verifyPending_`, so none is ever lost.
    std::mutex completionMutex_; // leaf, may be taken under lock_: the two below
    std::thread completionThread_;
    bool verifyPending_ = false;
    std::atomic<bool> completionRunning_{false};
};

} // namespace ravix
