// The file manager's digests: segments hashed as they finish and checked
// against the expected ones, pieces released for another try, write failures,
// and the whole file's verification.

#include "engine/FileManager.h"
#include "engine/PieceBitmap.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace ravix {

namespace {

using TTaskGuard = std::lock_guard<std::recursive_mutex>;

// Reads [offset, offset + length) of a file once and feeds every digest given
// (two of them share one pass). Unpaced, or once `*fullSpeed` is set (the user
// waits for the verification), it reads large blocks without pausing; paced,
// it reads a chunk at a time and pauses after each so that downloads keep the
// disk.
bool FeedRange(const std::string& path, std::int64_t offset, std::int64_t length,
               std::initializer_list<TSHA1Context*> digests, const std::atomic<bool>& cancel,
               const std::atomic<bool>* fullSpeed = nullptr) {
    // The path is opened afresh for each range; with O_NOFOLLOW a symbolic link at the temp path
    // fails the open, and the caller sees a failed read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Closes the descriptor on every return below, the cancel and read-error exits included.
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};
    ::posix_fadvise(fd, offset, length, POSIX_FADV_SEQUENTIAL);
    // Null entries are dropped, so a caller may pass an optional second digest: {&own, nullptr}
    // feeds only own.
    std::vector<TSHA1Context*> contexts;
    std::copy_if(digests.begin(), digests.end(), std::back_inserter(contexts),
                 [](const TSHA1Context* digest) { return digest != nullptr; });
    // The buffer size is the length clamped to [1, 1 MiB]: a 300 KiB range gets a 300 KiB buffer,
    // and a zero length still allocates one byte.
    constexpr std::int64_t kReadSize = 1 << 20;
    // Every byte is overwritten by the read before it is used: no zeroing.
    const auto bufferSize = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kReadSize));
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(bufferSize);
    while (length > 0) {
        if (cancel.load()) {
            return false;
        }
        // Re-evaluated every chunk, so a verification that sets the flag mid-read switches this
        // read to full blocks at once. A null fullSpeed (noYield, FeedSegment) is never paced.
        const bool paced = fullSpeed != nullptr && !fullSpeed->load();
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(length, paced ? static_cast<std::int64_t>(kSHA1ChunkSize)
                                                 : static_cast<std::int64_t>(bufferSize)));
        // pread takes the offset explicitly, so no file position is shared; a short read just
        // advances offset and loops for the rest.
        const ssize_t got = ::pread(fd, buffer.get(), want, offset);
        // An interrupted read retries the same chunk, checking cancellation again first.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A zero return means the file ended before the range did.
        if (got <= 0) {
            return false; // an error, or the file is shorter than its segments
        }
        TSHA1Context::UpdateAll(contexts, buffer.get(), static_cast<std::size_t>(got));
        offset += got;
        length -= got;
        // No pause after the last chunk, so a paced read ends as soon as its bytes are in.
        if (paced && length > 0) {
            std::this_thread::sleep_for(kSHA1YieldPause);
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- hashes

bool TFileManager::IsSegmentVerified(std::int32_t segment) {
    // A segment found verified keeps Verified set until a reset or a piece release clears it.
    const TTaskGuard task(owner_.TaskLock());
    if (!ValidSegment(segment)) {
        return false;
    }
    TSegment& s = segments_[static_cast<std::size_t>(segment)];
    if (s.Verified) {
        return true;
    }
    // A finished segment whose hash is not yet computed cannot be judged and is left unmarked.
    if (!s.Finished() || IsZeroDigest(s.ComputedHash)) {
        return false;
    }
    // No expected hash to hold it against (or checking is off): a hash that
    // was computed from the bytes on disk is all there is to go by.
    if (IsZeroDigest(s.ExpectedHash) || !checkSegmentHashes_.load()) {
        s.Verified = true;
        return true;
    }
    // A mismatch here only answers false; counting mismatches and resetting are done where the
    // hash is computed or the expected hash arrives.
    s.Verified = SameDigest(s.ComputedHash, s.ExpectedHash);
    return s.Verified;
}

// The caller holds the task lock (segment bitmap); bitmapMutex_ is taken as a leaf for the piece
// bitmap. With 64 pieces per segment, segment 3 clears pieces 192 up to 192 plus its PieceCount.
void TFileManager::ClearSegmentBits(std::int32_t segment) {
    ClearBit(segmentBitmap_, segment);
    const std::int64_t first = static_cast<std::int64_t>(segment) * geometry_.PiecesPerSegment;
    const std::int64_t end = first + segments_[static_cast<std::size_t>(segment)].PieceCount;
    const std::lock_guard lock(bitmapMutex_);
    for (std::int64_t piece = first; piece < end; ++piece) {
        ClearBit(pieceBitmap_, piece);
    }
}

// ServerMark and ResetMark hand the segment to server workers; the Epoch bump makes a hash in
// flight discard itself; clearing the piece bits stops bytes already written from counting as on
// disk. MismatchCount is kept, so the mismatch limit is reached across resets.
void TFileManager::ResetSegmentMap(std::int32_t segment) {
    TSegment& s = segments_[static_cast<std::size_t>(segment)];
    s.DoneCount = 0;
    s.LeadingRun = 0;
    s.State = TSegmentState::Free;
    s.ServerMark = true;
    s.ResetMark = true;
    s.SetAllPieces(kPieceFree);
    s.ComputedHash = {};
    s.Verified = false;
    ++s.Epoch;
    ClearSegmentBits(segment);
    // The reset segment may lie before the current scan start, so scans begin from the front
    // again.
    scanStart_ = 0;
    // The other segments' counts stand: rebuilding them from the piece bitmap
    // would throw away pieces still waiting in the write cache.
    RecountLeading();
}

// The owner is told under the task lock, as its contract requires.
void TFileManager::ResetSegment(std::int32_t segment) {
    const TTaskGuard task(owner_.TaskLock());
    if (!ValidSegment(segment)) {
        return;
    }
    ResetSegmentMap(segment);
    owner_.SegmentWasReset(segment);
}

// A queued job: skipped when a hash already exists, and skipped while a verification runs, which
// hashes the segment in its own pass.
void TFileManager::HashJob(std::int32_t segment) {
    if (Cancelled()) {
        return;
    }
    {
        const TTaskGuard task(owner_.TaskLock());
        if (!ValidSegment(segment) ||
            !IsZeroDigest(segments_[static_cast<std::size_t>(segment)].ComputedHash)) {
            return; // hashed meanwhile (by the verification)
        }
    }
    if (fullSpeed_.load()) {
        return; // the verification hashes it in its single pass over the file
    }
    HashSegment(segment);
}

bool TFileManager::HashSegment(std::int32_t segment, bool noYield) {
    bool fed = false;
    return HashSegmentFeeding(segment, noYield, nullptr, fed);
}

std::int64_t TFileManager::SegmentOffset(std::int32_t segment) const {
    return static_cast<std::int64_t>(segment) * geometry_.SegmentBytes();
}

// The last segment takes the remainder: FileSize 10,000,000 with 4,194,304-byte segments gives a
// last segment at 8,388,608 of length 1,611,392.
std::int64_t TFileManager::SegmentLength(std::int32_t segment) const {
    return segment == geometry_.SegmentCount - 1 ? param_.FileSize - SegmentOffset(segment)
                                                 : geometry_.SegmentBytes();
}

// Used when a segment's hash is already known but the whole-file digest still needs its bytes; the
// path and range are copied under the lock and read unpaced without it.
bool TFileManager::FeedSegment(std::int32_t segment, TSHA1Context& whole) {
    std::string path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    {
        const TTaskGuard task(owner_.TaskLock());
        if (!ValidSegment(segment)) {
            return false;
        }
        path = param_.TempFileName;
        offset = SegmentOffset(segment);
        length = SegmentLength(segment);
    }
    return FeedRange(path, offset, length, {&whole}, cancel_);
}

bool TFileManager::HashSegmentFeeding(std::int32_t segment, bool noYield, TSHA1Context* whole, bool& fed) {
    fed = false;
    if (Cancelled()) {
        return false;
    }
    {
        // hashing_ lets one thread hash a segment at a time; a second caller waits, does not feed
        // `whole` (fed stays false), and answers whether a hash now exists.
        std::unique_lock lock(hashingMutex_);
        if (hashing_.contains(segment)) {
            hashingDone_.wait(lock, [&] { return !hashing_.contains(segment) || Cancelled(); });
            lock.unlock();
            if (Cancelled()) {
                return false;
            }
            const TTaskGuard task(owner_.TaskLock());
            return ValidSegment(segment) &&
                   !IsZeroDigest(segments_[static_cast<std::size_t>(segment)].ComputedHash);
        }
        hashing_.insert(segment);
    }
    // Erases the segment and wakes waiters on every exit, early returns and exceptions included.
    struct THashingMark {
        TFileManager& Self;
        std::int32_t Segment;
        ~THashingMark() {
            {
                const std::lock_guard lock(Self.hashingMutex_);
                Self.hashing_.erase(Segment);
            }
            Self.hashingDone_.notify_all();
        }
    } mark{*this, segment};

    try {
        // Epochs are captured before the flush and compared after the read to detect a reset,
        // release or rebuild in between.
        std::uint32_t mapEpoch = 0;
        std::uint32_t epoch = 0;
        {
            const TTaskGuard task(owner_.TaskLock());
            if (!ValidSegment(segment) || !segments_[static_cast<std::size_t>(segment)].Finished()) {
                return false;
            }
            mapEpoch = mapEpoch_;
            epoch = segments_[static_cast<std::size_t>(segment)].Epoch;
        }
        std::shared_ptr<TWriteCache> cache;
        {
            const std::lock_guard lock(mutex_);
            cache = cache_;
        }
        if (cache != nullptr) {
            // Bytes of this segment still in the write cache are written to the file before it is
            // read; processing failures next releases pieces of a failed write-out, bumping Epoch
            // so stillSame rejects the hash.
            cache->Flush(segment);
        }
        ProcessWriteFailures();
        std::string path;
        std::int64_t offset = 0;
        std::int64_t length = 0;
        // Call only under the task lock: the map was not rebuilt, the segment not reset or
        // released, and it is still finished.
        auto stillSame = [&] {
            return ValidSegment(segment) && mapEpoch_ == mapEpoch &&
                   segments_[static_cast<std::size_t>(segment)].Epoch == epoch &&
                   segments_[static_cast<std::size_t>(segment)].Finished();
        };
        {
            const TTaskGuard task(owner_.TaskLock());
            if (Cancelled() || !stillSame()) {
                return false;
            }
            TSegment& s = segments_[static_cast<std::size_t>(segment)];
            SetBit(segmentBitmap_, segment);
            s.Hashing = true;
            path = param_.TempFileName;
            offset = SegmentOffset(segment);
            length = SegmentLength(segment);
        }
        TSHA1Digest digest{};
        TSHA1Context own;
        // Hashes asked for by the verification, and those running when it
        // starts, go at full speed.
        const bool ok =
            FeedRange(path, offset, length, {&own, whole}, cancel_, noYield ? nullptr : &fullSpeed_);
        // fed is set whenever `whole` was passed, even if the read failed partway; the caller then
        // sees false and stops.
        fed = whole != nullptr;
        if (ok) {
            digest = own.Final();
        }
        if (Cancelled()) {
            return false;
        }
        const TTaskGuard task(owner_.TaskLock());
        if (ValidSegment(segment)) {
            segments_[static_cast<std::size_t>(segment)].Hashing = false;
        }
        if (!stillSame()) {
            return false; // reset or rebuilt while hashing: these bytes are gone
        }
        TSegment& s = segments_[static_cast<std::size_t>(segment)];
        // A failed read leaves ComputedHash zero, so a later job or the verification tries again.
        if (!ok) {
            s.ComputedHash = {};
            return false;
        }
        s.ComputedHash = digest;
        // Without an expected hash (or with checking off) the computed one is
        // all there is to go by.
        if (IsZeroDigest(s.ExpectedHash) || !checkSegmentHashes_.load() ||
            SameDigest(s.ComputedHash, s.ExpectedHash)) {
            s.Verified = true;
        } else {
            s.Verified = false;
            ++s.MismatchCount;
            if (s.MismatchCount < kMaxSegmentMismatches) {
                ResetSegmentMap(segment);
                owner_.SegmentWasReset(segment);
            }
        }
        // True whenever a hash was computed, matching or not.
        return true;
    } catch (...) {
        return false;
    }
}

void TFileManager::SetExpectedHashes(std::int32_t first, std::int32_t last, std::int32_t count,
                                     TCmdStream& stream) {
    const TTaskGuard task(owner_.TaskLock());
    // A count that differs from this map's segment count drops the whole message, stream unread.
    if (segments_.empty() || count != geometry_.SegmentCount) {
        return;
    }
    segHashesFromServer_ = true;
    // Once every expected hash is known, later messages are ignored; a short read below keeps the
    // hashes read before it.
    if (allSegHashesKnown_ || first < 0 || last < first || last >= geometry_.SegmentCount) {
        return;
    }
    std::vector<std::int32_t> resets;
    for (std::int32_t i = first; i <= last; ++i) {
        TSHA1Digest expected{};
        if (!stream.ReadBuffer(expected.data(), static_cast<std::int32_t>(expected.size()))) {
            break;
        }
        TSegment& s = segments_[static_cast<std::size_t>(i)];
        s.ExpectedHash = expected;
        // A segment accepted while no expected hash was known is held against
        // it now; otherwise a bad segment would pass for verified.
        if (checkSegmentHashes_.load() && !IsZeroDigest(expected) && !IsZeroDigest(s.ComputedHash) &&
            s.Finished()) {
            s.Verified = SameDigest(expected, s.ComputedHash);
            if (!s.Verified) {
                ++s.MismatchCount;
                if (s.MismatchCount < kMaxSegmentMismatches) {
                    ResetSegmentMap(i);
                    resets.push_back(i);
                }
            }
        }
    }
    // A zero digest from the server counts as unknown.
    allSegHashesKnown_ = std::all_of(segments_.begin(), segments_.end(),
                                     [](const TSegment& s) { return !IsZeroDigest(s.ExpectedHash); });
    // Owners are told after the loop, once allSegHashesKnown_ reflects the new hashes.
    for (const std::int32_t segment : resets) {
        owner_.SegmentWasReset(segment);
    }
}

// Only a finished piece whose bytes never reached the disk is freed; a finished segment falls back
// to Free and loses its hash, and the Epoch bump discards any hash in flight. The caller holds the
// task lock.
bool TFileManager::ReleasePiece(std::int64_t piece) {
    TSegment& s = segments_[static_cast<std::size_t>(piece / geometry_.PiecesPerSegment)];
    const auto local = static_cast<std::int32_t>(piece % geometry_.PiecesPerSegment);
    if (s.PieceAt(local) != kPieceFinished || PieceOnDisk(piece)) {
        return false;
    }
    s.PieceRef(local) = kPieceFree;
    if (s.Finished()) {
        s.State = TSegmentState::Free;
        ClearBit(segmentBitmap_, s.Index);
        s.ComputedHash = {};
        s.Verified = false;
    }
    ++s.Epoch;
    RecountSegment(s);
    return true;
}

void TFileManager::ProcessWriteFailures() {
    // An unlocked fast check; the callback sets the flag after queueing a failure.
    if (!writeFailed_.load()) {
        return;
    }
    const TTaskGuard task(owner_.TaskLock());
    std::vector<TWriteFailure> failures;
    {
        const std::lock_guard lock(bitmapMutex_);
        // The flag is cleared in the same critical section as the swap, so a failure queued
        // afterwards sets it again.
        failures.swap(writeFailures_);
        writeFailed_ = false;
    }
    if (segments_.empty()) {
        return;
    }
    // An ordered map tells the owner once per segment, in ascending order.
    std::map<std::int32_t, bool> released; // segment -> disk full
    for (const TWriteFailure& failure : failures) {
        // With 1 KiB pieces, a failure at Position 2,560 of Count 1,024 gives first 2 and end 4607
        // / 1024 = 4, releasing pieces 2 and 3, which the bytes touch; end is clamped to the map.
        const std::int64_t first = failure.Position / kPieceSize;
        const std::int64_t end = std::min<std::int64_t>(
            (failure.Position + failure.Count + kPieceSize - 1) / kPieceSize, geometry_.PieceCount);
        // One disk-full failure marks its segment disk full, even if other failures there were
        // not.
        const bool diskFull = failure.Error == ENOSPC || failure.Error == EDQUOT;
        for (std::int64_t piece = first; piece < end; ++piece) {
            if (ReleasePiece(piece)) {
                bool& full = released[geometry_.SegmentOfPiece(piece)];
                full = full || diskFull;
            }
        }
    }
    if (released.empty()) {
        return;
    }
    // Leading counts and the scan start are refreshed once after all releases, before the owner
    // recomputes its state.
    scanStart_ = 0;
    RecountLeading();
    for (const auto& [segment, diskFull] : released) {
        owner_.SegmentWasReset(segment);
        owner_.WriteOutFailed(segment, diskFull);
    }
}

void TFileManager::WaitForHashes() {
    hashThread_->WaitIdle();
}

TVerifyResult TFileManager::VerifyFile() {
    // Holds fullSpeed_ for the whole call and clears it on every return: queued jobs skip, running
    // hashes go unpaced.
    struct TFullSpeed {
        std::atomic<bool>& Flag;
        explicit TFullSpeed(std::atomic<bool>& flag) : Flag(flag) { Flag = true; }
        ~TFullSpeed() { Flag = false; }
        TFullSpeed(const TFullSpeed&) = delete;
        TFullSpeed& operator=(const TFullSpeed&) = delete;
    } fullSpeed(fullSpeed_);
    std::int32_t count = 0;
    {
        const TTaskGuard task(owner_.TaskLock());
        // With no check asked for and DownType not 1, the file is closed unchecked.
        if (param_.CheckHash == 0 && param_.DownType != 1) {
            CloseFile();
            return TVerifyResult::NotChecked;
        }
        count = static_cast<std::int32_t>(segments_.size());
    }
    if (count == 0) {
        CloseFile();
        return TVerifyResult::HashFailed;
    }
    // When the whole-file digest will be needed, every byte is read once:
    // it feeds that digest and each segment digest still missing.
    std::optional<TSHA1Context> whole;
    {
        const TTaskGuard task(owner_.TaskLock());
        // The whole-file digest is computed only when the file hash or some segment hash is
        // unknown.
        if (IsZeroDigest(param_.FileHash) || !allSegHashesKnown_) {
            whole.emplace();
        }
    }
    for (std::int32_t i = 0; i < count; ++i) {
        bool needsHash = false;
        {
            const TTaskGuard task(owner_.TaskLock());
            if (!ValidSegment(i) || !segments_[static_cast<std::size_t>(i)].Finished()) {
                verifyProgress_ = 100;
                CloseFile();
                return TVerifyResult::NotVerified;
            }
            needsHash = IsZeroDigest(segments_[static_cast<std::size_t>(i)].ComputedHash);
        }
        // The user waits for this pass: full speed.
        bool fed = false;
        // A missing hash is computed while feeding `whole`; when it already existed, or another
        // thread computed it, the segment is read again for `whole` alone.
        if ((needsHash && !HashSegmentFeeding(i, true, whole ? &*whole : nullptr, fed)) ||
            (whole && !fed && !FeedSegment(i, *whole))) {
            CloseFile();
            // A pass stopped by quitting says nothing about the bytes.
            return Cancelled() ? TVerifyResult::Aborted : TVerifyResult::HashFailed;
        }
        // Progress is where the segment ends: a segment ending at 5,000,000 of 10,000,000 bytes
        // gives 50.
        if (whole && param_.FileSize > 0) {
            verifyProgress_ = static_cast<int>(
                std::min<std::int64_t>(100, (SegmentOffset(i) + SegmentLength(i)) * 100 / param_.FileSize));
        }
        // The pass stops at the first segment that fails, without reading the rest.
        if (!IsSegmentVerified(i)) {
            verifyProgress_ = 100;
            CloseFile();
            return TVerifyResult::NotVerified;
        }
    }
    CloseFile();
    // A write-out that failed during the pass releases its pieces, so the file cannot count as
    // verified.
    if (writeFailed_.load()) {
        ProcessWriteFailures();
        return TVerifyResult::NotVerified;
    }
    std::string path;
    {
        const TTaskGuard task(owner_.TaskLock());
        path = param_.TempFileName;
    }
    TSHA1Digest sample{};
    // A failed sample leaves the zero digest as SampleHash.
    if (!SampledFileDigest(path, sample)) {
        sample = {};
    }
    {
        const TTaskGuard task(owner_.TaskLock());
        param_.SampleHash = sample;
        // With the file hash and every segment hash known, verified segments suffice; the known
        // file hash becomes fullHash_ without being computed.
        if (!IsZeroDigest(param_.FileHash) && allSegHashesKnown_) {
            verifyProgress_ = 100;
            fullHash_ = param_.FileHash;
            return TVerifyResult::Verified;
        }
    }
    if (Cancelled()) {
        return TVerifyResult::Aborted;
    }
    if (!whole) {
        return TVerifyResult::HashFailed;
    }
    // A computed digest that differs from a known file hash leaves fullHash_ and FileHash
    // untouched.
    const TSHA1Digest full = whole->Final();
    const TTaskGuard task(owner_.TaskLock());
    // A known whole-file hash is the file's identity: bytes that give another
    // one are not the file asked for.
    if (!IsZeroDigest(param_.FileHash) && !SameDigest(param_.FileHash, full)) {
        return TVerifyResult::NotVerified;
    }
    fullHash_ = full;
    param_.FileHash = full;
    verifyProgress_ = 100;
    return TVerifyResult::Verified;
}

} // namespace ravix
