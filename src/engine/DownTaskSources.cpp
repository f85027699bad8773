// Server sources of a download: candidates, workers, the ranges they are
// handed, the data they deliver, their deadlines and the stall check.

#include "engine/DownTaskClass.h"
#include "engine/ResumeValidator.h"
#include "engine/TaskManager.h"
#include "platform/Ticks.h"
#include "sources/P2SDownClass.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <strings.h>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Case-insensitive prefix test; the size check makes a text shorter than the head fail at once, so
// "ht" never matches "http".
bool StartsWithNoCase(const std::string& text, std::string_view head) {
    return text.size() >= head.size() && ::strncasecmp(text.c_str(), head.data(), head.size()) == 0;
}

int WorkerKind(const std::string& url) {
    if (StartsWithNoCase(url, "http")) {
        return TP2SDownFile::kKindHttp;
    }
    if (StartsWithNoCase(url, "ftp")) {
        return TP2SDownFile::kKindFtp;
    }
    return 0;
}

// The worker's receive buffer when nothing throttles it.
constexpr int kUnthrottledReadSize = 512 * 1024;
// Used while the budgets are short, so that a throttled worker takes in little per read.
constexpr int kThrottledReadSize = 1024;

} // namespace

// The worker is asked to stop and is moved into retired_.Workers rather than destroyed here, so
// the object outlives this call; a null worker is ignored.
void TDownTask::RetireWorker(std::unique_ptr<TP2SDownFile> worker) {
    if (worker != nullptr) {
        worker->RequestStop();
        retired_.Workers.push_back(std::move(worker));
    }
}

// Retires every worker and forgets every source; candidates are kept, so a restart can use them
// again.
void TDownTask::DropServerSources() {
    for (TP2SDownSource& source : serverSources_) {
        RetireWorker(std::move(source.Worker));
    }
    serverSources_.clear();
}

// Only the waiting list goes; running workers are untouched.
void TDownTask::DropServerCandidates() {
    serverCandidates_.clear();
}

// Linear search by id. The pointer is into serverSources_ and stays valid only until that vector
// is next changed, so callers use it under lock_ and before any push or erase.
TP2SDownSource* TDownTask::FindServerSource(int sourceId) {
    for (TP2SDownSource& source : serverSources_) {
        if (source.SourceId == sourceId) {
            return &source;
        }
    }
    return nullptr;
}

// takeLock is false for callers that already hold lock_ (ResolveDone, ServerSourceTimers). An
// empty URL, one starting with the manager's UrlProtocolHead, or a list already past
// kMaxServerCandidates is refused. Duplicates are judged on ResolvedUrl, ignoring case.
void TDownTask::AddServerSource(const TP2SSourceInfo& info, bool takeLock) {
    std::unique_lock<std::recursive_mutex> guard(lock_, std::defer_lock);
    if (takeLock) {
        guard.lock();
    }
    if (info.Url.empty() || StartsWithNoCase(info.Url, manager_.UrlProtocolHead) ||
        serverCandidates_.size() > kMaxServerCandidates) {
        return;
    }
    const bool duplicate =
        std::any_of(serverCandidates_.begin(), serverCandidates_.end(), [&](const auto& c) {
            return ::strcasecmp(c.ResolvedUrl.c_str(), info.ResolvedUrl.c_str()) == 0;
        });
    if (duplicate) {
        return;
    }
    // Added at the front while ServerSourcePass takes from the back, so these candidates are tried
    // in the order they came. Entries that StartWorkers and ServerSourceTimers push at the back
    // are taken before them.
    serverCandidates_.insert(serverCandidates_.begin(), info);
    if (State() == TTaskState::Waiting && SlotFree()) {
        SetState(TTaskState::Connecting);
    }
}

// While some segment hash is unknown, bytes from two versions of the file cannot be told apart, so
// a source's validator must keep matching.
bool TDownTask::VersionsMatter() const {
    return !fileManager_->AllSegHashesKnown();
}

// Keeps at most one validator per URL. An empty one, or one equal to what is kept, changes
// nothing. A changed one replaces the old. A new URL is added only below kMaxKeptValidators. The
// sidecar is written only after a change and only once the file is open.
void TDownTask::RememberValidator(const TSourceValidator& validator) {
    if (validator.Empty() || validator.Url.empty()) {
        return;
    }
    const auto known = std::find_if(validators_.begin(), validators_.end(),
                                    [&](const TSourceValidator& v) { return v.Url == validator.Url; });
    if (known != validators_.end()) {
        if (*known == validator) {
            return;
        }
        *known = validator;
    } else if (validators_.size() < kMaxKeptValidators) {
        validators_.push_back(validator);
    } else {
        return;
    }
    if (fileOpened_.load()) {
        SaveValidatorSidecar(fileManager_->Param().CfgFileName, validators_);
    }
}

// The URL is logged without its password and recorded once in changedUrls_, which StartWorkers
// checks so the URL never gets a worker again. Its candidates and workers are then removed.
void TDownTask::DropChangedSource(const std::string& url) {
    manager_.LogInfo(std::string(kSourceChangedText) + ": " + StripUrlPassword(url));
    if (std::find(changedUrls_.begin(), changedUrls_.end(), url) == changedUrls_.end()) {
        changedUrls_.push_back(url);
    }
    std::erase_if(serverCandidates_, [&](const TP2SSourceInfo& c) { return c.Url == url; });
    // Walks backwards so that erasing index i does not shift the entries still to be visited.
    for (std::size_t i = serverSources_.size(); i-- > 0;) {
        if (serverSources_[i].Url == url) {
            ++serverSourcesDropped_;
            RetireWorker(std::move(serverSources_[i].Worker));
            serverSources_.erase(serverSources_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    FailWhenOnlyChangedSourcesWere();
}

void TDownTask::FailWhenOnlyChangedSourcesWere() {
    // Without a hash the index servers can bring no other source: once the
    // changed ones are gone and nothing else is left or being resolved, the
    // task cannot go on without mixing versions.
    const TTaskState state = State();
    // Any source, candidate or resolver still present, a known file hash, completion, or a state
    // already past downloading keeps the task going. So does an empty changedUrls_, since only a
    // changed source may cause this failure.
    if (changedUrls_.empty() || !serverSources_.empty() || !serverCandidates_.empty() ||
        !resolvers_.empty() || !peerSources_.empty() || !peerCandidates_.empty() ||
        !IsZeroDigest(fileManager_->Param().FileHash) || complete_.load() || state == TTaskState::Stopped ||
        state == TTaskState::Verifying || state == TTaskState::Completed || state == TTaskState::Failed) {
        return;
    }
    failReason_ = kSourceChangedText;
    resolving_ = false;
    SetState(TTaskState::Failed);
}

// Called for the task's own address only; each failure replaces the stored reason text.
void TDownTask::OwnAddressFailed(const TResolveUrl& resolver) {
    ownAddressReason_ = ResolveReasonText(resolver);
    ++ownAddressFailures_;
    // A passing fault (a 503, a refused connection) is tried again a few times.
    if (ResolveFailureIsFinal(resolver) || ownAddressFailures_ >= manager_.Tuning.OwnAddressAttempts) {
        ownAddressSettled_ = true;
    }
    // Settling may have removed the last obstacle to failing the task.
    FailWhenNoSourceCan();
}

// Fails the task only when nothing is left to try and each way of finding the file has given its
// last word. For a task that started from its own address, that means the address is settled and,
// with the peer service, the index has answered or stayed silent long enough.
void TDownTask::FailWhenNoSourceCan() {
    const TTaskState state = State();
    if (!serverSources_.empty() || !serverCandidates_.empty() || !resolvers_.empty() ||
        !peerSources_.empty() || !peerCandidates_.empty() || complete_.load() ||
        state == TTaskState::Stopped || state == TTaskState::Verifying || state == TTaskState::Completed ||
        state == TTaskState::Failed) {
        return;
    }
    const TDownTaskParam& param = fileManager_->Param();
    const TUrlKind kind = ClassifyUrl(param.SourceUrl);
    // A pick code is judged by the restart budget in ResolveDone, not here.
    if (kind == TUrlKind::PickCode) {
        return; // its look-up at the web API keeps a budget of its own
    }
    const bool ownAddress = kind == TUrlKind::Http || kind == TUrlKind::Ftp;
    // An own HTTP or FTP address still being retried may yet deliver.
    if (ownAddress && !ownAddressSettled_) {
        return;
    }
    const bool service = manager_.HasPeerService();
    // The peer side settled without the service ever being reached.
    bool silent = false;
    if (service) {
        // Without a hash only the URL look-up can bring peers. Silence is assumed when that
        // look-up settled through tries that never went out, so fewer than kUrlLookupAttempts
        // reached the index.
        if (IsZeroDigest(param.FileHash)) {
            // Only the index's answer about the address can name the file for peers.
            if (ownAddress && !UrlLookupSettled()) {
                return;
            }
            // The index does not answer addresses it does not know: only a look-up
            // that never went out tells of a silent service.
            silent = ownAddress && !urlQuery_.Answered && urlQuery_.Count < kUrlLookupAttempts;
        } else if (peerQuery_.Waiting || (!lastPeerListEmpty_ && peerQuery_.Unanswered <= 3)) {
            // With a hash, a peer query still in flight, or a last list that was not empty while
            // at most three queries went unanswered, means peers may still come. Reaching the next
            // branch with a non-empty last list means more than three went unanswered, hence
            // silent.
            return;
        } else {
            // The index answers every peer-list query, an empty list included.
            silent = !lastPeerListEmpty_;
        }
    }
    // For an own address with the peer service and a silent index, the reason reads as the
    // address's reason, then ", and ", the no-peer text and the silent-service text in brackets.
    std::string peers = kNoPeerHasFileText;
    if (silent) {
        peers += std::string(" (") + kServiceSilentText + ")";
    }
    if (!ownAddress) {
        failReason_ = service ? peers : kNoSourceText;
    } else {
        failReason_ = service ? ownAddressReason_ + ", and " + peers : ownAddressReason_;
    }
    manager_.LogInfo(StripUrlPassword(param.SourceUrl) + ": " + failReason_);
    resolving_ = false;
    SetState(TTaskState::Failed);
}

// info is taken by value: its WorkerCount is raised per new worker, and a copy parked as a
// candidate carries that count. Changed URLs, unknown schemes, a finished file or a missing block
// map start nothing.
void TDownTask::StartWorkers(TP2SSourceInfo info) {
    const int kind = WorkerKind(info.ResolvedUrl);
    if (info.ResolvedUrl.empty() || kind == 0 || complete_.load() || !fileManager_->HasBlockMap() ||
        std::find(changedUrls_.begin(), changedUrls_.end(), info.Url) != changedUrls_.end()) {
        return;
    }
    TSourceValidator expected;
    // A kept validator is handed to the workers only while versions matter; once all segment
    // hashes are known the workers expect nothing.
    if (const TSourceValidator* known = FindValidator(validators_, info.Url);
        known != nullptr && VersionsMatter()) {
        expected = *known;
    }
    // At least one worker per source even if the tuning says 0.
    const auto maxPerSource = static_cast<std::int32_t>(std::max(1, manager_.Tuning.MaxWorkersPerSource));
    // Workers already fetching this URL count against its two.
    const auto existing = static_cast<std::int32_t>(std::count_if(
        serverSources_.begin(), serverSources_.end(), [&](const auto& s) { return s.Url == info.Url; }));
    // With a limit of 2 and one worker already on this URL, one more is started and the next pass
    // of the loop stops.
    info.WorkerCount = std::max(info.WorkerCount, existing);
    const bool sequential =
        std::find(noRangeUrls_.begin(), noRangeUrls_.end(), info.Url) != noRangeUrls_.end();
    // A URL found to ignore ranges is read by one worker only, from its start.
    if (sequential) {
        info.RangeOk = false;
    }
    const auto segments = static_cast<std::size_t>(fileManager_->SegmentCount());
    const TDownTaskParam& param = fileManager_->Param();
    // Each pass starts at most one worker; the checks below stop early.
    for (std::size_t attempt = 0; attempt < kMaxServerSources; ++attempt) {
        if (info.WorkerCount >= maxPerSource) {
            break;
        }
        // Without ranges a second worker would just read the file from its start again.
        if (!info.RangeOk && !serverSources_.empty()) {
            break;
        }
        // Once the leading segment is the last one, extra workers would only compete for the tail.
        if (!serverSources_.empty() && fileManager_->LeadingSegment() >= fileManager_->SegmentCount() - 1) {
            break;
        }
        // No room for another worker: the source waits as a candidate, unless its own limit is
        // met.
        if (serverSources_.size() >= kMaxServerSources || serverSources_.size() >= segments) {
            if (info.WorkerCount < maxPerSource) {
                serverCandidates_.push_back(info);
            }
            break;
        }
        // DownType 3 keeps to a single worker.
        if (param.DownType == 3 && !serverSources_.empty()) {
            break;
        }
        // Ids run 0 to 999 and wrap: after 999 comes 0.
        nextSourceId_ = (nextSourceId_ + 1) % 1000;
        TP2SDownSource source;
        source.SourceId = nextSourceId_;
        try {
            source.Worker =
                std::make_unique<TP2SDownFile>(info.Referer, info.ResolvedUrl, kind, source.SourceId);
        } catch (const std::exception& e) {
            manager_.LogInfo(e.what());
            break;
        }
        const std::uint32_t now = GetTickCount();
        // The same value ServerData sets on each delivery; ServerSourceTimers extends a deadline
        // only for sources in it.
        source.State = 3;
        source.Referer = info.Referer;
        source.Url = info.Url;
        source.ResolvedUrl = info.ResolvedUrl;
        // Pushed forward on every delivery; ServerSourceTimers counts a retry each time it passes.
        source.Deadline = now + manager_.Tuning.SourceDeadline;
        source.StartTick = now;
        source.Sequential = sequential;
        TP2SDownFile& worker = *source.Worker;
        worker.VisitReferer = info.VisitReferer;
        worker.Expected = expected;
        // Both callbacks are invoked by the worker and take lock_ themselves; they find their
        // source through the worker's id.
        worker.OnRequestRange = [this](TP2SDownFile& sender, std::int64_t& start, std::int64_t& end,
                                       std::int64_t prevEnd) { GetRange(sender, start, end, prevEnd); };
        worker.OnReceiveData = [this](TP2SDownFile& sender, const std::byte* data, std::int64_t position,
                                      int count) { ServerData(sender, data, position, count); };
        worker.OnProxySettings = manager_.OnProxySettings;
        // The source is listed before the worker starts, so a range request arriving at once finds
        // it. The worker reference stays valid through the move because the worker lives on the
        // heap.
        serverSources_.push_back(std::move(source));
        worker.Start(param.FileSize);
        ++info.WorkerCount;
    }
}

// start and end of 0 mean no range; they are set before the lock, so every early return hands out
// nothing.
void TDownTask::GetRange(TP2SDownFile& worker, std::int64_t& start, std::int64_t& end, std::int64_t prevEnd) {
    start = 0;
    end = 0;
    const TGuard guard(lock_);
    const TTaskState state = State();
    if (shuttingDown_.load() || complete_.load() || !fileManager_->HasBlockMap() ||
        (state != TTaskState::Connecting && state != TTaskState::Downloading)) {
        return;
    }
    TP2SDownSource* source = FindServerSource(worker.SourceId());
    if (source == nullptr) {
        return; // dropped meanwhile
    }
    TFileManager& fm = *fileManager_;
    const TDownTaskParam& param = fm.Param();
    const std::int64_t segmentBytes = static_cast<std::int64_t>(fm.PiecesPerSegment()) * kPieceSize;
    if (source->Sequential) {
        // A server that ignores ranges answers every request from the start
        // of the file, so its worker reads the file in order, segment by
        // segment on one answer; finished pieces it passes are counted as duplicates.
        const std::int64_t from = prevEnd < 0 ? 0 : prevEnd;
        if (from < param.FileSize) {
            start = from;
            end = std::min((from / segmentBytes + 1) * segmentBytes, param.FileSize);
        }
        return;
    }
    const std::int64_t pieceCount = fm.PieceCount();
    const std::int64_t piecesPerSegment = fm.PiecesPerSegment();
    const int mode = SchedulingMode();
    // With 100 pieces: while piece 91 is not finished, every worker is sent from piece 90 to the
    // end of the file.
    if (param.DownType == 3 && pieceCount > 11 && fm.PieceState(pieceCount - 9) != kPieceFinished) {
        // A sequential file plays from its start but needs its tail first.
        start = (pieceCount - 10) * kPieceSize;
        end = param.FileSize;
        return;
    }
    // The segment before the one prevEnd ends in: a prevEnd of exactly three segments gives 2, and
    // a prevEnd below one segment (including -1) gives -1, since integer division truncates toward
    // zero.
    const auto left = static_cast<std::int32_t>(prevEnd / (piecesPerSegment * kPieceSize) - 1);
    // A second pick with the flag set is tried only when the first finds nothing; a negative
    // result means no range.
    std::int32_t segment = fm.PickServerSegment(left, false, mode);
    if (segment < 0) {
        segment = fm.PickServerSegment(left, true, mode);
    }
    if (segment < 0) {
        return;
    }
    const TSegment& chosen = fm.Segment(segment);
    // The range skips the segment's leading run of pieces. With 8 pieces per segment, segment 2
    // and a LeadingRun of 3, it runs from piece 19 up to the start of piece 24, clipped to the
    // file size.
    const std::int64_t first = (chosen.LeadingRun + segment * piecesPerSegment) * kPieceSize;
    const std::int64_t last = std::min((segment + 1) * piecesPerSegment * kPieceSize, param.FileSize);
    if (first < last) {
        start = first;
        end = last;
        // Only the first range handed out is kept; ServerSourceTimers reads a FirstStart above 0
        // with no bytes as a server that refused a range.
        if (source->FirstStart < 0) {
            source->FirstStart = first;
        }
    }
}

void TDownTask::ServerData(TP2SDownFile& worker, const std::byte* data, std::int64_t position, int count) {
    auto pastDownloading = [this] {
        const TTaskState state = State();
        return state == TTaskState::Verifying || state == TTaskState::Stopped ||
               state == TTaskState::Completed || state == TTaskState::Failed;
    };
    // Null or empty deliveries and tasks already verifying or ended take nothing.
    if (complete_.load() || pastDownloading() || data == nullptr || count <= 0) {
        return;
    }
    // Wait for the budgets without holding the task lock. The per-task limit
    // holds for server data as well as for peers.
    while (manager_.DownBudget() < 1 || taskBudget_.load() < 1) {
        worker.SetReadSize(kThrottledReadSize);
        if (complete_.load() || shuttingDown_.load() || !manager_.Active() || pastDownloading()) {
            return;
        }
        // Well within a slice of the budget, so that none goes by unused.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::int32_t budget = std::min(manager_.DownBudget(), taskBudget_.load());
    // With a budget of 100 units the read size becomes 100 pieces' worth, capped at 512 KiB; below
    // 8 units it drops to 1 KiB.
    if (budget < 8) {
        worker.SetReadSize(kThrottledReadSize);
    } else {
        // Never read much more than the budget at hand in one go.
        worker.SetReadSize(static_cast<int>(
            std::min<std::int64_t>(static_cast<std::int64_t>(budget) * kPieceSize, kUnthrottledReadSize)));
    }

    bool verify = false;
    {
        const TGuard guard(lock_);
        TP2SDownSource* source = FindServerSource(worker.SourceId());
        // The id alone is not enough: the source may have been dropped and its id reused by a
        // newer worker, whose list entry must not take this data.
        if (source == nullptr || source->Worker.get() != &worker || complete_.load() || pastDownloading()) {
            return;
        }
        const std::uint32_t now = GetTickCount();
        source->Deadline = now + manager_.Tuning.SourceDeadline;
        source->Retries = 0;
        source->State = 3;
        const auto kib =
            static_cast<std::int32_t>((static_cast<std::int64_t>(count) + kPieceSize - 1) / kPieceSize);
        manager_.ConsumeDownBudget(kib);
        taskBudget_.fetch_sub(kib);
        manager_.AddDownloadBytes(count);

        TFileManager& fm = *fileManager_;
        const std::int64_t fileSize = fm.Param().FileSize;
        // No block map or an offset outside the file: the bytes are charged and counted, but not
        // written.
        if (!fm.HasBlockMap() || position < 0 || position >= fileSize) {
            return;
        }
        // Bytes past the end of the file are not the file's.
        const std::int64_t length = std::min<std::int64_t>(count, fileSize - position);
        piecesReceived_ += (length + kPieceSize - 1) / kPieceSize;
        if (State() != TTaskState::Downloading) {
            SetState(TTaskState::Downloading);
        }
        lastDataTick_ = now;
        // Pieces finished already (by a second worker in the endgame, or
        // passed again by a server without ranges) keep their bytes: their
        // segment may be hashed already.
        const std::int64_t lastTouched = (position + length - 1) / kPieceSize;
        bool anyOpen = false;
        // Stops at the first piece not yet finished; only then is anything written.
        for (std::int64_t piece = position / kPieceSize; piece <= lastTouched && !anyOpen; ++piece) {
            anyOpen = fm.PieceState(piece) != kPieceFinished;
        }
        if (!anyOpen) {
            // Every touched piece was finished already, so all of them count as duplicates and
            // nothing is written.
            duplicatePieces_ += static_cast<std::int32_t>(lastTouched - position / kPieceSize + 1);
        } else if (fm.WriteData(std::span<const std::byte>(data, static_cast<std::size_t>(length)),
                                position)) {
            // Only pieces the delivery covers whole are finished; the last
            // piece of the file is whole when the delivery reaches the end.
            const std::int64_t end = position + length;
            const std::int64_t pieceCount = fm.PieceCount();
            // With the piece size P, a delivery of 2P bytes at P/2 ends at 2.5P: firstPiece rounds
            // up to 1, endPiece rounds down to 2, so only piece 1 is marked.
            const std::int64_t firstPiece = (position + kPieceSize - 1) / kPieceSize;
            const std::int64_t endPiece = end >= fileSize ? pieceCount : end / kPieceSize;
            std::int64_t added = 0;
            for (std::int64_t piece = firstPiece; piece < endPiece; ++piece) {
                // A piece already marked adds no bytes; it counts as a duplicate.
                if (fm.MarkPiece(piece, kPieceFinished)) {
                    const std::int64_t tail = fileSize % kPieceSize;
                    // The last piece adds only the file's remainder, so downloadedBytes_ never
                    // passes the file size.
                    added += piece == pieceCount - 1 && tail != 0 ? tail : kPieceSize;
                } else {
                    ++duplicatePieces_;
                }
            }
            downloadedBytes_ += added;
            sessionBytes_ += added;
            source->Bytes += length;
            serverBytes_ += length;
            // The whole file is checked after each write; verification starts while the lock is
            // still held.
            verify = RecomputeComplete();
        }
        if (verify) {
            BeginVerification();
        }
    }
}

// Stores the result in complete_ as well, which other paths read without the lock.
bool TDownTask::RecomputeComplete() {
    const bool all = fileManager_->AllFinished();
    complete_ = all;
    return all;
}

void TDownTask::ServerSourcePass() {
    const std::uint32_t now = GetTickCount();
    const TDownTaskParam& param = fileManager_->Param();
    // A source-list query unanswered for 6 s counts once; after two such, the next try waits 60 s,
    // otherwise it is asked again at once.
    if (!serverQuery_.Answered && serverQuery_.Waiting && TicksBetween(serverQuery_.SentTick, now) > 6000) {
        ++serverQuery_.Unanswered;
        serverQuery_.Waiting = false;
        if (serverQuery_.Unanswered >= 2) {
            serverQuery_.NextDue = now + 60000;
        } else {
            QueryServerSources();
        }
    }
    if (!serverQuery_.Answered && TickDeadlineReached(serverQuery_.NextDue, now)) {
        // The gap grows with the number sent: with Total at 2 the next query is 15 s away. It is
        // asked only while there is room, no candidate waits and the hash is known.
        serverQuery_.NextDue = now + static_cast<std::uint32_t>(serverQuery_.Total + 1) * 5000U;
        if (serverSources_.size() < kMaxServerSources && serverCandidates_.empty() &&
            !IsZeroDigest(param.FileHash)) {
            QueryServerSources();
        }
    }
    const TTaskState state = State();
    if (state != TTaskState::Waiting && state != TTaskState::Connecting && state != TTaskState::Downloading) {
        return;
    }
    if (serverSources_.size() >= kMaxServerSources) {
        return;
    }
    bool used = false;
    const auto segments = static_cast<std::size_t>(fileManager_->SegmentCount());
    // Candidates are taken only while there are fewer workers than segments, or none at all.
    if (!serverCandidates_.empty() && (serverSources_.size() < segments || serverSources_.empty())) {
        const std::size_t places = kMaxServerSources - serverSources_.size();
        std::size_t taken = 0;
        // Entries without a URL, or whose URL already has a worker, are discarded without using a
        // place.
        while (!serverCandidates_.empty() && taken < places) {
            TP2SSourceInfo info = std::move(serverCandidates_.back());
            serverCandidates_.pop_back();
            const bool active = std::any_of(serverSources_.begin(), serverSources_.end(),
                                            [&](const auto& s) { return s.Url == info.Url; });
            if (info.ResolvedUrl.empty() || active) {
                continue;
            }
            // Resolved candidates start workers at once; the others go through a resolver first,
            // whose result arrives in ResolveDone.
            if (info.Resolved) {
                StartWorkers(info);
            } else {
                ResolveSource(info.Referer, info.ResolvedUrl, info.VisitReferer);
            }
            ++taken;
            used = true;
        }
    }
    // Nothing started and nothing running: a source query still open keeps the task Connecting; an
    // answered one with no peers and no restarts left moves it to Waiting.
    if (!used && serverSources_.empty()) {
        if (!serverQuery_.Answered || serverQuery_.Waiting) {
            if (State() != TTaskState::Downloading) {
                SetState(TTaskState::Connecting);
            }
        } else if (peerSources_.empty() && peerCandidates_.empty() && State() != TTaskState::Downloading &&
                   restartBudget_.load() <= 0) {
            SetState(TTaskState::Waiting);
        }
    }
}

void TDownTask::ServerSourceTimers() {
    const std::uint32_t now = GetTickCount();
    std::vector<TP2SSourceInfo> restart;
    std::vector<std::string> changed;
    // Backwards, so erasing index i leaves the remaining indices valid.
    for (std::size_t i = serverSources_.size(); i-- > 0;) {
        TP2SDownSource& source = serverSources_[i];
        if (source.Worker != nullptr && source.Worker->SourceChanged()) {
            // Not a server that ignores ranges: one whose file is another now.
            if (std::find(changed.begin(), changed.end(), source.Url) == changed.end()) {
                changed.push_back(source.Url);
            }
            // While versions matter such a source is kept here and dropped for good after the
            // loop.
            if (VersionsMatter()) {
                continue;
            }
            // The segment hashes judge its bytes: only its new version is learnt again.
            TP2SSourceInfo again;
            again.Referer = source.Referer;
            again.Url = source.Url;
            // Resolved is left false, so ServerSourcePass sends the address through a resolver
            // again.
            again.ResolvedUrl = source.Url;
            again.VisitReferer = source.Worker->VisitReferer;
            again.RangeOk = true;
            AddServerSource(again, false);
            ++serverSourcesDropped_;
            RetireWorker(std::move(source.Worker));
            serverSources_.erase(serverSources_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        bool drop = source.Worker == nullptr || source.Worker->Stopped();
        // Each passed deadline is one retry; the third drops the source. Only a source in state 3
        // gets a new deadline, so any other is counted again on the next pass.
        if (!drop && TickDeadlineReached(source.Deadline, now)) {
            ++source.Retries;
            if (source.Retries >= 3) {
                drop = true;
            } else if (source.State == 3) {
                source.Deadline = now + manager_.Tuning.SourceDeadline;
            }
        }
        if (drop) {
            // A worker that ended without a byte after asking for a range
            // past the start met a server that does not honour ranges.
            if (source.Bytes == 0 && source.FirstStart > 0 && source.Worker != nullptr &&
                source.Worker->Stopped() &&
                std::find(noRangeUrls_.begin(), noRangeUrls_.end(), source.Url) == noRangeUrls_.end()) {
                noRangeUrls_.push_back(source.Url);
                // The workers still reading that server from its start go on in
                // order on their answers: a jump would be refused as well, and
                // the file would wait for a stall restart.
                for (TP2SDownSource& other : serverSources_) {
                    if (other.Url == source.Url && other.SourceId != source.SourceId) {
                        other.Sequential = true;
                    }
                }
            }
            // Once per source, a server that ignores ranges is read again from its
            // start at once when its last worker ends, rather than after a stall.
            if (source.Worker != nullptr &&
                std::find(noRangeUrls_.begin(), noRangeUrls_.end(), source.Url) != noRangeUrls_.end()) {
                TP2SSourceInfo info;
                info.Referer = source.Referer;
                info.Url = source.Url;
                info.ResolvedUrl = source.ResolvedUrl;
                info.VisitReferer = source.Worker->VisitReferer;
                info.Resolved = true;
                restart.push_back(std::move(info));
            }
            ++serverSourcesDropped_;
            RetireWorker(std::move(source.Worker));
            serverSources_.erase(serverSources_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Applied after the loop; a URL restarts only when no worker or candidate of it remains, and
    // only once, as sequentialRestarts_ records.
    for (TP2SSourceInfo& info : restart) {
        const auto sameUrl = [&](const auto& s) { return s.Url == info.Url; };
        if (complete_.load() || std::any_of(serverSources_.begin(), serverSources_.end(), sameUrl) ||
            std::any_of(serverCandidates_.begin(), serverCandidates_.end(), sameUrl) ||
            std::find(sequentialRestarts_.begin(), sequentialRestarts_.end(), info.Url) !=
                sequentialRestarts_.end()) {
            continue;
        }
        sequentialRestarts_.push_back(info.Url);
        serverCandidates_.push_back(std::move(info));
    }
    // Done after the loop because DropChangedSource erases from serverSources_, which the loop
    // indexes.
    if (VersionsMatter()) {
        for (const std::string& url : changed) {
            DropChangedSource(url);
        }
    }
}

void TDownTask::SchedulePass() {
    {
        const TGuard guard(lock_);
        const TTaskState state = State();
        if (state != TTaskState::Connecting && state != TTaskState::Downloading) {
            return;
        }
        if (startTick_.load() == 0) {
            // OR-ing in 1 keeps the value nonzero, since 0 means not yet set: a tick of 0 becomes
            // 1.
            startTick_ = GetTickCount() | 1U;
        }
        // A write failure may fail the task, which ends this pass.
        fileManager_->ProcessWriteFailures();
        if (State() == TTaskState::Failed) {
            return;
        }
        const TDownTaskParam& param = fileManager_->Param();
        // The file is opened once, when the size is known; openTried_ prevents further attempts.
        if (!fileOpened_.load() && param.FileSize > 0 && !openTried_) {
            if (!OpenFile()) {
                return;
            }
        }
        if (complete_.load()) {
            return;
        }
        if (fileOpened_.load() && RecomputeComplete()) {
            // Everything is on disk already (a task loaded after its last piece).
            BeginVerification();
            return;
        }
        UrlLookupPass();
        const std::int32_t activePeers = PeerSourcePass();
        PeerTimerStep();
        const std::int32_t peerLimit = manager_.MaxSourceCount.load();
        // Server sources are worked when peers leave room and no peer candidate waits, when peers
        // are full but the total speed is under 153,600, or after a restart following
        // verification.
        if ((activePeers < peerLimit && peerCandidates_.empty()) ||
            (activePeers >= peerLimit && totalSpeed_.load() < 153600) || restartedAfterVerify_) {
            ServerSourcePass();
        }
        ServerSourceTimers();
        // Runs after the timers so that sources just dropped count as gone.
        FailWhenNoSourceCan();
    }
    // Called outside the lock: it reads lastDataTick_ first and takes lock_ only once data has
    // stopped.
    StallCheck();
}

void TDownTask::StallCheck() {
    // Data within the stall interval means nothing to do, and no lock is taken.
    if (TicksSince(lastDataTick_.load()) < manager_.Tuning.StallInterval) {
        return;
    }
    const TGuard guard(lock_);
    const TTaskState state = State();
    if ((state != TTaskState::Connecting && state != TTaskState::Downloading) || complete_.load()) {
        return;
    }
    // The connections that gave nothing go: a restart makes new ones.
    DropServerSources();
    // With no restarts left the task waits instead of starting again.
    if (restartBudget_.load() < 1) {
        SetState(TTaskState::Waiting);
        return;
    }
    --restartBudget_;
    // Reset so that the next stall check waits a full interval for the new connections.
    lastDataTick_ = GetTickCount();
    Start();
}

} // namespace ravix
