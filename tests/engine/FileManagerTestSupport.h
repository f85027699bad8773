#pragma once

// The task side of a file manager in tests: a real recursive lock and the
// calls the manager made.

#include "engine/FileManager.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

class TTestOwner : public TFileManagerOwner {
public:
    std::recursive_mutex& TaskLock() override { return lock_; }
    void SegmentWasReset(std::int32_t segment) override { resets_.push_back(segment); }
    void WriteOutFailed(std::int32_t segment, bool diskFull) override {
        failures_.emplace_back(segment, diskFull);
    }

    std::vector<std::int32_t> Resets() {
        const std::lock_guard lock(lock_);
        return resets_;
    }
    std::vector<std::pair<std::int32_t, bool>> Failures() {
        const std::lock_guard lock(lock_);
        return failures_;
    }

private:
    std::recursive_mutex lock_;
    std::vector<std::int32_t> resets_;
    std::vector<std::pair<std::int32_t, bool>> failures_;
};

class TFileManagerFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t kSegment = 256 * 1024;

    TFileManager& Make(bool withCache = true) {
        fm_ = std::make_unique<TFileManager>(owner_, withCache ? &cacheMsg_ : nullptr);
        return *fm_;
    }
    // A new download of `size` bytes at dir/name with its temp file made.
    TFileManager& Open(std::int64_t size, const std::string& name = "file.bin", bool withCache = true) {
        return OpenAt(size, (dir_ / name).string(), withCache);
    }
    TFileManager& OpenAt(std::int64_t size, const std::string& dest, bool withCache = true) {
        Make(withCache);
        TDownTaskParam& p = fm_->Param();
        p.FileSize = size;
        p.DestFileName = dest;
        p.FileName = SplitPath(dest).File;
        p.CheckHash = 1;
        EXPECT_TRUE(fm_->BuildBlockMap());
        EXPECT_TRUE(fm_->CreateTempFile());
        return *fm_;
    }
    // As a stop and the next run do: saves the resume file, drops the file
    // manager and loads a new one from that file. False when either step
    // fails; `pieces` gets the finished piece count loaded.
    bool SaveAndReload(std::int64_t& pieces) {
        if (!fm_->SaveResume()) {
            return false;
        }
        const std::string cfgFile = fm_->Param().CfgFileName;
        fm_.reset();
        Make().Param().CfgFileName = cfgFile;
        std::int64_t tempSize = 0;
        return fm_->LoadResume(pieces, tempSize);
    }
    std::int64_t PieceBytes(std::int64_t piece) const {
        return std::min<std::int64_t>(1024, fm_->Param().FileSize - piece * 1024);
    }
    // Writes pieces [first, end) of the pattern and marks them finished.
    void Download(std::int64_t first, std::int64_t end, std::uint64_t seed = 0) {
        for (std::int64_t piece = first; piece < end; ++piece) {
            const std::int64_t position = piece * 1024;
            ASSERT_TRUE(fm_->WriteData(PatternBytes(static_cast<std::uint64_t>(position),
                                                    static_cast<std::size_t>(PieceBytes(piece)), seed),
                                       position));
            fm_->MarkPiece(piece, kPieceFinished);
        }
    }
    void DownloadSegment(std::int32_t segment, std::uint64_t seed = 0) {
        const std::int64_t first = static_cast<std::int64_t>(segment) * fm_->PiecesPerSegment();
        Download(first, first + fm_->Segment(segment).PieceCount, seed);
    }
    void DownloadAll(std::uint64_t seed = 0) { Download(0, fm_->PieceCount(), seed); }
    TSHA1Digest SegmentDigest(std::int32_t segment, std::uint64_t seed = 0) const {
        const std::int64_t offset = segment * fm_->Geometry().SegmentBytes();
        const std::int64_t length = std::min(fm_->Geometry().SegmentBytes(), fm_->Param().FileSize - offset);
        return SHA1Buffer(
            PatternBytes(static_cast<std::uint64_t>(offset), static_cast<std::size_t>(length), seed));
    }
    TSHA1Digest FileDigest(std::uint64_t seed = 0) const {
        return SHA1Buffer(PatternBytes(0, static_cast<std::size_t>(fm_->Param().FileSize), seed));
    }

    TTempDir dir_;
    TTestOwner owner_;
    TWriteCacheMsg cacheMsg_;
    std::unique_ptr<TFileManager> fm_; // last: goes first
};

} // namespace ravix::test
