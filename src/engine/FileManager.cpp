/*
 * Manages one download's on-disk file and its progress. It creates the temporary file, trying
 * numbered names when the plain one is in use, and sizes it. Writes go through an optional write
 * cache, or straight to the file when there is none. A bitmap records which pieces have reached
 * disk, and segments of pieces track which are finished and which are taken by server or peer
 * workers. The owner's recursive task lock guards the segments and is taken before mutex_, which
 * guards the file and cache; bitmapMutex_ guards the on-disk bitmap that write-out callbacks
 * update. Finished segments are queued to a hash thread, and BuildBlockMap must run before any
 * write or pick, since an empty segment list makes writes fail and picks return -1.
 */
#include "engine/FileManager.h"

#include "engine/PieceBitmap.h"
#include "engine/ResumeFile.h"
#include "engine/ResumeValidator.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

using TTaskGuard = std::lock_guard<std::recursive_mutex>;

} // namespace

// The hash thread calls HashJob for each segment queued to it; cacheOwner_ may be null, in which
// case AttachCache attaches no cache and WriteRun writes straight to the file.
TFileManager::TFileManager(TFileManagerOwner& owner, TWriteCacheMsg* cacheOwner)
    : owner_(owner), cacheOwner_(cacheOwner), hashThread_(std::make_unique<TCalcSegmentHashThread>(
                                                  [this](std::int32_t segment) { HashJob(segment); })) {}

TFileManager::~TFileManager() {
    // The hash thread's callback captures this, so it is stopped and joined here before any member
    // it could touch is destroyed.
    Shutdown();
}

void TFileManager::Shutdown() {
    // Abort comes first so waiters on hashingDone_ wake and SegmentFinished stops queueing; the
    // file is closed only after the hash thread has joined.
    Abort();
    hashThread_->Stop();
    hashThread_->Join();
    // No task lock here: the owner may already be partly gone.
    const std::lock_guard lock(mutex_);
    CloseFileLocked();
}

void TFileManager::Abort() {
    cancel_ = true;
    { const std::lock_guard lock(hashingMutex_); }
    hashingDone_.notify_all();
}

bool TFileManager::Cancelled() const {
    // The external abort flag is optional; a null pointer counts as not aborted.
    return cancel_.load() || (externalAbort_ != nullptr && externalAbort_->load());
}

void TFileManager::SetCheckSegmentHashes(bool check) {
    checkSegmentHashes_ = check;
}

bool TFileManager::ValidSegment(std::int32_t segment) const {
    return segment >= 0 && static_cast<std::size_t>(segment) < segments_.size();
}

// ---------------------------------------------------------------- the file

bool TFileManager::CreateTempFile() {
    const TTaskGuard task(owner_.TaskLock());
    const std::lock_guard lock(mutex_);
    // Cleared on every call, so OpenError reports only this call's failure, or an empty string on
    // success.
    openError_.clear();
    // When the file is already open, naming is skipped and only sizing, the resume name, the cache
    // and the resume save are applied again.
    if (!tempFile_.IsOpen()) {
        const TPathParts parts = SplitPath(param_.DestFileName);
        const std::string firstTemp = parts.Directory + kTempFilePrefix + parts.File;
        const auto fail = [&](const std::string& path, int error) {
            openError_ = path + ": " + std::generic_category().message(error);
            return false;
        };
        if (parts.File.empty()) {
            // A destination with no file part names a folder, reported as EISDIR against the
            // destination path.
            return fail(param_.DestFileName, EISDIR);
        }
        if (!parts.Directory.empty()) {
            std::error_code ec;
            // create_directories returns false with no error when the folder already exists; only
            // a real error triggers the one retry.
            if (!std::filesystem::create_directories(parts.Directory, ec) && ec) {
                ec.clear();
                std::filesystem::create_directories(parts.Directory, ec);
            }
            std::error_code statError;
            if (!std::filesystem::is_directory(parts.Directory, statError)) {
                // A file where the folder should be says more than "exists".
                const std::filesystem::path folder = std::filesystem::path(parts.Directory).parent_path();
                const bool taken =
                    std::filesystem::exists(std::filesystem::symlink_status(folder, statError));
                // Error choice: ENOTDIR when something exists at the parent path, otherwise the
                // create error, otherwise ENOENT.
                return fail(firstTemp, taken ? ENOTDIR : (ec ? ec.value() : ENOENT));
            }
        }
        bool created = false;
        int lastError = 0;
        // Tries up to kTempNameAttempts names: n = 0 is the plain name, then Stem(n)Extension, so
        // a plain "movie.mkv" in use leads to "movie(1).mkv", then "movie(2).mkv", each with
        // kTempFilePrefix before it for the temp name.
        for (int n = 0; n < kTempNameAttempts && !created; ++n) {
            const std::string file =
                n == 0 ? parts.File : parts.Stem + "(" + std::to_string(n) + ")" + parts.Extension;
            const std::string dest = parts.Directory + file;
            const std::string temp = parts.Directory + kTempFilePrefix + file;
            std::error_code ec;
            // A numbered name must not walk onto a finished file or another
            // task's resume file; the plain name was chosen by the task.
            if (n > 0 &&
                (std::filesystem::exists(dest, ec) || std::filesystem::exists(ResumeFileNameOf(dest), ec))) {
                continue;
            }
            // Ok records the chosen names in param_ and ends the loop; InUse keeps the error and
            // moves to the next number; Failed gives up at once.
            switch (tempFile_.Create(temp)) {
            case TTempFile::TOpenStatus::Ok:
                param_.FileName = file;
                param_.DestFileName = dest;
                param_.TempFileName = temp;
                created = true;
                break;
            case TTempFile::TOpenStatus::InUse:
                lastError = tempFile_.LastError();
                break;
            case TTempFile::TOpenStatus::Failed:
                return fail(temp, tempFile_.LastError());
            }
        }
        if (!created) {
            // With no name created, the last InUse error is reported, or EBUSY when every attempt
            // was skipped because its names were taken.
            return fail(firstTemp, lastError != 0 ? lastError : EBUSY);
        }
    }
    if (param_.FileSize > 0 && !tempFile_.SetSize(param_.FileSize)) {
        // errno is read right after SetSize, and the file is closed so a failed setup leaves no
        // half-prepared file open.
        const int error = errno;
        openError_ = param_.TempFileName + ": " + std::generic_category().message(error);
        CloseFileLocked();
        return false;
    }
    // Derived from the final destination, so a numbered name gets its own resume file.
    param_.CfgFileName = ResumeFileNameOf(param_.DestFileName);
    // Whatever was at the resume file's name is replaced whole by this task's
    // image, never deleted first: a task listed under that name is never
    // without its file. The versions sidecar is the task's to write again.
    RemoveFile(ValidatorSidecarNameOf(param_.CfgFileName));
    // The cache is attached before the resume image is saved and before any data write can arrive.
    AttachCache();
    SaveResumeLocked();
    return true;
}

std::string TFileManager::OpenError() const {
    const std::lock_guard lock(mutex_);
    return openError_;
}

// OnWriteOut becomes the cache's completion callback, so cached and direct writes mark the on-disk
// bitmap the same way.
void TFileManager::AttachCache() {
    // Under mutex_.
    if (cacheOwner_ != nullptr && tempFile_.IsOpen()) {
        cache_ = cacheOwner_->GetCache(&tempFile_,
                                       [this](TTempFile& stream, std::int64_t count, std::int64_t position,
                                              int error) { OnWriteOut(stream, count, position, error); });
    }
}

void TFileManager::CloseFile() {
    const std::lock_guard lock(mutex_);
    CloseFileLocked();
}

void TFileManager::CloseFileLocked() {
    // The cache is removed from its owner and detached before the file closes, so it goes away
    // before the stream it writes to.
    if (cache_ != nullptr) {
        if (cacheOwner_ != nullptr) {
            cacheOwner_->RemoveCache(&tempFile_);
        }
        cache_->Detach();
        cache_.reset();
    }
    tempFile_.Close();
}

void TFileManager::FlushCache() {
    // The cache pointer is copied under mutex_ and flushed outside it; the copy keeps the cache
    // alive if CloseFile resets cache_ meanwhile, and the wait does not hold mutex_.
    std::shared_ptr<TWriteCache> cache;
    {
        const std::lock_guard lock(mutex_);
        cache = cache_;
    }
    if (cache != nullptr) {
        cache->Flush(-1);
        cache->WaitForWriteOuts();
    }
}

bool TFileManager::IsFileOpen() const {
    const std::lock_guard lock(mutex_);
    return tempFile_.IsOpen();
}

bool TFileManager::WriteData(std::span<const std::byte> data, std::int64_t position) {
    const TTaskGuard task(owner_.TaskLock());
    const auto size = static_cast<std::int64_t>(data.size());
    // Fails with no block map, empty data, a negative position, or a range past FileSize;
    // comparing with FileSize - size avoids overflowing position + size.
    if (segments_.empty() || size == 0 || position < 0 || position > param_.FileSize - size) {
        return false;
    }
    // A piece that counts as finished keeps the bytes it has: its segment may
    // be hashed already, and a hashed segment is not read again before the
    // file is declared done. Such bytes are dropped here, whoever sends them.
    while (!data.empty()) {
        // Bytes from at to the end of its piece, capped by what is left: at two and a half pieces
        // in with three pieces of data left, it returns half a piece.
        auto pieceBytesAt = [&](std::int64_t at, std::size_t left) {
            return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(left),
                                                                   (at / kPieceSize + 1) * kPieceSize - at));
        };
        // Data is cut into the longest runs of whole pieces sharing one finished state; for data
        // spanning pieces 4 to 7 where only 5 is finished, runs are 4, 5 and 6 to 7, and only 4
        // and 6 to 7 are written.
        std::size_t run = 0;
        const bool finished = PieceFinished(position / kPieceSize);
        while (run < data.size()) {
            const std::int64_t at = position + static_cast<std::int64_t>(run);
            if (PieceFinished(at / kPieceSize) != finished) {
                break;
            }
            run += pieceBytesAt(at, data.size() - run);
        }
        if (!finished && !WriteRun(data.first(run), position)) {
            return false;
        }
        data = data.subspan(run);
        position += static_cast<std::int64_t>(run);
    }
    return true;
}

bool TFileManager::PieceFinished(std::int64_t piece) const {
    // No range check here; WriteData has already kept every position inside the file.
    const TSegment& segment = segments_[static_cast<std::size_t>(piece / geometry_.PiecesPerSegment)];
    return segment.PieceAt(static_cast<std::int32_t>(piece % geometry_.PiecesPerSegment)) == kPieceFinished;
}

bool TFileManager::WriteRun(std::span<const std::byte> data, std::int64_t position) {
    std::shared_ptr<TWriteCache> cache;
    {
        const std::lock_guard lock(mutex_);
        if (!tempFile_.IsOpen()) {
            return false;
        }
        if (cache_ == nullptr) {
            // No cache: straight to the file, marked once written.
            const int error = tempFile_.WriteAt(data, position);
            if (error == 0) {
                // Marking is done only after a successful write, reusing the cache callback path.
                OnWriteOut(tempFile_, static_cast<std::int64_t>(data.size()), position, 0);
            }
            return error == 0;
        }
        cache = cache_;
    }
    // Cache additions are cut at segment boundaries so each carries one segment index: with
    // segment size S, 30 bytes at S - 10 become 10 bytes for segment 0 and 20 for segment 1.
    const std::int64_t segmentBytes = geometry_.SegmentBytes();
    while (!data.empty()) {
        const std::int64_t segment = position / segmentBytes;
        const std::int64_t chunk = std::min<std::int64_t>(static_cast<std::int64_t>(data.size()),
                                                          (segment + 1) * segmentBytes - position);
        if (!cache->Add(data.first(static_cast<std::size_t>(chunk)), static_cast<std::int32_t>(segment),
                        position)) {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(chunk));
        position += chunk;
    }
    return true;
}

std::int64_t TFileManager::ReadPiece(std::span<std::byte> buffer, std::int64_t position) {
    const std::lock_guard lock(mutex_);
    if (!tempFile_.IsOpen()) {
        return 0;
    }
    const std::int64_t n = tempFile_.ReadAt(buffer, position);
    // A closed file or a read error both yield 0 bytes, the same as reading nothing.
    return n < 0 ? 0 : n;
}

void TFileManager::OnWriteOut(TTempFile& /*stream*/, std::int64_t count, std::int64_t position, int error) {
    const std::lock_guard lock(bitmapMutex_);
    // Takes bitmapMutex_ because it runs from cache write-outs as well as from WriteRun; empty or
    // negative writes are ignored entirely.
    if (count <= 0 || position < 0) {
        return;
    }
    if (error != 0) {
        // A failure is kept with its range and error, and writeFailed_ makes AllFinished return
        // false until BuildBlockMap clears it.
        writeFailures_.push_back(TWriteFailure{position, count, error});
        writeFailed_ = true;
        return;
    }
    ++writeOuts_;
    if (bitmapPieceCount_ == 0 || position >= bitmapFileSize_) {
        return;
    }
    // Only pieces the write covered whole count; the last piece of the file
    // is whole when the write reaches the end of the file.
    const std::int64_t end = position + count;
    // first rounds up and last rounds down unless the write reaches the end of file: with piece
    // size P, 2P bytes at P/2 end at 2.5P, giving pieces 1 to 1; if the file is 2.5P long, last
    // becomes the piece count 3 and pieces 1 and 2 are marked.
    const std::int64_t first = (position + kPieceSize - 1) / kPieceSize;
    const std::int64_t last = std::min<std::int64_t>(
        end >= bitmapFileSize_ ? bitmapPieceCount_ : end / kPieceSize, bitmapPieceCount_);
    for (std::int64_t piece = first; piece < last; ++piece) {
        SetBit(pieceBitmap_, piece);
    }
}

// ---------------------------------------------------------------- block map

bool TFileManager::BuildBlockMap() {
    const TTaskGuard task(owner_.TaskLock());
    // An invalid geometry for the file size leaves the previous map untouched and reports false.
    const TBlockGeometry g = BlockGeometryOf(param_.FileSize);
    if (!g.Valid()) {
        return false;
    }
    geometry_ = g;
    // Every segment starts over at its default state with its index and its own piece count; all
    // progress and pick markers are reset.
    segments_.assign(static_cast<std::size_t>(g.SegmentCount), TSegment{});
    for (std::int32_t i = 0; i < g.SegmentCount; ++i) {
        TSegment& segment = segments_[static_cast<std::size_t>(i)];
        segment.Index = i;
        segment.PieceCount = g.PiecesInSegment(i);
    }
    segmentBitmap_.assign(BitmapBytes(g.SegmentCount), 0);
    contiguousPieces_ = 0;
    leadingSegment_ = 0;
    scanStart_ = 0;
    ++mapEpoch_;
    {
        // The on-disk bitmap is reset under bitmapMutex_ because write-out callbacks read and set
        // it concurrently.
        const std::lock_guard lock(bitmapMutex_);
        pieceBitmap_.assign(BitmapBytes(g.PieceCount), 0);
        bitmapFileSize_ = param_.FileSize;
        bitmapPieceCount_ = g.PieceCount;
        writeFailures_.clear();
        writeFailed_ = false;
    }
    return true;
}

void TFileManager::RecountSegment(TSegment& segment) {
    // A segment without a piece array is uniform: all pieces finished or none, so done count and
    // leading run are either full or zero.
    if (!segment.HoldsPieceArray()) {
        const bool all = segment.UniformState == kPieceFinished;
        segment.DoneCount = all ? segment.PieceCount : 0;
        segment.LeadingRun = segment.DoneCount;
        return;
    }
    segment.DoneCount = static_cast<std::int32_t>(
        std::count(segment.PieceStates.begin(), segment.PieceStates.end(), kPieceFinished));
    segment.LeadingRun = 0;
    while (segment.LeadingRun < segment.PieceCount && segment.PieceAt(segment.LeadingRun) == kPieceFinished) {
        ++segment.LeadingRun;
    }
    // A fully done segment collapses to the uniform finished form.
    if (segment.DoneCount == segment.PieceCount) {
        segment.SetAllPieces(kPieceFinished);
    }
}

// Recomputes the finished prefix: with 4-piece segments, segments 0 and 1 finished and segment 2's
// leading run at 3, leadingSegment_ becomes 2 and contiguousPieces_ 11.
void TFileManager::RecountLeading() {
    leadingSegment_ = 0;
    contiguousPieces_ = 0;
    while (ValidSegment(leadingSegment_) && segments_[static_cast<std::size_t>(leadingSegment_)].Finished()) {
        contiguousPieces_ += segments_[static_cast<std::size_t>(leadingSegment_)].PieceCount;
        ++leadingSegment_;
    }
    if (ValidSegment(leadingSegment_)) {
        contiguousPieces_ += segments_[static_cast<std::size_t>(leadingSegment_)].LeadingRun;
    }
}

std::uint8_t TFileManager::PieceState(std::int64_t piece) {
    const TTaskGuard task(owner_.TaskLock());
    if (piece < 0 || piece >= geometry_.PieceCount || segments_.empty()) {
        // Out-of-range pieces, or having no map, report finished, so callers treat them as nothing
        // to fetch.
        return kPieceFinished;
    }
    const TSegment& segment = segments_[static_cast<std::size_t>(piece / geometry_.PiecesPerSegment)];
    return segment.PieceAt(static_cast<std::int32_t>(piece % geometry_.PiecesPerSegment));
}

// Returns true only when a piece's state really changes; pieces in finished segments are refused.
bool TFileManager::MarkPiece(std::int64_t piece, std::uint8_t state) {
    const TTaskGuard task(owner_.TaskLock());
    if (piece < 0 || piece >= geometry_.PieceCount || segments_.empty()) {
        return false;
    }
    TSegment& segment = segments_[static_cast<std::size_t>(piece / geometry_.PiecesPerSegment)];
    if (segment.Finished()) {
        return false;
    }
    const auto local = static_cast<std::int32_t>(piece % geometry_.PiecesPerSegment);
    if (segment.PieceAt(local) == state) {
        return false;
    }
    std::uint8_t& current = segment.PieceRef(local);
    const std::uint8_t old = current;
    current = state;
    if (state == kPieceFinished) {
        ++segment.DoneCount;
    } else if (old == kPieceFinished) {
        --segment.DoneCount;
        // Unfinishing a piece pulls the leading run back to it; the loop below then extends it
        // again over finished pieces.
        segment.LeadingRun = std::min(segment.LeadingRun, local);
    }
    while (segment.LeadingRun < segment.PieceCount && segment.PieceAt(segment.LeadingRun) == kPieceFinished) {
        ++segment.LeadingRun;
    }
    if (segment.DoneCount == segment.PieceCount) {
        segment.SetAllPieces(kPieceFinished);
    }
    if (segment.Index == leadingSegment_) {
        // Recomputed from the leading segment's index, times PiecesPerSegment, plus its leading
        // run.
        contiguousPieces_ =
            static_cast<std::int64_t>(leadingSegment_) * geometry_.PiecesPerSegment + segment.LeadingRun;
    }
    if (segment.LeadingRun == segment.PieceCount) {
        // A segment whose leading run covers all its pieces is complete and goes to
        // SegmentFinished; the recursive task lock allows the nested lock.
        SegmentFinished(segment.Index);
    }
    return true;
}

void TFileManager::SegmentFinished(std::int32_t segment) {
    const TTaskGuard task(owner_.TaskLock());
    if (!ValidSegment(segment)) {
        return;
    }
    segments_[static_cast<std::size_t>(segment)].State = TSegmentState::Finished;
    if (segment == leadingSegment_) {
        RecountLeading();
    }
    // Once cancelled, finished segments are no longer handed to the hash thread.
    if (!Cancelled()) {
        hashThread_->Queue(segment);
    }
}

bool TFileManager::AllFinished() {
    const TTaskGuard task(owner_.TaskLock());
    if (segments_.empty() || writeFailed_.load()) {
        return false;
    }
    // The leading segment is advanced lazily here, since MarkPiece only recounts when the leading
    // segment is the one that changed.
    if (ValidSegment(leadingSegment_) && segments_[static_cast<std::size_t>(leadingSegment_)].Finished()) {
        RecountLeading();
    }
    return leadingSegment_ >= geometry_.SegmentCount;
}

std::int64_t TFileManager::FinishedPieces() const {
    // Sums done counts without taking the task lock.
    std::int64_t count = 0;
    for (const TSegment& segment : segments_) {
        count += segment.DoneCount;
    }
    return count;
}

std::vector<std::uint8_t> TFileManager::PieceBitmap() const {
    const std::lock_guard lock(bitmapMutex_);
    return pieceBitmap_;
}

std::vector<std::uint8_t> TFileManager::SegmentBitmap() const {
    // Returned without taking any lock.
    return segmentBitmap_;
}

bool TFileManager::PieceOnDisk(std::int64_t piece) const {
    const std::lock_guard lock(bitmapMutex_);
    return piece >= 0 && piece < bitmapPieceCount_ && TestBit(pieceBitmap_, piece);
}

TSHA1Digest TFileManager::FullHash() const {
    return fullHash_;
}

// ---------------------------------------------------------------- picking

std::pair<std::int32_t, std::int32_t> TFileManager::FreeRun(bool longest) {
    const auto count = static_cast<std::int32_t>(segments_.size());
    auto isFree = [this](std::int32_t i) {
        return segments_[static_cast<std::size_t>(i)].State == TSegmentState::Free;
    };
    // scanStart_ only moves forward here, skipping a non-free head once instead of on every call.
    while (scanStart_ < count && !isFree(scanStart_)) {
        ++scanStart_;
    }
    std::int32_t bestFirst = -1;
    std::int32_t bestLength = 0;
    for (std::int32_t i = scanStart_; i < count;) {
        if (!isFree(i)) {
            ++i;
            continue;
        }
        std::int32_t end = i;
        while (end < count && isFree(end)) {
            ++end;
        }
        if (end - i > bestLength) {
            bestFirst = i;
            bestLength = end - i;
        }
        if (!longest) {
            break;
        }
        i = end;
    }
    if (bestFirst < 0) {
        return {-1, -1};
    }
    return {bestFirst, bestLength > 1 ? bestFirst + bestLength - 1 : -1};
}

std::int32_t TFileManager::PickServerSegment(std::int32_t last, bool endgame, int mode) {
    const TTaskGuard task(owner_.TaskLock());
    const auto count = static_cast<std::int32_t>(segments_.size());
    // Endgame: the unfinished segment at or above the leading one that was picked least often,
    // with its counter saturating at 255.
    if (endgame) {
        std::int32_t best = -1;
        for (std::int32_t i = std::max(leadingSegment_, 0); i < count; ++i) {
            const TSegment& segment = segments_[static_cast<std::size_t>(i)];
            if (!segment.Finished() &&
                (best < 0 || segment.EndgameCount < segments_[static_cast<std::size_t>(best)].EndgameCount)) {
                best = i;
            }
        }
        if (best >= 0) {
            std::uint8_t& times = segments_[static_cast<std::size_t>(best)].EndgameCount;
            if (times < 255) {
                ++times;
            }
        }
        return best;
    }
    std::int32_t chosen = -1;
    // Mode 2 is strictly sequential: the first free segment above last.
    if (mode == 2) {
        for (std::int32_t i = std::max(last + 1, 0); i < count; ++i) {
            if (segments_[static_cast<std::size_t>(i)].State == TSegmentState::Free) {
                chosen = i;
                break;
            }
        }
    } else if (const std::int32_t next = last + 1;
               next >= 0 && next < count &&
               segments_[static_cast<std::size_t>(next)].State == TSegmentState::Free) {
        // Otherwise a worker continues with the next segment if it is free, else falls back to the
        // longest free run.
        chosen = next;
    } else {
        const auto [first, end] = FreeRun(true);
        chosen = first;
        // Another worker is coming up from below: start this one half way up
        // the free run instead of right behind it.
        if (end >= 0 && first != 0 && first != leadingSegment_ &&
            segments_[static_cast<std::size_t>(first - 1)].ServerMark) {
            // For a run from 10 to 19 with segment 9 server-marked, the pick becomes 10 + 9 / 2 =
            // 14.
            chosen = first + (end - first) / 2;
        }
    }
    if (chosen >= 0) {
        TSegment& segment = segments_[static_cast<std::size_t>(chosen)];
        // The mark stays after the segment finishes, which the peer endgame and FreeRun logic
        // read.
        segment.ServerMark = true;
        segment.State = TSegmentState::Taken;
    }
    return chosen;
}

std::int32_t TFileManager::PickPeerSegment(int mode, bool endgame, bool takeReset) {
    const TTaskGuard task(owner_.TaskLock());
    const auto count = static_cast<std::int32_t>(segments_.size());
    std::int32_t chosen = -1;
    if (endgame) {
        // Finished segments keep their server mark; taking one would undo it.
        for (std::int32_t i = count - 1; i >= std::max(leadingSegment_, 0); --i) {
            const TSegment& segment = segments_[static_cast<std::size_t>(i)];
            if (segment.ServerMark && !segment.PeerJoinMark && !segment.ResetMark && !segment.Finished()) {
                chosen = i;
                break;
            }
        }
    } else {
        const bool sequential = mode == 2;
        // Sequential mode takes the first free run; otherwise the longest one.
        const auto [first, end] = FreeRun(!sequential);
        chosen = first;
        // Peers work down from the top of a run a server worker climbs.
        if (!sequential && end >= 0 && first != 0 &&
            segments_[static_cast<std::size_t>(first - 1)].ServerMark) {
            // For a run from 10 to 19 above a server-marked segment, a peer starts at 19; a
            // one-segment run has no end and keeps first.
            chosen = end;
        }
        // Reset-marked segments are avoided unless takeReset is set, falling back to the first
        // free unreset segment from scanStart_.
        if (!takeReset && chosen >= 0 && segments_[static_cast<std::size_t>(chosen)].ResetMark) {
            chosen = -1;
            for (std::int32_t i = std::max(scanStart_, 0); i < count; ++i) {
                const TSegment& segment = segments_[static_cast<std::size_t>(i)];
                if (segment.State == TSegmentState::Free && !segment.ResetMark) {
                    chosen = i;
                    break;
                }
            }
        }
    }
    if (chosen >= 0) {
        TSegment& segment = segments_[static_cast<std::size_t>(chosen)];
        if (segment.ServerMark) {
            // A peer taking a server worker's segment is recorded as a join, which excludes that
            // segment from further peer endgame picks.
            segment.PeerJoinMark = true;
        } else {
            segment.ServerMark = false;
        }
        segment.State = TSegmentState::Taken;
    }
    return chosen;
}

} // namespace ravix
