/*
 * Tests three things: SplitCommandLine's shell-like splitting without expansion, FileUri's
 * percent-encoding, and TDesktopShell. RunProgram starts an executable with the split parameters
 * in the program's own folder. ShowInExplorer asks the file manager through dbus-send and falls
 * back to opening the folder with xdg-open. OpenDocument hands xdg-open an absolute path. It also
 * checks SpawnProgram's exit-status mapping and the clean signal and descriptor state of its
 * child. Helper programs are replaced by recorder scripts, or by a script that writes out its own
 * arguments and working folder.
 */
#include "platform/Shell.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <csignal>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct TSplitCase {
    const char* Name;
    std::string_view Text;
    Args Expected;
};

TEST(SplitCommandLine, SplitsLikeAShellButExpandsNothing) {
    // Inside double quotes, a backslash escapes only '"' and '\': c:\path\\x becomes c:\path\x.
    // Outside quotes, it escapes the next character, and a trailing lone backslash is kept. Quoted
    // parts join the surrounding text into one word. An unclosed quote runs to the end. Shell
    // operators are ordinary text.
    const std::array cases{
        TSplitCase{"empty", "", {}},
        TSplitCase{"blanks only", " \t\n ", {}},
        TSplitCase{"words", "a b\t c\nd", {"a", "b", "c", "d"}},
        TSplitCase{"double quotes group", "\"with space\" x", {"with space", "x"}},
        TSplitCase{"single quotes are literal", "'no $(x) or \\ here'", {"no $(x) or \\ here"}},
        TSplitCase{"escaped quote in double quotes", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
        TSplitCase{"other backslashes in double quotes stay", "\"c:\\path\\\\x\"", {"c:\\path\\x"}},
        TSplitCase{"backslash outside quotes", "a\\ b \\'c", {"a b", "'c"}},
        TSplitCase{"empty quoted argument", "\"\" ''", {"", ""}},
        TSplitCase{"quotes inside a word", "mixed\"quo ted\"word'1 2'", {"mixedquo tedword1 2"}},
        TSplitCase{"unclosed quote runs to the end", "a \"unclosed text", {"a", "unclosed text"}},
        TSplitCase{"operators are plain text",
                   "x;y $(rm -rf /) `id` | & > <",
                   {"x;y", "$(rm", "-rf", "/)", "`id`", "|", "&", ">", "<"}},
        TSplitCase{"trailing backslash", "a\\", {"a\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SplitCommandLine(c.Text), c.Expected);
    }
}

TEST(FileUri, PercentEncodesAllButUnreservedBytes) {
    // Letters, digits, '-', '_', '.', '~' and '/' are kept. ',' becomes %2C and ' ' becomes %20,
    // and '%', '#' and '?' are encoded too.
    EXPECT_EQ(FileUri("/tmp/a-b_c.d~e"), "file:///tmp/a-b_c.d~e");
    EXPECT_EQ(FileUri("/x/a,b c%#?"), "file:///x/a%2Cb%20c%25%23%3F");
    // Each of the three UTF-8 bytes of the character is encoded separately, in uppercase hex.
    EXPECT_EQ(FileUri("/下"), "file:///%E4%B8%8B");
}

class ShellTest : public ::testing::Test {
protected:
    // A program that records its arguments and its working folder.
    fs::path MakeProgram(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path program = folder / "record.sh";
        // Arguments are written NUL-separated to args.part, then renamed to args.out. Anyone
        // waiting for args.out therefore sees a complete list, with cwd.out already written.
        test::WriteBytes(program, "#!/bin/sh\n"
                                  "out=\"$(dirname \"$0\")\"\n"
                                  ": > \"$out/args.part\"\n"
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out/args.part\"; done\n"
                                  "pwd > \"$out/cwd.out\"\n"
                                  "mv \"$out/args.part\" \"$out/args.out\"\n");
        // owner_all includes the execute bit, which RunProgram requires (see the non-executable
        // case below).
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    static Args ReadArgs(const fs::path& file) {
        Args args;
        const std::string bytes = test::ReadBytes(file);
        // Every argument ends with a NUL, so each find lands on a terminator. An empty file gives
        // an empty list.
        for (std::size_t pos = 0; pos < bytes.size();) {
            const std::size_t end = bytes.find('\0', pos);
            args.push_back(bytes.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }

    test::TTempDir dir_;
    TDesktopShell shell_;
};

TEST_F(ShellTest, RunProgramPassesArgumentsLiterallyInTheProgramsFolder) {
    // The folder name has a space, an apostrophe and double quotes, so the program path must not
    // pass through a shell.
    const fs::path folder = dir_ / "my dir's \"files\"";
    const fs::path program = MakeProgram(folder);
    const fs::path marker = dir_ / "pwned";
    // Quoting mixed with shell metacharacters. Each word must arrive with its quotes removed and
    // nothing substituted, redirected, piped or globbed. A shell would have run the touch and
    // created the marker, or the redir file.
    const std::string parameters = "plain \"with space\" 'single; $(touch " + marker.string() +
                                   ")' \"a \\\"quoted\\\" word\" ;semicolon $(id) `uname` >redir |pipe && *";
    ASSERT_TRUE(shell_.RunProgram(program, parameters, true));
    EXPECT_EQ(ReadArgs(folder / "args.out"),
              (Args{"plain", "with space", "single; $(touch " + marker.string() + ")", "a \"quoted\" word",
                    ";semicolon", "$(id)", "`uname`", ">redir", "|pipe", "&&", "*"}));
    // The child's working folder is the program's own folder.
    EXPECT_EQ(test::ReadBytes(folder / "cwd.out"), folder.string() + "\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(folder / "redir"));
}

TEST_F(ShellTest, RunProgramWithoutParametersAndWithoutWaiting) {
    const fs::path program = MakeProgram(dir_ / "bg");
    // Passing false returns without waiting. The test polls for args.out, which the script creates
    // only once all arguments are written.
    ASSERT_TRUE(shell_.RunProgram(program, "", false));
    ASSERT_TRUE(test::WaitForFile(dir_ / "bg" / "args.out"));
    EXPECT_TRUE(ReadArgs(dir_ / "bg" / "args.out").empty());
}

TEST_F(ShellTest, RunProgramResolvesARelativeFile) {
    const fs::path program = MakeProgram(dir_ / "rel");
    const fs::path oldCwd = fs::current_path();
    // The relative name is resolved against the current folder at the time of the call. The old
    // folder is restored before any assertion, so a failure cannot leave it changed.
    fs::current_path(dir_.Path());
    const bool started = shell_.RunProgram("rel/record.sh", "x", true);
    fs::current_path(oldCwd);
    ASSERT_TRUE(started);
    EXPECT_EQ(ReadArgs(dir_ / "rel" / "args.out"), Args{"x"});
    EXPECT_EQ(test::ReadBytes(dir_ / "rel" / "cwd.out"), (dir_ / "rel").string() + "\n");
}

TEST_F(ShellTest, RunProgramNeedsAnExistingExecutableFile) {
    // A missing file and a folder are both rejected.
    EXPECT_FALSE(shell_.RunProgram(dir_ / "missing.sh", "", true));
    EXPECT_FALSE(shell_.RunProgram(dir_.Path(), "", true));
    const fs::path plain = dir_ / "plain.sh";
    test::WriteBytes(plain, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // A script without the execute bit is rejected and never runs, so its "ran" file is absent.
    EXPECT_FALSE(shell_.RunProgram(plain, "", true));
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST(SpawnProgram, ReportsExitStatusAndSignals) {
    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    EXPECT_EQ(SpawnProgram({"sh", "-c", "exit 3"}, options), 3);
    // A child killed by signal 9 reports 128 + 9 = 137. A program that cannot be found, and an
    // empty argument list, give no value.
    EXPECT_EQ(SpawnProgram({"sh", "-c", "kill -9 $$"}, options), 128 + 9);
    EXPECT_FALSE(SpawnProgram({"/nonexistent/program"}, options).has_value());
    EXPECT_FALSE(SpawnProgram({}, options).has_value());
    options.SearchPath = false;
    // Without SearchPath, the bare name "sh" is not looked up on PATH.
    EXPECT_FALSE(SpawnProgram({"sh", "-c", "exit 0"}, options).has_value()) << "no PATH search asked for";
}

// The child starts clean: default signal handling and none of our descriptors.
TEST(SpawnProgram, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
    test::TTempDir dir;
    const int leaked = ::open(dir.Path().c_str(), O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // Descriptor 50 is a number easy to look for in the child's descriptor listing.
    ASSERT_EQ(::dup2(leaked, 50), 50);
    // SIGPIPE is ignored in the parent, and the child must still have it at its default.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    options.WorkDir = dir.Path();
    const auto status = SpawnProgram(
        {"sh", "-c", "grep SigIgn /proc/self/status > ign.out; ls /proc/self/fd > fds.out"}, options);

    // The parent's signal and descriptor state is restored before the assertions, so a failure
    // cannot leak it into later tests.
    std::signal(SIGPIPE, oldPipe);
    ::close(50);
    ::close(leaked);
    ASSERT_EQ(status, 0);
    // Bits 31 and 32 (signals 32 and 33) are the C library's own, which it keeps ignored across a spawn.
    const std::string ignored = test::ReadBytes(dir / "ign.out");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0U) << ignored;
    // The hex mask follows the 8-character "SigIgn:\t" prefix.
    const unsigned long long mask = std::stoull(ignored.substr(8), nullptr, 16);
    // Any set bit other than those two means an ignored signal reached the child.
    EXPECT_EQ(mask & ~0x180000000ULL, 0U) << ignored;
    const std::string fds = test::ReadBytes(dir / "fds.out");
    // Descriptor 50 must not be open in the child.
    EXPECT_EQ(fds.find("50\n"), std::string::npos) << fds;
}

class ShowInExplorerTest : public ShellTest {
protected:
    void Use(int dbusExit) {
        // The dbus-send recorder exits with the given code, while xdg-open always succeeds. Both
        // paths are handed to a new TDesktopShell.
        dbus_ = test::MakeRecorder(dir_ / "dbus-send", dbusExit);
        xdgOpen_ = test::MakeRecorder(dir_ / "xdg-open", 0);
        desktop_ = std::make_unique<TDesktopShell>(TShellTools{dbus_.string(), xdgOpen_.string()});
    }

    fs::path dbus_;
    fs::path xdgOpen_;
    std::unique_ptr<TDesktopShell> desktop_;
};

TEST_F(ShowInExplorerTest, AsksTheFileManagerToSelectTheFile) {
    Use(0);
    const fs::path file = dir_ / "a,b c.txt";
    test::WriteBytes(file, "x");
    ASSERT_TRUE(desktop_->ShowInExplorer(file));
    // The file manager receives the file's URI in a string array plus an empty string. Nothing
    // more runs when dbus-send succeeds.
    EXPECT_EQ(
        test::RecordedArgs(dbus_),
        (Args{"--session", "--print-reply", "--reply-timeout=3000", "--dest=org.freedesktop.FileManager1",
              "--type=method_call", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
              "array:string:" + FileUri(file), "string:"}));
    EXPECT_NE(FileUri(file).find("a%2Cb%20c.txt"), std::string::npos);
    EXPECT_FALSE(test::RecordedArgs(xdgOpen_).has_value());
}

TEST_F(ShowInExplorerTest, OpensTheFolderWhenTheFileManagerDoesNotAnswer) {
    Use(1);
    fs::create_directories(dir_ / "sub");
    const fs::path file = dir_ / "sub" / "f.txt";
    test::WriteBytes(file, "x");
    ASSERT_TRUE(desktop_->ShowInExplorer(file));
    // The test waits for the xdg-open recording before reading it.
    ASSERT_TRUE(test::WaitForFile(xdgOpen_.string() + ".args"));
    // When dbus-send fails, the folder holding the file is opened instead.
    EXPECT_EQ(test::RecordedArgs(xdgOpen_), Args{(dir_ / "sub").string()});

    // A folder given with a trailing '/' opens the folder above it.
    fs::remove(xdgOpen_.string() + ".args");
    // The fallback must not go through dbus-send's path for this case either, and xdg-open gets
    // the parent folder.
    ASSERT_TRUE(desktop_->ShowInExplorer((dir_ / "sub").string() + "/"));
    ASSERT_TRUE(test::WaitForFile(xdgOpen_.string() + ".args"));
    EXPECT_EQ(test::RecordedArgs(xdgOpen_), Args{dir_.Path().string()});
}

TEST_F(ShowInExplorerTest, NothingRunsForAMissingPath) {
    Use(0);
    // For a missing path, both calls fail and neither helper is run.
    EXPECT_FALSE(desktop_->ShowInExplorer(dir_ / "missing"));
    EXPECT_FALSE(desktop_->OpenDocument(dir_ / "missing"));
    EXPECT_FALSE(test::RecordedArgs(dbus_).has_value());
    EXPECT_FALSE(test::RecordedArgs(xdgOpen_).has_value());
}

// A file named like an option reaches the helper as an absolute path.
TEST_F(ShowInExplorerTest, OpenDocumentHandsOverAnAbsolutePath) {
    Use(0);
    test::WriteBytes(dir_ / "-n", "x");
    const fs::path oldCwd = fs::current_path();
    fs::current_path(dir_.Path());
    // A relative name that looks like an option must reach xdg-open as an absolute path.
    const bool opened = desktop_->OpenDocument("-n");
    fs::current_path(oldCwd);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(test::WaitForFile(xdgOpen_.string() + ".args"));
    EXPECT_EQ(test::RecordedArgs(xdgOpen_), Args{(dir_ / "-n").string()});
}

TEST_F(ShellTest, MissingHelpersReportFailure) {
    // Helper paths that do not exist make both calls report failure.
    TDesktopShell shell(TShellTools{(dir_ / "no-dbus-send").string(), (dir_ / "no-xdg-open").string()});
    test::WriteBytes(dir_ / "f", "x");
    EXPECT_FALSE(shell.ShowInExplorer(dir_ / "f"));
    EXPECT_FALSE(shell.OpenDocument(dir_ / "f"));
}

} // namespace
} // namespace ravix
