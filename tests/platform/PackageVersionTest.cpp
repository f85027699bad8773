/*
 * Tests version ordering, the update package's version check, and the captured output of spawned
 * programs. CompareVersions is checked in both directions on pairs ordered by the Debian rules for
 * epochs, revisions, '~' and letters, and on spellings that must compare equal. CheckUpdateVersion
 * gets packages built by BuildDebPackage, must call only a higher version Newer, and returns the
 * package's version through its output argument. SpawnProgram must return the child's exit code
 * and keep only its standard output, cut at kMaxSpawnOutput.
 */
#include "platform/PackageVersion.h"

#include "platform/Shell.h"
#include "support/DebPackage.h"
#include "support/TempDir.h"

#include <array>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

TEST(CompareVersionsTest, DebianOrder) {
    struct TCase {
        const char* Older;
        const char* Newer;
    };
    const std::array<TCase, 12> cases{{
        {"1.1.27.75", "1.1.27.76"},
        {"1.1.27.75", "1.1.28"},
        {"1.1.27.75", "1.2"},
        {"1.1.27.9", "1.1.27.10"}, // numbers, not text
        {"1.1.27.75", "1:1.0"},    // an epoch outweighs the rest
        {"1.1.27.75~rc1", "1.1.27.75"},
        {"1.1.27.75", "1.1.27.75-1"},
        {"1.1.27.75-1", "1.1.27.75-2"},
        {"1.1.27.75-9", "1.1.27.75-10"},
        {"1.0a", "1.0+"}, // letters before other characters
        {"1.0", "1.0a"},
        {"1.0~~", "1.0~"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Older) + " < " + c.Newer);
        EXPECT_LT(CompareVersions(c.Older, c.Newer), 0);
        EXPECT_GT(CompareVersions(c.Newer, c.Older), 0);
    }
    for (const char* same : {"1.1.27.75", "0:1.1.27.75", "1.1.27.075", " 1.1.27.75\n"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(CompareVersions(same, "1.1.27.75"), 0);
    }
}

// Signed packages of every version: only one newer than the running program may go on.
TEST(UpdateVersionTest, OnlyANewerPackagePasses) {
    TTempDir dir;
    struct TCase {
        const char* Version;
        TUpdateVersionCheck Expected;
    };
    const std::array<TCase, 5> cases{{
        {"1.1.27.76", TUpdateVersionCheck::Newer},
        {"1.2.0-1", TUpdateVersionCheck::Newer},
        {"1.1.27.75", TUpdateVersionCheck::NotNewer},
        {"1.1.27.74", TUpdateVersionCheck::NotNewer},
        {"1.0.3", TUpdateVersionCheck::NotNewer},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Version);
        const std::filesystem::path package = dir / (std::string("ravix_") + c.Version + "_all.deb");
        ASSERT_TRUE(BuildDebPackage(package, c.Version));
        std::string found;
        EXPECT_EQ(CheckUpdateVersion(package, "1.1.27.75", found), c.Expected);
        // found holds the package's own version whatever the verdict, including for packages that
        // are not newer.
        EXPECT_EQ(found, c.Version);
    }
}

// Junk content, a missing file and a folder all give Unreadable, and found is cleared rather than
// left with its old content.
TEST(UpdateVersionTest, APackageWithoutAVersionIsUnreadable) {
    TTempDir dir;
    std::ofstream(dir / "not-a-package.deb") << std::string(5000, 'u');
    for (const std::filesystem::path& package :
         {dir / "not-a-package.deb", dir / "missing.deb", dir.Path()}) {
        SCOPED_TRACE(package.string());
        std::string found = "left over";
        EXPECT_EQ(CheckUpdateVersion(package, "1.1.27.75", found), TUpdateVersionCheck::Unreadable);
        EXPECT_EQ(found, "");
    }
}

TEST(SpawnOutputTest, StandardOutputIsCapturedAndBounded) {
    std::string output;
    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    options.Output = &output;
    // The output written to stderr is not captured, and the shell's exit status 3 comes back as
    // the result.
    EXPECT_EQ(SpawnProgram({"sh", "-c", "printf 'one\\ntwo'; echo noise >&2; exit 3"}, options), 3);
    EXPECT_EQ(output, "one\ntwo");
    // A child that writes far more than is kept still ends: the rest is read and dropped.
    EXPECT_EQ(SpawnProgram({"sh", "-c", "head -c 1000000 /dev/zero"}, options), 0);
    // The kept output stops at exactly kMaxSpawnOutput bytes.
    EXPECT_EQ(output.size(), kMaxSpawnOutput);
}

} // namespace
} // namespace ravix::test
