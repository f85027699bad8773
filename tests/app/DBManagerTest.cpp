/*
 * Tests TDBManager against a real SQLite file in a temporary folder. The tests cover column layout
 * and defaults, one row per path or target with later adds replacing it, exact text matching, the
 * stored forms of sizes and times, newest-first order, deletes, behaviour with no database, moving
 * damaged files aside, and adds from two threads at once. Most tests use a fixture that opens the
 * manager and creates the tables in a "Data" subfolder. Tests that must shape the file before
 * opening build their own managers. A separate raw TSqliteDb connection to the same file is used
 * to look at stored values or damage them.
 */
#include "app/DBManagerUnit.h"
#include "app/SqliteDb.h"
#include "support/TempDir.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {

// Readable failure output for the row records.
void PrintTo(const TDownHistoryRow& r, std::ostream* os) {
    *os << "{ID " << r.ID << ", DownType " << r.DownType << ", FileName [" << r.FileName << "], FileSize "
        << r.FileSize << ", FileHash [" << r.FileHash << "], SourceUrl [" << r.SourceUrl << "], RefererUrl ["
        << r.RefererUrl << "], DownTime " << FormatDateTime(r.DownTime) << ", FinishTime "
        << FormatDateTime(r.FinishTime) << ", AvgSpeed " << r.AvgSpeed << "}";
}

// Upload rows print every column the same way, with times shown through FormatDateTime so a
// failure shows dates rather than raw numbers.
void PrintTo(const TUpHistoryRow& r, std::ostream* os) {
    *os << "{ID " << r.ID << ", FileName [" << r.FileName << "], FileSize " << r.FileSize << ", FileHash ["
        << r.FileHash << "], BeginTime " << FormatDateTime(r.BeginTime) << ", FinishTime "
        << FormatDateTime(r.FinishTime) << ", AvgSpeed " << r.AvgSpeed << ", SourceUrl [" << r.SourceUrl
        << "], UpType " << r.UpType << "}";
}

void PrintTo(const TRecycledRow& r, std::ostream* os) {
    *os << "{ID " << r.ID << ", FileName [" << r.FileName << "], FileSize " << r.FileSize << ", FileHash ["
        << r.FileHash << "], SourceUrl [" << r.SourceUrl << "], RefererUrl [" << r.RefererUrl
        << "], DownTime " << FormatDateTime(r.DownTime) << ", AvgSpeed " << r.AvgSpeed << ", DestFileName ["
        << r.DestFileName << "], TempFileName [" << r.TempFileName << "], DownType " << r.DownType
        << ", FinishTime " << FormatDateTime(r.FinishTime) << ", DelTime " << FormatDateTime(r.DelTime)
        << ", SrcFileState " << r.SrcFileState << ", DownMemo [" << r.DownMemo << "]}";
}

namespace {

namespace fs = std::filesystem;

// Builds a TDateTime from calendar fields with zero milliseconds.
TDateTime At(int year, int month, int day, int hour, int minute, int second) {
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any existing content, so a test can write several versions to the same path in turn.
void WriteBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names of the files in `folder` that a move-aside left, sorted. SQLite's
// shared-memory index (-shm) is left out: it holds no data and is only there
// when SQLite happened to create it.
std::vector<std::string> DamagedNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The "-wal" companion is kept on purpose so that tests can check it was moved together
        // with its database file.
        if (name.find(".damaged-") != std::string::npos && !name.ends_with("-shm")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only the path, size and times vary. The hash, addresses, speed and DownType are fixed, so rows
// differ exactly where a test wants them to.
TDownHistoryRow DownRow(std::string fileName, std::int64_t size, TDateTime downTime, TDateTime finishTime) {
    TDownHistoryRow row;
    row.DownType = 2;
    row.FileName = std::move(fileName);
    row.FileSize = size;
    row.FileHash = "0123456789ABCDEF0123456789ABCDEF01234567";
    row.SourceUrl = "http://example.test/file.bin";
    row.RefererUrl = "http://example.test/";
    row.DownTime = downTime;
    row.FinishTime = finishTime;
    row.AvgSpeed = 123456;
    return row;
}

// Each Add overload spreads a row record into the argument order of its manager method, so tests
// can build rows as records. The result is the row's ID, or -1 when the add fails.
std::int64_t Add(TDBManager& db, const TDownHistoryRow& r) {
    return db.AddDownHistory(r.FileName, r.FileHash, r.FileSize, r.DownTime, r.FinishTime, r.SourceUrl,
                             r.RefererUrl, r.AvgSpeed, r.DownType);
}

std::int64_t Add(TDBManager& db, const TUpHistoryRow& r) {
    return db.AddUpHistory(r.FileName, r.FileHash, r.FileSize, r.BeginTime, r.FinishTime, r.SourceUrl,
                           r.AvgSpeed, r.UpType);
}

std::int64_t Add(TDBManager& db, const TRecycledRow& r) {
    return db.AddRecycled(r.FileName, r.FileHash, r.FileSize, r.SourceUrl, r.RefererUrl, r.DestFileName,
                          r.TempFileName, r.DownTime, r.FinishTime, r.DelTime, r.SrcFileState, r.DownMemo,
                          r.DownType, r.AvgSpeed);
}

// A database with `rows` download rows, as the bytes of its closed file.
std::string DatabaseBytes(int rows) {
    // The 200 'x' characters padding each path make the file grow with the row count; with 120
    // rows it passes 16384 bytes, which the damage test requires.
    test::TTempDir dir;
    {
        // The manager lives in its own scope so the database is closed before its bytes are read.
        TDBManager db;
        EXPECT_TRUE(db.OpenDatabase(dir.Path()));
        db.OpenTables();
        for (int i = 0; i < rows; ++i) {
            EXPECT_GT(Add(db, DownRow("/data/file" + std::to_string(i) + std::string(200, 'x'), i,
                                      At(2026, 1, 1, 0, 0, 0), At(2026, 1, 2, 0, 0, 0))),
                      0);
        }
    }
    return ReadBytes(dir / std::string(kDatabaseFileName));
}

// Each test gets a new temporary folder and a manager with all tables created.
class DBManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_.OpenDatabase(folder_));
        db_.OpenTables();
    }

    test::TTempDir dir_;
    // This folder does not exist yet when SetUp runs, so OpenDatabase must create it for SetUp to
    // pass.
    fs::path folder_ = dir_ / "Data";
    TDBManager db_;
};

struct TColumn {
    std::string_view Name;
    std::string_view Type;
    std::string_view Default; // empty: none
};

TEST_F(DBManagerTest, TablesHaveTheirColumnsInOrderWithTypesAndDefaults) {
    struct TCase {
        std::string_view Table;
        std::vector<TColumn> Columns;
    };
    const std::array<TCase, 3> cases{{
        {"DownFileHis",
         {{"ID", "INTEGER", ""},
          {"DownType", "INTEGER", ""},
          {"FileName", "VARCHAR(260)", ""},
          {"FileSize", "varchar(32)", ""},
          {"FileHash", "VARCHAR(40)", ""},
          {"SourceUrl", "TEXT", ""},
          {"RefererUrl", "VARCHAR(512)", ""},
          {"DownTime", "TIMESTAMP", ""},
          {"FinishTime", "TIMESTAMP", ""},
          {"AvgSpeed", "INTEGER", ""}}},
        {"UpFileHis",
         {{"ID", "INTEGER", ""},
          {"FileName", "VARCHAR(260)", ""},
          {"FileSize", "varchar(32)", ""},
          {"FileHash", "VARCHAR(40)", ""},
          {"BeginTime", "TIMESTAMP", ""},
          {"FinishTime", "TIMESTAMP", ""},
          {"AvgSpeed", "INTEGER", ""}, // declared "integer"; SQLite reports its own type names in capitals
          {"SourceUrl", "VARCHAR(512)", ""},
          {"UpType", "INTEGER", "1"}}},
        {"DelFileList",
         {{"ID", "INTEGER", ""},
          {"FileName", "VARCHAR(260)", ""},
          {"FileSize", "VARCHAR(32)", ""},
          {"FileHash", "VARCHAR(40)", ""},
          {"SourceUrl", "TEXT", ""},
          {"RefererUrl", "VARCHAR(512)", ""},
          {"DownTime", "TIMESTAMP", ""},
          {"AvgSpeed", "INTEGER", ""},
          {"DestFileName", "VARCHAR(255)", ""},
          {"TempFileName", "VARCHAR(255)", ""},
          {"DownType", "INTEGER", ""},
          {"FinishTime", "TIMESTAMP", ""},
          {"DelTime", "TIMESTAMP", ""},
          {"SrcFileState", "INTEGER", "0"},
          {"DownMemo", "VARCHAR(250)", ""}}},
    }};
    TSqliteDb raw(folder_ / std::string(kDatabaseFileName));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Table));
        // cid, name, type, notnull, dflt_value, pk
        TSqliteStatement info = raw.Prepare("SELECT name, type, dflt_value, pk FROM pragma_table_info(?1)");
        info.Bind(1, c.Table);
        std::size_t i = 0;
        while (info.Step()) {
            ASSERT_LT(i, c.Columns.size());
            EXPECT_EQ(info.ColumnText(0), c.Columns[i].Name);
            EXPECT_EQ(info.ColumnText(1), c.Columns[i].Type);
            EXPECT_EQ(info.ColumnText(2), c.Columns[i].Default);
            // Only the first column, ID, is part of the primary key.
            EXPECT_EQ(info.ColumnInt64(3), i == 0 ? 1 : 0);
            ++i;
        }
        EXPECT_EQ(i, c.Columns.size());
    }

    // The defaults apply to rows that leave the column out.
    raw.Exec("INSERT INTO UpFileHis(FileName) VALUES('a'); INSERT INTO DelFileList(FileName) VALUES('b')");
    // These rows were inserted through the raw connection with the column left out, so the value
    // read here comes from the table's own default.
    EXPECT_EQ(db_.QueryUpHistory().at(0).UpType, 1);
    EXPECT_EQ(db_.QueryRecycled().at(0).SrcFileState, 0);
}

// A plain SQLite rowid takes the largest existing ID plus one, so it would hand out the deleted ID
// again. The larger second ID shows the table keeps counting past deleted rows.
TEST_F(DBManagerTest, IdsAreNeverHandedOutTwice) {
    const auto row = DownRow("/d/a.bin", 1, At(2026, 1, 1, 0, 0, 0), At(2026, 1, 1, 0, 0, 1));
    const std::int64_t first = Add(db_, row);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(db_.DeleteDownHistory(first));
    const std::int64_t second = Add(db_, row);
    EXPECT_GT(second, first);
}

TEST_F(DBManagerTest, FinishingTheSamePathTwiceUpdatesItsOneRow) {
    const auto first =
        DownRow("/home/u/Downloads/a.iso", 100, At(2026, 3, 1, 8, 0, 0), At(2026, 3, 1, 9, 0, 0));
    TDownHistoryRow second;
    second.DownType = 7;
    second.FileName = first.FileName;
    second.FileSize = 200;
    second.FileHash = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    second.SourceUrl = "ftp://mirror.test/a.iso";
    second.RefererUrl = "";
    second.DownTime = At(2026, 3, 2, 10, 0, 0);
    second.FinishTime = At(2026, 3, 2, 11, 30, 15);
    second.AvgSpeed = 9;

    const std::int64_t id = Add(db_, first);
    ASSERT_GT(id, 0);
    EXPECT_EQ(db_.FindDownHistoryByFile(first.FileName), id);
    // Adding the same FileName again returns the existing ID rather than making a new row.
    EXPECT_EQ(Add(db_, second), id);

    auto expected = second;
    expected.ID = id;
    const auto rows = db_.QueryDownHistory();
    ASSERT_EQ(rows.size(), 1U);
    // Every column of the one row now holds the second add's values, including the empty referer.
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(db_.GetDownHistory(id), expected);

    // Another path is another row.
    const std::int64_t other = Add(db_, DownRow(first.FileName + ".2", 1, first.DownTime, first.FinishTime));
    EXPECT_GT(other, id);
    EXPECT_EQ(db_.QueryDownHistory().size(), 2U);
}

// Recycled rows are found by DestFileName. A second add to the same target replaces every column
// except FileName, which keeps the value from the first add.
TEST_F(DBManagerTest, RecycleBinIsKeyedByTargetAndKeepsTheFirstFileName) {
    TRecycledRow first;
    first.FileName = "movie.mkv";
    first.FileSize = 700;
    first.FileHash = "00000000000000000000000000000000000000AA";
    first.SourceUrl = "http://a.test/movie.mkv";
    first.RefererUrl = "http://a.test/";
    first.DestFileName = "/home/u/Downloads/movie.mkv";
    first.TempFileName = "/home/u/Downloads/movie.mkv.tmp";
    first.DownTime = At(2026, 5, 1, 1, 2, 3);
    first.FinishTime = At(2026, 5, 1, 2, 3, 4);
    first.DelTime = At(2026, 5, 1, 2, 3, 4);
    first.SrcFileState = 0;
    first.DownMemo = "unfinished task";
    first.DownType = 1;
    first.AvgSpeed = 50;

    TRecycledRow second;
    second.FileName = "/home/u/Downloads/movie.mkv";
    second.FileSize = 701;
    second.FileHash = "00000000000000000000000000000000000000BB";
    second.SourceUrl = "http://b.test/movie.mkv";
    second.RefererUrl = "";
    second.DestFileName = first.DestFileName;
    second.TempFileName = "";
    second.DownTime = At(2026, 6, 1, 1, 2, 3);
    second.FinishTime = At(2026, 6, 2, 0, 0, 0);
    second.DelTime = At(2026, 6, 3, 0, 0, 0);
    second.SrcFileState = 1;
    second.DownMemo = "100%";
    second.DownType = 3;
    second.AvgSpeed = 60;

    const std::int64_t id = Add(db_, first);
    ASSERT_GT(id, 0);
    EXPECT_EQ(db_.FindRecycledByDestFile(first.DestFileName), id);
    // The file name is no key: looking the target up by it finds nothing.
    EXPECT_EQ(db_.FindRecycledByDestFile(first.FileName), -1);
    EXPECT_EQ(Add(db_, second), id);

    auto expected = second;
    expected.ID = id;
    // FileName is the one column the second add did not overwrite.
    expected.FileName = first.FileName;
    const auto rows = db_.QueryRecycled();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(db_.GetRecycled(id), expected);

    // The same file name under another target is another row.
    auto elsewhere = first;
    elsewhere.DestFileName = "/mnt/other/movie.mkv";
    // The first row's file name under a new DestFileName gets a new, larger ID.
    EXPECT_GT(Add(db_, elsewhere), id);
    EXPECT_EQ(db_.QueryRecycled().size(), 2U);
}

// Upload rows are keyed by FileName, the same way download rows are.
TEST_F(DBManagerTest, UploadingTheSamePathTwiceUpdatesItsOneRow) {
    TUpHistoryRow first;
    first.FileName = "/home/u/report.pdf";
    first.FileSize = 10;
    first.FileHash = "1111111111111111111111111111111111111111";
    first.BeginTime = At(2026, 7, 1, 10, 0, 0);
    first.FinishTime = At(2026, 7, 1, 10, 5, 0);
    first.AvgSpeed = 1000;
    first.SourceUrl = "";
    first.UpType = 1;

    auto second = first;
    second.FileSize = 20;
    second.FileHash = "2222222222222222222222222222222222222222";
    second.BeginTime = At(2026, 7, 2, 10, 0, 0);
    second.FinishTime = At(2026, 7, 2, 10, 9, 59);
    second.AvgSpeed = 2000;
    second.UpType = 2;

    const std::int64_t id = Add(db_, first);
    ASSERT_GT(id, 0);
    EXPECT_EQ(db_.FindUpHistoryByFile(first.FileName), id);
    EXPECT_EQ(Add(db_, second), id);

    auto expected = second;
    expected.ID = id;
    const auto rows = db_.QueryUpHistory();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(db_.GetUpHistory(id), expected);
}

TEST_F(DBManagerTest, AwkwardTextIsStoredExactlyAndFoundAgain) {
    // The texts cover quotes, statements that try to end the SQL, LIKE wildcards, Chinese
    // characters, invalid UTF-8, a newline, parameter markers, names differing only by case or a
    // trailing space, and an empty text.
    const std::array<std::string_view, 16> texts{
        "/home/u/it's here.zip",
        "/home/u/''.zip",
        "/home/u/\"quoted\".zip",
        "/home/u/100%.zip",
        "/home/u/_%_.zip",
        "'; DROP TABLE DownFileHis; --",
        "\"); DROP TABLE DelFileList; --",
        "/home/用户/下载/中文文件名.rar",
        "/home/u/\xFF\xFE not utf-8.bin",
        "C:\\old\\path.exe",
        "/home/u/line\nbreak.txt",
        "/home/u/?1 ?2 :name @x $y.txt",
        "/home/u/File.zip",
        "/home/u/file.zip",
        "/home/u/file.zip ",
        "",
    };
    std::vector<std::int64_t> downIds;
    // Every text is used in all three tables, in each column the table has for text.
    for (const auto text : texts) {
        SCOPED_TRACE("[" + std::string(text) + "]");
        const std::string s(text);

        auto down = DownRow(s, 1, At(2026, 1, 1, 0, 0, 0), At(2026, 1, 1, 0, 0, 1));
        down.SourceUrl = s;
        down.RefererUrl = s;
        down.ID = Add(db_, down);
        ASSERT_GT(down.ID, 0);
        EXPECT_EQ(db_.FindDownHistoryByFile(s), down.ID);
        EXPECT_EQ(db_.GetDownHistory(down.ID), down);
        downIds.push_back(down.ID);

        TRecycledRow del;
        del.FileName = s;
        del.DestFileName = s;
        del.TempFileName = s;
        del.SourceUrl = s;
        del.RefererUrl = s;
        del.DownMemo = s;
        del.FileHash = s;
        del.ID = Add(db_, del);
        ASSERT_GT(del.ID, 0);
        EXPECT_EQ(db_.FindRecycledByDestFile(s), del.ID);
        EXPECT_EQ(db_.GetRecycled(del.ID), del);

        TUpHistoryRow up;
        up.FileName = s;
        up.FileHash = s;
        up.SourceUrl = s;
        up.ID = Add(db_, up);
        ASSERT_GT(up.ID, 0);
        EXPECT_EQ(db_.FindUpHistoryByFile(s), up.ID);
        EXPECT_EQ(db_.GetUpHistory(up.ID), up);
    }
    // Every text made its own row (no two matched each other) and every table survived.
    std::sort(downIds.begin(), downIds.end());
    // After sorting, no two neighbours being equal means no two texts were given the same ID.
    EXPECT_EQ(std::adjacent_find(downIds.begin(), downIds.end()), downIds.end());
    EXPECT_EQ(db_.QueryDownHistory().size(), texts.size());
    EXPECT_EQ(db_.QueryRecycled().size(), texts.size());
    EXPECT_EQ(db_.QueryUpHistory().size(), texts.size());
    // Lookups compare whole texts, never patterns.
    EXPECT_EQ(db_.FindDownHistoryByFile("/home/u/%.zip"), -1);
    // A case-blind match would find "/home/u/File.zip" or "/home/u/file.zip".
    EXPECT_EQ(db_.FindDownHistoryByFile("/home/u/FILE.ZIP"), -1);
}

TEST_F(DBManagerTest, SizesRoundTripAsDecimalText) {
    // The sizes sit on both sides of the 32-bit limit and include the int64 maximum and -1, which
    // must all survive the trip through a text column.
    const std::array<std::int64_t, 7> sizes{
        0, 1, 4294967295LL, 4294967296LL, 5000000000123LL, std::numeric_limits<std::int64_t>::max(), -1};
    TSqliteDb raw(folder_ / std::string(kDatabaseFileName));
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = "/big/" + std::to_string(size);
        const std::int64_t down =
            Add(db_, DownRow(path, size, At(2026, 1, 1, 0, 0, 0), At(2026, 1, 1, 0, 0, 0)));
        ASSERT_GT(down, 0);
        EXPECT_EQ(db_.GetDownHistory(down)->FileSize, size);

        TRecycledRow del;
        del.DestFileName = path;
        del.FileSize = size;
        const std::int64_t recycled = Add(db_, del);
        EXPECT_EQ(db_.GetRecycled(recycled)->FileSize, size);

        TUpHistoryRow up;
        up.FileName = path;
        up.FileSize = size;
        const std::int64_t uploaded = Add(db_, up);
        EXPECT_EQ(db_.GetUpHistory(uploaded)->FileSize, size);

        TSqliteStatement stored =
            raw.Prepare("SELECT typeof(FileSize), FileSize FROM DownFileHis WHERE ID=?1");
        stored.Bind(1, down);
        ASSERT_TRUE(stored.Step());
        // FileSize is kept as SQLite text holding the decimal digits, not as an integer.
        EXPECT_EQ(stored.ColumnText(0), "text");
        EXPECT_EQ(stored.ColumnText(1), std::to_string(size));
    }
}

// Each time is stored as "YYYY-MM-DD hh:mm:ss" text. Year 987 is padded to four digits, so the
// texts sort the same way as the times they hold.
TEST_F(DBManagerTest, DateTimesAreStoredAsLocalTextAndReadBack) {
    struct TCase {
        TDateTime Value;
        std::string_view Stored;
    };
    const std::array<TCase, 4> cases{{
        {At(2026, 12, 13, 14, 5, 1), "2026-12-13 14:05:01"},
        {At(2000, 2, 29, 0, 0, 0), "2000-02-29 00:00:00"},
        {At(1999, 12, 31, 23, 59, 59), "1999-12-31 23:59:59"},
        {At(987, 6, 5, 4, 3, 2), "0987-06-05 04:03:02"},
    }};
    TSqliteDb raw(folder_ / std::string(kDatabaseFileName));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Stored));
        const std::int64_t id = Add(db_, DownRow("/t/" + std::to_string(n++), 1, c.Value, c.Value));
        ASSERT_GT(id, 0);
        const auto row = db_.GetDownHistory(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->DownTime, c.Value);
        EXPECT_EQ(row->FinishTime, c.Value);
        TSqliteStatement stored = raw.Prepare("SELECT DownTime, FinishTime FROM DownFileHis WHERE ID=?1");
        stored.Bind(1, id);
        ASSERT_TRUE(stored.Step());
        EXPECT_EQ(stored.ColumnText(0), c.Stored);
        EXPECT_EQ(stored.ColumnText(1), c.Stored);
    }
}

// A size with letters in it, a word for a time, and an impossible date (30 February) each read
// back as 0 rather than failing the query.
TEST_F(DBManagerTest, StoredValuesOfTheWrongFormReadAsZero) {
    TSqliteDb raw(folder_ / std::string(kDatabaseFileName));
    raw.Exec("INSERT INTO DownFileHis(FileName,FileSize,DownTime,FinishTime) "
             "VALUES('odd','12abc','yesterday','2026-02-30 00:00:00')");
    const auto rows = db_.QueryDownHistory();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].FileName, "odd");
    EXPECT_EQ(rows[0].FileSize, 0);
    EXPECT_EQ(rows[0].DownTime, 0);
    EXPECT_EQ(rows[0].FinishTime, 0);
}

// Times are laid out so that sorting by any other column, or by the numbers
// instead of the date-times, gives another order.
TEST_F(DBManagerTest, QueriesListNewestFirst) {
    // The five times are in rising order.
    const std::array<TDateTime, 5> times{
        At(2025, 12, 31, 23, 59, 59), At(2026, 9, 30, 23, 59, 59), At(2026, 10, 1, 0, 0, 0),
        At(2026, 10, 1, 9, 0, 0),     At(2026, 10, 1, 10, 0, 0),
    };
    // Insert order by index into `times`; the last one repeats a time, and the later row goes first.
    const std::array<std::size_t, 6> order{2, 4, 0, 3, 1, 4};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string name = "row" + std::to_string(i);
        // The key is the column that sets the order: FinishTime for downloads, DelTime for
        // recycled rows, and FinishTime for uploads.
        const TDateTime key = times[order[i]];
        // Index i pairs with 4 - i, so the other time columns run the opposite way. For example,
        // row1 has key times[4] and other times[0].
        const TDateTime other = times[times.size() - 1 - order[i]];
        ASSERT_GT(Add(db_, DownRow(name, 1, other, key)), 0);

        TRecycledRow del;
        del.FileName = name;
        del.DestFileName = name;
        del.DelTime = key;
        del.FinishTime = other;
        del.DownTime = other;
        ASSERT_GT(Add(db_, del), 0);

        TUpHistoryRow up;
        up.FileName = name;
        up.FinishTime = key;
        up.BeginTime = other;
        ASSERT_GT(Add(db_, up), 0);
    }
    // The rows with key times[4] are row1 and row5; the later insert, row5, comes first. Then row3
    // (times[3]), row0 (times[2]), row4 (times[1]) and row2 (times[0]).
    const std::vector<std::string> expected{"row5", "row1", "row3", "row0", "row4", "row2"};
    auto names = [](const auto& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) {
            result.push_back(row.FileName);
        }
        return result;
    };
    EXPECT_EQ(names(db_.QueryDownHistory()), expected);
    EXPECT_EQ(names(db_.QueryRecycled()), expected);
    EXPECT_EQ(names(db_.QueryUpHistory()), expected);
}

// Missing rows give an empty optional from the Get methods and -1 from the Find methods.
TEST_F(DBManagerTest, MissingRowsAndDeletes) {
    EXPECT_FALSE(db_.GetDownHistory(1).has_value());
    EXPECT_FALSE(db_.GetRecycled(1).has_value());
    EXPECT_FALSE(db_.GetUpHistory(1).has_value());
    EXPECT_EQ(db_.FindDownHistoryByFile("/nowhere"), -1);
    EXPECT_EQ(db_.FindRecycledByDestFile("/nowhere"), -1);
    EXPECT_EQ(db_.FindUpHistoryByFile("/nowhere"), -1);

    struct TCase {
        const char* Table;
        std::function<std::int64_t(const std::string&)> AddPath;
        std::function<std::int64_t(const std::string&)> Find;
        std::function<bool(std::int64_t)> Exists;
        std::function<bool(std::int64_t)> Delete;
    };
    // Each table's add, find, exists and delete are wrapped as callables so that one loop runs the
    // same checks on all three tables.
    const std::array<TCase, 3> cases{{
        {"DownFileHis", [&](const std::string& p) { return Add(db_, DownRow(p, 1, 0, 0)); },
         [&](const std::string& p) { return db_.FindDownHistoryByFile(p); },
         [&](std::int64_t id) { return db_.GetDownHistory(id).has_value(); },
         [&](std::int64_t id) { return db_.DeleteDownHistory(id); }},
        {"DelFileList",
         [&](const std::string& p) {
             TRecycledRow r;
             r.DestFileName = p;
             return Add(db_, r);
         },
         [&](const std::string& p) { return db_.FindRecycledByDestFile(p); },
         [&](std::int64_t id) { return db_.GetRecycled(id).has_value(); },
         [&](std::int64_t id) { return db_.DeleteRecycled(id); }},
        {"UpFileHis",
         [&](const std::string& p) {
             TUpHistoryRow r;
             r.FileName = p;
             return Add(db_, r);
         },
         [&](const std::string& p) { return db_.FindUpHistoryByFile(p); },
         [&](std::int64_t id) { return db_.GetUpHistory(id).has_value(); },
         [&](std::int64_t id) { return db_.DeleteUpHistory(id); }},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table);
        const std::int64_t keep = c.AddPath("/keep");
        const std::int64_t gone = c.AddPath("/gone");
        ASSERT_GT(keep, 0);
        ASSERT_GT(gone, 0);
        EXPECT_TRUE(c.Delete(gone));
        EXPECT_FALSE(c.Exists(gone));
        EXPECT_EQ(c.Find("/gone"), -1);
        // Deleting one row leaves the other row of the same table both reachable by ID and
        // findable by path.
        EXPECT_TRUE(c.Exists(keep));
        EXPECT_EQ(c.Find("/keep"), keep);
        // Deleting what is not there is no failure.
        EXPECT_TRUE(c.Delete(gone));
        EXPECT_TRUE(c.Exists(keep));
    }
}

// DamagedNames shows that a failed create statement never counts as damage that moves the file
// aside.
TEST_F(DBManagerTest, OpenTableCreatesOnlyWhatIsMissing) {
    // An existing table is not created again, so its statement does not run.
    EXPECT_TRUE(db_.OpenTable("this is not SQL", "DownFileHis"));
    EXPECT_TRUE(db_.OpenTable("CREATE TABLE \"Extra\"(\"A\" INTEGER)", "Extra"));
    EXPECT_FALSE(db_.OpenTable("CREATE TABLE \"Broken\"(", "Broken"));
    // The statement succeeds here, yet OpenTable still returns false, because the table it names
    // is not the one asked for.
    EXPECT_FALSE(db_.OpenTable("CREATE TABLE \"Named\"(\"A\" INTEGER)", "NotTheSameName"));
    // ExecCreate runs its statement directly; IF NOT EXISTS makes it succeed even though the table
    // is already there.
    EXPECT_TRUE(db_.ExecCreate("CREATE TABLE IF NOT EXISTS \"Extra\"(\"A\" INTEGER)"));
    EXPECT_FALSE(db_.ExecCreate("CREATE TABLE oops("));
    EXPECT_TRUE(DamagedNames(folder_).empty());
}

// Every row has time 0, so among the two exact matches the one added later comes first.
TEST_F(DBManagerTest, FindingBySourceGivesThatAddressOnlyNewestFirst) {
    const std::array<std::pair<const char*, const char*>, 5> rows{{
        {"/d/a.bin", "http://h/a.bin"},
        {"/d/other.bin", "http://h/other.bin"},
        {"/d/a (1).bin", "http://h/a.bin"},
        {"/d/pattern.bin", "http://h/%.bin"},
        {"/d/case.bin", "HTTP://H/A.BIN"},
    }};
    for (const auto& [file, url] : rows) {
        TDownHistoryRow row = DownRow(file, 1, 0, 0);
        row.SourceUrl = url;
        ASSERT_GT(Add(db_, row), 0);
    }
    std::vector<std::string> found;
    for (const TDownHistoryRow& row : db_.FindDownHistoryBySource("http://h/a.bin")) {
        found.push_back(row.FileName);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"/d/a (1).bin", "/d/a.bin"}));
    // The "%" address matches only the row that stores it word for word.
    EXPECT_EQ(db_.FindDownHistoryBySource("http://h/%.bin").size(), 1U);
    // A prefix of stored addresses matches nothing.
    EXPECT_TRUE(db_.FindDownHistoryBySource("http://h/").empty());
}

TEST(DBManagerFailureTest, WithoutADatabaseAddsAndDeletesFailAndReadsRaise) {
    test::TTempDir dir;
    // A data folder cannot be made under a regular file, so OpenDatabase fails, and the calls
    // after it run with no database.
    WriteBytes(dir / "file", "a plain file where the data folder should be");
    TDBManager db;
    EXPECT_FALSE(db.OpenDatabase(dir / "file" / "Data"));
    // OpenTables and RepairTable must not throw without a database; they are called only to check
    // that.
    db.OpenTables();
    db.RepairTable("DownFileHis");
    EXPECT_FALSE(db.OpenTable(kCreateDownFileHis, kDownFileHisTable));
    EXPECT_FALSE(db.ExecCreate(kCreateDownFileHis));

    // With no database, writes report failure by returning -1 or false, while reads throw
    // EDBManager.
    EXPECT_EQ(Add(db, DownRow("/a", 1, 0, 0)), -1);
    EXPECT_EQ(Add(db, TRecycledRow{}), -1);
    EXPECT_EQ(Add(db, TUpHistoryRow{}), -1);
    EXPECT_FALSE(db.DeleteDownHistory(1));
    EXPECT_FALSE(db.DeleteRecycled(1));
    EXPECT_FALSE(db.DeleteUpHistory(1));

    EXPECT_THROW(db.FindDownHistoryByFile("/a"), EDBManager);
    EXPECT_THROW(db.FindDownHistoryBySource("http://h/a"), EDBManager);
    EXPECT_THROW(db.FindRecycledByDestFile("/a"), EDBManager);
    EXPECT_THROW(db.FindUpHistoryByFile("/a"), EDBManager);
    EXPECT_THROW(db.QueryDownHistory(), EDBManager);
    EXPECT_THROW(db.QueryRecycled(), EDBManager);
    EXPECT_THROW(db.QueryUpHistory(), EDBManager);
    EXPECT_THROW(db.GetDownHistory(1), EDBManager);
    EXPECT_THROW(db.GetRecycled(1), EDBManager);
    EXPECT_THROW(db.GetUpHistory(1), EDBManager);
}

TEST(DBManagerFailureTest, ATableThatCannotBeReadMakesItsReadsRaise) {
    test::TTempDir dir;
    TDBManager db;
    ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    db.OpenTables();
    {
        TSqliteDb raw(dir / std::string(kDatabaseFileName));
        // The table is dropped through a second connection while the manager keeps its own
        // connection open.
        raw.Exec("DROP TABLE UpFileHis");
    }
    EXPECT_THROW(db.QueryUpHistory(), EDBManager);
    EXPECT_THROW(db.FindUpHistoryByFile("/a"), EDBManager);
    EXPECT_EQ(Add(db, TUpHistoryRow{}), -1);
    // The file is sound, so nothing is moved aside; the next start creates the table.
    db.RepairTable("UpFileHis");
    EXPECT_TRUE(DamagedNames(dir.Path()).empty());
    // The table that still exists keeps working, and its first row gets ID 1.
    EXPECT_EQ(Add(db, DownRow("/a", 1, 0, 0)), 1);
    ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    db.OpenTables();
    // Opening again and calling OpenTables creates the dropped table, and it starts empty.
    EXPECT_TRUE(db.QueryUpHistory().empty());
    EXPECT_EQ(db.QueryDownHistory().size(), 1U);
}

TEST(DBManagerReopenTest, RowsSurviveClosingAndReopening) {
    test::TTempDir dir;
    // The size is above the 32-bit range, so it tests the stored decimal text after a reopen.
    const auto down = DownRow("/d/kept.bin", 5000000000LL, At(2026, 1, 2, 3, 4, 5), At(2026, 1, 2, 4, 5, 6));
    TRecycledRow del;
    del.FileName = "kept.part";
    del.DestFileName = "/d/kept.part";
    del.DelTime = At(2026, 2, 3, 4, 5, 6);
    TUpHistoryRow up;
    up.FileName = "/u/kept.doc";
    up.UpType = 3;
    {
        TDBManager db;
        ASSERT_TRUE(db.OpenDatabase(dir.Path()));
        db.OpenTables();
        ASSERT_EQ(Add(db, down), 1);
        ASSERT_EQ(Add(db, del), 1);
        ASSERT_EQ(Add(db, up), 1);
        // Opening again on the same manager closes and reopens.
        ASSERT_TRUE(db.OpenDatabase(dir.Path()));
        db.OpenTables();
        EXPECT_EQ(db.QueryDownHistory().size(), 1U);
    }
    TDBManager db;
    ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    db.OpenTables();
    // The database file is kDatabaseFileName directly inside the folder given to OpenDatabase.
    EXPECT_EQ(db.DatabaseFileName(), dir / std::string(kDatabaseFileName));
    auto expectedDown = down;
    expectedDown.ID = 1;
    auto expectedDel = del;
    expectedDel.ID = 1;
    auto expectedUp = up;
    expectedUp.ID = 1;
    EXPECT_EQ(db.QueryDownHistory(), std::vector<TDownHistoryRow>{expectedDown});
    EXPECT_EQ(db.QueryRecycled(), std::vector<TRecycledRow>{expectedDel});
    EXPECT_EQ(db.QueryUpHistory(), std::vector<TUpHistoryRow>{expectedUp});
    EXPECT_TRUE(DamagedNames(dir.Path()).empty());
}

TEST(DBManagerDamageTest, ADamagedFileAtStartIsMovedAsideUntouched) {
    // With 120 padded rows the file is larger than 16384 bytes, so the scrambling below damages
    // content past the start of the file.
    const std::string good = DatabaseBytes(120);
    ASSERT_GT(good.size(), 16384U);
    std::string scrambled = good;
    // Every 7th byte from offset 4096 on is XORed with a fixed mask. The first 4096 bytes, which
    // include the file header, stay as they were.
    for (std::size_t i = 4096; i < scrambled.size(); i += 7) {
        scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
    }
    std::string noise(12000, '\0');
    // This is a fixed, repeatable byte pattern, so every run tests the same bytes.
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919U + 13U) & 0xFFU);
    }
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::string WalBytes; // empty: no -wal file
    };
    const std::array<TCase, 6> cases{{
        {"truncated to half", good.substr(0, good.size() / 2), ""},
        {"truncated inside the first page", good.substr(0, 1000), ""},
        {"pages scrambled", scrambled, ""},
        {"noise", noise, ""},
        {"a text file", "this is not a database at all\n", ""},
        {"truncated, with a journal beside it", good.substr(0, good.size() / 3), "stale journal bytes"},
    }};
    // A moved file is named as the database file, then ".damaged-", then 8 digits, '-' and 6
    // digits.
    const std::regex movedName(R"(RavixDB\.sqlite\.damaged-\d{8}-\d{6})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        const fs::path folder = dir / "Data";
        fs::create_directories(folder);
        const fs::path file = folder / std::string(kDatabaseFileName);
        WriteBytes(file, c.Bytes);
        if (!c.WalBytes.empty()) {
            WriteBytes(folder / (std::string(kDatabaseFileName) + "-wal"), c.WalBytes);
        }
        {
            TDBManager db;
            // Opening still succeeds: the damaged file is moved aside and a new empty database
            // takes its place, so the first row added gets ID 1.
            ASSERT_TRUE(db.OpenDatabase(folder));
            db.OpenTables();
            EXPECT_TRUE(db.QueryDownHistory().empty());
            EXPECT_EQ(Add(db, DownRow("/new", 1, 0, 0)), 1);
            EXPECT_EQ(db.FindDownHistoryByFile("/new"), 1);
        }

        // The file and, when there is one, its WAL (SQLite may have made an
        // empty one while looking at the file) under one new name.
        const auto moved = DamagedNames(folder);
        ASSERT_FALSE(moved.empty());
        ASSERT_LE(moved.size(), 2U);
        EXPECT_TRUE(std::regex_match(moved[0], movedName)) << moved[0];
        // The moved file keeps exactly the bytes that were written, so nothing was repaired in
        // place.
        EXPECT_EQ(ReadBytes(folder / moved[0]), c.Bytes);
        if (moved.size() == 2) {
            // A moved WAL takes the moved database's name plus "-wal", so the two stay paired.
            EXPECT_EQ(moved[1], moved[0] + "-wal");
            EXPECT_EQ(ReadBytes(folder / moved[1]), c.WalBytes);
        } else {
            EXPECT_TRUE(c.WalBytes.empty());
        }

        // The new database is sound: a restart keeps its row and moves nothing more.
        TDBManager again;
        ASSERT_TRUE(again.OpenDatabase(folder));
        again.OpenTables();
        EXPECT_EQ(again.FindDownHistoryByFile("/new"), 1);
        // Opening the new database again moves nothing more.
        EXPECT_EQ(DamagedNames(folder), moved);
    }
}

TEST(DBManagerDamageTest, AnEmptyFileIsAnEmptyDatabase) {
    test::TTempDir dir;
    // A zero-byte file counts as a new database, not as damage.
    WriteBytes(dir / std::string(kDatabaseFileName), "");
    TDBManager db;
    ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    db.OpenTables();
    EXPECT_EQ(Add(db, DownRow("/a", 1, 0, 0)), 1);
    EXPECT_TRUE(DamagedNames(dir.Path()).empty());
}

TEST(DBManagerDamageTest, DamagedFilesMovedAsideInTurnAreAllKept) {
    test::TTempDir dir;
    const fs::path file = dir / std::string(kDatabaseFileName);
    for (const char* bytes : {"first damaged file", "second damaged file", "third damaged file"}) {
        WriteBytes(file, bytes);
        TDBManager db;
        // Each manager is destroyed at the end of its loop pass, before the next damaged file is
        // written in place of the database file.
        ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    }
    // Runs may straddle a second; whatever the names, all three files are kept.
    const auto moved = DamagedNames(dir.Path());
    // Three moves within the same second must still produce three different names, or one damaged
    // file would be lost.
    ASSERT_EQ(moved.size(), 3U);
    std::vector<std::string> contents;
    for (const auto& name : moved) {
        contents.push_back(ReadBytes(dir / name));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents,
              (std::vector<std::string>{"first damaged file", "second damaged file", "third damaged file"}));
}

TEST(DBManagerDamageTest, RepairMovesADatabaseDamagedWhileRunningAside) {
    test::TTempDir dir;
    TDBManager db;
    ASSERT_TRUE(db.OpenDatabase(dir.Path()));
    db.OpenTables();
    ASSERT_EQ(Add(db, DownRow("/before", 1, 0, 0)), 1);

    // A sound file: repair leaves it alone.
    db.RepairTable("DownFileHis");
    EXPECT_TRUE(DamagedNames(dir.Path()).empty());
    EXPECT_EQ(db.FindDownHistoryByFile("/before"), 1);

    // Point the table at a page the file does not have, the way a torn write would.
    {
        TSqliteDb raw(dir / std::string(kDatabaseFileName));
        std::int64_t schemaVersion = 0;
        {
            TSqliteStatement version = raw.Prepare("PRAGMA schema_version");
            ASSERT_TRUE(version.Step());
            schemaVersion = version.ColumnInt64(0);
        }
        // The stored root page of DownFileHis is pointed beyond the end of the file. Raising
        // schema_version makes other connections, including the manager's, reread the schema
        // before their next statement.
        raw.Exec("PRAGMA writable_schema=ON; "
                 "UPDATE sqlite_master SET rootpage=4000 WHERE name='DownFileHis'; "
                 "PRAGMA schema_version=" +
                 std::to_string(schemaVersion + 1));
    }
    // A read of the table now reaches the missing page and throws.
    EXPECT_THROW(db.QueryDownHistory(), EDBManager);

    // This time the file is damaged, so it is moved aside and the manager continues on a new
    // database with all three tables.
    db.RepairTable("DownFileHis");
    const auto moved = DamagedNames(dir.Path());
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(fs::exists(dir / moved[0]));
    // The new database has all three tables.
    EXPECT_TRUE(db.QueryDownHistory().empty());
    EXPECT_TRUE(db.QueryRecycled().empty());
    EXPECT_TRUE(db.QueryUpHistory().empty());
    EXPECT_EQ(Add(db, DownRow("/after", 1, 0, 0)), 1);
}

// Each thread adds 60 rows of its own, 60 downloads of "/shared", and 60 recycled rows all aimed
// at "/shared". The test runs once with both threads sharing one manager and once with a manager
// per thread on the same file.
TEST(DBManagerThreadTest, ConcurrentAddsLoseNothingAndKeepOneRowPerPath) {
    constexpr int kPerThread = 60;
    for (const bool twoConnections : {false, true}) {
        SCOPED_TRACE(twoConnections ? "two managers on one file" : "one manager shared by two threads");
        test::TTempDir dir;
        TDBManager first;
        TDBManager second;
        ASSERT_TRUE(first.OpenDatabase(dir.Path()));
        first.OpenTables();
        if (twoConnections) {
            ASSERT_TRUE(second.OpenDatabase(dir.Path()));
            second.OpenTables();
        }
        std::array<std::vector<std::int64_t>, 2> ids;
        auto work = [&](int thread) {
            // Thread 1 uses the second manager only in the two-connection run; otherwise both
            // threads share the first.
            TDBManager& db = (thread == 1 && twoConnections) ? second : first;
            for (int i = 0; i < kPerThread; ++i) {
                const std::string own = "/t" + std::to_string(thread) + "/" + std::to_string(i);
                // Each loop pass pushes three IDs in a fixed order: own path, shared download,
                // then recycled row. Pass i therefore fills slots 3i, 3i+1 and 3i+2.
                ids[thread].push_back(Add(db, DownRow(own, i, 0, 0)));
                ids[thread].push_back(Add(db, DownRow("/shared", i, 0, 0)));
                TRecycledRow del;
                del.FileName = own;
                del.DestFileName = "/shared";
                ids[thread].push_back(Add(db, del));
            }
        };
        {
            // The jthreads join when this block ends, so every add has finished before the checks
            // below.
            std::jthread a(work, 0);
            std::jthread b(work, 1);
        }
        for (const auto& list : ids) {
            EXPECT_EQ(std::count(list.begin(), list.end(), -1), 0);
        }
        // This is the 120 rows with their own paths plus the single "/shared" row that every
        // shared add updated.
        EXPECT_EQ(first.QueryDownHistory().size(), 2U * kPerThread + 1U);
        const auto recycled = first.QueryRecycled();
        // Every recycled add has the same DestFileName, so they all landed in one row.
        ASSERT_EQ(recycled.size(), 1U);
        const std::int64_t shared = first.FindDownHistoryByFile("/shared");
        EXPECT_GT(shared, 0);
        for (int t = 0; t < 2; ++t) {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_EQ(first.FindDownHistoryByFile("/t" + std::to_string(t) + "/" + std::to_string(i)),
                          ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(i) * 3]);
                // Every shared add from either thread returned the ID of the one "/shared" row.
                EXPECT_EQ(ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(i) * 3 + 1], shared);
                EXPECT_EQ(ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(i) * 3 + 2],
                          recycled[0].ID);
            }
        }
    }
}

} // namespace
} // namespace ravix
