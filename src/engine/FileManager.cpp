#include "engine/FileManager.h"

#include "engine/ResumeFile.h"
#include "engine/ResumeValidator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

using TTaskGuard = std::lock_guard<std::recursive_mutex>;

bool TestBit(const std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    return byte < bits.size() && ((bits[byte] >> static_cast<unsigned>(i % 8)) & 1U) != 0;
}

void SetBit(std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    if (byte < bits.size()) {
        bits[byte] = static_cast<std::uint8_t>(bits[byte] | (1U << static_cast<unsigned>(i % 8)));
    }
}

void ClearBit(std::vector<std::uint8_t>& bits, std::int64_t i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    if (byte < bits.size()) {
        bits[byte] = static_cast<std::uint8_t>(bits[byte] & ~(1U << static_cast<unsigned>(i % 8)));
    }
}

std::size_t BitmapBytes(std::int64_t bits) {
    return static_cast<std::size_t>((bits + 7) / 8);
}

// A resume file cannot be larger than the map of the largest file allowed.
constexpr std::int64_t kMaxResumeFileBytes = 2116 + kMaxBlockMapFileSize / kPieceSize / 8 + 20 * 8388608;

bool ReadWholeFile(const std::string& path, std::vector<std::byte>& bytes) {
    // A link planted under the name of a resume file is not one.
    TIOFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxResumeFileBytes) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads [offset, offset + length) of a file once and feeds every digest given
// (two of them share one pass). Unpaced, or once `*fullSpeed` is set (the user
// waits for the verification), it reads large blocks without pausing; paced,
// it reads a chunk at a time and pauses after each so that downloads keep the
// disk.
bool FeedRange(const std::string& path, std::int64_t offset, std::int64_t length,
               std::initializer_list<TSHA1Context*> digests, const std::atomic<bool>& cancel,
               const std::atomic<bool>* fullSpeed = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};
    ::posix_fadvise(fd, offset, length, POSIX_FADV_SEQUENTIAL);
    std::vector<TSHA1Context*> contexts;
    std::copy_if(digests.begin(), digests.end(), std::back_inserter(contexts),
                 [](const TSHA1Context* digest) { return digest != nullptr; });
    constexpr std::int64_t kReadSize = 1 << 20;
    // Every byte is overwritten by the read before it is used: no zeroing.
    const auto bufferSize = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kReadSize));
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(bufferSize);
    while (length > 0) {
        if (cancel.load()) {
            return false;
        }
        const bool paced = fullSpeed != nullptr && !fullSpeed->load();
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(length, paced ? static_cast<std::int64_t>(kSHA1ChunkSize)
                                                 : static_cast<std::int64_t>(bufferSize)));
        const ssize_t got = ::pread(fd, buffer.get(), want, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false; // an error, or the file is shorter than its segments
        }
        TSHA1Context::UpdateAll(contexts, buffer.get(), static_cast<std::size_t>(got));
        offset += got;
        length -= got;
        if (paced && length > 0) {
            std::this_thread::sleep_for(kSHA1YieldPause);
        }
    }
    return true;
}

} // namespace

TFileManager::TFileManager(TFileManagerOwner& owner, TWriteCacheMsg* cacheOwner)
    : owner_(owner), cacheOwner_(cacheOwner), hashThread_(std::make_unique<TCalcSegmentHashThread>(
                                                  [this](std::int32_t segment) { HashJob(segment); })) {}

TFileManager::~TFileManager() {
    Shutdown();
}

void TFileManager::Shutdown() {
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
    openError_.clear();
    if (!tempFile_.IsOpen()) {
        const TPathParts parts = SplitPath(param_.DestFileName);
        const std::string firstTemp = parts.Directory + kTempFilePrefix + parts.File;
        const auto fail = [&](const std::string& path, int error) {
            openError_ = path + ": " + std::generic_category().message(error);
            return false;
        };
        if (parts.File.empty()) {
            return fail(param_.DestFileName, EISDIR);
        }
        if (!parts.Directory.empty()) {
            std::error_code ec;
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
                return fail(firstTemp, taken ? ENOTDIR : (ec ? ec.value() : ENOENT));
            }
        }
        bool created = false;
        int lastError = 0;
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
            return fail(firstTemp, lastError != 0 ? lastError : EBUSY);
        }
    }
    if (param_.FileSize > 0 && !tempFile_.SetSize(param_.FileSize)) {
        const int error = errno;
        openError_ = param_.TempFileName + ": " + std::generic_category().message(error);
        CloseFileLocked();
        return false;
    }
    param_.CfgFileName = ResumeFileNameOf(param_.DestFileName);
    // Whatever was at the resume file's name is replaced whole by this task's
    // image, never deleted first: a task listed under that name is never
    // without its file. The versions sidecar is the task's to write again.
    RemoveFile(ValidatorSidecarNameOf(param_.CfgFileName));
    AttachCache();
    SaveResumeLocked();
    return true;
}

std::string TFileManager::OpenError() const {
    const std::lock_guard lock(mutex_);
    return openError_;
}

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
    if (segments_.empty() || size == 0 || position < 0 || position > param_.FileSize - size) {
        return false;
    }
    // A piece that counts as finished keeps the bytes it has: its segment may
    // be hashed already, and a hashed segment is not read again before the
    // file is declared done. Such bytes are dropped here, whoever sends them.
    while (!data.empty()) {
        auto pieceBytesAt = [&](std::int64_t at, std::size_t left) {
            return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(left),
                                                                   (at / kPieceSize + 1) * kPieceSize - at));
        };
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
                OnWriteOut(tempFile_, static_cast<std::int64_t>(data.size()), position, 0);
            }
            return error == 0;
        }
        cache = cache_;
    }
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
    return n < 0 ? 0 : n;
}

void TFileManager::OnWriteOut(TTempFile& /*stream*/, std::int64_t count, std::int64_t position, int error) {
    const std::lock_guard lock(bitmapMutex_);
    if (count <= 0 || position < 0) {
        return;
    }
    if (error != 0) {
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
    const TBlockGeometry g = BlockGeometryOf(param_.FileSize);
    if (!g.Valid()) {
        return false;
    }
    geometry_ = g;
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
    if (segment.DoneCount == segment.PieceCount) {
        segment.SetAllPieces(kPieceFinished);
    }
}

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
        return kPieceFinished;
    }
    const TSegment& segment = segments_[static_cast<std::size_t>(piece / geometry_.PiecesPerSegment)];
    return segment.PieceAt(static_cast<std::int32_t>(piece % geometry_.PiecesPerSegment));
}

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
        segment.LeadingRun = std::min(segment.LeadingRun, local);
    }
    while (segment.LeadingRun < segment.PieceCount && segment.PieceAt(segment.LeadingRun) == kPieceFinished) {
        ++segment.LeadingRun;
    }
    if (segment.DoneCount == segment.PieceCount) {
        segment.SetAllPieces(kPieceFinished);
    }
    if (segment.Index == leadingSegment_) {
        contiguousPieces_ =
            static_cast<std::int64_t>(leadingSegment_) * geometry_.PiecesPerSegment + segment.LeadingRun;
    }
    if (segment.LeadingRun == segment.PieceCount) {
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
    if (!Cancelled()) {
        hashThread_->Queue(segment);
    }
}

bool TFileManager::AllFinished() {
    const TTaskGuard task(owner_.TaskLock());
    if (segments_.empty() || writeFailed_.load()) {
        return false;
    }
    if (ValidSegment(leadingSegment_) && segments_[static_cast<std::size_t>(leadingSegment_)].Finished()) {
        RecountLeading();
    }
    return leadingSegment_ >= geometry_.SegmentCount;
}

std::int64_t TFileManager::FinishedPieces() const {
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
        chosen = next;
    } else {
        const auto [first, end] = FreeRun(true);
        chosen = first;
        // Another worker is coming up from below: start this one half way up
        // the free run instead of right behind it.
        if (end >= 0 && first != 0 && first != leadingSegment_ &&
            segments_[static_cast<std::size_t>(first - 1)].ServerMark) {
            chosen = first + (end - first) / 2;
        }
    }
    if (chosen >= 0) {
        TSegment& segment = segments_[static_cast<std::size_t>(chosen)];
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
        const auto [first, end] = FreeRun(!sequential);
        chosen = first;
        // Peers work down from the top of a run a server worker climbs.
        if (!sequential && end >= 0 && first != 0 &&
            segments_[static_cast<std::size_t>(first - 1)].ServerMark) {
            chosen = end;
        }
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
            segment.PeerJoinMark = true;
        } else {
            segment.ServerMark = false;
        }
        segment.State = TSegmentState::Taken;
    }
    return chosen;
}

// ---------------------------------------------------------------- hashes

bool TFileManager::IsSegmentVerified(std::int32_t segment) {
    const TTaskGuard task(owner_.TaskLock());
    if (!ValidSegment(segment)) {
        return false;
    }
    TSegment& s = segments_[static_cast<std::size_t>(segment)];
    if (s.Verified) {
        return true;
    }
    if (!s.Finished() || IsZeroDigest(s.ComputedHash)) {
        return false;
    }
    // No expected hash to hold it against (or checking is off): a hash that
    // was computed from the bytes on disk is all there is to go by.
    if (IsZeroDigest(s.ExpectedHash) || !checkSegmentHashes_.load()) {
        s.Verified = true;
        return true;
    }
    s.Verified = SameDigest(s.ComputedHash, s.ExpectedHash);
    return s.Verified;
}

void TFileManager::ClearSegmentBits(std::int32_t segment) {
    ClearBit(segmentBitmap_, segment);
    const std::int64_t first = static_cast<std::int64_t>(segment) * geometry_.PiecesPerSegment;
    const std::int64_t end = first + segments_[static_cast<std::size_t>(segment)].PieceCount;
    const std::lock_guard lock(bitmapMutex_);
    for (std::int64_t piece = first; piece < end; ++piece) {
        ClearBit(pieceBitmap_, piece);
    }
}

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
    scanStart_ = 0;
    // The other segments' counts stand: rebuilding them from the piece bitmap
    // would throw away pieces still waiting in the write cache.
    RecountLeading();
}

void TFileManager::ResetSegment(std::int32_t segment) {
    const TTaskGuard task(owner_.TaskLock());
    if (!ValidSegment(segment)) {
        return;
    }
    ResetSegmentMap(segment);
    owner_.SegmentWasReset(segment);
}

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

std::int64_t TFileManager::SegmentLength(std::int32_t segment) const {
    return segment == geometry_.SegmentCount - 1 ? param_.FileSize - SegmentOffset(segment)
                                                 : geometry_.SegmentBytes();
}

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
            cache->Flush(segment);
        }
        ProcessWriteFailures();
        std::string path;
        std::int64_t offset = 0;
        std::int64_t length = 0;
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
        return true;
    } catch (...) {
        return false;
    }
}

void TFileManager::SetExpectedHashes(std::int32_t first, std::int32_t last, std::int32_t count,
                                     TCmdStream& stream) {
    const TTaskGuard task(owner_.TaskLock());
    if (segments_.empty() || count != geometry_.SegmentCount) {
        return;
    }
    segHashesFromServer_ = true;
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
    allSegHashesKnown_ = std::all_of(segments_.begin(), segments_.end(),
                                     [](const TSegment& s) { return !IsZeroDigest(s.ExpectedHash); });
    for (const std::int32_t segment : resets) {
        owner_.SegmentWasReset(segment);
    }
}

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
    if (!writeFailed_.load()) {
        return;
    }
    const TTaskGuard task(owner_.TaskLock());
    std::vector<TWriteFailure> failures;
    {
        const std::lock_guard lock(bitmapMutex_);
        failures.swap(writeFailures_);
        writeFailed_ = false;
    }
    if (segments_.empty()) {
        return;
    }
    std::map<std::int32_t, bool> released; // segment -> disk full
    for (const TWriteFailure& failure : failures) {
        const std::int64_t first = failure.Position / kPieceSize;
        const std::int64_t end = std::min<std::int64_t>(
            (failure.Position + failure.Count + kPieceSize - 1) / kPieceSize, geometry_.PieceCount);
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
        if ((needsHash && !HashSegmentFeeding(i, true, whole ? &*whole : nullptr, fed)) ||
            (whole && !fed && !FeedSegment(i, *whole))) {
            CloseFile();
            // A pass stopped by quitting says nothing about the bytes.
            return Cancelled() ? TVerifyResult::Aborted : TVerifyResult::HashFailed;
        }
        if (whole && param_.FileSize > 0) {
            verifyProgress_ = static_cast<int>(
                std::min<std::int64_t>(100, (SegmentOffset(i) + SegmentLength(i)) * 100 / param_.FileSize));
        }
        if (!IsSegmentVerified(i)) {
            verifyProgress_ = 100;
            CloseFile();
            return TVerifyResult::NotVerified;
        }
    }
    CloseFile();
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
    if (!SampledFileDigest(path, sample)) {
        sample = {};
    }
    {
        const TTaskGuard task(owner_.TaskLock());
        param_.SampleHash = sample;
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

// ---------------------------------------------------------------- resume file

bool TFileManager::SaveResume() {
    const TTaskGuard task(owner_.TaskLock());
    const std::lock_guard lock(mutex_);
    return SaveResumeLocked();
}

bool TFileManager::SaveResumeLocked() {
    try {
        const std::string& path = param_.CfgFileName;
        const std::int64_t size = ResumeFileSize(param_.FileSize);
        if (path.empty() || size < 0) {
            return false;
        }
        const TBlockGeometry g = BlockGeometryOf(param_.FileSize);
        const bool mapMatches = !segments_.empty() && g.PieceCount == geometry_.PieceCount &&
                                g.SegmentCount == geometry_.SegmentCount;
        std::vector<std::uint8_t> bitmap;
        std::vector<TSHA1Digest> hashes;
        if (mapMatches) {
            std::uint64_t writeOuts = 0;
            {
                const std::lock_guard bitmapLock(bitmapMutex_);
                bitmap = pieceBitmap_;
                writeOuts = writeOuts_;
            }
            // The file may claim only pieces whose bytes are on the disk: every
            // piece in the copy was written before it was taken, so a sync now
            // covers them all.
            if (writeOuts != syncedWriteOuts_ && !SyncTempFileLocked(writeOuts)) {
                return false;
            }
            hashes.reserve(segments_.size());
            for (const TSegment& segment : segments_) {
                hashes.push_back(segment.ComputedHash);
            }
        }
        // Never rewritten in place: a kill in the middle would leave a file
        // that names no size or no pieces. The new image goes beside it and
        // is renamed over it.
        std::vector<std::byte> image(static_cast<std::size_t>(size));
        if (!WriteResumeImage(image, param_, bitmap, hashes) || !ReplaceFileWhole(path, image)) {
            return false;
        }
        const std::string sidecar = UrlSidecarNameOf(path);
        if (NeedsUrlSidecar(param_)) {
            const std::string text = EncodeUrlSidecar(param_);
            return ReplaceFileWhole(sidecar, std::as_bytes(std::span(text)));
        }
        RemoveFile(sidecar);
        return true;
    } catch (...) {
        return false;
    }
}

bool TFileManager::SyncTempFile() {
    const TTaskGuard task(owner_.TaskLock());
    const std::lock_guard lock(mutex_);
    std::uint64_t writeOuts = 0;
    {
        const std::lock_guard bitmapLock(bitmapMutex_);
        writeOuts = writeOuts_;
    }
    return SyncTempFileLocked(writeOuts);
}

bool TFileManager::SyncTempFileLocked(std::uint64_t writeOuts) {
    // Under the task lock and mutex_.
    const bool synced = tempFile_.IsOpen() ? tempFile_.SyncData() : SyncFileData(param_.TempFileName);
    if (synced) {
        syncedWriteOuts_ = writeOuts;
    }
    return synced;
}

void TFileManager::DeleteResumeFiles(const std::string& cfgFileName) {
    if (cfgFileName.empty()) {
        return;
    }
    // With any image a kill left half-written beside them.
    for (const std::string& name :
         {cfgFileName, UrlSidecarNameOf(cfgFileName), ValidatorSidecarNameOf(cfgFileName)}) {
        RemoveFile(name);
        RemoveFile(ReplacementNameOf(name));
    }
}

namespace {

// The header fields are read whenever the file holds a whole header; the
// fields that belong to no file are cleared.
bool ReadResumeImage(const std::string& path, TResumeImage& image, TResumeParse& parsed) {
    std::vector<std::byte> bytes;
    if (path.empty() || !ReadWholeFile(path, bytes)) {
        return false;
    }
    parsed = ParseResumeImage(bytes, image);
    if (bytes.size() < kResumeHeaderSize) {
        return false;
    }
    image.Param.CfgFileName = path;
    image.Param.Description.clear();
    image.Param.Spare.clear();
    std::vector<std::byte> sidecar;
    if (ReadWholeFile(UrlSidecarNameOf(path), sidecar)) {
        ApplyUrlSidecar(std::string_view(reinterpret_cast<const char*>(sidecar.data()), sidecar.size()),
                        image.Param);
    }
    return true;
}

} // namespace

bool TFileManager::ReadResumeParam(const std::string& cfgFileName, TDownTaskParam& param) {
    TResumeImage image;
    TResumeParse parsed = TResumeParse::Rejected;
    if (!ReadResumeImage(cfgFileName, image, parsed)) {
        return false;
    }
    param = std::move(image.Param);
    return true;
}

bool TFileManager::LoadResume(std::int64_t& finishedPieces, std::int64_t& tempSize) {
    finishedPieces = 0;
    tempSize = -2;
    const TTaskGuard task(owner_.TaskLock());
    const std::lock_guard lock(mutex_);
    try {
        const std::string path = param_.CfgFileName;
        TResumeImage image;
        image.Param = param_;
        TResumeParse parsed = TResumeParse::Rejected;
        if (!ReadResumeImage(path, image, parsed) || !ResumeImageBelongsAt(path, image.Param)) {
            return false;
        }
        param_ = image.Param;
        if (parsed == TResumeParse::HeaderOnly) {
            tempSize = 0;
            return false;
        }
        if (parsed != TResumeParse::Ok) {
            return false;
        }
        if (param_.TempFileName.empty()) {
            const TPathParts parts = SplitPath(param_.DestFileName);
            param_.TempFileName = parts.Directory + kTempFilePrefix + parts.File;
        }
        CloseFileLocked();
        if (tempFile_.Open(param_.TempFileName) != TTempFile::TOpenStatus::Ok) {
            return false;
        }
        if (!BuildBlockMap()) {
            CloseFileLocked();
            return false;
        }
        tempSize = tempFile_.Size();
        {
            const std::lock_guard bitmapLock(bitmapMutex_);
            pieceBitmap_ = image.PieceBitmap;
            // Bits past the last piece mean nothing; drop them so they are not saved back.
            for (std::int64_t piece = geometry_.PieceCount;
                 piece < static_cast<std::int64_t>(pieceBitmap_.size()) * 8; ++piece) {
                ClearBit(pieceBitmap_, piece);
            }
        }
        for (TSegment& segment : segments_) {
            segment.ComputedHash = image.SegmentHashes[static_cast<std::size_t>(segment.Index)];
            const std::int64_t first = static_cast<std::int64_t>(segment.Index) * geometry_.PiecesPerSegment;
            std::int32_t set = 0;
            for (std::int32_t i = 0; i < segment.PieceCount; ++i) {
                set += TestBit(image.PieceBitmap, first + i) ? 1 : 0;
            }
            if (set == segment.PieceCount) {
                segment.SetAllPieces(kPieceFinished);
            } else if (set > 0) {
                for (std::int32_t i = 0; i < segment.PieceCount; ++i) {
                    if (TestBit(image.PieceBitmap, first + i)) {
                        segment.PieceRef(i) = kPieceFinished;
                    }
                }
            }
            RecountSegment(segment);
            finishedPieces += segment.DoneCount;
            if (segment.DoneCount == segment.PieceCount) {
                segment.State = TSegmentState::Finished;
                SetBit(segmentBitmap_, segment.Index);
            }
        }
        RecountLeading();
        AttachCache();
        return true;
    } catch (...) {
        CloseFileLocked();
        tempSize = -2;
        return false;
    }
}

} // namespace ravix
