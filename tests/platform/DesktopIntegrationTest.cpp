/*
 * Checks how Ravix is added to the desktop: an autostart entry, a desktop entry that handles the
 * ravix URL scheme, and its default key in mimeapps.list. The fixture points HOME, XDG_CONFIG_HOME
 * and XDG_DATA_HOME into a temporary folder and derives the three expected file paths from them.
 * Each action must produce exact file content, leave a file that is already right in place, and
 * succeed when there is nothing to remove; an unchanged inode is taken to show that a file was not
 * replaced. DesktopExecLine, which builds an entry's Exec line, is checked on its own.
 */
#include "platform/DesktopIntegration.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TEnvGuard;
using test::WriteBytes;

// Compared byte for byte; -m is the argument the autostart entry passes to the program.
constexpr std::string_view kAutoStartEntry = "[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=Ravix\n"
                                             "Exec=ravix -m\n"
                                             "Terminal=false\n";

// %u is the desktop entry field code for a single URL, NoDisplay keeps the entry out of menus, and
// MimeType declares the scheme it handles.
constexpr std::string_view kUrlHandlerEntry = "[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=Ravix\n"
                                              "Exec=ravix %u\n"
                                              "Terminal=false\n"
                                              "NoDisplay=true\n"
                                              "MimeType=x-scheme-handler/ravix;\n";

// stat follows symlinks, so this gives the inode of the target; a failed stat gives 0.
ino_t InodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// HOME and the XDG folders point into a temporary folder.
class DesktopIntegrationTest : public ::testing::Test {
protected:
    // Built first, because members are built in declaration order and the paths and guards below
    // use it.
    test::TTempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path config_ = dir_ / "config";
    fs::path data_ = dir_ / "data";
    TEnvGuard homeEnv_{"HOME", home_.string()};
    TEnvGuard configEnv_{"XDG_CONFIG_HOME", config_.string()};
    TEnvGuard dataEnv_{"XDG_DATA_HOME", data_.string()};
    fs::path autoStart_ = config_ / "autostart" / "ravix.desktop";
    fs::path handler_ = data_ / "applications" / "ravix-url-handler.desktop";
    fs::path mimeApps_ = config_ / "mimeapps.list";
};

TEST_F(DesktopIntegrationTest, AutoStartEntryIsWrittenOnceAndRemovedWhenSwitchedOff) {
    EXPECT_EQ(AutoStartEntryPath(), autoStart_);
    EXPECT_FALSE(IsAutoStart());
    ASSERT_TRUE(SetAutoStart(true));
    EXPECT_EQ(ReadBytes(autoStart_), kAutoStartEntry);
    EXPECT_TRUE(IsAutoStart());

    // The same entry again writes nothing.
    const ino_t first = InodeOf(autoStart_);
    ASSERT_TRUE(SetAutoStart(true));
    EXPECT_EQ(InodeOf(autoStart_), first);

    // A changed entry is put right.
    WriteBytes(autoStart_, "[Desktop Entry]\nExec=/old/ravix /m\nHidden=true\n");
    ASSERT_TRUE(SetAutoStart(true));
    // Content that differs in any way, here an old Exec line and Hidden=true, is overwritten with
    // the exact entry rather than merged.
    EXPECT_EQ(ReadBytes(autoStart_), kAutoStartEntry);

    ASSERT_TRUE(SetAutoStart(false));
    EXPECT_FALSE(fs::exists(autoStart_));
    EXPECT_FALSE(IsAutoStart());
    EXPECT_TRUE(SetAutoStart(false)); // nothing to remove
    // Switching off deletes only the entry and keeps the autostart folder.
    EXPECT_TRUE(fs::exists(config_ / "autostart"));
}

TEST_F(DesktopIntegrationTest, AutoStartEntryNamesTheGivenProgram) {
    ASSERT_TRUE(SetAutoStart(true, "/opt/Ravix Apps/bin/ravix"));
    // A program path with a blank is quoted whole, followed by the -m argument.
    EXPECT_NE(ReadBytes(autoStart_).find("\nExec=\"/opt/Ravix Apps/bin/ravix\" -m\n"), std::string::npos);
    // A newline in the program makes the call fail: DesktopExecLine gives an empty line for such a
    // name, as the last table shows, and a newline would end the Exec key early.
    EXPECT_FALSE(SetAutoStart(true, "ravix\n-x"));
}

struct TFolderCase {
    const char* Name;
    std::optional<std::string>
        ConfigHome; // relative to the temporary folder unless absolute or relative text
    std::optional<std::string> DataHome;
    const char* AutoStart; // expected, relative to the temporary folder
    const char* Handler;
    const char* MimeApps;
};

TEST_F(DesktopIntegrationTest, FoldersFollowTheXdgVariablesElseTheHomeFolder) {
    const std::string t = dir_.Path().string();
    const std::array cases{
        TFolderCase{"both set", t + "/cfg", t + "/dat", "cfg/autostart/ravix.desktop",
                    "dat/applications/ravix-url-handler.desktop", "cfg/mimeapps.list"},
        TFolderCase{"unset", std::nullopt, std::nullopt, "home/.config/autostart/ravix.desktop",
                    "home/.local/share/applications/ravix-url-handler.desktop", "home/.config/mimeapps.list"},
        TFolderCase{"relative values are ignored", "cfg", "dat", "home/.config/autostart/ravix.desktop",
                    "home/.local/share/applications/ravix-url-handler.desktop", "home/.config/mimeapps.list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // These guards override the fixture's values for one iteration only; std::nullopt unsets
        // the variable.
        const TEnvGuard config("XDG_CONFIG_HOME", c.ConfigHome);
        const TEnvGuard data("XDG_DATA_HOME", c.DataHome);
        EXPECT_EQ(AutoStartEntryPath(), dir_ / c.AutoStart);
        EXPECT_EQ(UrlHandlerEntryPath(), dir_ / c.Handler);
        EXPECT_EQ(MimeAppsListPath(), dir_ / c.MimeApps);
        // Each layout is written and then removed in full, so files left by one case cannot
        // satisfy the next.
        ASSERT_TRUE(SetAutoStart(true));
        EXPECT_TRUE(fs::exists(dir_ / c.AutoStart));
        ASSERT_TRUE(AddUrlHandler());
        EXPECT_TRUE(IsUrlHandlerRegistered());
        EXPECT_TRUE(fs::exists(dir_ / c.Handler));
        ASSERT_TRUE(SetAutoStart(false));
        ASSERT_TRUE(RemoveUrlHandler());
        EXPECT_FALSE(fs::exists(dir_ / c.AutoStart));
        EXPECT_FALSE(fs::exists(dir_ / c.Handler));
    }
}

// Adding writes the handler entry and creates mimeapps.list with a [Default Applications] section
// that maps the scheme to it; removing deletes the entry and the key but keeps the section header.
TEST_F(DesktopIntegrationTest, UrlHandlerIsRegisteredAsTheSchemeDefault) {
    EXPECT_FALSE(IsUrlHandlerRegistered());
    ASSERT_TRUE(AddUrlHandler());
    EXPECT_EQ(ReadBytes(handler_), kUrlHandlerEntry);
    EXPECT_EQ(ReadBytes(mimeApps_),
              "[Default Applications]\nx-scheme-handler/ravix=ravix-url-handler.desktop;\n");
    EXPECT_TRUE(IsUrlHandlerRegistered());

    // A second add whose files are already right writes nothing.
    const ino_t entryInode = InodeOf(handler_);
    const ino_t listInode = InodeOf(mimeApps_);
    ASSERT_TRUE(AddUrlHandler());
    EXPECT_EQ(InodeOf(handler_), entryInode);
    EXPECT_EQ(InodeOf(mimeApps_), listInode);

    ASSERT_TRUE(RemoveUrlHandler());
    EXPECT_FALSE(fs::exists(handler_));
    EXPECT_EQ(ReadBytes(mimeApps_), "[Default Applications]\n");
    EXPECT_FALSE(IsUrlHandlerRegistered());
    EXPECT_TRUE(RemoveUrlHandler()); // nothing to remove
}

struct TMimeAppsCase {
    const char* Name;
    const char* Before;
    const char* AfterAdd;
    const char* AfterRemove;
};

// The rest of the user's mimeapps.list is kept as it was.
TEST_F(DesktopIntegrationTest, MimeAppsListKeepsEverythingElse) {
    // The key is added at the end of the existing [Default Applications] section, before the blank
    // line that precedes the next section. A missing section is appended after a blank line, and a
    // missing final line break is added first. Another program's value for the key is replaced,
    // and blanks around the key are dropped.
    const std::array cases{
        TMimeAppsCase{"other sections and keys",
                      "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                      "text/html=browser.desktop;\n\n[Removed Associations]\nimage/png=viewer.desktop;\n",
                      "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                      "text/html=browser.desktop;\nx-scheme-handler/ravix=ravix-url-handler.desktop;\n\n"
                      "[Removed Associations]\nimage/png=viewer.desktop;\n",
                      "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                      "text/html=browser.desktop;\n\n[Removed Associations]\nimage/png=viewer.desktop;\n"},
        TMimeAppsCase{"no default section, no final line break",
                      "[Added Associations]\ntext/plain=editor.desktop;",
                      "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                      "x-scheme-handler/ravix=ravix-url-handler.desktop;\n",
                      "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"},
        TMimeAppsCase{"another program was the default",
                      "[Default Applications]\nx-scheme-handler/ravix=other.desktop;\n",
                      "[Default Applications]\nx-scheme-handler/ravix=ravix-url-handler.desktop;\n",
                      "[Default Applications]\n"},
        TMimeAppsCase{"key with blanks", "[Default Applications]\n x-scheme-handler/ravix = other.desktop\n",
                      "[Default Applications]\nx-scheme-handler/ravix=ravix-url-handler.desktop;\n",
                      "[Default Applications]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Made before writing, because no earlier step has created config_ when the first case
        // runs.
        fs::create_directories(config_);
        WriteBytes(mimeApps_, c.Before);
        ASSERT_TRUE(AddUrlHandler());
        EXPECT_EQ(ReadBytes(mimeApps_), c.AfterAdd);
        ASSERT_TRUE(RemoveUrlHandler());
        EXPECT_EQ(ReadBytes(mimeApps_), c.AfterRemove);
    }
}

// Removing touches only its own desktop file name: when the key names only another program, the
// file stays as it was and is not even replaced.
TEST_F(DesktopIntegrationTest, RemovingLeavesAnotherProgramsDefaultAlone) {
    fs::create_directories(config_);
    const std::string other = "[Default Applications]\nx-scheme-handler/ravix=other.desktop;\n";
    WriteBytes(mimeApps_, other);
    const ino_t listInode = InodeOf(mimeApps_);
    ASSERT_TRUE(RemoveUrlHandler());
    EXPECT_EQ(ReadBytes(mimeApps_), other);
    EXPECT_EQ(InodeOf(mimeApps_), listInode);

    // When the list names both programs, only ravix-url-handler.desktop is dropped and
    // other.desktop stays.
    WriteBytes(mimeApps_,
               "[Default Applications]\nx-scheme-handler/ravix=ravix-url-handler.desktop;other.desktop;\n");
    ASSERT_TRUE(RemoveUrlHandler());
    EXPECT_EQ(ReadBytes(mimeApps_), other);
}

// The write goes through the link, so mimeapps.list stays a symlink, the user's file elsewhere
// gets the new key, and that file keeps its mode 0640.
TEST_F(DesktopIntegrationTest, ASymlinkedMimeAppsListIsWrittenThrough) {
    fs::create_directories(config_);
    const fs::path real = dir_ / "dotfiles" / "mimeapps.list";
    fs::create_directories(real.parent_path());
    WriteBytes(real, "[Default Applications]\ntext/html=browser.desktop;\n");
    fs::permissions(real, fs::perms(0640));
    fs::create_symlink(real, mimeApps_);
    ASSERT_TRUE(AddUrlHandler());
    EXPECT_TRUE(fs::is_symlink(mimeApps_));
    EXPECT_EQ(ReadBytes(real), "[Default Applications]\ntext/html=browser.desktop;\n"
                               "x-scheme-handler/ravix=ravix-url-handler.desktop;\n");
    EXPECT_EQ(test::ModeOf(real), 0640U);
}

struct TExecCase {
    const char* Program;
    const char* Arguments;
    const char* Exec;
};

// Quoting as desktop entries want it: inside double quotes ", `, $ and \ are
// escaped, and the entry's string syntax doubles every backslash.
TEST(DesktopExecLineTest, QuotesWhatTheEntryWouldMisread) {
    // Plain paths, even non-ASCII ones, stay unquoted, and a blank forces double quotes. For
    // "/opt/a$b", Exec quoting gives \$ and the string syntax doubles that backslash, so the entry
    // holds \\$. A % is doubled to %% so it is not read as a field code, while the %u argument
    // passes through unchanged. An empty program, or one with a newline or a tab, gives an empty
    // line.
    const std::array cases{
        TExecCase{"ravix", "-m", "ravix -m"},
        TExecCase{"/opt/ravix-1.1/bin/ravix", "%u", "/opt/ravix-1.1/bin/ravix %u"},
        TExecCase{"/home/用户/ravix", "-m", "/home/用户/ravix -m"},
        TExecCase{"/opt/my apps/ravix", "-m", "\"/opt/my apps/ravix\" -m"},
        TExecCase{"/opt/a$b", "-m", "\"/opt/a\\\\$b\" -m"},
        TExecCase{"/opt/a\"b", "", "\"/opt/a\\\\\"b\""},
        TExecCase{"/opt/a`b", "", "\"/opt/a\\\\`b\""},
        TExecCase{"/opt/a\\b", "", "\"/opt/a\\\\\\\\b\""},
        TExecCase{"/opt/100%/ravix", "%u", "\"/opt/100%%/ravix\" %u"},
        TExecCase{"/opt/a;rm -rf ~", "-m", "\"/opt/a;rm -rf ~\" -m"},
        TExecCase{"", "-m", ""},
        TExecCase{"ravix\n-x", "-m", ""},
        TExecCase{"ravix\t", "-m", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Program);
        EXPECT_EQ(DesktopExecLine(c.Program, c.Arguments), c.Exec);
    }
}

} // namespace
} // namespace ravix
