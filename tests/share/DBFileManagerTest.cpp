/*
 * Checks the share-record codec and the TDBFileServer table against records built byte by byte
 * here, so a codec fault can't hide by agreeing with itself. Helpers lay out a raw record at fixed
 * offsets, put a magic prefix and the records together into a file image, and write or read whole
 * files, while Record makes an in-memory entry whose digest is filled with one byte. The SysLog
 * tests cover loading: invalid or size-zero records that are skipped, torn tails, foreign magic,
 * short or missing files and overflow past capacity. The ShareTable tests cover add, replace,
 * eviction, lookup, delete, the change counter that decides whether a save happens, and concurrent
 * use through LockTable.
 */
#include "share/DBFileManagerClass.h"
#include "support/TempDir.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using Bytes = std::vector<std::byte>;

// A record laid out byte by byte, independent of the codec under test.
struct TRawRecord {
    std::int64_t Size = 1000;
    std::uint8_t HashByte = 0xAB;
    std::uint32_t Owners = 3;
    double Announce = 45000.5;
    // Raw bytes in the record's code page, which must fit the 255 bytes from offset 42 up to 296.
    std::string AnsiName = "/srv/a.bin";
    double Time = 45001.25;
    // Raw state byte; the first decode test reads 4 back as sfsOK.
    std::uint8_t State = 4;
};

// Builds kShareRecordSize bytes: size at 0 (8 bytes), 20 digest bytes at 8, owners at 28, announce
// time at 32, name length at 41, name at 42, file time at 297 and state at 305. Numbers are copied
// in host byte order, and every byte not written, such as offset 40 and the name's tail, stays
// zero.
Bytes RawRecord(const TRawRecord& r) {
    Bytes out(kShareRecordSize, std::byte{0});
    std::memcpy(out.data() + 0, &r.Size, 8);
    for (std::size_t i = 0; i < 20; ++i) {
        // Digest byte i is HashByte + i, so 0xAB gives 0xAB up to 0xBE, letting the test check
        // both ends.
        out[8 + i] = static_cast<std::byte>(r.HashByte + i);
    }
    std::memcpy(out.data() + 28, &r.Owners, 4);
    std::memcpy(out.data() + 32, &r.Announce, 8);
    // A single length byte, so a name holds at most 255 bytes.
    out[41] = static_cast<std::byte>(r.AnsiName.size());
    std::memcpy(out.data() + 42, r.AnsiName.data(), r.AnsiName.size());
    std::memcpy(out.data() + 297, &r.Time, 8);
    out[305] = static_cast<std::byte>(r.State);
    return out;
}

// The image is the 4-byte magic, or any other prefix passed in, followed by the records back to
// back with nothing between them.
Bytes Image(const std::vector<Bytes>& records, Bytes magic = {kSysLogMagic.begin(), kSysLogMagic.end()}) {
    Bytes image = std::move(magic);
    for (const Bytes& r : records) {
        image.insert(image.end(), r.begin(), r.end());
    }
    return image;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; when the file is missing the stream fails and the result is empty.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// One owner, state sfsUpServer, and every digest byte set to hash, so two records share a digest
// when they are given the same hash.
TShareRecord Record(const std::string& name, std::int64_t size = 10, std::uint8_t hash = 1) {
    TShareRecord r;
    r.FileName = name;
    r.FileSize = size;
    r.FileHash.fill(hash);
    r.OwnerCount = 1;
    r.State = sfsUpServer;
    return r;
}

TEST(ShareRecord, MatchesHandBuiltBytesBothWays) {
    // "/共享/文件.txt" in code page 936.
    TRawRecord raw;
    raw.AnsiName = "/\xB9\xB2\xCF\xED/\xCE\xC4\xBC\xFE.txt";
    const Bytes bytes = RawRecord(raw);

    const TShareRecord record = DecodeShareRecord(std::span<const std::byte, kShareRecordSize>(bytes));
    EXPECT_EQ(record.FileSize, 1000);
    EXPECT_EQ(record.FileHash[0], 0xAB);
    EXPECT_EQ(record.FileHash[19], 0xAB + 19);
    EXPECT_EQ(record.OwnerCount, 3U);
    EXPECT_EQ(record.AnnounceTime, 45000.5);
    EXPECT_EQ(record.FileName, "/共享/文件.txt");
    EXPECT_EQ(record.FileTime, 45001.25);
    // The raw state byte 4 decodes as sfsOK.
    EXPECT_EQ(record.State, sfsOK);

    Bytes again(kShareRecordSize);
    EncodeShareRecord(record, std::span<std::byte, kShareRecordSize>(again));
    // Re-encoding must rebuild the exact bytes, including the zero padding and the unused byte 40.
    EXPECT_EQ(again, bytes);
}

TEST(ShareRecord, LongNameIsCutOnACharacterBoundary) {
    // The prefix "/" + 50 'x' + "/" is 52 bytes, which leaves 203 of the 255 name bytes for the
    // 150 two-byte characters.
    TShareRecord record = Record("/" + std::string(50, 'x') + "/");
    for (int i = 0; i < 150; ++i) {
        record.FileName += "共"; // two bytes each on disk
    }
    Bytes bytes(kShareRecordSize);
    EncodeShareRecord(record, std::span<std::byte, kShareRecordSize>(bytes));
    // 101 characters take 202 bytes, for 254 in all. A 102nd character would need 256 bytes, so
    // the cut stops at 254 rather than split a character.
    EXPECT_EQ(static_cast<int>(bytes[41]), 52 + 202);
    const TShareRecord back = DecodeShareRecord(std::span<const std::byte, kShareRecordSize>(bytes));
    // In UTF-8 each of these characters is 3 bytes, so the decoded name is the 52-byte prefix plus
    // 303 bytes.
    EXPECT_EQ(back.FileName, record.FileName.substr(0, 52 + (101 * 3)));
}

TEST(SysLog, LoadsHandBuiltFileSkippingSizeZeroAndTrailingBytes) {
    test::TTempDir dir;
    TRawRecord first;
    first.AnsiName = "/d/first.iso";
    TRawRecord empty;
    empty.AnsiName = "/d/empty.txt";
    empty.Size = 0;
    TRawRecord third;
    third.AnsiName = "/d/third.mkv";
    third.State = 2;
    // The middle record has size 0; loading skips it and carries on with the next one.
    Bytes image = Image({RawRecord(first), RawRecord(empty), RawRecord(third)});
    image.resize(image.size() + 100, std::byte{0x55}); // a torn fourth record
    WriteFile(dir / "SysLog.dat", image);

    TDBFileServer db(dir / "SysLog.dat");
    ASSERT_EQ(db.RecordCount(), 2);
    EXPECT_EQ(db.GetRecord(0)->FileName, "/d/first.iso");
    EXPECT_EQ(db.GetRecord(1)->FileName, "/d/third.mkv");
    // Raw state 2 loads as sfsUpServer, while raw 4 loads as sfsOK.
    EXPECT_EQ(db.GetRecord(1)->State, sfsUpServer);
    EXPECT_FALSE(db.GetRecord(2).has_value());
    // Loading, skipped records included, counts as no change, so nothing is written back until
    // something else changes.
    EXPECT_EQ(db.ChangeCount(), 0);
}

TEST(SysLog, SkipsInvalidRecords) {
    struct TCase {
        const char* Why;
        std::int64_t Size;
        std::string Name;
        bool Loaded;
    };
    const std::vector<TCase> cases = {
        {"valid", 5, "/d/a.txt", true},
        {"size zero", 0, "/d/b.txt", false},
        {"negative size", -7, "/d/c.txt", false},
        {"empty name", 5, "", false},
        {"blank name", 5, " \t ", false},
        {"no extension", 5, "/d/readme", false},
        {"dot only in a folder", 5, "/d.x/readme", false},
        {"hidden file's name counts as extension", 5, "/d/.profile", true},
        {"blanks around a valid name", 5, " /d/e.txt ", true},
    };
    // Each case is followed by a valid record, so a skipped record must not end parsing: the last
    // record loaded is always after.bin.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Why);
        TRawRecord raw;
        raw.Size = c.Size;
        raw.AnsiName = c.Name;
        TRawRecord after;
        after.AnsiName = "/d/after.bin";
        std::vector<TShareRecord> records;
        ASSERT_TRUE(ParseSysLog(Image({RawRecord(raw), RawRecord(after)}), records));
        ASSERT_EQ(records.size(), c.Loaded ? 2U : 1U);
        EXPECT_EQ(records.back().FileName, "/d/after.bin");
        if (c.Loaded) {
            // Names are stored as read: " /d/e.txt " passes the check yet keeps its blanks.
            EXPECT_EQ(records.front().FileName, c.Name);
        }
    }
}

TEST(SysLog, BadMagicGivesEmptyTableAndLeavesFileUntilNextSave) {
    test::TTempDir dir;
    TRawRecord raw;
    // A 4-byte prefix other than kSysLogMagic, followed by a record that would otherwise load.
    const Bytes foreign =
        Image({RawRecord(raw)}, {std::byte{0x43}, std::byte{0x46}, std::byte{0x00}, std::byte{0x02}});
    WriteFile(dir / "SysLog.dat", foreign);
    {
        TDBFileServer db(dir / "SysLog.dat");
        // When the magic differs, no record is read at all.
        EXPECT_EQ(db.RecordCount(), 0);
    }
    // With no change made, the destructor leaves the file byte for byte as it was.
    EXPECT_EQ(ReadFile(dir / "SysLog.dat"), foreign);
    {
        TDBFileServer db(dir / "SysLog.dat");
        ASSERT_TRUE(db.AddRecord(Record("/d/new.txt"), false));
        db.SaveToFile(false);
    }
    const Bytes saved = ReadFile(dir / "SysLog.dat");
    // The save writes only the new record, drops the foreign one, and starts the file with the
    // proper 4-byte magic.
    ASSERT_EQ(saved.size(), 4 + kShareRecordSize);
    EXPECT_TRUE(std::equal(kSysLogMagic.begin(), kSysLogMagic.end(), saved.begin()));
}

TEST(SysLog, ShortOrMissingFileGivesEmptyTable) {
    test::TTempDir dir;
    // Two bytes, shorter than the 4-byte magic.
    WriteFile(dir / "short.dat", {std::byte{0x43}, std::byte{0x46}});
    EXPECT_EQ(TDBFileServer(dir / "short.dat").RecordCount(), 0);
    // Neither the file nor its folder exists; the constructor still creates the folder, as the
    // next line checks.
    EXPECT_EQ(TDBFileServer(dir / "sub" / "missing.dat").RecordCount(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
}

TEST(SysLog, FileBeyondCapacityKeepsTheNewestRecords) {
    test::TTempDir dir;
    std::vector<Bytes> records;
    // Writes kShareTableCapacity + 1 records, one more than the table holds.
    for (std::size_t i = 0; i <= kShareTableCapacity; ++i) {
        TRawRecord raw;
        raw.AnsiName = "/d/" + std::to_string(i) + ".bin";
        records.push_back(RawRecord(raw));
    }
    WriteFile(dir / "SysLog.dat", Image(records));
    TDBFileServer db(dir / "SysLog.dat");
    ASSERT_EQ(db.RecordCount(), static_cast<int>(kShareTableCapacity));
    // The first record in the file (0.bin) is the one dropped. File order is kept, so index 0 is
    // 1.bin and the last index holds the last record in the file.
    EXPECT_EQ(db.GetRecord(0)->FileName, "/d/1.bin");
    EXPECT_EQ(db.GetRecord(static_cast<int>(kShareTableCapacity) - 1)->FileName,
              "/d/" + std::to_string(kShareTableCapacity) + ".bin");
}

TEST(ShareTable, FullTablePushesOutTheOldestRecord) {
    test::TTempDir dir;
    // The second argument caps this table at 3 records.
    TDBFileServer db(dir / "SysLog.dat", 3);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(db.AddRecord(Record("/d/" + std::to_string(i) + ".bin"), false));
    }
    ASSERT_EQ(db.RecordCount(), 3);
    // The fourth add pushed out the oldest record, and the rest moved down one index.
    EXPECT_EQ(db.FindByName("/d/0.bin"), -1);
    EXPECT_EQ(db.GetRecord(0)->FileName, "/d/1.bin");
    EXPECT_EQ(db.GetRecord(2)->FileName, "/d/3.bin");
}

TEST(ShareTable, AddReplaceFindAndDelete) {
    test::TTempDir dir;
    TDBFileServer db(dir / "SysLog.dat");
    ASSERT_TRUE(db.AddRecord(Record("/d/File.txt", 10, 1), false));
    // Linux names differ by letter case.
    ASSERT_TRUE(db.AddRecord(Record("/d/file.txt", 20, 2), false));
    EXPECT_EQ(db.RecordCount(), 2);

    // replace=false refuses a name that is already present and leaves the old entry (size 20) in
    // place.
    EXPECT_FALSE(db.AddRecord(Record("/d/file.txt", 30, 3), false));
    TShareRecord found;
    EXPECT_EQ(db.FindByName("/d/file.txt", &found), 1);
    EXPECT_EQ(found.FileSize, 20);
    // replace=true overwrites the entry at the same index 1, so the count stays at 2.
    EXPECT_TRUE(db.AddRecord(Record("/d/file.txt", 30, 3), true));
    EXPECT_EQ(db.FindByName("/d/file.txt", &found), 1);
    EXPECT_EQ(found.FileSize, 30);
    EXPECT_EQ(db.RecordCount(), 2);

    ASSERT_TRUE(db.AddRecord(Record("/d/copy.txt", 30, 3), false));
    // Indexes 1 and 2 now both hold digest 3; the search starts from the newest end, so index 2 is
    // found.
    TSHA1Digest three{};
    three.fill(3);
    EXPECT_EQ(db.FindByDigest(three, &found), 2); // newest first
    EXPECT_EQ(found.FileName, "/d/copy.txt");
    TSHA1Digest none{};
    none.fill(9);
    EXPECT_EQ(db.FindByDigest(none), -1);

    EXPECT_TRUE(db.DeleteByName("/d/File.txt"));
    // Deleting an absent name still reports success; only an index out of range fails.
    EXPECT_TRUE(db.DeleteByName("/d/absent.txt"));
    EXPECT_FALSE(db.DeleteAt(5));
    // Once File.txt is gone, file.txt sits at index 0 and copy.txt at index 1.
    EXPECT_TRUE(db.DeleteAt(0));
    ASSERT_EQ(db.RecordCount(), 1);
    EXPECT_EQ(db.GetRecord(0)->FileName, "/d/copy.txt");
    db.Clear();
    EXPECT_EQ(db.RecordCount(), 0);
}

TEST(ShareTable, RoundTripKeepsEveryRecordAfterASizeZeroOne) {
    test::TTempDir dir;
    std::vector<TShareRecord> kept;
    {
        TDBFileServer db(dir / "SysLog.dat");
        TShareRecord a = Record("/d/共享 a.txt", 123, 7);
        a.AnnounceTime = 45123.75;
        a.FileTime = 45100.125;
        a.OwnerCount = 9;
        a.State = sfsOK;
        ASSERT_TRUE(db.AddRecord(a, false));
        // A size-0 record is held in memory (count 3) but is not written, as the file size below
        // shows.
        ASSERT_TRUE(db.AddRecord(Record("/d/empty.txt", 0, 0), false));
        const TShareRecord c = Record("/d/c.bin", 1LL << 40, 8);
        ASSERT_TRUE(db.AddRecord(c, false));
        kept = {a, c};
        EXPECT_EQ(db.RecordCount(), 3);
    } // the destructor saves
    // 4 magic bytes plus two records: the size-zero one is left out, while c, which comes after
    // it, is still written.
    EXPECT_EQ(std::filesystem::file_size(dir / "SysLog.dat"), 4 + (2 * kShareRecordSize));
    TDBFileServer again(dir / "SysLog.dat");
    ASSERT_EQ(again.RecordCount(), 2);
    // The full record survives the save and reload: its code page name, both times, the owner
    // count, the state and the 2^40 size.
    EXPECT_EQ(*again.GetRecord(0), kept[0]);
    EXPECT_EQ(*again.GetRecord(1), kept[1]);
}

TEST(ShareTable, ChangeCounterDecidesWhetherToSave) {
    test::TTempDir dir;
    TDBFileServer db(dir / "SysLog.dat");
    // Nothing has changed yet, so an unforced save writes nothing and does not even create the
    // file.
    db.SaveToFile(false);
    EXPECT_FALSE(std::filesystem::exists(dir / "SysLog.dat"));
    // A forced save writes the 4-byte magic on its own.
    db.SaveToFile(true);
    EXPECT_EQ(std::filesystem::file_size(dir / "SysLog.dat"), 4U);

    ASSERT_TRUE(db.AddRecord(Record("/d/a.txt"), false));
    ASSERT_TRUE(db.AddRecord(Record("/d/a.txt"), true));
    { db.LockTable().MarkChanged(); }
    // The add, the replacing add and MarkChanged each count one change, 3 in all; the object from
    // LockTable lives only until the end of its statement.
    EXPECT_EQ(db.ChangeCount(), 3);
    db.SaveToFile(false);
    EXPECT_EQ(db.ChangeCount(), 0);
    // The replace kept a single record, so the file holds the magic plus one record.
    EXPECT_EQ(std::filesystem::file_size(dir / "SysLog.dat"), 4 + kShareRecordSize);
    // No SysLog.dat.tmp is left behind after the save.
    EXPECT_FALSE(std::filesystem::exists(dir / "SysLog.dat.tmp"));
}

TEST(ShareTable, FailedSaveKeepsTheChangesForTheNextSave) {
    test::TTempDir dir;
    // A plain file named blocker stands where the folder must be, so the file below it can't be
    // written.
    WriteFile(dir / "blocker", {});
    TDBFileServer db(dir / "blocker" / "SysLog.dat");
    ASSERT_TRUE(db.AddRecord(Record("/d/a.txt"), false));
    db.SaveToFile(false);
    // The failed save does not reset the counter, so the change is still waiting for a later save.
    EXPECT_GT(db.ChangeCount(), 0);
}

TEST(ShareTable, ConcurrentAddersAndReadersUnderTheLock) {
    test::TTempDir dir;
    TDBFileServer db(dir / "SysLog.dat");
    constexpr int kAdders = 4;
    constexpr int kEach = 400;
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // The table object is held for the whole walk. A duplicate name or a non-positive
                // size counts as a fault.
                TShareTable table = db.LockTable();
                std::set<std::string> names;
                for (int i = 0; i < table.Count(); ++i) {
                    const TShareRecord& record = table.At(i);
                    if (!names.insert(record.FileName).second || record.FileSize <= 0) {
                        ++faults;
                    }
                }
            }
        });
    }
    // Records are only ever added, and the final count shows all 2000 fit, so the count never
    // shrinks and the last index seen must still be readable; saves run alongside the adders.
    readers.emplace_back([&] {
        while (!done) {
            const int count = db.RecordCount();
            if (count > 0 && !db.GetRecord(count - 1).has_value()) {
                ++faults;
            }
            db.SaveToFile(false);
        }
    });
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a) {
        // a is captured by value so that each thread keeps its own number.
        adders.emplace_back([&, a] {
            for (int i = 0; i < kEach; ++i) {
                // Every adder also offers every name of adder 0: only one may win.
                if (!db.AddRecord(Record("/d/" + std::to_string(a) + "-" + std::to_string(i) + ".bin"),
                                  false)) {
                    // Names that include the adder's number are unique, so any refusal is a fault.
                    ++faults;
                }
                // The result is ignored: of the four threads offering each shared name, one adds
                // it and three are refused.
                db.AddRecord(Record("/d/shared-" + std::to_string(i) + ".bin"), false);
            }
        });
    }
    for (std::thread& t : adders) {
        t.join();
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(faults, 0);
    // 4 × 400 unique names plus 400 shared ones makes 2000.
    EXPECT_EQ(db.RecordCount(), (kAdders + 1) * kEach);
    db.SaveToFile(false);
    // A fresh load of the saved file sees all 2000 records.
    EXPECT_EQ(TDBFileServer(dir / "SysLog.dat").RecordCount(), (kAdders + 1) * kEach);
}

} // namespace
} // namespace ravix
