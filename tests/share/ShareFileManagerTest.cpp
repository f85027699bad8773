/*
 * Tests TShareFilesManager on real files in a temporary folder. It covers adding with or without a
 * digest, refusing names a record can't hold, finding a file by digest only while the file is
 * unchanged, and the reannounce flags. The fixture makes files with 10 bytes of content by default
 * and a manager whose SysLog.dat sits in a data subfolder. Results are read back through
 * Database(), and a second TDBFileServer opened on the same file shows what was saved.
 */
#include "share/ShareFileManagerClass.h"
#include "support/TempDir.h"

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

class TShareFilesManagerTest : public ::testing::Test {
protected:
    // Creates any missing parent folders and returns the path string that the manager stores as
    // the record name.
    std::string MakeFile(const std::string& name, const std::string& content = "0123456789") {
        const std::filesystem::path path = dir_ / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    static TSHA1Digest Digest(std::uint8_t fill) {
        TSHA1Digest d{};
        d.fill(fill);
        return d;
    }

    test::TTempDir dir_;
    TShareFilesManager manager_{dir_ / "data" / "SysLog.dat"};
};

TEST_F(TShareFilesManagerTest, AddingAMissingFileFailsAndChangesNothing) {
    const TSHA1Digest d = Digest(1);
    // Neither way of adding accepts a path that doesn't exist; the table stays empty and Dirty
    // stays false.
    EXPECT_FALSE(manager_.AddShareFile((dir_ / "none.txt").string(), &d, 10));
    EXPECT_FALSE(manager_.AddShareFileAutoSize((dir_ / "none.txt").string(), nullptr));
    EXPECT_EQ(manager_.Database().RecordCount(), 0);
    EXPECT_FALSE(manager_.Dirty);
}

TEST_F(TShareFilesManagerTest, AddWithoutDigestThenAgainWithDigests) {
    const std::string file = MakeFile("a.txt");
    std::string changed;
    manager_.OnShareChanged = [&](TShareFilesManager&, const std::string& name) { changed = name; };

    // Without a digest, the record takes its size from disk (10 bytes), the file's stamp time, one
    // owner and state sfsCalcHash, with a zero digest.
    ASSERT_TRUE(manager_.AddShareFileAutoSize(file, nullptr));
    EXPECT_TRUE(manager_.Dirty);
    EXPECT_EQ(changed, file);
    TShareRecord record;
    ASSERT_EQ(manager_.Database().FindByName(file, &record), 0);
    EXPECT_EQ(record.FileSize, 10);
    EXPECT_EQ(record.State, sfsCalcHash);
    EXPECT_EQ(record.OwnerCount, 1U);
    EXPECT_TRUE(IsZeroDigest(record.FileHash));
    std::int64_t size = 0;
    TDateTime time = 0;
    ASSERT_TRUE(ShareFileStamp(file, size, time));
    EXPECT_EQ(record.FileTime, time);
    // Saved at once.
    EXPECT_EQ(TDBFileServer(manager_.Database().FileName()).RecordCount(), 1);

    const TSHA1Digest zero{};
    // For a name that is already listed, a missing or zero digest adds nothing.
    EXPECT_FALSE(manager_.AddShareFile(file, nullptr, 10));
    EXPECT_FALSE(manager_.AddShareFile(file, &zero, 10));

    const TSHA1Digest d = Digest(5);
    // Sets a nonzero announce time first, so the next add can show that a new digest clears it to
    // 0.
    manager_.Database().LockTable().At(0).AnnounceTime = 45000;
    // A real digest replaces the stored one and moves the record to sfsUpServer.
    ASSERT_TRUE(manager_.AddShareFile(file, &d, 10));
    ASSERT_EQ(manager_.Database().FindByName(file, &record), 0);
    EXPECT_EQ(record.FileHash, d);
    EXPECT_EQ(record.State, sfsUpServer);
    EXPECT_EQ(record.AnnounceTime, 0);
    // The same digest offered a second time is refused and adds no second record.
    EXPECT_FALSE(manager_.AddShareFile(file, &d, 10));
    EXPECT_EQ(manager_.Database().RecordCount(), 1);

    TSHA1Digest got{};
    ASSERT_TRUE(manager_.GetShareFileInfo(file, got, size));
    EXPECT_EQ(got, d);
    EXPECT_EQ(size, 10);
    EXPECT_FALSE(manager_.GetShareFileInfo(file + "x", got, size));

    // Removal is saved at once, as the fresh load below shows.
    EXPECT_TRUE(manager_.RemoveShareFile(file));
    EXPECT_EQ(manager_.Database().RecordCount(), 0);
    EXPECT_EQ(TDBFileServer(manager_.Database().FileName()).RecordCount(), 0);
}

TEST_F(TShareFilesManagerTest, NamesThatARecordCannotHoldAreRefused) {
    // Longer than the record's 255 bytes once cut, it would name another file.
    std::string deep = "d";
    for (int i = 0; i < 30; ++i) {
        deep += "/folder" + std::to_string(i);
    }
    const std::string longName = MakeFile(deep + "/long.txt");
    // 30 folder levels push the path past the 255 bytes a record holds.
    ASSERT_GT(longName.size(), 255U);
    EXPECT_FALSE(manager_.AddShareFileAutoSize(longName, nullptr));
    // Not UTF-8: would come back as another name.
    const std::string oddName = MakeFile("odd\xFF.txt");
    EXPECT_FALSE(manager_.AddShareFileAutoSize(oddName, nullptr));
    EXPECT_EQ(manager_.Database().RecordCount(), 0);
    // A UTF-8 name that fits is accepted.
    EXPECT_TRUE(manager_.AddShareFileAutoSize(MakeFile("共享.txt"), nullptr));
}

TEST_F(TShareFilesManagerTest, LocateFileOffersOnlyUnchangedHashedFiles) {
    const std::string file = MakeFile("movie.mkv");
    const TSHA1Digest d = Digest(7);
    ASSERT_TRUE(manager_.AddShareFile(file, &d, 10));
    std::string name;
    std::int64_t size = 0;
    ASSERT_TRUE(manager_.LocateFile(d, name, size));
    EXPECT_EQ(name, file);
    EXPECT_EQ(size, 10);
    // A zero digest and an unknown digest both find nothing.
    EXPECT_FALSE(manager_.LocateFile(TSHA1Digest{}, name, size));
    EXPECT_FALSE(manager_.LocateFile(Digest(8), name, size));

    struct TCase {
        const char* Why;
        void (*Change)(const std::string& file);
    };
    const TCase cases[] = {
        {"rewritten with another size",
         [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
        {"touched with the same size",
         [](const std::string& f) {
             // Moves the modification time back one hour without changing the size.
             std::filesystem::last_write_time(f, std::filesystem::last_write_time(f) - std::chrono::hours(1));
         }},
        {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Why);
        // &c - cases is the case index 0 to 2, which gives each case its own file and a digest of
        // 20 to 22, different from d.
        const std::string victim = MakeFile(std::string("victim-") + std::to_string(&c - cases) + ".bin");
        const TSHA1Digest v = Digest(static_cast<std::uint8_t>(20 + (&c - cases)));
        ASSERT_TRUE(manager_.AddShareFile(victim, &v, 10));
        ASSERT_TRUE(manager_.LocateFile(v, name, size));
        c.Change(victim);
        // LocateFile checks the file on disk again, so a change of size, a change of time or a
        // removal each make it refuse.
        EXPECT_FALSE(manager_.LocateFile(v, name, size));
    }
}

TEST_F(TShareFilesManagerTest, LocateFileSkipsRecordsAwaitingTheirDigestAndFallsBackToAnOlderCopy) {
    const std::string older = MakeFile("older.bin");
    const std::string newer = MakeFile("newer.bin");
    const TSHA1Digest d = Digest(3);
    ASSERT_TRUE(manager_.AddShareFile(older, &d, 10));
    ASSERT_TRUE(manager_.AddShareFile(newer, &d, 10));
    std::string name;
    std::int64_t size = 0;
    ASSERT_TRUE(manager_.LocateFile(d, name, size));
    // Both records hold digest 3, and the newer one is found first.
    EXPECT_EQ(name, newer);

    // The start-up check found the newer file changed: its stored digest is stale.
    manager_.Database().LockTable().At(1).State = sfsCalcHash;
    // With its state at sfsCalcHash the newer record is passed over, and the search falls back to
    // the older copy.
    ASSERT_TRUE(manager_.LocateFile(d, name, size));
    EXPECT_EQ(name, older);
    // A record in sfsDelete is passed over too, which leaves no copy to find.
    manager_.Database().LockTable().At(0).State = sfsDelete;
    EXPECT_FALSE(manager_.LocateFile(d, name, size));
}

TEST_F(TShareFilesManagerTest, RequestReannounce) {
    manager_.LastFullAnnounce = 1234;
    // false sets FullReannounce and Dirty but keeps the time of the last full announce.
    manager_.RequestReannounce(false);
    EXPECT_TRUE(manager_.FullReannounce);
    EXPECT_TRUE(manager_.Dirty);
    EXPECT_EQ(manager_.LastFullAnnounce, 1234U);
    manager_.RequestReannounce(true);
    // true also clears that time to 0.
    EXPECT_EQ(manager_.LastFullAnnounce, 0U);
}

} // namespace
} // namespace ravix
