#include "sources/FileFunc.h"

#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

class TTempFolder : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream out(root_ / name, std::ios::binary);
        out << content;
    }

    test::TTempDir dir_;
    const fs::path root_ = dir_.Path();
};

using FileQueryTest = TTempFolder;

TEST_F(FileQueryTest, SizesOfFilesAndNonFiles) {
    Write("empty.bin", "");
    Write("five.bin", "12345");
    fs::create_directory(root_ / "folder");
    fs::create_symlink(root_ / "five.bin", root_ / "link.bin");
    fs::create_symlink(root_ / "gone.bin", root_ / "dangling.bin");
    struct TCase {
        const char* Name;
        std::int64_t Size64;
        std::int64_t SizeOrZero;
        bool NotEmpty;
    };
    const std::array<TCase, 6> cases = {{
        {"missing.bin", -1, 0, false},
        {"empty.bin", 0, 0, false},
        {"five.bin", 5, 5, true},
        {"folder", -1, 0, false},
        {"link.bin", 5, 5, true},
        {"dangling.bin", -1, 0, false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(GetFileSize64(Path(c.Name)), c.Size64);
        EXPECT_EQ(GetFileSizeOrZero(Path(c.Name)), c.SizeOrZero);
        TFileFindData data;
        EXPECT_EQ(FileExistsNotEmpty(Path(c.Name), data), c.NotEmpty);
        if (c.NotEmpty) {
            EXPECT_EQ(data.Size, c.Size64);
            EXPECT_EQ(data.LastWriteTime, fs::last_write_time(Path(c.Name)));
        }
    }
}

TEST_F(FileQueryTest, LargeSparseFileSizeIsSixtyFourBit) {
    const std::int64_t size = 5'000'000'000LL;
    { std::ofstream out(root_ / "big.bin", std::ios::binary); }
    std::error_code ec;
    fs::resize_file(root_ / "big.bin", static_cast<std::uintmax_t>(size), ec);
    if (ec) {
        GTEST_SKIP() << "the temp folder cannot hold a sparse 5 GB file";
    }
    EXPECT_EQ(GetFileSize64(Path("big.bin")), size);
    EXPECT_EQ(GetFileSizeOrZero(Path("big.bin")), size);
}

TEST_F(FileQueryTest, RelativePathIsTakenFromTheWorkingFolder) {
    Write("rel.bin", "abc");
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const std::int64_t size64 = GetFileSize64("rel.bin");
    const std::int64_t sizeOrZero = GetFileSizeOrZero("rel.bin");
    fs::current_path(previous);
    EXPECT_EQ(size64, 3);
    EXPECT_EQ(sizeOrZero, 3);
}

// Runs with a fixed time zone so that the local shift is known.
class TFixedZone : public TTempFolder {
protected:
    void SetUp() override {
        TTempFolder::SetUp();
        const char* tz = std::getenv("TZ");
        hadZone_ = tz != nullptr;
        savedZone_ = hadZone_ ? tz : "";
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        TTempFolder::TearDown();
    }

    bool hadZone_ = false;
    std::string savedZone_;
};

using FileTimeTest = TFixedZone;

std::filesystem::file_time_type FileTimeOfUnix(std::int64_t seconds, std::int64_t millis) {
    using namespace std::chrono;
    const sys_time<milliseconds> sys{milliseconds(seconds * 1000 + millis)};
    return time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(sys));
}

TEST_F(FileTimeTest, ConvertsToLocalDaysSince1899) {
    struct TCase {
        std::int64_t UnixSeconds;
        std::int64_t Millis;
        double Expected;
    };
    const std::array<TCase, 4> cases = {{
        {0, 0, 25569.0 + 8.0 / 24.0},
        {0, 500, 25569.0 + (8.0 * 3600.0 + 0.5) / 86400.0},
        // 2020-02-29 04:34:56 UTC is 12:34:56 local.
        {1582950896, 0, 43890.0 + (12.0 * 3600 + 34 * 60 + 56) / 86400.0},
        // 1899-12-31 16:00:00 UTC is 1900-01-01 00:00:00 local.
        {-2209017600, 0, 2.0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.UnixSeconds);
        EXPECT_NEAR(FileTimeToLocalDateTime(FileTimeOfUnix(c.UnixSeconds, c.Millis)), c.Expected, 1e-9);
    }
}

TEST_F(FileTimeTest, FileModificationTimeRoundTrip) {
    Write("stamped.bin", "x");
    fs::last_write_time(Path("stamped.bin"), FileTimeOfUnix(1582950896, 250));
    const double value = FileTimeToLocalDateTime(fs::last_write_time(Path("stamped.bin")));
    EXPECT_NEAR(value, 43890.0 + (12.0 * 3600 + 34 * 60 + 56.25) / 86400.0, 1e-9);
}

TEST_F(FileTimeTest, ExtremeFileTimesStayFinite) {
    const double earliest = FileTimeToLocalDateTime(fs::file_time_type::min());
    const double latest = FileTimeToLocalDateTime(fs::file_time_type::max());
    EXPECT_LT(earliest, latest);
    EXPECT_TRUE(std::isfinite(earliest));
    EXPECT_TRUE(std::isfinite(latest));
}

TEST(PathTextTest, IncludeBackslashAndDotDirectories) {
    struct TCase {
        std::string Path;
        std::string Expected;
    };
    const std::array<TCase, 5> cases = {{
        {"", ""},
        {"/a", "/a/"},
        {"/a/", "/a/"},
        {"/", "/"},
        {"a\\", "a\\/"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(IncludeBackslash(c.Path), c.Expected);
    }
    EXPECT_TRUE(IsDotDirectory("."));
    EXPECT_TRUE(IsDotDirectory(".."));
    EXPECT_FALSE(IsDotDirectory("..."));
    EXPECT_FALSE(IsDotDirectory(".hidden"));
    EXPECT_FALSE(IsDotDirectory(""));
}

class ListFilesTest : public TTempFolder {
protected:
    void SetUp() override {
        TTempFolder::SetUp();
        Write("a.txt", "a");
        Write(".hidden", "h");
        fs::create_directories(root_ / "sub1" / "deep" / "deeper");
        fs::create_directory(root_ / "sub2");
        Write("sub1/b.txt", "b");
        Write("sub1/deep/c.txt", "c");
        Write("sub1/deep/deeper/d.txt", "d");
        fs::create_directory_symlink(root_, root_ / "loop");
        fs::create_symlink(root_ / "a.txt", root_ / "link.txt");
        ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
    }
    std::string Root() const { return root_.string(); }
};

TEST_F(ListFilesTest, DepthDecidesHowFarItGoes) {
    const std::string r = Root() + "/";
    const std::vector<std::string> top = {r + ".hidden", r + "a.txt", r + "link.txt"};
    struct TCase {
        int Depth;
        std::vector<std::string> Extra;
    };
    const std::array<TCase, 4> cases = {{
        {-1, {}},
        {0, {r + "sub1/b.txt"}},
        {1, {r + "sub1/b.txt", r + "sub1/deep/c.txt"}},
        {9, {r + "sub1/b.txt", r + "sub1/deep/c.txt", r + "sub1/deep/deeper/d.txt"}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Depth);
        std::vector<std::string> expected = top;
        expected.insert(expected.end(), c.Extra.begin(), c.Extra.end());
        for (const std::string& dir : {Root(), Root() + "/"}) {
            std::vector<std::string> list;
            ListFilesRecursive(list, dir, c.Depth);
            EXPECT_EQ(list, expected);
        }
    }
}

TEST_F(ListFilesTest, AppendsToTheListAndSkipsMissingFolders) {
    std::vector<std::string> list{"earlier"};
    ListFilesRecursive(list, Root() + "/missing", 5);
    EXPECT_EQ(list, std::vector<std::string>{"earlier"});
    ListFilesRecursive(list, Root() + "/sub1/deep", 0);
    EXPECT_EQ(list, (std::vector<std::string>{"earlier", Root() + "/sub1/deep/c.txt",
                                              Root() + "/sub1/deep/deeper/d.txt"}));
    ListFilesRecursive(list, Root() + "/a.txt", 5);
    EXPECT_EQ(list.size(), 3U);
}

TEST_F(ListFilesTest, CancelFlagStopsTheListing) {
    std::atomic<bool> cancel{true};
    std::vector<std::string> list;
    ListFilesRecursive(list, Root(), 9, &cancel);
    EXPECT_TRUE(list.empty());
    cancel = false;
    ListFilesRecursive(list, Root(), 9, &cancel);
    EXPECT_EQ(list.size(), 6U);
}

} // namespace
} // namespace ravix
