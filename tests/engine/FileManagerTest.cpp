/*
 * Tests TFileManager, which owns a download's temp file beside its target and tracks the state of
 * each piece and segment. It hashes each finished segment on a separate thread, checks those
 * digests against expected ones and verifies the whole file. The tests work through the fixture's
 * helpers and its owner and cache objects. Writes stay in the cache until CheckCaches, FlushCache
 * or a segment's hashing puts them on disk. Pieces are 1024 bytes, and a segment of kSegment bytes
 * holds 256 of them. Cases that need a fresh manager reset fm_ and give it its own file name.
 */
#include "FileManagerTestSupport.h"
#include "core/CmdStreamClass.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// A file held the way another running task holds its temp file.
TUniqueFd HoldLocked(const fs::path& path) {
    // The file is created if it is absent. The exclusive non-blocking flock must succeed, and it
    // stays held while the returned descriptor lives. That held lock is what makes TFileManager
    // treat the temp name as taken.
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
    return fd;
}

std::vector<std::byte> ExpectedHashBytes(const std::vector<TSHA1Digest>& hashes) {
    // Expected hashes travel as raw 20-byte SHA-1 digests placed back to back, one per segment in
    // order.
    std::vector<std::byte> bytes(hashes.size() * 20);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        std::memcpy(bytes.data() + i * 20, hashes[i].data(), 20);
    }
    return bytes;
}

void SetExpected(TFileManager& fm, std::int32_t first, const std::vector<TSHA1Digest>& hashes,
                 std::int32_t count = -1) {
    std::vector<std::byte> bytes = ExpectedHashBytes(hashes);
    TCmdStream stream;
    stream.InitRead(bytes);
    // The range is inclusive, so n digests starting at first end at first + n - 1. A negative
    // count stands for the manager's own segment count. Passing any other count tests how a
    // mismatch is handled.
    fm.SetExpectedHashes(first, first + static_cast<std::int32_t>(hashes.size()) - 1,
                         count < 0 ? fm.SegmentCount() : count, stream);
}

TSHA1Digest Wrong() {
    // A fixed digest the tests use as one that matches no segment's bytes.
    TSHA1Digest d{};
    d.fill(0xEE);
    return d;
}

using TFileManagerTest = test::TFileManagerFixture;

TEST_F(TFileManagerTest, CreateTempFileMakesTheFileBesideTheTarget) {
    // The target sits two directories down, so the temp file must be made in that same directory
    // and not in dir_.
    const fs::path dest = dir_ / "sub" / "deeper" / "movie.avi";
    // An old resume file and sidecar at the new name belong to nobody now.
    fs::create_directories(dest.parent_path());
    test::WriteFileBytes(dest.string() + ".cf.cfg", std::vector<std::byte>(10));
    test::WriteFileBytes(dest.string() + ".cf.url", std::vector<std::byte>(10));
    TFileManager& fm = OpenAt(5000, dest.string());
    EXPECT_EQ(fm.Param().TempFileName, (dir_ / "sub" / "deeper" / "_tmp_movie.avi").string());
    EXPECT_EQ(fm.Param().CfgFileName, dest.string() + ".cf.cfg");
    EXPECT_EQ(fm.Param().FileName, "movie.avi");
    // The temp file is created at its full FileSize from the start.
    EXPECT_EQ(fs::file_size(fm.Param().TempFileName), 5000U);
    // Replaced whole by this task's own image, never left without one.
    TDownTaskParam stored;
    ASSERT_TRUE(TFileManager::ReadResumeParam(dest.string() + ".cf.cfg", stored));
    EXPECT_EQ(stored.FileSize, 5000);
    EXPECT_EQ(stored.TempFileName, fm.Param().TempFileName);
    // The leftover .cf.url sidecar is removed rather than kept with the new task.
    EXPECT_FALSE(fs::exists(dest.string() + ".cf.url"));
    EXPECT_TRUE(fm.IsFileOpen());
    // Opening again keeps the file.
    EXPECT_TRUE(fm.CreateTempFile());
    EXPECT_EQ(fm.Param().TempFileName, (dir_ / "sub" / "deeper" / "_tmp_movie.avi").string());
    fm.CloseFile();
    EXPECT_FALSE(fm.IsFileOpen());
}

TEST_F(TFileManagerTest, TempNameInUseMovesTheTaskToANumberedName) {
    struct TCase {
        const char* Name;
        const char* Dest;
        std::vector<std::string> Locked;   // temp files held by someone else
        std::vector<std::string> Existing; // files lying around, not held
        const char* ExpectedFile;
    };
    // A temp name counts as taken only while someone else holds its lock, and a file that is
    // merely present is taken over. A numbered name is skipped when its target or its resume file
    // already exists, so the number climbs to the next free one. With no extension, the number
    // goes at the end of the name.
    const std::array cases{
        TCase{"free name", "movie.avi", {}, {}, "movie.avi"},
        TCase{"temp locked", "movie.avi", {"_tmp_movie.avi"}, {}, "movie(1).avi"},
        TCase{"two locked", "movie.avi", {"_tmp_movie.avi", "_tmp_movie(1).avi"}, {}, "movie(2).avi"},
        TCase{"a leftover temp nobody holds is taken over", "movie.avi", {}, {"_tmp_movie.avi"}, "movie.avi"},
        TCase{"numbered target exists", "movie.avi", {"_tmp_movie.avi"}, {"movie(1).avi"}, "movie(2).avi"},
        TCase{"numbered resume exists",
              "movie.avi",
              {"_tmp_movie.avi"},
              {"movie(1).avi.cf.cfg"},
              "movie(2).avi"},
        TCase{"no extension", "setup", {"_tmp_setup"}, {}, "setup(1)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        std::vector<TUniqueFd> held;
        for (const std::string& name : c.Locked) {
            test::WriteFileBytes(dir / name, std::vector<std::byte>(3, std::byte{7}));
            held.push_back(HoldLocked(dir / name));
        }
        for (const std::string& name : c.Existing) {
            test::WriteFileBytes(dir / name, std::vector<std::byte>(3, std::byte{9}));
        }
        TFileManager& fm = OpenAt(4096, (dir / c.Dest).string());
        EXPECT_EQ(fm.Param().FileName, c.ExpectedFile);
        EXPECT_EQ(fm.Param().DestFileName, (dir / c.ExpectedFile).string());
        EXPECT_EQ(fm.Param().TempFileName, (dir / (std::string("_tmp_") + c.ExpectedFile)).string());
        EXPECT_EQ(fm.Param().CfgFileName, (dir / c.ExpectedFile).string() + ".cf.cfg");
        // Whatever lay at the temp name before, the temp file ends up as FileSize zero bytes.
        EXPECT_EQ(test::ReadFileBytes(fm.Param().TempFileName), std::vector<std::byte>(4096));
        // Files held by others are never written to.
        for (const std::string& name : c.Locked) {
            EXPECT_EQ(test::ReadFileBytes(dir / name), std::vector<std::byte>(3, std::byte{7}));
        }
        // The manager is dropped before held and dir go out of scope. So the next case starts with
        // no task, and the directory is removed with no file of this task open in it.
        fm_.reset();
    }
}

TEST_F(TFileManagerTest, TwoTasksForOneTargetGetTwoTempFiles) {
    TFileManager& first = Open(2048, "same.bin");
    EXPECT_EQ(first.Param().FileName, "same.bin");
    test::TTestOwner otherOwner;
    // This manager is built by hand with its own owner, and BuildBlockMap has to succeed before
    // CreateTempFile.
    TFileManager second(otherOwner, &cacheMsg_);
    second.Param().FileSize = 2048;
    second.Param().DestFileName = (dir_ / "same.bin").string();
    ASSERT_TRUE(second.BuildBlockMap());
    ASSERT_TRUE(second.CreateTempFile());
    // The first task still holds _tmp_same.bin, so the second moves to the first numbered name.
    EXPECT_EQ(second.Param().FileName, "same(1).bin");
    EXPECT_EQ(second.Param().TempFileName, (dir_ / "_tmp_same(1).bin").string());
}

TEST_F(TFileManagerTest, CreateTempFileFailsWhereNothingCanBeCreatedAndSaysWhy) {
    test::WriteFileBytes(dir_ / "plain", std::vector<std::byte>(4));
    struct TCase {
        std::string Dest;
        std::string Error;
    };
    // OpenError gives the temp path that failed followed by the system's error text. Creating
    // under /proc fails, and using a regular file as a directory gives "Not a directory".
    const std::vector<TCase> cases{
        {"/proc/no-such-dir/file.bin", "/proc/no-such-dir/_tmp_file.bin: No such file or directory"},
        {(dir_ / "plain/file.bin").string(), (dir_ / "plain/_tmp_file.bin").string() + ": Not a directory"},
        {"/proc/file.bin", "/proc/_tmp_file.bin: No such file or directory"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Dest);
        // Make runs again for each case, so no error or open file carries over between cases.
        Make();
        fm_->Param().FileSize = 10;
        fm_->Param().DestFileName = c.Dest;
        EXPECT_FALSE(fm_->CreateTempFile());
        EXPECT_FALSE(fm_->IsFileOpen());
        EXPECT_EQ(fm_->OpenError(), c.Error);
    }
    Open(10, "fine.bin");
    // A later success leaves OpenError empty.
    EXPECT_EQ(fm_->OpenError(), "");
}

TEST_F(TFileManagerTest, MarkPieceKeepsRunsAndCounts) {
    // Three segments: 256, 256 and 3 pieces.
    TFileManager& fm = Open(2 * kSegment + 3000);
    ASSERT_EQ(fm.SegmentCount(), 3);
    ASSERT_EQ(fm.Segment(2).PieceCount, 3);
    struct TStep {
        std::int64_t Piece;
        std::uint8_t State;
        bool Changed;
        std::int32_t LeadingRun;
        std::int32_t Done;
    };
    // Traced on segment 0: finishing piece 1 alone leaves the leading run at 0, since piece 0 is
    // missing. Finishing piece 0 then joins them into a run of 2. The requested and free states
    // change a piece but not the counts. Pieces 515 and -1 lie outside the 515 pieces, so nothing
    // changes. Setting finished piece 1 back to requested cuts the run to 1 and DoneCount to 2,
    // and finishing it again restores both.
    const std::array steps{
        TStep{1, kPieceFinished, true, 0, 1},    TStep{1, kPieceFinished, false, 0, 1},
        TStep{0, kPieceFinished, true, 2, 2},    TStep{3, kPieceRequested, true, 2, 2},
        TStep{2, kPieceFinished, true, 3, 3},    TStep{3, kPieceFree, true, 3, 3},
        TStep{515, kPieceFinished, false, 3, 3}, TStep{-1, kPieceFinished, false, 3, 3},
        TStep{1, kPieceRequested, true, 1, 2},   TStep{1, kPieceFinished, true, 3, 3},
    };
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Piece);
        EXPECT_EQ(fm.MarkPiece(s.Piece, s.State), s.Changed);
        EXPECT_EQ(fm.Segment(0).LeadingRun, s.LeadingRun);
        EXPECT_EQ(fm.Segment(0).DoneCount, s.Done);
        // While segment 0 is unfinished, the pieces contiguous from the start of the file are its
        // leading run.
        EXPECT_EQ(fm.ContiguousPieces(), s.LeadingRun);
    }
    // An index past the last piece reads as finished.
    EXPECT_EQ(fm.PieceState(515), kPieceFinished);
    EXPECT_EQ(fm.PieceState(3), kPieceFree);
    EXPECT_EQ(fm.FinishedPieces(), 3);
}

TEST_F(TFileManagerTest, FinishingASegmentHashesItOnItsThread) {
    TFileManager& fm = Open(2 * kSegment + 3000);
    // The last segment, pieces out of order.
    Download(514, 515);
    Download(512, 514);
    EXPECT_TRUE(fm.Segment(2).Finished());
    EXPECT_FALSE(fm.MarkPiece(513, kPieceFree)); // a finished segment stays so
    // LeadingSegment stays at the first unfinished segment, 0, even though segment 2 is done.
    EXPECT_EQ(fm.LeadingSegment(), 0);
    // Hashing runs on its own thread, so the test waits before reading ComputedHash.
    fm.WaitForHashes();
    EXPECT_EQ(fm.Segment(2).ComputedHash, SegmentDigest(2));
    EXPECT_TRUE(fm.IsSegmentVerified(2));
    // The bitmap has one bit per segment, lowest bit first, so 0x04 marks segment 2 alone.
    EXPECT_EQ(fm.SegmentBitmap(), std::vector<std::uint8_t>{0x04});
    // Hashing flushed the segment: its pieces are on disk now.
    EXPECT_TRUE(fm.PieceOnDisk(512));
    EXPECT_TRUE(fm.PieceOnDisk(514));
    EXPECT_FALSE(fm.AllFinished());

    DownloadSegment(1);
    DownloadSegment(0);
    EXPECT_TRUE(fm.AllFinished());
    // With every segment done, LeadingSegment equals the segment count, 3.
    EXPECT_EQ(fm.LeadingSegment(), 3);
    EXPECT_EQ(fm.ContiguousPieces(), 515);
    fm.WaitForHashes();
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fm.Segment(i).ComputedHash, SegmentDigest(i));
    }
    // No expected hashes were set, so no segment was reset.
    EXPECT_TRUE(owner_.Resets().empty());
}

TEST_F(TFileManagerTest, SegmentHashIsHeldAgainstTheExpectedOne) {
    struct TCase {
        const char* Name;
        bool Check;
        int ExpectedKind; // 0 unknown, 1 right, 2 wrong
        std::int32_t MismatchesBefore;
        bool Verified;
        bool Reset;
        std::int32_t MismatchesAfter;
    };
    // Each mismatch adds one to MismatchCount. The first through the fourth mismatch reset the
    // segment for another download. From the fifth on, the segment stays finished but unverified.
    // With no expected hash, or with checking off, the computed hash is accepted.
    const std::array cases{
        TCase{"match", true, 1, 0, true, false, 0},
        TCase{"first mismatch resets", true, 2, 0, false, true, 1},
        TCase{"fourth mismatch still resets", true, 2, 3, false, true, 4},
        TCase{"fifth mismatch stays unverified", true, 2, 4, false, false, 5},
        TCase{"no expected hash", true, 0, 0, true, false, 0},
        TCase{"checking off", false, 2, 0, true, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTestOwner owner;
        fm_ = std::make_unique<TFileManager>(owner, &cacheMsg_);
        TFileManager& fm = *fm_;
        fm.Param().FileSize = 3 * kSegment;
        // The case's index in the array gives each case its own file name.
        fm.Param().DestFileName = (dir_ / (std::string("h") + std::to_string(&c - cases.data()))).string();
        ASSERT_TRUE(fm.BuildBlockMap());
        ASSERT_TRUE(fm.CreateTempFile());
        fm.SetCheckSegmentHashes(c.Check);
        const TSHA1Digest expected = c.ExpectedKind == 1   ? SegmentDigest(1)
                                     : c.ExpectedKind == 2 ? Wrong()
                                                           : TSHA1Digest{};
        SetExpected(fm, 0, {SegmentDigest(0), expected, SegmentDigest(2)});
        // A default digest in the middle leaves the set of known hashes incomplete.
        EXPECT_EQ(fm.AllSegHashesKnown(), c.ExpectedKind != 0);
        // Presets the earlier mismatches, to reach the cases near the limit.
        fm.Segment(1).MismatchCount = c.MismatchesBefore;

        DownloadSegment(1);
        fm.WaitForHashes();
        const TSegment& s = fm.Segment(1);
        EXPECT_EQ(fm.IsSegmentVerified(1), c.Verified);
        EXPECT_EQ(s.MismatchCount, c.MismatchesAfter);
        EXPECT_EQ(owner.Resets(), c.Reset ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{});
        if (c.Reset) {
            // A reset takes segment 1 back to free and clears its counts and computed hash. Its
            // pieces, 256 to 511, are then neither finished nor on disk, and ResetMark and
            // ServerMark flag the segment.
            EXPECT_EQ(s.State, TSegmentState::Free);
            EXPECT_TRUE(s.ResetMark);
            EXPECT_TRUE(s.ServerMark);
            EXPECT_EQ(s.DoneCount, 0);
            EXPECT_EQ(s.LeadingRun, 0);
            EXPECT_TRUE(IsZeroDigest(s.ComputedHash));
            EXPECT_EQ(fm.PieceState(256), kPieceFree);
            EXPECT_FALSE(fm.PieceOnDisk(256));
            EXPECT_FALSE(fm.PieceOnDisk(511));
            EXPECT_EQ(fm.SegmentBitmap(), std::vector<std::uint8_t>{0});
            EXPECT_EQ(fm.FinishedPieces(), 0);
            // It can be downloaded again, and is checked again.
            DownloadSegment(1);
            fm.WaitForHashes();
            // The expected hash is still the wrong one, so the second download adds one more
            // mismatch.
            EXPECT_EQ(fm.Segment(1).MismatchCount, c.MismatchesAfter + 1);
        } else {
            EXPECT_TRUE(s.Finished());
            EXPECT_EQ(s.ComputedHash, SegmentDigest(1));
        }
        fm_.reset();
    }
}

TEST_F(TFileManagerTest, ExpectedHashesArrivingLateCheckWhatWasAccepted) {
    struct TCase {
        const char* Name;
        bool Right;
    };
    for (const TCase& c : {TCase{"right", true}, TCase{"wrong", false}}) {
        SCOPED_TRACE(c.Name);
        test::TTestOwner owner;
        fm_ = std::make_unique<TFileManager>(owner, &cacheMsg_);
        TFileManager& fm = *fm_;
        fm.Param().FileSize = 2 * kSegment;
        fm.Param().DestFileName = (dir_ / c.Name).string();
        ASSERT_TRUE(fm.BuildBlockMap());
        ASSERT_TRUE(fm.CreateTempFile());
        fm.SetCheckSegmentHashes(true);
        DownloadSegment(0);
        fm.WaitForHashes();
        ASSERT_TRUE(fm.IsSegmentVerified(0)); // nothing to compare with yet
        // The expected hashes arrive after segment 0 was accepted, and setting them checks it at
        // once. A wrong hash resets the segment through the owner.
        SetExpected(fm, 0, {c.Right ? SegmentDigest(0) : Wrong(), SegmentDigest(1)});
        EXPECT_TRUE(fm.AllSegHashesKnown());
        EXPECT_EQ(fm.IsSegmentVerified(0), c.Right);
        EXPECT_EQ(fm.Segment(0).Finished(), c.Right);
        EXPECT_EQ(owner.Resets(), c.Right ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{0});
        fm_.reset();
    }
}

TEST_F(TFileManagerTest, ExpectedHashesOutsideTheMapAreIgnored) {
    TFileManager& fm = Open(3 * kSegment);
    struct TCase {
        const char* Name;
        std::int32_t First;
        std::vector<TSHA1Digest> Hashes;
        std::int32_t Count;
        bool FromServer;
    };
    const std::array cases{
        TCase{"other segment count", 0, {Wrong(), Wrong(), Wrong()}, 4, false},
        TCase{"past the last segment", 2, {Wrong(), Wrong()}, 3, true},
        TCase{"negative first", -1, {Wrong()}, 3, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetExpected(fm, c.First, c.Hashes, c.Count);
        EXPECT_EQ(fm.SegHashesFromServer(), c.FromServer);
        for (std::int32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(IsZeroDigest(fm.Segment(i).ExpectedHash));
        }
    }
    // A stream shorter than it claims fills what it holds.
    std::vector<std::byte> bytes = ExpectedHashBytes({Wrong()});
    TCmdStream stream;
    stream.InitRead(bytes);
    // The stream claims segments 0 to 2 but holds one digest, so only segment 0 gets a hash and
    // the rest stay unknown.
    fm.SetExpectedHashes(0, 2, 3, stream);
    EXPECT_EQ(fm.Segment(0).ExpectedHash, Wrong());
    EXPECT_TRUE(IsZeroDigest(fm.Segment(1).ExpectedHash));
    EXPECT_FALSE(fm.AllSegHashesKnown());
}

TEST_F(TFileManagerTest, VerifyFileAnswers) {
    enum class TSetup {
        AllKnown,
        NoFileHash,
        WrongFileHash,
        FifthMismatch,
        NoCheck,
        UpdateNoCheck,
        Unreadable
    };
    struct TCase {
        const char* Name;
        TSetup Setup;
        TVerifyResult Expected;
    };
    const std::array cases{
        TCase{"file and segment hashes known", TSetup::AllKnown, TVerifyResult::Verified},
        TCase{"whole-file hash computed", TSetup::NoFileHash, TVerifyResult::Verified},
        TCase{"whole-file hash differs", TSetup::WrongFileHash, TVerifyResult::NotVerified},
        TCase{"segment failed five times", TSetup::FifthMismatch, TVerifyResult::NotVerified},
        TCase{"checking off", TSetup::NoCheck, TVerifyResult::NotChecked},
        TCase{"program updates are always checked", TSetup::UpdateNoCheck, TVerifyResult::Verified},
        TCase{"segment cannot be read", TSetup::Unreadable, TVerifyResult::HashFailed},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTestOwner owner;
        fm_ = std::make_unique<TFileManager>(owner, &cacheMsg_);
        TFileManager& fm = *fm_;
        TDownTaskParam& p = fm.Param();
        p.FileSize = 2 * kSegment + 777;
        p.DestFileName = (dir_ / (std::string("v") + std::to_string(&c - cases.data()))).string();
        // CheckHash 0 turns checking off, except that a task with DownType 1 is checked anyway.
        p.CheckHash = c.Setup == TSetup::NoCheck || c.Setup == TSetup::UpdateNoCheck ? 0 : 1;
        p.DownType = c.Setup == TSetup::UpdateNoCheck ? 1 : 0;
        ASSERT_TRUE(fm.BuildBlockMap());
        ASSERT_TRUE(fm.CreateTempFile());
        fm.SetCheckSegmentHashes(true);
        if (c.Setup == TSetup::AllKnown || c.Setup == TSetup::FifthMismatch) {
            SetExpected(fm, 0,
                        {SegmentDigest(0), c.Setup == TSetup::FifthMismatch ? Wrong() : SegmentDigest(1),
                         SegmentDigest(2)});
            // Segment 1 has four earlier mismatches. In FifthMismatch its wrong hash is the fifth
            // mismatch, so it stays unverified and the file fails. In AllKnown the hash matches
            // and the count has no effect.
            fm.Segment(1).MismatchCount = 4;
        }
        if (c.Setup == TSetup::AllKnown || c.Setup == TSetup::FifthMismatch) {
            p.FileHash = FileDigest();
        }
        if (c.Setup == TSetup::WrongFileHash) {
            p.FileHash = Wrong();
        }
        // The temp file is removed only after segments 0 and 1 were hashed, so only segment 2
        // fails to hash.
        if (c.Setup == TSetup::Unreadable) {
            DownloadSegment(0);
            DownloadSegment(1);
            fm.WaitForHashes();
            fs::remove(p.TempFileName); // the hash of the last segment opens it by name
            DownloadSegment(2);
            fm.WaitForHashes();
            ASSERT_TRUE(IsZeroDigest(fm.Segment(2).ComputedHash));
        } else {
            DownloadAll();
        }
        ASSERT_TRUE(fm.AllFinished());
        const TSHA1Digest before = p.FileHash;
        EXPECT_EQ(fm.VerifyFile(), c.Expected);
        // VerifyFile closes the temp file whatever it returns.
        EXPECT_FALSE(fm.IsFileOpen());
        if (c.Expected == TVerifyResult::Verified) {
            // A verified file gets its full digest and a sampled digest of the temp file stored in
            // the task.
            EXPECT_EQ(fm.FullHash(), FileDigest());
            EXPECT_EQ(p.FileHash, FileDigest());
            TSHA1Digest sample{};
            ASSERT_TRUE(SampledFileDigest(p.TempFileName, sample));
            EXPECT_EQ(p.SampleHash, sample);
            EXPECT_EQ(fm.VerifyProgress(), 100);
        } else {
            // Any other result leaves FileHash as it was and stores no full digest.
            EXPECT_EQ(p.FileHash, before);
            EXPECT_TRUE(IsZeroDigest(fm.FullHash()));
        }
        fm_.reset();
    }
}

// Whatever the order of the write-outs and the rewrites within a segment, its
// digest must be that of the bytes on disk, both when the hash thread computes
// it and when the verification does (together with the file digest).
TEST_F(TFileManagerTest, SegmentDigestIsThatOfTheBytesOnDiskWhateverTheWriteOrder) {
    struct TWriteStep {
        std::int64_t First; // pieces [First, End) of segment 0
        std::int64_t End;
        std::uint64_t Seed;
        bool FlushAfter; // a separate write-out follows
    };
    struct TCase {
        const char* Name;
        std::vector<TWriteStep> Steps;
    };
    const std::array cases{
        TCase{"in order, three write-outs", {{0, 100, 0, true}, {100, 200, 0, true}, {200, 256, 0, true}}},
        TCase{"one write-out of pieces added backwards",
              {{200, 256, 0, false}, {100, 200, 0, false}, {0, 100, 0, true}}},
        TCase{"tail first", {{128, 256, 0, true}, {0, 128, 0, true}}},
        TCase{"middle, then start, then end", {{100, 150, 0, true}, {0, 100, 0, true}, {150, 256, 0, true}}},
        TCase{"gap filled after the part behind it",
              {{0, 50, 0, true}, {80, 256, 0, true}, {50, 80, 0, true}}},
        TCase{"start rewritten with other bytes", {{0, 256, 1, true}, {0, 10, 0, true}}},
        TCase{"digested part rewritten with other bytes", {{0, 256, 1, true}, {50, 60, 0, true}}},
        TCase{"rewrite behind the digested part, then in order on",
              {{0, 100, 0, true}, {20, 30, 2, true}, {100, 256, 0, true}}},
    };
    for (const bool atVerification : {false, true}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (atVerification ? ", hashed by the verification" : ""));
            fm_.reset();
            TFileManager& fm = OpenAt(
                2 * kSegment + 5000,
                (dir_ / ("w" + std::to_string(&c - cases.data()) + (atVerification ? "v" : ""))).string());
            std::vector<std::byte> model =
                test::PatternBytes(0, static_cast<std::size_t>(2 * kSegment + 5000));
            for (const TWriteStep& step : c.Steps) {
                // Offsets are in bytes, 1024 per piece.
                const std::int64_t position = step.First * 1024;
                const auto length = static_cast<std::size_t>((step.End - step.First) * 1024);
                // A Seed other than 0 gives bytes that differ from the fixture's pattern, standing
                // for a rewrite.
                const auto bytes =
                    test::PatternBytes(static_cast<std::uint64_t>(position), length, step.Seed);
                // Pieces within a step arrive backwards, so one write-out sorts them.
                for (std::int64_t piece = step.End - 1; piece >= step.First; --piece) {
                    const auto at = static_cast<std::size_t>((piece - step.First) * 1024);
                    ASSERT_TRUE(fm.WriteData(std::span(bytes).subspan(at, 1024), piece * 1024));
                }
                // The model follows the last bytes written to each place, and the digest must be
                // taken from those.
                std::copy(bytes.begin(), bytes.end(), model.begin() + position);
                if (step.FlushAfter) {
                    // A time an hour ahead makes everything cached due, so this writes the cache
                    // out to the file.
                    cacheMsg_.CheckCaches(std::chrono::steady_clock::now() + std::chrono::hours(1));
                }
            }
            // Segments 1 and 2 are downloaded as usual. So far segment 0 has only been written,
            // not marked.
            DownloadSegment(1);
            Download(512, fm.PieceCount());
            fm.WaitForHashes();
            const TSHA1Digest wanted = SHA1Buffer(model.data(), static_cast<std::size_t>(kSegment));
            {
                // Holding the task lock keeps the hash thread from segment 0:
                // the verification hashes it while feeding the file digest.
                std::unique_lock taskLock(owner_.TaskLock(), std::defer_lock);
                if (atVerification) {
                    taskLock.lock();
                }
                // Because the pieces are marked only now, segment 0 finishes after all of its
                // writes.
                for (std::int64_t piece = 0; piece < 256; ++piece) {
                    fm.MarkPiece(piece, kPieceFinished);
                }
                if (!atVerification) {
                    fm.WaitForHashes();
                    EXPECT_EQ(fm.Segment(0).ComputedHash, wanted);
                }
                ASSERT_TRUE(fm.AllFinished());
                EXPECT_EQ(fm.VerifyFile(), TVerifyResult::Verified);
            }
            // Either way, the segment's digest and the file's digest match the model, and the file
            // holds the model's bytes.
            EXPECT_EQ(fm.Segment(0).ComputedHash, wanted);
            EXPECT_EQ(fm.FullHash(), SHA1Buffer(model.data(), model.size()));
            EXPECT_TRUE(test::ReadFileBytes(fm.Param().TempFileName) == model);
        }
    }
}

// A segment half done in an earlier run: the hash covers the bytes written
// then as well as those written now.
TEST_F(TFileManagerTest, ResumedSegmentIsHashedFromItsBytesOnDisk) {
    Open(2 * kSegment, "resumed.bin");
    // Only flushed pieces count after the reload, and here that is all 100.
    Download(0, 100);
    cacheMsg_.CheckCaches(std::chrono::steady_clock::now() + std::chrono::hours(1));
    std::int64_t pieces = 0;
    ASSERT_TRUE(SaveAndReload(pieces));
    // SaveAndReload replaces fm_, so the reference is taken from the new manager.
    TFileManager& fm = *fm_;
    ASSERT_EQ(pieces, 100);
    Download(100, 256);
    fm.WaitForHashes();
    EXPECT_EQ(fm.Segment(0).ComputedHash, SegmentDigest(0));
}

TEST_F(TFileManagerTest, PiecesCountAsOnDiskOnlyOnceWritten) {
    TFileManager& fm = Open(3 * kSegment);
    Download(0, 2);
    EXPECT_EQ(fm.PieceState(0), kPieceFinished);
    EXPECT_FALSE(fm.PieceOnDisk(0));
    // The on-disk bitmap has one bit per piece, so 768 pieces take 96 bytes. Every bit is clear
    // while the pieces sit in the cache.
    EXPECT_EQ(fm.PieceBitmap(), std::vector<std::uint8_t>(96, 0));
    // Once the cache is due 400 seconds on, pieces 0 and 1 reach the file. Piece 2 was never
    // downloaded.
    cacheMsg_.CheckCaches(std::chrono::steady_clock::now() + std::chrono::seconds(400));
    EXPECT_TRUE(fm.PieceOnDisk(0));
    EXPECT_TRUE(fm.PieceOnDisk(1));
    EXPECT_FALSE(fm.PieceOnDisk(2));
    std::vector<std::byte> piece(1024);
    // ReadPiece returns the number of bytes read at the given byte offset, and 0 once the file is
    // closed.
    EXPECT_EQ(fm.ReadPiece(piece, 1024), 1024);
    EXPECT_EQ(piece, test::PatternBytes(1024, 1024));
    fm.CloseFile();
    EXPECT_EQ(fm.ReadPiece(piece, 1024), 0);
}

// A stop saves the resume file right after this: pieces only the cache held
// must be in the bitmap it saves.
TEST_F(TFileManagerTest, FlushCachePutsEveryCachedPieceOnDiskAndKeepsTheFileOpen) {
    TFileManager& fm = Open(3 * kSegment, "stopped.bin");
    Download(0, 10);
    Download(300, 301);
    ASSERT_FALSE(fm.PieceOnDisk(0));
    fm.FlushCache();
    for (const std::int64_t piece : {0, 9, 300}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(fm.PieceOnDisk(piece));
    }
    EXPECT_FALSE(fm.PieceOnDisk(10));
    EXPECT_TRUE(fm.IsFileOpen());
    std::int64_t pieces = 0;
    ASSERT_TRUE(SaveAndReload(pieces));
    TFileManager& resumed = *fm_;
    // Pieces 0 to 9 and piece 300 were on disk when the task was saved, which makes 11.
    EXPECT_EQ(pieces, 11);
    std::vector<std::byte> piece(1024);
    EXPECT_EQ(resumed.ReadPiece(piece, 300 * 1024), 1024);
    EXPECT_EQ(piece, test::PatternBytes(300 * 1024, 1024));
}

TEST_F(TFileManagerTest, WithoutACacheBytesGoStraightToTheFile) {
    // The last argument turns the cache off.
    TFileManager& fm = Open(1500, "direct.bin", false);
    Download(0, 2);
    EXPECT_TRUE(fm.PieceOnDisk(0));
    EXPECT_TRUE(fm.PieceOnDisk(1)); // the short last piece ends the file
    EXPECT_EQ(test::ReadFileBytes(fm.Param().TempFileName), test::PatternBytes(0, 1500));
}

// Bytes that arrive for pieces already finished (a second worker in the
// endgame, a server without ranges read again from its start) never reach
// the file: the verification does not read a hashed segment again, so they
// would pass as the file.
TEST_F(TFileManagerTest, BytesForFinishedPiecesNeverReachTheFile) {
    for (const bool withCache : {true, false}) {
        SCOPED_TRACE(withCache ? "through the cache" : "straight to the file");
        fm_.reset();
        TFileManager& fm = OpenAt(2 * kSegment + 500,
                                  (dir_ / (withCache ? "cached.bin" : "direct.bin")).string(), withCache);
        fm.SetCheckSegmentHashes(true);
        SetExpected(fm, 0, {SegmentDigest(0), SegmentDigest(1), SegmentDigest(2)});
        fm.Param().FileHash = FileDigest();
        DownloadSegment(0);
        fm.WaitForHashes();
        ASSERT_EQ(fm.Segment(0).ComputedHash, SegmentDigest(0));
        // Other bytes over the hashed segment, then across its end into the next.
        EXPECT_TRUE(fm.WriteData(test::PatternBytes(0, 4096, 9), 0));
        const auto across = test::PatternBytes(kSegment - 2048, 4096, 9);
        EXPECT_TRUE(fm.WriteData(across, kSegment - 2048));
        fm.FlushCache();
        const auto onDisk = test::ReadFileBytes(fm.Param().TempFileName);
        // The part past kSegment falls into the unfinished pieces 256 and 257 and is written.
        EXPECT_TRUE(std::equal(across.begin() + 2048, across.end(), onDisk.begin() + kSegment))
            << "the unfinished piece did not take its bytes";
        // Downloading the rest writes pieces 256 and 257 again with the pattern. So the whole file
        // matches FileDigest only if segment 0 kept its first bytes.
        Download(256, fm.PieceCount());
        fm.WaitForHashes();
        ASSERT_TRUE(fm.AllFinished());
        EXPECT_EQ(fm.VerifyFile(), TVerifyResult::Verified);
        EXPECT_EQ(SHA1Buffer(test::ReadFileBytes(fm.Param().TempFileName)), FileDigest());
    }
}

// Quitting stops the verification: that says nothing about the bytes, so it
// is no failed hash, and the map stays whole for the next run.
TEST_F(TFileManagerTest, VerificationStoppedByQuittingIsAborted) {
    std::atomic<bool> quitting{true};
    TFileManager& fm = Open(3 * kSegment + 10, "quit.bin");
    fm.SetAbortFlag(&quitting);
    DownloadAll(); // nothing hashed yet, as after a fast download
    ASSERT_TRUE(fm.AllFinished());
    // An abort leaves every piece finished and no segment reset.
    EXPECT_EQ(fm.VerifyFile(), TVerifyResult::Aborted);
    EXPECT_TRUE(fm.AllFinished());
    EXPECT_EQ(fm.FinishedPieces(), fm.PieceCount());
    EXPECT_TRUE(owner_.Resets().empty());
    quitting = false;
    // With the flag cleared, the same file verifies.
    EXPECT_EQ(fm.VerifyFile(), TVerifyResult::Verified);
    EXPECT_EQ(fm.FullHash(), FileDigest());
}

TEST_F(TFileManagerTest, WriteDataRefusesBytesOutsideTheFile) {
    TFileManager& fm = Open(4096);
    const std::vector<std::byte> data(1024);
    // 3500 + 1024 runs past the 4096-byte end of the file, and a negative offset or empty data is
    // refused as well.
    EXPECT_FALSE(fm.WriteData(data, 3500));
    EXPECT_FALSE(fm.WriteData(data, -1024));
    EXPECT_FALSE(fm.WriteData({}, 0));
    // A write that ends exactly at the end of the file is taken.
    EXPECT_TRUE(fm.WriteData(data, 3072));
    fm.CloseFile();
    // Nothing is written once the file is closed.
    EXPECT_FALSE(fm.WriteData(data, 0));
}

TEST_F(TFileManagerTest, WriteSpanningSegmentsIsSplitAtTheBorder) {
    TFileManager& fm = Open(2 * kSegment);
    // 4096 bytes that start 2048 before the segment border cover pieces 254 to 257.
    const auto data = test::PatternBytes(kSegment - 2048, 4096);
    ASSERT_TRUE(fm.WriteData(data, kSegment - 2048));
    for (std::int64_t piece = 254; piece < 258; ++piece) {
        fm.MarkPiece(piece, kPieceFinished);
    }
    // Finishing segment 0 flushes only its own part.
    Download(0, 254);
    fm.WaitForHashes();
    EXPECT_TRUE(fm.PieceOnDisk(255));
    // Piece 256 belongs to segment 1, which is unfinished, so its bytes are not yet on disk.
    EXPECT_FALSE(fm.PieceOnDisk(256));
    EXPECT_EQ(fm.Segment(0).ComputedHash, SegmentDigest(0));
}

} // namespace
} // namespace ravix
