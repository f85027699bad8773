/*
 * Tests the path helpers of a download task: SplitPath cuts a path into directory, file, stem and
 * extension, and FitPathFields shortens the file name in TDownTaskParam so that every name the
 * resume file stores fits kShortStringMax bytes after Utf8ToAnsi. Each test runs a table of cases
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "engine/DownTaskParam.h"

#include "platform/TextCodec.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Joins times copies of unit, and gives an empty string for zero. The tests use it to build names
// far past the length limit.
std::string Repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

TEST(DownTaskParamTest, SplitPathParts) {
    struct TCase {
        const char* Path;
        const char* Directory;
        const char* File;
        const char* Stem;
        const char* Extension;
    };
    // The extension comes only from after the last dot of the file part. So "archive.tar.gz" keeps
    // ".tar" in its stem, and the dot in "/d.x/" gives "noext" no extension. A path with no slash
    // has an empty directory.
    const std::array cases{
        TCase{"/d/movie.avi", "/d/", "movie.avi", "movie", ".avi"},
        TCase{"/d/archive.tar.gz", "/d/", "archive.tar.gz", "archive.tar", ".gz"},
        TCase{"/d/setup", "/d/", "setup", "setup", ""},
        TCase{"name.txt", "", "name.txt", "name", ".txt"},
        TCase{"/d.x/noext", "/d.x/", "noext", "noext", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const TPathParts p = SplitPath(c.Path);
        EXPECT_EQ(p.Directory, c.Directory);
        EXPECT_EQ(p.File, c.File);
        EXPECT_EQ(p.Stem, c.Stem);
        EXPECT_EQ(p.Extension, c.Extension);
    }
    EXPECT_EQ(ResumeFileNameOf("/d/a.bin"), "/d/a.bin.cf.cfg");
}

// The longest name the resume file has to hold: the temp name of the last
// numbered attempt.
std::size_t LongestStoredBytes(const TDownTaskParam& p) {
    const TPathParts parts = SplitPath(p.DestFileName);
    // The size is taken after Utf8ToAnsi, so the limit holds for the converted bytes, not for the
    // UTF-8 length of the name.
    return Utf8ToAnsi(parts.Directory + kTempFilePrefix + parts.Stem + "(99)" + parts.Extension).size();
}

TEST(DownTaskParamTest, FitPathFieldsShortensTheNameKeepingItsExtension) {
    const std::string dir = "/home/user/下载/";
    struct TCase {
        std::string Name;
        bool Changed;
    };
    // The first name already fits and must come back unchanged, while the others overflow. The "x"
    // before the 文 run shifts the multibyte characters by one byte, so the cut cannot land where
    // it does for the 中 case. The last name has no extension, and its extension must stay empty.
    const std::array cases{
        TCase{"movie.avi", false},
        TCase{Repeat("a", 300) + ".mkv", true},
        TCase{Repeat("中", 200) + ".rar", true},
        TCase{"x" + Repeat("文", 200) + ".zip", true},
        TCase{Repeat("b", 400), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name.substr(0, 12));
        TDownTaskParam p;
        p.DestFileName = dir + c.Name;
        // FileName starts stale and error starts non-empty, so the test can see FitPathFields
        // rebuild FileName from DestFileName and clear error on success.
        p.FileName = "stale";
        std::string error = "x";
        ASSERT_TRUE(FitPathFields(p, error));
        EXPECT_TRUE(error.empty());
        const TPathParts before = SplitPath(dir + c.Name);
        const TPathParts after = SplitPath(p.DestFileName);
        EXPECT_EQ(after.Directory, dir);
        EXPECT_EQ(after.Extension, before.Extension);
        EXPECT_EQ(p.FileName, after.File);
        EXPECT_EQ(p.DestFileName != dir + c.Name, c.Changed);
        EXPECT_LE(LongestStoredBytes(p), kShortStringMax);
        // Cut on a character boundary: the name survives the trip through code page 936.
        EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(p.FileName)), p.FileName);
        // The new stem is a prefix of the old one: characters are dropped only from its end.
        EXPECT_EQ(before.Stem.compare(0, after.Stem.size(), after.Stem), 0);
        if (c.Changed) {
            // Shortened no more than needed: one more character would not fit.
            EXPECT_GE(LongestStoredBytes(p), kShortStringMax - 1);
        }
    }
}

TEST(DownTaskParamTest, FitPathFieldsRefusesADirectoryThatLeavesNoRoom) {
    // In both cases the directory alone leaves no room for a name. The second case gets there with
    // multibyte characters.
    const std::array<std::string, 2> dests{"/" + Repeat("d", 245) + "/file.bin",
                                           "/" + Repeat("目", 123) + "/a.b"};
    for (const std::string& dest : dests) {
        SCOPED_TRACE(dest.size());
        TDownTaskParam p;
        p.DestFileName = dest;
        p.FileName = "file.bin";
        const TDownTaskParam before = p;
        std::string error;
        EXPECT_FALSE(FitPathFields(p, error));
        EXPECT_EQ(error, kPathTooLongText);
        EXPECT_EQ(p, before);
    }
}

} // namespace
} // namespace ravix
