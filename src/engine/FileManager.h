#pragma once

// One download's file: the temp file, the block map (1 KiB pieces grouped
// into segments, each segment hashed once finished), segment picking for
// server workers and peers, the resume file, and the final verification.
//
// Locks, outermost first: the task lock (owner.TaskLock()), this manager's
// lock, the write cache's node-list lock, its file lock, then this manager's
// leaf locks (the piece-bitmap lock taken by the write-out callback and the
// hashing-set lock). The block map, the segments and the parameter record
// belong to the task lock: every public method that touches them takes it
// itself (it is recursive). Never destroy a file manager, nor call Shutdown,
// while holding the task lock: its hash thread may be waiting for that lock.

#include "core/CmdStreamClass.h"
#include "core/SHA1.h"
#include "engine/BlockGeometry.h"
#include "engine/DiskCacheClass.h"
#include "engine/DownTaskParam.h"
#include "engine/SegmentHashThread.h"
#include "engine/TempFile.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace ravix {

// What the file manager needs from its task.
class TFileManagerOwner {
public:
    virtual ~TFileManagerOwner() = default;
    virtual std::recursive_mutex& TaskLock() = 0;
    // Called under the task lock after the block map part of a segment reset
    // (hash mismatch or failed write-out): the task saves its resume state,
    // becomes Connecting unless Downloading, clears Complete, recomputes
    // DownloadedBytes from FinishedPieces() and clears its query bookkeeping.
    virtual void SegmentWasReset(std::int32_t segment) = 0;
    // Called under the task lock right after SegmentWasReset when the reset
    // came from a failed write-out of the cache (the pieces were released).
    virtual void WriteOutFailed(std::int32_t segment, bool diskFull) = 0;
};

enum class TSegmentState : std::uint8_t { Free = 0, Taken = 1, Finished = 255 };

struct TSegment {
    std::int32_t DoneCount = 0; // pieces finished in this segment
    std::int32_t Index = 0;
    std::int32_t PieceCount = 0;
    // Pieces finished at the segment's start, i.e. the index within the
    // segment of its first unfinished piece (PieceCount when all are).
    std::int32_t LeadingRun = 0;
    TSegmentState State = TSegmentState::Free;
    bool ServerMark = false; // taken by a server worker
    bool ResetMark = false;  // reset after a hash mismatch; peers never take it again
    std::uint8_t EndgameCount = 0;
    bool PeerJoinMark = false; // peers were sent to it while a server worker held it
    bool Hashing = false;      // a hash of it is being computed (shown only)
    TSHA1Digest ComputedHash{};
    bool Verified = false;
    std::int32_t MismatchCount = 0;
    TSHA1Digest ExpectedHash{};
    // Bumped by every reset or release; a hash begun before it is discarded.
    std::uint32_t Epoch = 0;

    [[nodiscard]] bool Finished() const { return State == TSegmentState::Finished; }

    // Piece states (kPieceFree, kPieceRequested, kPieceFinished). A segment
    // whose pieces all share one state holds no array: only segments being
    // fetched take memory, so a map's size does not follow the file's.
    [[nodiscard]] std::uint8_t PieceAt(std::int32_t piece) const {
        return PieceStates.empty() ? UniformState : PieceStates[static_cast<std::size_t>(piece)];
    }
    std::uint8_t& PieceRef(std::int32_t piece) {
        if (PieceStates.empty()) {
            PieceStates.assign(static_cast<std::size_t>(PieceCount), UniformState);
        }
        return PieceStates[static_cast<std::size_t>(piece)];
    }
    void SetAllPieces(std::uint8_t state) {
        std::vector<std::uint8_t>().swap(PieceStates);
        UniformState = state;
    }
    [[nodiscard]] bool HoldsPieceArray() const { return !PieceStates.empty(); }

private:
    std::vector<std::uint8_t> PieceStates;
    std::uint8_t UniformState = kPieceFree;

    friend class TFileManager;
};

// Answers of VerifyFile. Aborted: the program is quitting (or the manager
// shutting down) and the pass stopped before it had an answer; nothing is
// known against any segment.
enum class TVerifyResult : int { NotVerified = 0, Verified = 1, HashFailed = 2, NotChecked = 3, Aborted = 4 };

// A segment hash that disagrees this often stays unverified.
inline constexpr std::int32_t kMaxSegmentMismatches = 5;
inline constexpr int kTempNameAttempts = 100;

class TFileManager {
public:
    // `cacheOwner` may be null: writes then go to the file at once.
    TFileManager(TFileManagerOwner& owner, TWriteCacheMsg* cacheOwner);
    // Shutdown().
    ~TFileManager();
    TFileManager(const TFileManager&) = delete;
    TFileManager& operator=(const TFileManager&) = delete;

    // Stops hashing, joins the hash thread and closes the file. The task calls
    // it first thing in its destructor (the owner must still be whole), never
    // under the task lock. Idempotent.
    void Shutdown();
    // Makes running and future hashes stop at their next chunk.
    void Abort();

    void SetAbortFlag(const std::atomic<bool>* flag) { externalAbort_ = flag; }
    void SetCheckSegmentHashes(bool check);
    [[nodiscard]] bool CheckSegmentHashes() const { return checkSegmentHashes_.load(); }

    // The task's parameters; read and change them under the task lock.
    TDownTaskParam& Param() { return param_; }
    [[nodiscard]] const TDownTaskParam& Param() const { return param_; }

    // Makes the temp name (numbered fallback when the name is in use: its
    // file is locked or is not a plain file of this user, or for numbered
    // names its target or resume file exists; FileName and DestFileName
    // follow) and creates the file with FileSize bytes; sets CfgFileName and
    // replaces the resume file there with this task's (an old one's versions
    // sidecar goes). Attaches the write cache. True on success.
    bool CreateTempFile();
    // Why the last CreateTempFile failed: the path and the system's reason;
    // empty after a success.
    [[nodiscard]] std::string OpenError() const;
    // Empty bitmaps and segments from FileSize; False when it is 0 or less
    // (or too large).
    bool BuildBlockMap();
    // Writes out and drops the write cache, closes the temp file.
    void CloseFile();
    // Writes out the file's cached bytes and waits for write-outs other
    // threads began, so that the piece bitmap counts every byte that reached
    // the disk. The file stays open.
    void FlushCache();
    [[nodiscard]] bool IsFileOpen() const;
    // Rebuilds from the resume file at CfgFileName. finishedPieces gets the
    // pieces on disk, tempSize the temp file's size. False with tempSize 0
    // for a header-only file (size unknown; parameters loaded, no block map),
    // False with tempSize -2 when the file is missing, rejected (size not
    // matching its header) or its temp file cannot be opened.
    bool LoadResume(std::int64_t& finishedPieces, std::int64_t& tempSize);
    // Writes the resume file and the URL sidecar, each whole beside the old
    // one and renamed over it.
    bool SaveResume();
    // Puts the temp file's bytes on the disk (open or closed); completion
    // calls it before the file takes its final name.
    bool SyncTempFile();
    // Deletes a resume file and its URL and version sidecars (and what a kill
    // left beside them).
    static void DeleteResumeFiles(const std::string& cfgFileName);
    // The parameters a resume file holds (its sidecar's URLs included);
    // false when it is missing or shorter than its header.
    static bool ReadResumeParam(const std::string& cfgFileName, TDownTaskParam& param);

    // Writes downloaded bytes through the cache (split at segment borders).
    // Bytes of pieces already finished are dropped: what a finished piece
    // holds never changes. True when every other byte was taken: the caller
    // then marks the pieces.
    bool WriteData(std::span<const std::byte> data, std::int64_t position);
    // Reads from the open temp file; bytes read, 0 when closed or on error.
    std::int64_t ReadPiece(std::span<std::byte> buffer, std::int64_t position);

    [[nodiscard]] std::uint8_t PieceState(std::int64_t piece);
    bool MarkPiece(std::int64_t piece, std::uint8_t state);
    void SegmentFinished(std::int32_t segment);
    // False while a failed write-out waits to be processed.
    bool AllFinished();
    // -1 when none.
    std::int32_t PickServerSegment(std::int32_t last, bool endgame, int mode);
    // Without `takeReset`, segments reset after a hash mismatch are left to
    // server workers.
    std::int32_t PickPeerSegment(int mode, bool endgame, bool takeReset = true);
    bool IsSegmentVerified(std::int32_t segment);
    void ResetSegment(std::int32_t segment);
    // Hashes a finished segment (waiting when another thread hashes it).
    // True when a hash was computed. `noYield` reads at full speed.
    bool HashSegment(std::int32_t segment, bool noYield = false);
    TVerifyResult VerifyFile();
    // From command 36: `count` is the segment count the server knows.
    void SetExpectedHashes(std::int32_t first, std::int32_t last, std::int32_t count, TCmdStream& stream);
    // Releases the pieces of failed write-outs and resets their segments
    // through the owner; the task calls it from its scheduling pass. Never
    // call it while holding this manager's or a cache's lock.
    void ProcessWriteFailures();
    [[nodiscard]] bool WriteFailuresPending() const { return writeFailed_.load(); }
    // Waits until queued segment hashes are done.
    void WaitForHashes();

    // Block map (under the task lock).
    [[nodiscard]] const TBlockGeometry& Geometry() const { return geometry_; }
    [[nodiscard]] std::int32_t PieceCount() const { return geometry_.PieceCount; }
    [[nodiscard]] std::int32_t PiecesPerSegment() const { return geometry_.PiecesPerSegment; }
    [[nodiscard]] std::int32_t SegmentCount() const { return geometry_.SegmentCount; }
    [[nodiscard]] bool HasBlockMap() const { return !segments_.empty(); }
    std::vector<TSegment>& Segments() { return segments_; }
    TSegment& Segment(std::int32_t index) { return segments_.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] std::int64_t ContiguousPieces() const { return contiguousPieces_; }
    // First segment that is not finished (scans for unfinished ones start here).
    [[nodiscard]] std::int32_t LeadingSegment() const { return leadingSegment_; }
    [[nodiscard]] std::int32_t ScanStart() const { return scanStart_; }
    // Pieces whose state is finished.
    [[nodiscard]] std::int64_t FinishedPieces() const;
    // Copies (bit i in byte i / 8, least significant bit first).
    [[nodiscard]] std::vector<std::uint8_t> PieceBitmap() const;
    [[nodiscard]] std::vector<std::uint8_t> SegmentBitmap() const;
    [[nodiscard]] bool PieceOnDisk(std::int64_t piece) const;

    [[nodiscard]] bool AllSegHashesKnown() const { return allSegHashesKnown_; }
    [[nodiscard]] bool SegHashesFromServer() const { return segHashesFromServer_; }
    [[nodiscard]] int VerifyProgress() const { return verifyProgress_.load(); }
    [[nodiscard]] TSHA1Digest FullHash() const;

private:
    struct TWriteFailure {
        std::int64_t Position;
        std::int64_t Count;
        int Error;
    };

    // Under the task lock; `piece` within the map.
    [[nodiscard]] bool PieceFinished(std::int64_t piece) const;
    bool WriteRun(std::span<const std::byte> data, std::int64_t position);
    // Under the task lock and mutex_; `writeOuts` is the count the sync covers.
    bool SyncTempFileLocked(std::uint64_t writeOuts);
    // Under the task lock and mutex_.
    bool SaveResumeLocked();
    void OnWriteOut(TTempFile& stream, std::int64_t count, std::int64_t position, int error);
    void AttachCache();
    void CloseFileLocked();
    void RecountLeading();
    void RecountSegment(TSegment& segment);
    void ClearSegmentBits(std::int32_t segment);
    void ResetSegmentMap(std::int32_t segment);
    bool ReleasePiece(std::int64_t piece);
    void HashJob(std::int32_t segment);
    std::pair<std::int32_t, std::int32_t> FreeRun(bool longest);
    bool Cancelled() const;
    bool ValidSegment(std::int32_t segment) const;
    // HashSegment that also feeds the segment's bytes to `whole` (at full
    // speed); `fed` tells whether it did (not when another thread hashed it).
    bool HashSegmentFeeding(std::int32_t segment, bool noYield, TSHA1Context* whole, bool& fed);
    // Feeds a segment's bytes on disk to `whole`.
    bool FeedSegment(std::int32_t segment, TSHA1Context& whole);
    std::int64_t SegmentOffset(std::int32_t segment) const;
    std::int64_t SegmentLength(std::int32_t segment) const;

    TFileManagerOwner& owner_;
    TWriteCacheMsg* cacheOwner_;

    // Guarded by the task lock.
    TDownTaskParam param_;
    TBlockGeometry geometry_;
    std::vector<TSegment> segments_;
    std::vector<std::uint8_t> segmentBitmap_;
    std::int64_t contiguousPieces_ = 0;
    std::int32_t leadingSegment_ = 0;
    std::int32_t scanStart_ = 0;
    bool allSegHashesKnown_ = false;
    bool segHashesFromServer_ = false;
    TSHA1Digest fullHash_{};
    std::uint32_t mapEpoch_ = 0;

    std::atomic<bool> checkSegmentHashes_{false};
    std::atomic<int> verifyProgress_{0};
    std::atomic<bool> cancel_{false};
    // Set while the file is verified: the user waits, so queued segment hashes
    // run without the background pause too.
    std::atomic<bool> fullSpeed_{false};
    const std::atomic<bool>* externalAbort_ = nullptr;

    // This manager's lock: the temp file and the cache attached to it, and
    // resume-file reads and writes.
    mutable std::mutex mutex_;
    TTempFile tempFile_;
    std::shared_ptr<TWriteCache> cache_;
    // writeOuts_ as it was when the temp file was last synced.
    std::uint64_t syncedWriteOuts_ = 0;
    std::string openError_;

    // Leaf: the piece bitmap (set by the write-out callback on any thread)
    // and the failed write-outs waiting to be processed.
    mutable std::mutex bitmapMutex_;
    std::vector<std::uint8_t> pieceBitmap_;
    std::int64_t bitmapFileSize_ = 0;
    std::int32_t bitmapPieceCount_ = 0;
    std::vector<TWriteFailure> writeFailures_;
    std::atomic<bool> writeFailed_{false};
    std::uint64_t writeOuts_ = 0; // successful write-outs so far

    // Leaf: segments being hashed now.
    std::mutex hashingMutex_;
    std::condition_variable hashingDone_;
    std::set<std::int32_t> hashing_;

    // Declared last: joined before the members it uses go away.
    std::unique_ptr<TCalcSegmentHashThread> hashThread_;
};

} // namespace ravix
