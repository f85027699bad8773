/*
 * Checks how the program picks its data, config, home and download folders from the environment.
 * The fixture points HOME at a temporary folder and unsets RAVIX_HOME and the XDG variables, so
 * each test sets only what it needs through TEnvGuard objects that end with their scope. The data
 * folder is the override, else RAVIX_HOME, else XDG_DATA_HOME plus "Ravix", else the home
 * fallback, and it is created with mode 0700 on first use. The download folder comes from
 * user-dirs.dirs, whose values are parsed as text and never run through a shell.
 */
#include "platform/AppPaths.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::TEnvGuard;

// Every variable the lookups read points into a temporary folder, so the real
// home folder is never touched.
class AppPathsTest : public ::testing::Test {
protected:
    // The override outlives the call that set it, as RelativeFoldersBecomeAbsolute shows, so it is
    // cleared here so that it cannot leak into the next test; an empty path means no override.
    ~AppPathsTest() override { SetAppDataDirOverride({}); }

    // Declared first because members are built in declaration order and home_ is derived from it;
    // it is also destroyed last, after the guards have restored the environment.
    test::TTempDir dir_;
    fs::path home_ = dir_ / "home";
    TEnvGuard homeEnv_{"HOME", home_.string()};
    TEnvGuard ravixHomeEnv_{"RAVIX_HOME", std::nullopt};
    TEnvGuard dataHomeEnv_{"XDG_DATA_HOME", std::nullopt};
    TEnvGuard configHomeEnv_{"XDG_CONFIG_HOME", std::nullopt};
    TEnvGuard downloadDirEnv_{"XDG_DOWNLOAD_DIR", std::nullopt};
};

struct TDataDirCase {
    const char* Name;
    std::optional<std::string> RavixHome; // relative to the temporary folder unless absolute
    std::optional<std::string> XdgDataHome;
    std::optional<std::string> Override;
    std::string Expected;
};

// RAVIX_HOME is used as the folder itself, while XDG_DATA_HOME and HOME get "Ravix" appended; an
// empty RAVIX_HOME counts as unset, and a relative XDG_DATA_HOME is skipped rather than resolved.
TEST_F(AppPathsTest, DataFolderFollowsOverrideThenEnvironment) {
    const std::string t = dir_.Path().string();
    const std::array cases{
        TDataDirCase{"RAVIX_HOME", t + "/rh", t + "/xdg", std::nullopt, t + "/rh"},
        TDataDirCase{"XDG_DATA_HOME", std::nullopt, t + "/xdg", std::nullopt, t + "/xdg/Ravix"},
        TDataDirCase{"empty RAVIX_HOME is unset", "", t + "/xdg", std::nullopt, t + "/xdg/Ravix"},
        TDataDirCase{"home", std::nullopt, std::nullopt, std::nullopt, t + "/home/.local/share/Ravix"},
        TDataDirCase{"relative XDG_DATA_HOME is ignored", std::nullopt, "rel/data", std::nullopt,
                     t + "/home/.local/share/Ravix"},
        TDataDirCase{"override first", t + "/rh", t + "/xdg", t + "/cmdline", t + "/cmdline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both guards are set for every case, even to std::nullopt, and they end with the loop
        // body, so no case sees a variable left by the one before.
        const TEnvGuard ravix("RAVIX_HOME", c.RavixHome);
        const TEnvGuard data("XDG_DATA_HOME", c.XdgDataHome);
        SetAppDataDirOverride(c.Override ? fs::path(*c.Override) : fs::path());
        const fs::path folder = AppDataDir();
        EXPECT_EQ(folder, fs::path(c.Expected));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(test::ModeOf(folder), 0700U);
        // Clearing the override and deleting the folder make each later case prove that its folder
        // is created afresh, since several cases share t/xdg/Ravix.
        SetAppDataDirOverride({});
        fs::remove_all(c.Expected);
    }
}

TEST_F(AppPathsTest, RelativeFoldersBecomeAbsolute) {
    const fs::path oldCwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below, outside the block.
    fs::current_path(dir_.Path());
    {
        const TEnvGuard ravix("RAVIX_HOME", "relhome");
        EXPECT_EQ(AppDataDir(), dir_ / "relhome");
        SetAppDataDirOverride("reloverride");
    }
    fs::current_path(oldCwd);
    // The override was fixed against the working folder of the call.
    EXPECT_EQ(AppDataDir(), dir_ / "reloverride");
}

// AppDataFile only names the file: it creates the missing folders a, a/b and a/b/Ravix but not the
// file.
TEST_F(AppPathsTest, FilesLiveInTheDataFolderWhichIsMadeOnFirstUse) {
    const TEnvGuard ravix("RAVIX_HOME", (dir_ / "a" / "b" / "Ravix").string());
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    const fs::path file = AppDataFile("Syscfg.ini");
    EXPECT_EQ(file, dir_ / "a" / "b" / "Ravix" / "Syscfg.ini");
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_FALSE(fs::exists(file));
    // Intermediate folders get mode 0700 too, not just the last one.
    EXPECT_EQ(test::ModeOf(dir_ / "a"), 0700U);
}

TEST_F(AppPathsTest, UncreatableDataFolderThrows) {
    test::WriteBytes(dir_ / "plainfile", "x");
    // No folder can be made below a regular file, so the lookup throws instead of returning a path
    // that does not exist.
    const TEnvGuard ravix("RAVIX_HOME", (dir_ / "plainfile" / "Ravix").string());
    EXPECT_THROW(AppDataDir(), EAppPaths);
}

// An absolute XDG_CONFIG_HOME is taken as it is, with nothing appended, and a relative one falls
// back to HOME/.config.
TEST_F(AppPathsTest, ConfigFolder) {
    EXPECT_EQ(XdgConfigHome(), home_ / ".config");
    {
        const TEnvGuard config("XDG_CONFIG_HOME", (dir_ / "cfg").string());
        EXPECT_EQ(XdgConfigHome(), dir_ / "cfg");
    }
    const TEnvGuard relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(XdgConfigHome(), home_ / ".config");
}

TEST_F(AppPathsTest, HomeFallsBackToTheAccount) {
    // With HOME unset, the home folder must still come back non-empty and absolute, so it is found
    // some other way.
    const TEnvGuard noHome("HOME", std::nullopt);
    EXPECT_FALSE(HomeDir().empty());
    EXPECT_TRUE(HomeDir().is_absolute());
}

struct TUserDirsCase {
    const char* Name;
    std::string Content;
    std::string Expected; // "~" stands for the home folder
};

TEST_F(AppPathsTest, DownloadFolderFromUserDirs) {
    // If the $( ) case were run by a shell, touch would create this file; the check after the loop
    // shows that it never appears.
    const fs::path marker = dir_ / "ran";
    const std::array cases{
        TUserDirsCase{"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "~/Downloads"},
        TUserDirsCase{"localised name",
                      "# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
                      "~/下载"},
        TUserDirsCase{"braced home", "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"\n", "~/dl"},
        TUserDirsCase{"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
        TUserDirsCase{"unquoted", "XDG_DOWNLOAD_DIR=$HOME/bare\n", "~/bare"},
        TUserDirsCase{"escapes", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\$c \\\\d\"\n", "~/a \"b\" $c \\d"},
        TUserDirsCase{"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~"},
        TUserDirsCase{"indented", "  XDG_DOWNLOAD_DIR=\"$HOME/in\"\n", "~/in"},
        TUserDirsCase{"last assignment wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n",
                      "/second"},
        TUserDirsCase{"commented out", "# XDG_DOWNLOAD_DIR=\"/x\"\n", "~/Downloads"},
        TUserDirsCase{"relative path", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "~/Downloads"},
        TUserDirsCase{"other variable", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", "~/Downloads"},
        TUserDirsCase{"unclosed quote", "XDG_DOWNLOAD_DIR=\"/x\n", "~/Downloads"},
        TUserDirsCase{"command substitution is not run",
                      "XDG_DOWNLOAD_DIR=\"$(touch " + marker.string() + ")\"\n", "~/Downloads"},
        TUserDirsCase{"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Downloads"},
    };
    const fs::path config = dir_ / "cfg";
    fs::create_directories(config);
    const TEnvGuard configHome("XDG_CONFIG_HOME", config.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::WriteBytes(config / "user-dirs.dirs", c.Content);
        // "~/dl" becomes home_ + "/dl", and "~" alone becomes home_ itself.
        const std::string expected =
            c.Expected.front() == '~' ? home_.string() + c.Expected.substr(1) : c.Expected;
        EXPECT_EQ(XdgDownloadDir(), fs::path(expected));
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AppPathsTest, DownloadFolderWithoutUserDirs) {
    EXPECT_EQ(XdgDownloadDir(), home_ / "Downloads");
    {
        const TEnvGuard env("XDG_DOWNLOAD_DIR", "/env/dl");
        EXPECT_EQ(XdgDownloadDir(), fs::path("/env/dl"));
    }
    // The file in the default config folder is read too.
    fs::create_directories(home_ / ".config");
    test::WriteBytes(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Get\"\n");
    EXPECT_EQ(XdgDownloadDir(), home_ / "Get");
    EXPECT_FALSE(fs::exists(home_ / "Get")) << "the folder is not created";
}

} // namespace
} // namespace ravix
