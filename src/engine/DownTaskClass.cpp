/*
 * Implements one download task: its state machine, file opening, resume bookkeeping, speed
 * accounting and the retirement of its workers and resolvers. Public entry points take the
 * recursive task lock and change state only through SetState, which reports each real change to
 * the manager. SaveResumeState keeps the resume file and its line in the manager's list in step.
 * Workers and resolvers leaving the task are parked in retired_ and destroyed outside the lock,
 * either by the engine through TakeRetired or by the destructor. The destructor then joins the
 * completion thread and shuts the file manager down last.
 */
#include "engine/DownTaskClass.h"

#include "engine/ResumeValidator.h"
#include "engine/TaskManager.h"
#include "platform/DateTime.h"
#include "platform/Ticks.h"
#include "sources/NimboDiskOrder.h"
#include "sources/P2SDownClass.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

} // namespace

// Maps each state to its display text; a value outside the enum falls through to an empty string.
const char* TaskStateText(TTaskState state) {
    switch (state) {
    case TTaskState::Initializing:
        return "初始化";
    case TTaskState::Waiting:
        return "等待";
    case TTaskState::Connecting:
        return "连接";
    case TTaskState::Downloading:
        return "下载";
    case TTaskState::Verifying:
        return "校验";
    case TTaskState::Stopped:
        return "停止";
    case TTaskState::Completed:
        return "完成";
    case TTaskState::Failed:
        return "失败";
    }
    return "";
}

TP2SDownSource::TP2SDownSource() = default;
TP2SDownSource::~TP2SDownSource() = default;
TP2SDownSource::TP2SDownSource(TP2SDownSource&&) noexcept = default;
TP2SDownSource& TP2SDownSource::operator=(TP2SDownSource&&) noexcept = default;

TRetiredObjects::TRetiredObjects() = default;
// This only signals the workers; they are destroyed afterwards, when the vectors are destroyed
// after this body.
TRetiredObjects::~TRetiredObjects() {
    // Ask every worker first so that they wind down together.
    for (auto& worker : Workers) {
        if (worker != nullptr) {
            worker->RequestStop();
        }
    }
}
TRetiredObjects::TRetiredObjects(TRetiredObjects&&) noexcept = default;
TRetiredObjects& TRetiredObjects::operator=(TRetiredObjects&&) noexcept = default;

// The moved-from slots in `other` are null, and clearing them leaves its destructor nothing to
// stop.
void TRetiredObjects::Append(TRetiredObjects&& other) {
    for (auto& worker : other.Workers) {
        Workers.push_back(std::move(worker));
    }
    for (auto& resolver : other.Resolvers) {
        Resolvers.push_back(std::move(resolver));
    }
    other.Workers.clear();
    other.Resolvers.clear();
}

TDownTask::TDownTask(TTaskManager& manager, std::string tag, int sourceIndex, const TDownTaskParam& param)
    : manager_(manager), tag_(std::move(tag)), sourceIndex_(sourceIndex),
      fileManager_(std::make_unique<TFileManager>(*this, &manager.WriteCache())) {
    tagHash_ = SHA1String(tag_);
    // The stall and segment-hash timers both count from construction.
    const std::uint32_t now = GetTickCount();
    lastDataTick_ = now;
    segHashTick_ = now;
    fileManager_->SetAbortFlag(manager.AbortFlag);
    fileManager_->SetCheckSegmentHashes(manager.SegmentHashCheck.load());
    fileManager_->Param() = param;
    // A name given by the caller enters as the first name vote, with one vote.
    if (!param.FileName.empty()) {
        nameVotes_.push_back(TNameVote{param.FileName, 1});
        highestVotes_ = 1;
    }
    createTime_ = Now();
    // The task's budget starts as slice 0 of the manager's per-second budget for this speed limit.
    taskBudget_ = BudgetSlice(manager.TaskBudgetFor(param.SpeedLimit), 0);
    SyncNames();
}

TDownTask::~TDownTask() {
    shuttingDown_ = true;
    TRetiredObjects retired;
    {
        const TGuard guard(lock_);
        DropServerSources();
        DropPeerSources();
        for (auto& resolver : resolvers_) {
            retired_.Resolvers.push_back(std::move(resolver));
        }
        resolvers_.clear();
        // Moved into a local so that the destruction below runs after the guard has released
        // lock_.
        retired = std::move(retired_);
        retired_ = TRetiredObjects{};
    }
    // Workers and resolvers call back into this task: they end before it goes.
    retired = TRetiredObjects{};
    std::thread completion;
    {
        const std::lock_guard guard(completionMutex_);
        // Cleared under completionMutex_, so a completion run that is winding down picks up no
        // pending verification.
        verifyPending_ = false;
        completion = std::move(completionThread_);
    }
    if (completion.joinable()) {
        completion.join();
    }
    // Last, once every worker, resolver and the completion thread have ended.
    fileManager_->Shutdown();
}

void TDownTask::SetState(TTaskState state) {
    // The exchange reads and sets in one step, so two threads setting the same new state raise a
    // single change event.
    const TTaskState old = state_.exchange(state);
    if (old != state) {
        manager_.RaiseStateChange(*this, old, state);
    }
}

void TDownTask::SyncNames() {
    std::string dest;
    {
        const TGuard guard(lock_);
        // The name is copied under the task lock and published under nameMutex_ only, so
        // DestFileNameCopy readers never wait on the task lock.
        dest = fileManager_->Param().DestFileName;
    }
    const std::lock_guard lock(nameMutex_);
    destCopy_ = std::move(dest);
}

std::string TDownTask::DestFileNameCopy() const {
    const std::lock_guard lock(nameMutex_);
    return destCopy_;
}

std::string TDownTask::FailReason() const {
    const TGuard guard(lock_);
    return failReason_;
}

std::string TDownTask::LastResolveError() const {
    const TGuard guard(lock_);
    return ownAddressReason_;
}

TDownTaskCounters TDownTask::Counters() const {
    const TGuard guard(lock_);
    TDownTaskCounters counters;
    counters.PiecesReceived = piecesReceived_.load();
    counters.DuplicatePieces = duplicatePieces_.load();
    // The atomic and the plain counters are read under one lock hold, so the dialog sees them
    // together.
    counters.PeerListsReceived = peerListsReceived_;
    counters.ServerListsReceived = serverListsReceived_;
    return counters;
}

TDownTaskParam TDownTask::Param() const {
    const TGuard guard(lock_);
    return fileManager_->Param();
}

TDownSpeedInfos TDownTask::SpeedInfos() const {
    const TGuard guard(lock_);
    return speedInfos_;
}

std::size_t TDownTask::ServerSourceCount() const {
    const TGuard guard(lock_);
    return serverSources_.size();
}

std::size_t TDownTask::ServerCandidateCount() const {
    const TGuard guard(lock_);
    return serverCandidates_.size();
}

std::size_t TDownTask::PeerSourceCount() const {
    const TGuard guard(lock_);
    return peerSources_.size();
}

TSHA1Digest TDownTask::UrlHash() {
    const TGuard guard(lock_);
    // Computed lazily; while SourceUrl is empty the digest stays zero, and a later call tries
    // again.
    if (IsZeroDigest(urlHash_) && !fileManager_->Param().SourceUrl.empty()) {
        urlHash_ = SourceUrlDigest(fileManager_->Param().SourceUrl);
    }
    return urlHash_;
}

bool TDownTask::SlotFree() const {
    // A task that already runs holds its own slot.
    return manager_.RunningTaskCountExcept(this) < manager_.MaxDownTaskCount();
}

int TDownTask::SchedulingMode() const {
    // DownType 3 gives mode 2; every other type gives 0.
    return fileManager_->Param().DownType == 3 ? 2 : 0;
}

void TDownTask::ClearQueryBookkeeping() {
    peerQuery_ = TListQuery{};
    // Each query becomes due at once, and every count of tries and failures starts again from
    // zero.
    peerQuery_.NextDue = GetTickCount();
    serverQuery_ = TListQuery{};
    serverQuery_.NextDue = GetTickCount();
    urlQuery_ = TUrlLookupQuery{};
    segHashAsked_ = false;
    ownAddressFailures_ = 0;
    resolveAttempts_ = 0;
    ownAddressSettled_ = false;
    ownAddressReason_.clear();
    lastPeerListEmpty_ = false;
    segHashCount_ = 0;
}

void TDownTask::ReleaseTakenSegments() {
    // Without a block map there are no segments to release.
    if (!fileManager_->HasBlockMap()) {
        return;
    }
    for (TSegment& segment : fileManager_->Segments()) {
        // Segments marked Taken go back to Free so any source can claim them again; the peer
        // segment list is emptied with them.
        if (segment.State == TSegmentState::Taken) {
            segment.State = TSegmentState::Free;
            segment.ServerMark = false;
        }
    }
    peerSegments_.clear();
}

// ---------------------------------------------------------------- lifecycle

void TDownTask::Start() {
    const TGuard guard(lock_);
    // The state is read once. With a free slot, Initializing, Waiting, Connecting, Downloading,
    // Stopped and Failed are reset to Initializing. Without one, Failed is reset to Waiting and
    // Stopped just becomes Waiting. Verifying and Completed never change here.
    const TTaskState state = State();
    const bool slotFree = SlotFree();
    // A failed task started again without a free slot queues like a stopped
    // one, but is first reset as a fresh start would.
    if ((slotFree || state == TTaskState::Failed) && state != TTaskState::Verifying &&
        state != TTaskState::Completed) {
        SetState(slotFree ? TTaskState::Initializing : TTaskState::Waiting);
        complete_ = false;
        failReason_.clear();
        // Started again by the user: a target that could not be made is tried
        // anew, and a changed source is judged again by its next resolution.
        if (openTried_ && !openResult_) {
            openTried_ = false;
        }
        changedUrls_.clear();
        ClearQueryBookkeeping();
        ReleaseTakenSegments();
        lastDataTick_ = GetTickCount();
    } else if (state == TTaskState::Stopped) {
        SetState(TTaskState::Waiting);
    }
}

void TDownTask::Stop() {
    const TGuard guard(lock_);
    const TTaskState state = State();
    if (state == TTaskState::Verifying || state == TTaskState::Stopped || state == TTaskState::Completed) {
        return;
    }
    // Stopping by hand refills the restart budget for the next run.
    restartBudget_ = kInitialRestartBudget;
    SetState(TTaskState::Stopped);
    // The resolvers are retired, not destroyed, because lock_ is held here.
    for (auto& resolver : resolvers_) {
        retired_.Resolvers.push_back(std::move(resolver));
    }
    resolvers_.clear();
    resolving_ = false;
    DropServerSources();
    DropServerCandidates();
    DropPeerSources();
    peerCandidates_.clear();
    // No delivery adds bytes once the state says stopped: what the cache
    // holds goes to disk now, so that the resume file counts it.
    fileManager_->FlushCache();
    // Saves the resume file and adds the task's line to the list.
    SaveResumeState(false, false);
}

void TDownTask::Close(bool deleteFiles) {
    const TGuard guard(lock_);
    if (State() == TTaskState::Verifying) {
        // A verifying task is only marked; the completion run decides what happens to its files.
        MarkDoneWhileVerifying(deleteFiles);
        return;
    }
    DropPeerSources();
    DropServerSources();
    for (auto& resolver : resolvers_) {
        retired_.Resolvers.push_back(std::move(resolver));
    }
    resolvers_.clear();
    fileManager_->CloseFile();
    fileOpened_ = false;
    const TDownTaskParam& param = fileManager_->Param();
    if (!param.CfgFileName.empty()) {
        // The list line goes before the resume files, as SaveResumeState requires.
        manager_.DownList().RemoveLine(param.CfgFileName);
        if (deleteFiles) {
            TFileManager::DeleteResumeFiles(param.CfgFileName);
        } else if (fileManager_->HasBlockMap() || param.FileSize == 0) {
            fileManager_->SaveResume();
        }
    }
    if (deleteFiles && !param.TempFileName.empty()) {
        std::error_code ec;
        std::filesystem::remove(param.TempFileName, ec);
        // When the temp file survives the removal, the manager is told about it instead.
        if (std::filesystem::exists(param.TempFileName, ec)) {
            manager_.RaiseDeleteTempFile(param.TempFileName);
        }
    }
}

void TDownTask::MarkDoneWhileVerifying(bool deleteFiles) {
    const TGuard guard(lock_);
    doneFlag_ = true;
    markedDeleted_ = true;
    deleteFilesAfterVerify_ = deleteFiles;
}

bool TDownTask::RemovalDue(bool deleteOnCompleted) const {
    // A deleted task is due once no completion run is active. Otherwise only a Completed task with
    // doneFlag_ set is due, and only when deleteOnCompleted is set or the task has DownType 1.
    if (markedDeleted_.load()) {
        return !completionRunning_.load();
    }
    return State() == TTaskState::Completed && doneFlag_.load() &&
           (deleteOnCompleted || fileManager_->Param().DownType == 1);
}

void TDownTask::SetWaiting() {
    const TGuard guard(lock_);
    SetState(TTaskState::Waiting);
}

bool TDownTask::TakeBTOfferDue() {
    const TGuard guard(lock_);
    // The offer comes at most once, and only after downloadedBytes_ reaches 10485760.
    if (btOffered_ || downloadedBytes_.load() <= 10485759) {
        return false;
    }
    btOffered_ = true;
    return true;
}

bool TDownTask::OpenFile() {
    const TGuard guard(lock_);
    if (openTried_) {
        // The first result is kept; Start (after a failure) and Reopen clear openTried_ to allow
        // another try.
        return openResult_;
    }
    openTried_ = true;
    bool ok = false;
    // A size the folder cannot hold fails here, before a block map or a
    // sparse file of that size is made: a server may claim any size.
    if (const std::string noRoom = NoRoomReason(); !noRoom.empty()) {
        openResult_ = false;
        failReason_ = noRoom;
        manager_.LogInfo(failReason_);
        DropServerSources();
        SetState(TTaskState::Failed);
        return false;
    }
    // The temp file's creation replaces the resume file whole: a line in
    // downlist.dat that names it stays where it is.
    ok = fileManager_->BuildBlockMap() && fileManager_->CreateTempFile();
    openResult_ = ok;
    SyncNames();
    if (!ok) {
        // Nothing can be fetched without the file: the task fails at once and
        // says why, instead of waiting for data that has nowhere to go.
        failReason_ = kCreateTempFailedText;
        if (const std::string detail = fileManager_->OpenError(); !detail.empty()) {
            failReason_ += ": " + detail;
        }
        manager_.LogInfo(failReason_);
        DropServerSources();
        SetState(TTaskState::Failed);
        return false;
    }
    fileOpened_ = true;
    if (!validators_.empty()) {
        // Making the temp file removed the versions sidecar that was there.
        SaveValidatorSidecar(fileManager_->Param().CfgFileName, validators_);
    }
    complete_ = false;
    // A Waiting task stays queued; every other state goes back to Initializing.
    if (State() != TTaskState::Waiting) {
        SetState(TTaskState::Initializing);
    }
    ClearQueryBookkeeping();
    SaveResumeState(false, false);
    if (manager_.SegmentHashCheck.load()) {
        QuerySegmentHashes();
    }
    return true;
}

std::string TDownTask::NoRoomReason() const {
    const TGuard guard(lock_);
    const TDownTaskParam& param = fileManager_->Param();
    const std::int64_t free = FreeBytesFor(param.DestFileName);
    // A negative free size means unknown, and a size of 0 or less gives nothing to check, so
    // neither case blocks the open.
    if (free < 0 || param.FileSize <= 0) {
        return {};
    }
    // Creating the temp file empties what is at its name first.
    const TPathParts parts = SplitPath(param.DestFileName);
    // Space the old temp file already holds counts as room. With FileSize 100, free 30 and
    // reusable 50, 50 > 30, so the reason reads "100 > 80".
    const std::int64_t reusable = AllocatedBytesOf(parts.Directory + kTempFilePrefix + parts.File);
    if (param.FileSize - reusable <= free) {
        return {};
    }
    return std::string(kNoRoomForFileText) + ": " + std::to_string(param.FileSize) + " > " +
           std::to_string(free + reusable);
}

void TDownTask::Reopen() {
    const TGuard guard(lock_);
    // Forgets the earlier open so that OpenFile below really tries again.
    openTried_ = false;
    openResult_ = false;
    fileOpened_ = false;
    complete_ = false;
    doneFlag_ = false;
    verifyRestarts_ = 0;
    restartedAfterVerify_ = false;
    // A new file holds no bytes of any version yet.
    validators_.clear();
    changedUrls_.clear();
    SetState(TTaskState::Initializing);
    if (fileManager_->Param().FileSize > 0) {
        OpenFile();
    } else {
        SaveResumeState(false, false);
    }
}

bool TDownTask::LoadResumeFile(bool startIt) {
    const TGuard guard(lock_);
    votesLocked_ = true;
    std::int64_t finished = 0;
    std::int64_t tempSize = 0;
    const bool ok = fileManager_->LoadResume(finished, tempSize);
    // The file holds the URL without its password, which was kept elsewhere.
    manager_.RestoreUrlPassword(fileManager_->Param().SourceUrl);
    fileOpened_ = ok;
    openTried_ = ok;
    openResult_ = ok;
    SyncNames();
    if (ok) {
        sessionBytes_ = 0;
        peerBytes_ = 0;
        serverBytes_ = 0;
        const std::int64_t fileSize = fileManager_->Param().FileSize;
        // The last piece may be short, so finished pieces times kPieceSize can exceed the file
        // size; min caps it.
        const std::int64_t done = std::min(finished * kPieceSize, fileSize);
        downloadedBytes_ = done;
        if (tempSize < done) {
            // The temp file lost what the map says it holds: start over.
            fileManager_->BuildBlockMap();
            downloadedBytes_ = 0;
            fileManager_->SaveResume();
        }
        validators_ = LoadValidatorSidecar(fileManager_->Param().CfgFileName);
        if (manager_.SegmentHashCheck.load()) {
            QuerySegmentHashes();
        }
    }
    if (startIt || fileManager_->Param().DownType == 1) {
        // Tasks of DownType 1 start even when startIt is false.
        SetState(SlotFree() ? TTaskState::Initializing : TTaskState::Waiting);
    } else {
        SetState(TTaskState::Stopped);
    }
    // A load that failed still counts as success when no temp file was found (tempSize 0).
    return ok || tempSize == 0;
}

void TDownTask::SaveResumeState(bool remove, bool deleteResume) {
    const TGuard guard(lock_);
    // A copy, because the list calls below may run while the parameters change.
    const std::string cfg = fileManager_->Param().CfgFileName;
    if (cfg.empty()) {
        return;
    }
    // The line never names a resume file that is not there: written before
    // the line is added, deleted after the line is removed.
    if (remove) {
        manager_.DownList().RemoveLine(cfg);
        if (deleteResume) {
            TFileManager::DeleteResumeFiles(cfg);
        } else {
            fileManager_->SaveResume();
        }
        return;
    }
    // Callers look at the state before they get the lock: a task that has
    // completed meanwhile must not get back the files its completion removed.
    if (State() == TTaskState::Completed) {
        return;
    }
    // A line is added or replaced only after its resume file was written.
    if (!fileManager_->SaveResume()) {
        return;
    }
    if (renamedFrom_.empty()) {
        manager_.DownList().AddLine(cfg);
        return;
    }
    // A renamed task's line changes in place, and only then its old files go.
    const std::string old = std::exchange(renamedFrom_, std::string());
    if (manager_.DownList().ReplaceLine(old, cfg) && old != cfg) {
        TFileManager::DeleteResumeFiles(old);
    }
}

// ---------------------------------------------------------------- engine

void TDownTask::EngineInitializing() {
    const TGuard guard(lock_);
    if (State() != TTaskState::Initializing) {
        return;
    }
    const TDownTaskParam& param = fileManager_->Param();
    // Tasks whose address must be resolved first stay in Initializing until a resolution has
    // begun.
    if (param.NeedResolve == 1) {
        if (resolving_.load()) {
            return;
        }
        if (resolvedOnce_ && TicksSince(resolveTick_) < manager_.Tuning.ResolveRetryInterval) {
            // Between two tries the index is still asked about the address.
            UrlLookupPass();
            PeerListTimeoutStep(GetTickCount());
            FailWhenNoSourceCan();
            return;
        }
        // Set before the call, so a second engine pass returns early at the check above instead of
        // starting another resolution.
        resolving_ = true;
        resolvedOnce_ = true;
        ++resolveAttempts_;
        resolveTick_ = GetTickCount();
        const std::string referer = param.RefererUrl;
        const std::string url = param.SourceUrl;
        ResolveSource(referer, url, false);
        return;
    }
    // A known size with no open file is opened first; a failed open has already set Failed, so the
    // state is left alone.
    if (!fileOpened_ && param.FileSize > 0) {
        if (!OpenFile()) {
            return;
        }
    }
    SetState(TTaskState::Connecting);
}

void TDownTask::LeaveWaiting() {
    const TGuard guard(lock_);
    if (State() != TTaskState::Waiting) {
        return;
    }
    // Tasks that must be resolved go back to Initializing, the rest go straight to connecting; the
    // peer query and stall timers restart now.
    SetState(fileManager_->Param().NeedResolve == 1 ? TTaskState::Initializing : TTaskState::Connecting);
    peerQuery_.NextDue = GetTickCount();
    lastDataTick_ = GetTickCount();
}

void TDownTask::RefillBudget(std::int32_t perSecond, std::uint32_t index) {
    // The compare-and-swap retries from whatever value it found, so a budget spent by another
    // thread in the meantime is not overwritten.
    std::int32_t current = taskBudget_.load();
    while (!taskBudget_.compare_exchange_weak(current, RefilledBudget(current, perSecond, index))) {
    }
}

TRetiredObjects TDownTask::TakeRetired() {
    const TGuard guard(lock_);
    TRetiredObjects out = std::move(retired_);
    retired_ = TRetiredObjects{};
    return out;
}

void TDownTask::UpdateSpeedInfos() {
    const TGuard guard(lock_);
    const std::uint32_t now = GetTickCount();
    // Measures at most once every 2000 ms; speedTick_ is 0 only before the first measurement.
    if (speedTick_ != 0 && TicksBetween(speedTick_, now) < 2000) {
        return;
    }
    speedTick_ = now;
    // A complete task reports its average speed as its total.
    if (complete_.load()) {
        totalSpeed_ = avgSpeed_.load();
        return;
    }
    speedInfos_.Clear();
    speedInfos_.SourceCount = static_cast<std::int32_t>(peerSources_.size() + serverSources_.size());
    std::int64_t total = 0;
    std::int64_t avgSum = 0;
    // avg is bytes over whole seconds since the start; cur is bytes since the last measurement
    // over whole seconds since then. E.g. 300000 bytes after 3 s gives avg 100000, and 50000 more
    // 2 s later gives cur 25000. Under 1 s the old cur and baseline stay.
    auto measure = [now](std::int64_t bytes, std::uint32_t startTick, std::uint32_t& speedTick,
                         std::int64_t& bytesAtTick, std::int64_t& avg, std::int64_t& cur) {
        const std::uint32_t sinceStart = TicksBetween(startTick, now) / 1000;
        if (sinceStart > 0) {
            avg = bytes / sinceStart;
        }
        const std::uint32_t sinceTick = TicksBetween(speedTick, now) / 1000;
        if (speedTick == 0) {
            speedTick = now;
            bytesAtTick = bytes;
        } else if (sinceTick > 0) {
            cur = (bytes - bytesAtTick) / sinceTick;
            speedTick = now;
            bytesAtTick = bytes;
        }
    };
    for (TPeerSource& peer : peerSources_) {
        measure(peer.ReceivedBytes, peer.StartTick, peer.SpeedTick, peer.BytesAtSpeedTick, peer.AvgSpeed,
                peer.CurSpeed);
        total += peer.CurSpeed;
        avgSum += peer.AvgSpeed;
        // Next returns null once the records are full; the source still counts in the totals.
        if (TSpeedInfo* info = speedInfos_.Next()) {
            info->UserId = static_cast<std::int32_t>(peer.Peer.UserId);
            info->FirstIp = peer.Peer.FirstIp;
            info->FirstPort = peer.Peer.FirstPort;
            info->SecondIp = peer.Peer.SecondIp;
            info->SecondPort = peer.Peer.SecondPort;
            info->Window = static_cast<std::int32_t>(peer.Window);
            info->NatType = peer.Peer.NatType;
            info->State = peer.State;
            info->Bytes = peer.ReceivedBytes;
            info->AvgSpeed = static_cast<std::int32_t>(peer.AvgSpeed);
            info->CurSpeed = static_cast<std::int32_t>(peer.CurSpeed);
        }
    }
    for (TP2SDownSource& source : serverSources_) {
        measure(source.Bytes, source.StartTick, source.SpeedTick, source.BytesAtSpeedTick, source.AvgSpeed,
                source.CurSpeed);
        total += source.CurSpeed;
        avgSum += source.AvgSpeed;
        if (TSpeedInfo* info = speedInfos_.Next()) {
            info->Url = source.ResolvedUrl;
            info->State = source.State;
            info->Bytes = source.Bytes;
            info->AvgSpeed = static_cast<std::int32_t>(source.AvgSpeed);
            info->CurSpeed = static_cast<std::int32_t>(source.CurSpeed);
        }
    }
    // Clamped before narrowing to 32 bits.
    speedInfos_.TotalSpeed = static_cast<std::int32_t>(std::min<std::int64_t>(total, kUnlimitedBandwidth));
    speedInfos_.AvgSpeedSum = static_cast<std::int32_t>(std::min<std::int64_t>(avgSum, kUnlimitedBandwidth));
    totalSpeed_ = speedInfos_.TotalSpeed;
    const std::uint32_t start = startTick_.load();
    // A startTick_ of 0 means the task has not started; with no whole second elapsed, the average
    // falls back to the current total.
    const std::uint32_t seconds = start == 0 ? 0 : TicksBetween(start, now) / 1000;
    avgSpeed_ = seconds > 0 ? static_cast<std::int32_t>(
                                  std::min<std::int64_t>(sessionBytes_.load() / seconds, kUnlimitedBandwidth))
                            : speedInfos_.TotalSpeed;
    const std::int64_t fileSize = fileManager_->Param().FileSize;
    if (speedInfos_.TotalSpeed > 0) {
        if (downloadedBytes_.load() > fileSize) {
            downloadedBytes_ = fileSize;
        }
        // E.g. FileSize 1000000, downloaded 400000, TotalSpeed 20000 gives 30 s remaining.
        remainSeconds_ = (fileSize - downloadedBytes_.load()) / speedInfos_.TotalSpeed;
    } else if (State() == TTaskState::Downloading) {
        // A task that received nothing in this measurement drops from Downloading back to
        // Connecting.
        SetState(TTaskState::Connecting);
    }
    if (manager_.SegmentHashCheck.load()) {
        QuerySegmentHashes();
    }
}

// ---------------------------------------------------------------- file manager owner

void TDownTask::SegmentWasReset(std::int32_t /*segment*/) {
    const TGuard guard(lock_);
    ++segmentResets_;
    SaveResumeState(false, false);
    // Only a running task goes back to fetching; a stopped, waiting or
    // verifying one keeps its state (its owner decides what comes next).
    const TTaskState state = State();
    if (state == TTaskState::Initializing || state == TTaskState::Connecting) {
        SetState(TTaskState::Connecting);
    }
    complete_ = false;
    const std::int64_t fileSize = fileManager_->Param().FileSize;
    // Recomputed from the finished pieces after the reset, capped at the file size as in
    // LoadResumeFile.
    downloadedBytes_ = std::min(fileManager_->FinishedPieces() * kPieceSize, fileSize);
    ClearQueryBookkeeping();
    QueryServerSources();
}

void TDownTask::WriteOutFailed(std::int32_t /*segment*/, bool diskFull) {
    const TGuard guard(lock_);
    ++writeFailures_;
    // This handler never resets the count; the third failure fails the task unless it is verifying
    // or completed.
    constexpr std::int32_t kWriteFailureLimit = 3;
    if (writeFailures_ >= kWriteFailureLimit && State() != TTaskState::Verifying &&
        State() != TTaskState::Completed) {
        // The reason text depends on whether the disk was full.
        failReason_ = diskFull ? "磁盘空间不足" : "写入文件失败";
        DropServerSources();
        DropPeerSources();
        SetState(TTaskState::Failed);
    }
}

} // namespace ravix
