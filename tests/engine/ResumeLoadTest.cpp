/*
 * Saves a TFileManager's state with SaveResume and rebuilds it in a second manager from the resume
 * file name alone through LoadResume, checking the params, block map, segment hashes and temp file
 * it recovers. LoadResume reports the finished piece count and the temp file's size, giving -2
 * when the resume file is rejected or missing or another manager holds the temp file, and 0 with a
 * false result for a header-only image. Other cases cover a resume file of the wrong length, a
 * missing temp file, the URL sidecar, and saving through a new image written beside the live one.
 */
#include "FileManagerTestSupport.h"
#include "core/CmdStreamClass.h"
#include "engine/ResumeFile.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

class TResumeLoadTest : public test::TFileManagerFixture {
protected:
    // A manager moved into fm_ may use loaderOwner_: it goes first.
    ~TResumeLoadTest() override { fm_.reset(); }

    // A second manager that rebuilds itself from `cfg`, as a task loaded from
    // downlist.dat does.
    std::unique_ptr<TFileManager> Loader(const std::string& cfg) {
        // Uses its own owner, so resets the loader asks for show in loaderOwner_ and not in the
        // first manager's owner.
        auto fm = std::make_unique<TFileManager>(loaderOwner_, &cacheMsg_);
        fm->Param().CfgFileName = cfg;
        return fm;
    }
    // Pads the 20-character prefix with a letter chosen by the current length mod 23, so Url(n) is
    // always a prefix of Url(m) for m > n.
    std::string Url(std::size_t length) const {
        std::string url = "http://example.test/";
        while (url.size() < length) {
            url += static_cast<char>('a' + url.size() % 23);
        }
        return url;
    }

    test::TTestOwner loaderOwner_;
};

TEST_F(TResumeLoadTest, SaveAndLoadRebuildTheBlockMap) {
    // Three full segments and 100 bytes: four segments.
    TFileManager& fm = Open(3 * kSegment + 100, "data.bin");
    TDownTaskParam& p = fm.Param();
    p.SourceUrl = Url(600);
    p.RefererUrl = "http://example.test/page";
    p.FileHash = SHA1String("whole");
    p.SpeedLimit = 77;
    p.Description = "not stored";
    DownloadSegment(0);
    Download(256, 301); // 45 pieces of segment 1, still in the cache
    fm.WaitForHashes();
    ASSERT_TRUE(fm.SaveResume());
    const std::string cfg = p.CfgFileName;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(cfg)), ResumeFileSize(p.FileSize));

    // Only what reached the disk is in the saved bitmap.
    TResumeImage image;
    ASSERT_EQ(ParseResumeImage(test::ReadFileBytes(cfg), image), TResumeParse::Ok);
    // Bytes 0 to 31 cover pieces 0 to 255, all written; byte 32 begins the 45 pieces still only in
    // the cache.
    EXPECT_EQ(image.PieceBitmap[31], 0xFF);
    EXPECT_EQ(image.PieceBitmap[32], 0x00);
    EXPECT_EQ(image.SegmentHashes[0], SegmentDigest(0));

    // While the first manager holds the temp file, nobody else opens it.
    {
        auto other = Loader(cfg);
        std::int64_t finished = -1;
        std::int64_t tempSize = -1;
        EXPECT_FALSE(other->LoadResume(finished, tempSize));
        EXPECT_EQ(tempSize, -2);
    }

    fm.CloseFile(); // writes the rest out
    ASSERT_TRUE(fm.SaveResume());
    const TDownTaskParam saved = p;

    auto loaded = Loader(cfg);
    std::int64_t finished = -1;
    std::int64_t tempSize = -1;
    ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
    // 256 pieces of segment 0 plus the 45 flushed by CloseFile.
    EXPECT_EQ(finished, 256 + 45);
    EXPECT_EQ(tempSize, saved.FileSize);
    TDownTaskParam expected = saved;
    // Description is not kept in the resume file, so the loaded param has it empty.
    expected.Description.clear();
    EXPECT_EQ(loaded->Param(), expected);
    EXPECT_TRUE(loaded->IsFileOpen());
    EXPECT_EQ(loaded->SegmentCount(), 4);
    EXPECT_TRUE(loaded->Segment(0).Finished());
    EXPECT_FALSE(loaded->Segment(0).Verified);
    EXPECT_EQ(loaded->Segment(0).ComputedHash, SegmentDigest(0));
    // Finished in an earlier run, no expected hash known: the stored hash counts.
    EXPECT_TRUE(loaded->IsSegmentVerified(0));
    EXPECT_EQ(loaded->Segment(1).DoneCount, 45);
    EXPECT_EQ(loaded->Segment(1).LeadingRun, 45);
    // A part-done segment comes back Free so it can be handed out again, with its 45 leading
    // pieces kept.
    EXPECT_EQ(loaded->Segment(1).State, TSegmentState::Free);
    EXPECT_EQ(loaded->LeadingSegment(), 1);
    EXPECT_EQ(loaded->ContiguousPieces(), 301);
    // One bit per segment: only segment 0 is finished.
    EXPECT_EQ(loaded->SegmentBitmap(), std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(loaded->PieceState(300), kPieceFinished);
    EXPECT_EQ(loaded->PieceState(301), kPieceFree);

    // The loaded task finishes and verifies.
    fm_ = std::move(loaded);
    Download(301, fm_->PieceCount());
    ASSERT_TRUE(fm_->AllFinished());
    fm_->Param().CheckHash = 1;
    fm_->Param().FileHash = {};
    // With no expected whole-file hash set, the finished file still comes out Verified, and its
    // full hash matches the file's.
    EXPECT_EQ(fm_->VerifyFile(), TVerifyResult::Verified);
    EXPECT_EQ(fm_->FullHash(), FileDigest());
}

TEST_F(TResumeLoadTest, StoredHashIsCheckedOnceTheExpectedOneIsKnown) {
    TFileManager& fm = Open(2 * kSegment, "checked.bin");
    DownloadSegment(0, 5); // bytes that are not the file's
    fm.WaitForHashes();
    fm.CloseFile();
    ASSERT_TRUE(fm.SaveResume());
    auto loaded = Loader(fm.Param().CfgFileName);
    std::int64_t finished = 0;
    std::int64_t tempSize = 0;
    ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
    loaded->SetCheckSegmentHashes(true);
    std::vector<std::byte> bytes(40);
    const TSHA1Digest right0 = SegmentDigest(0);
    const TSHA1Digest right1 = SegmentDigest(1);
    std::memcpy(bytes.data(), right0.data(), 20);
    std::memcpy(bytes.data() + 20, right1.data(), 20);
    // Two 20-byte digests, the right ones for segments 0 and 1, given as the expected hashes.
    TCmdStream stream;
    stream.InitRead(bytes);
    loaded->SetExpectedHashes(0, 1, 2, stream);
    // Segment 0's stored hash came from the wrong bytes, so once the expected hash is known it no
    // longer counts, and loaderOwner_ records exactly one reset, with value 0.
    EXPECT_FALSE(loaded->IsSegmentVerified(0));
    EXPECT_EQ(loaderOwner_.Resets(), std::vector<std::int32_t>{0});
}

TEST_F(TResumeLoadTest, ResumeFileWhoseSizeDisagreesIsRejected) {
    struct TCase {
        const char* Name;
        std::int64_t Delta; // bytes added (or cut) at the end
    };
    const std::array cases{TCase{"one byte more", 1}, TCase{"one byte less", -1},
                           TCase{"only the header", 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row uses its own file name, built from the row's index in cases.
        TFileManager& fm = Open(kSegment + 10, std::string("bad") + std::to_string(&c - cases.data()));
        ASSERT_TRUE(fm.SaveResume());
        const std::string cfg = fm.Param().CfgFileName;
        fm.CloseFile();
        const auto size = static_cast<std::int64_t>(fs::file_size(cfg));
        // Delta 0 cuts the file to the bare header, which a known size never allows.
        fs::resize_file(cfg, static_cast<std::uintmax_t>(c.Delta == 0 ? 2116 : size + c.Delta));
        auto loaded = Loader(cfg);
        std::int64_t finished = -1;
        std::int64_t tempSize = 0;
        EXPECT_FALSE(loaded->LoadResume(finished, tempSize));
        EXPECT_EQ(tempSize, -2);
        // finished is reset to 0 even though it came in as -1.
        EXPECT_EQ(finished, 0);
        EXPECT_FALSE(loaded->HasBlockMap());
        EXPECT_FALSE(loaded->IsFileOpen());
        fm_.reset();
    }
}

TEST_F(TResumeLoadTest, HeaderOnlyFileGivesATaskWithoutABlockMap) {
    Make();
    TDownTaskParam& p = fm_->Param();
    p.DestFileName = (dir_ / "unknown.bin").string();
    p.CfgFileName = p.DestFileName + ".cf.cfg";
    p.SourceUrl = "http://example.test/unknown";
    p.RefererUrl = "http://example.test/";
    p.NeedResolve = 1;
    // FileSize stays 0, so no block map can be built and SaveResume writes only the header.
    EXPECT_FALSE(fm_->BuildBlockMap());
    ASSERT_TRUE(fm_->SaveResume());
    EXPECT_EQ(fs::file_size(p.CfgFileName), 2116U);

    auto loaded = Loader(p.CfgFileName);
    std::int64_t finished = -1;
    std::int64_t tempSize = -1;
    EXPECT_FALSE(loaded->LoadResume(finished, tempSize));
    // 0, not -2: the image was accepted as header-only, and its URLs and NeedResolve are restored
    // for a task that still has to learn the size.
    EXPECT_EQ(tempSize, 0);
    EXPECT_EQ(loaded->Param().SourceUrl, p.SourceUrl);
    EXPECT_EQ(loaded->Param().RefererUrl, p.RefererUrl);
    EXPECT_EQ(loaded->Param().NeedResolve, 1);
    EXPECT_FALSE(loaded->HasBlockMap());
    EXPECT_FALSE(loaded->IsFileOpen());
}

TEST_F(TResumeLoadTest, SizeKnownBeforeTheMapIsSavedFullLength) {
    Make();
    TDownTaskParam& p = fm_->Param();
    p.DestFileName = (dir_ / "sized.bin").string();
    p.CfgFileName = p.DestFileName + ".cf.cfg";
    p.FileSize = 5000; // resolved, file not opened yet
    ASSERT_TRUE(fm_->SaveResume());
    // Once the size is known the resume file is full length, before any map or temp file exists.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p.CfgFileName)), ResumeFileSize(5000));
    auto loaded = Loader(p.CfgFileName);
    std::int64_t finished = -1;
    std::int64_t tempSize = -1;
    ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(tempSize, 0); // the temp file was made empty
    // LoadResume created the temp file under the _tmp_ name beside the target.
    EXPECT_TRUE(fs::exists(dir_ / "_tmp_sized.bin"));
}

TEST_F(TResumeLoadTest, MissingTempFileIsCreatedEmpty) {
    TFileManager& fm = Open(kSegment, "gone.bin");
    DownloadSegment(0);
    fm.WaitForHashes();
    fm.CloseFile();
    ASSERT_TRUE(fm.SaveResume());
    // Only the temp file is removed; the resume file still lists segment 0 as done.
    fs::remove(fm.Param().TempFileName);
    auto loaded = Loader(fm.Param().CfgFileName);
    std::int64_t finished = -1;
    std::int64_t tempSize = -1;
    ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
    EXPECT_EQ(finished, 256);
    EXPECT_EQ(tempSize, 0); // shorter than the finished bytes: the task starts over
    EXPECT_TRUE(fs::exists(fm.Param().TempFileName));
}

TEST_F(TResumeLoadTest, LongUrlsSurviveThroughTheSidecar) {
    TFileManager& fm = Open(4096, "long.bin");
    fm.Param().SourceUrl = Url(800);
    fm.Param().RefererUrl = Url(300);
    ASSERT_TRUE(fm.SaveResume());
    const std::string cfg = fm.Param().CfgFileName;
    const std::string sidecar = UrlSidecarNameOf(cfg);
    // The sidecar sits beside the resume file, named from the target plus .cf.url.
    EXPECT_EQ(sidecar, fm.Param().DestFileName + ".cf.url");
    ASSERT_TRUE(fs::exists(sidecar));
    // The slots keep their layout: the resume file itself is the usual size.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(cfg)), ResumeFileSize(4096));
    fm.CloseFile();
    {
        auto loaded = Loader(cfg);
        std::int64_t finished = 0;
        std::int64_t tempSize = 0;
        ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
        EXPECT_EQ(loaded->Param().SourceUrl, Url(800));
        EXPECT_EQ(loaded->Param().RefererUrl, Url(300));
    }
    // Without its sidecar the slots still give the URL's first 765 characters.
    const std::string kept = sidecar + ".kept";
    fs::rename(sidecar, kept);
    {
        auto loaded = Loader(cfg);
        std::int64_t finished = 0;
        std::int64_t tempSize = 0;
        ASSERT_TRUE(loaded->LoadResume(finished, tempSize));
        // Url(765) is the first 765 characters of Url(800), since Url grows one letter at a time.
        EXPECT_EQ(loaded->Param().SourceUrl, Url(765));
    }
    fs::rename(kept, sidecar);
    // A short URL saved later removes the sidecar.
    fm.Param().SourceUrl = Url(40);
    fm.Param().RefererUrl = Url(40);
    ASSERT_TRUE(fm.SaveResume());
    EXPECT_FALSE(fs::exists(sidecar));
    // Going long again brings the sidecar back, and DeleteResumeFiles removes it together with the
    // resume file.
    fm.Param().SourceUrl = Url(900);
    ASSERT_TRUE(fm.SaveResume());
    ASSERT_TRUE(fs::exists(sidecar));
    TFileManager::DeleteResumeFiles(cfg);
    EXPECT_FALSE(fs::exists(cfg));
    EXPECT_FALSE(fs::exists(sidecar));
}

// A kill while the resume file is saved must leave the old image or the new
// one: the live file is never opened for writing, and an image a kill left
// half-written beside it is neither loaded nor left behind.
TEST_F(TResumeLoadTest, SavingWritesANewImageBesideTheLiveOne) {
    TFileManager& fm = Open(3 * kSegment + 100, "keep.bin");
    DownloadSegment(0);
    fm.FlushCache();
    ASSERT_TRUE(fm.SaveResume());
    const std::string cfg = fm.Param().CfgFileName;
    const fs::path earlier = dir_ / "earlier.cf.cfg";
    fs::create_hard_link(cfg, earlier); // the inode a reader may hold open
    const std::vector<std::byte> before = test::ReadFileBytes(cfg);

    DownloadSegment(1);
    fm.FlushCache();
    ASSERT_TRUE(fm.SaveResume());
    EXPECT_TRUE(test::ReadFileBytes(earlier) == before) << "the live file was rewritten in place";
    TResumeImage image;
    ASSERT_EQ(ParseResumeImage(test::ReadFileBytes(cfg), image), TResumeParse::Ok);
    // Byte 63 covers pieces 504 to 511, the end of segment 1.
    EXPECT_EQ(image.PieceBitmap[63], 0xFF);
    EXPECT_EQ(image.Param.FileSize, 3 * kSegment + 100);

    // What a kill left beside it: a cut-off image.
    const std::string beside = cfg + ".tmp";
    // A 100-byte prefix of a valid image under the .tmp side name.
    test::WriteFileBytes(beside, std::vector<std::byte>(before.begin(), before.begin() + 100));
    std::int64_t pieces = 0;
    // SaveAndReload still gets 512 finished pieces from the live file, so the cut-off leftover is
    // not read.
    ASSERT_TRUE(SaveAndReload(pieces));
    EXPECT_EQ(pieces, 512);
    ASSERT_TRUE(fm_->SaveResume());
    // The next save goes through the side name despite the leftover and leaves cfg full length.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(cfg)), ResumeFileSize(3 * kSegment + 100));
    // A fresh leftover is also removed by DeleteResumeFiles.
    test::WriteFileBytes(beside, std::vector<std::byte>(7));
    TFileManager::DeleteResumeFiles(cfg);
    EXPECT_FALSE(fs::exists(cfg));
    EXPECT_FALSE(fs::exists(beside));
}

TEST_F(TResumeLoadTest, MissingResumeFileFails) {
    auto loaded = Loader((dir_ / "none.cf.cfg").string());
    std::int64_t finished = -1;
    std::int64_t tempSize = 0;
    EXPECT_FALSE(loaded->LoadResume(finished, tempSize));
    EXPECT_EQ(finished, 0);
    // A missing resume file counts as rejected: -2, with finished reset to 0.
    EXPECT_EQ(tempSize, -2);
}

} // namespace
} // namespace ravix
