// The file manager's resume file: saving the block map and the task's
// parameters beside the download, syncing the temp file first, and loading
// them back.

#include "engine/FileManager.h"
#include "engine/PieceBitmap.h"
#include "engine/ResumeFile.h"
#include "engine/ResumeValidator.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

using TTaskGuard = std::lock_guard<std::recursive_mutex>;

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

} // namespace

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
