#include "FileManagerTestSupport.h"

#include <csignal>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// A folder whose files cannot grow past `limit` bytes: a small tmpfs when the
// tests may mount one (writes then fail with ENOSPC), otherwise a file-size
// limit on the process (EFBIG).
class TSmallDisk {
public:
    TSmallDisk(const fs::path& path, std::size_t limit) : path_(path), limit_(limit) {
        fs::create_directories(path_);
        const std::string options = "size=" + std::to_string(limit);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TSmallDisk() {
        Release();
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    // From here on writes past the limit fail.
    void Engage() {
        if (mounted_ || engaged_) {
            return;
        }
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = limit_;
        engaged_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void Release() {
        if (engaged_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            std::signal(SIGXFSZ, oldHandler_);
            engaged_ = false;
        }
    }
    // Room again: a larger tmpfs, or no file-size limit.
    void Grow() {
        Release();
        if (mounted_) {
            ASSERT_EQ(::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
        }
    }
    [[nodiscard]] bool FullMeansNoSpace() const { return mounted_; }
    [[nodiscard]] const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    std::size_t limit_;
    bool mounted_ = false;
    bool engaged_ = false;
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

using TWriteFailureTest = test::TFileManagerFixture;

TEST_F(TWriteFailureTest, FailedWriteOutReleasesItsPiecesAndResetsTheSegment) {
    TSmallDisk disk(dir_ / "small", 128 * 1024);
    TFileManager& fm = OpenAt(4 * kSegment, (disk.Path() / "big.bin").string());
    ASSERT_TRUE(fm.IsFileOpen());
    disk.Engage();
    // Two segments finish; their hashes flush them and the writes run out of room.
    DownloadSegment(0);
    DownloadSegment(1);
    fm.WaitForHashes();
    disk.Release();

    const auto failures = owner_.Failures();
    std::set<std::int32_t> failed;
    for (const auto& [segment, diskFull] : failures) {
        failed.insert(segment);
        EXPECT_EQ(diskFull, disk.FullMeansNoSpace());
    }
    EXPECT_EQ(failed, (std::set<std::int32_t>{0, 1}));
    const auto resets = owner_.Resets();
    EXPECT_EQ(std::set<std::int32_t>(resets.begin(), resets.end()), failed);
    EXPECT_FALSE(fm.WriteFailuresPending());

    // Every piece still counted finished is on disk; every other one is free again.
    std::int64_t onDisk = 0;
    for (std::int64_t piece = 0; piece < 512; ++piece) {
        const bool written = fm.PieceOnDisk(piece);
        EXPECT_EQ(fm.PieceState(piece) == kPieceFinished, written) << piece;
        onDisk += written ? 1 : 0;
    }
    EXPECT_LT(onDisk, 256);
    EXPECT_FALSE(fm.Segment(0).Finished());
    EXPECT_FALSE(fm.Segment(1).Finished());
    EXPECT_EQ(fm.Segment(1).DoneCount, 0);
    EXPECT_TRUE(IsZeroDigest(fm.Segment(0).ComputedHash));
    EXPECT_EQ(fm.FinishedPieces(), onDisk);
    EXPECT_EQ(fm.ContiguousPieces(), onDisk);
    EXPECT_FALSE(fm.AllFinished());

    // What did reach the disk is the right bytes.
    std::vector<std::byte> piece(1024);
    for (std::int64_t i = 0; i < onDisk; ++i) {
        ASSERT_EQ(fm.ReadPiece(piece, i * 1024), 1024);
        ASSERT_EQ(piece, test::PatternBytes(static_cast<std::uint64_t>(i * 1024), 1024));
    }
}

TEST_F(TWriteFailureTest, PendingFailureKeepsTheDownloadFromCompleting) {
    TSmallDisk disk(dir_ / "small", 64 * 1024);
    TFileManager& fm = OpenAt(kSegment, (disk.Path() / "one.bin").string());
    disk.Engage();
    // Written out by the cache owner's check, not by a hash: the failure waits
    // for the task's next pass.
    Download(0, 255);
    cacheMsg_.CheckCaches(std::chrono::steady_clock::now() + std::chrono::hours(1));
    disk.Grow();
    EXPECT_TRUE(fm.WriteFailuresPending());
    EXPECT_TRUE(owner_.Failures().empty());
    EXPECT_FALSE(fm.AllFinished());
    fm.ProcessWriteFailures();
    EXPECT_FALSE(fm.WriteFailuresPending());
    ASSERT_FALSE(owner_.Failures().empty());
    EXPECT_EQ(owner_.Failures().front().first, 0);
    EXPECT_LT(fm.FinishedPieces(), 255);
    // Once there is room again the released pieces can be fetched and written.
    for (std::int64_t piece = 0; piece < 256; ++piece) {
        if (fm.PieceState(piece) != kPieceFinished) {
            Download(piece, piece + 1);
        }
    }
    fm.WaitForHashes();
    EXPECT_TRUE(fm.AllFinished());
}

} // namespace
} // namespace ravix
