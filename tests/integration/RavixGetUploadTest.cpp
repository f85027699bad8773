// The real ravix-get --upload against the real ravixd (log-in, upload servers) and
// pyftpdlib (the upload server) on loopback, on a temp data folder with a temp home:
// exit codes, the files on the server, the history, Ctrl-C and resumption.

#include "app/DBManagerUnit.h"
#include "integration/RavixGetUploadFixture.h"
#include "integration/UploadService.h"
#include "platform/IniFile.h"
#include "platform/PlatformTestSupport.h"
#include "platform/SecretStore.h"
#include "support/ChildProcess.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RavixGetUploadTest = TRavixGetUploadFixture;

// Two files in one run to server 2: one of 2 MiB plus 5 bytes, a size that is not a whole number
// of MiB, and one of 1000 bytes.
TEST_F(RavixGetUploadTest, FilesAreUploadedWithTheSavedAccountAndRecorded) {
    SaveAccount("open sesame");
    const auto first = MakePatternFile(Files() / "first.bin", 2 * 1024 * 1024 + 5, 1);
    const auto second = MakePatternFile(Files() / "second.bin", 1000, 2);
    std::string output;
    ASSERT_EQ(Run({"--server", "2", (Files() / "first.bin").string(), (Files() / "second.bin").string()},
                  "up.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Uploaded("first.bin")) == first);
    EXPECT_TRUE(ReadFileBytes(Uploaded("second.bin")) == second);
    EXPECT_NE(output.find("uploaded: " + (Files() / "first.bin").string()), std::string::npos) << output;
    // The saved password must not appear anywhere in the log.
    EXPECT_EQ(output.find("open sesame"), std::string::npos) << output;

    // Opens the history database ravix-get left in Data()/Data; FindUpHistoryByFile must give a
    // non-negative result for each uploaded file.
    TDBManager history;
    ASSERT_TRUE(history.OpenDatabase(Data() / "Data"));
    history.OpenTables();
    EXPECT_GE(history.FindUpHistoryByFile((Files() / "first.bin").string()), 0);
    EXPECT_GE(history.FindUpHistoryByFile((Files() / "second.bin").string()), 0);
    // Reported uploads leave the list and their state files go.
    EXPECT_FALSE(fs::exists(Files() / "first.bin_loopback.cfg"));

    // Again: the server holds the whole file, nothing is sent and it is done at once.
    ASSERT_EQ(Run({"--server", "2", (Files() / "second.bin").string()}, "again.log", &output),
              "exited with status 0")
        << output;
    // The server's copy stays byte-identical after the second run.
    EXPECT_TRUE(ReadFileBytes(Uploaded("second.bin")) == second);
}

// Cases run in order and share the data folder, so an account saved for one case stays for the
// next: the first three run with no saved account, the fourth saves one, wrong password replaces
// it with guess, and the last restores open sesame.
TEST_F(RavixGetUploadTest, FailuresExitNonZeroWithOneLineReasons) {
    MakePatternFile(Files() / "f.bin", 1000, 3);
    const std::string file = (Files() / "f.bin").string();
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Exit;
        std::string Text;
    };
    const std::vector<TCase> cases{
        {"no saved account", {file}, "exited with status 2", "no saved account"},
        {"no password to ask for", {"--account", "alice", file}, "exited with status 1", "no saved password"},
        {"a missing file",
         {"--account", "alice", (Files() / "gone.bin").string()},
         "exited with status 2",
         "not a file"},
        {"no server 3", {"--server", "3", file}, "exited with status 2", "no upload server 3"},
        {"wrong password", {file}, "exited with status 1", "refused the account alice"},
        {"a server that does not answer", {"--server", "1", file}, "exited with status 1", "f.bin"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (std::string(c.Name) == "no server 3") {
            SaveAccount("open sesame");
        } else if (std::string(c.Name) == "wrong password") {
            SaveAccount("guess");
        } else if (std::string(c.Name) == "a server that does not answer") {
            SaveAccount("open sesame");
        }
        std::string output;
        // EXPECT keeps later cases running when one fails; the log is then removed so the next
        // case writes fail.log afresh.
        EXPECT_EQ(Run(c.Args, "fail.log", &output), c.Exit) << output;
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        fs::remove(root_ / "fail.log");
    }
    std::string output;
    // No file at all is a command-line error, even with the account the cases above saved.
    EXPECT_EQ(Run({}, "none.log", &output), "exited with status 2");
    EXPECT_NE(output.find("no file given"), std::string::npos) << output;
}

// Another file under the same name on the server, or this file changed at the same
// size since it was uploaded: neither is mixed in or taken for done; --restart
// replaces the server's copy.
TEST_F(RavixGetUploadTest, AnotherCopyOfTheNameIsRefusedUntilRestartReplacesIt) {
    SaveAccount("open sesame");
    struct TCase {
        const char* Name;
        std::uint64_t FirstSize;
        std::uint64_t SecondSize;
        bool SameFile; // the second is the first changed in place, else another file of the name
    };
    const TCase cases[] = {
        {"another file of the name", 300000, 500000, false},
        {"this file changed at the same size", 400000, 400000, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The case's index, 0 or 1, gives report0.pdf and report1.pdf, so the two cases never
        // touch each other's copy on the server.
        const std::string name = std::string("report") + std::to_string(&c - cases) + ".pdf";
        fs::create_directories(Files() / "x");
        fs::create_directories(Files() / "y");
        const fs::path first = Files() / "x" / name;
        // For a changed file, second is the same path, so the later write replaces the file that
        // was uploaded.
        const fs::path second = c.SameFile ? first : Files() / "y" / name;
        const auto firstBytes = MakePatternFile(first, c.FirstSize, 1);
        std::string output;
        ASSERT_EQ(Run({"--server", "2", first.string()}, "first.log", &output), "exited with status 0")
            << output;

        std::vector<std::byte> secondBytes;
        if (c.SameFile) {
            secondBytes = firstBytes;
            // XOR with a nonzero mask always changes byte 10 while the size stays 400000, so only
            // content can tell the two apart.
            secondBytes[10] ^= std::byte{0x21};
            WriteFileBytes(second, secondBytes);
        } else {
            secondBytes = MakePatternFile(second, c.SecondSize, 2);
        }
        // Refused with status 1: no uploaded: line appears and the server's copy keeps the first
        // bytes.
        ASSERT_EQ(Run({"--server", "2", second.string()}, "second.log", &output), "exited with status 1")
            << output;
        EXPECT_NE(output.find(second.string() + ": a different file of that name is already on the server; "
                                                "--restart replaces it"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("uploaded:"), std::string::npos) << output;
        EXPECT_TRUE(ReadFileBytes(Uploaded(name)) == firstBytes);

        // --restart replaces the server's copy with the second file.
        ASSERT_EQ(Run({"--restart", "--server", "2", second.string()}, "third.log", &output),
                  "exited with status 0")
            << output;
        EXPECT_NE(output.find("uploaded: " + second.string()), std::string::npos) << output;
        EXPECT_TRUE(ReadFileBytes(Uploaded(name)) == secondBytes);
        for (const char* log : {"first.log", "second.log", "third.log"}) {
            fs::remove(root_ / log);
        }
    }
}

// Both local files must exist side by side, so this needs Files() on a case-sensitive file system;
// their sizes, 3000 and 5000, differ, so a copy taken for the other would not match.
TEST_F(RavixGetUploadTest, NamesThatDifferOnlyInCaseAreTwoFiles) {
    SaveAccount("open sesame");
    const auto upper = MakePatternFile(Files() / "A.bin", 3000, 1);
    const auto lower = MakePatternFile(Files() / "a.bin", 5000, 2);
    std::string output;
    ASSERT_EQ(
        Run({"--server", "2", (Files() / "A.bin").string(), (Files() / "a.bin").string()}, "up.log", &output),
        "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Uploaded("A.bin")) == upper);
    EXPECT_TRUE(ReadFileBytes(Uploaded("a.bin")) == lower);
}

TEST_F(RavixGetUploadTest, ANameWithALineBreakIsRefusedInOneLineLeavingNothing) {
    SaveAccount("open sesame");
    const fs::path file = Files() / "two\nlines.bin";
    MakePatternFile(file, 1000, 1);
    std::string output;
    EXPECT_EQ(Run({"--server", "2", file.string()}, "up.log", &output), "exited with status 2") << output;
    // The message shows the break as a backslash and n inside the quoted name, so it stays on one
    // line; the count below then requires the whole log to be that one line.
    EXPECT_NE(output.find("two\\nlines.bin\": a file name with a line break cannot be uploaded"),
              std::string::npos)
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_FALSE(fs::exists(Uploaded("two\nlines.bin")));
    std::error_code ec;
    // Either no upload list was written or it is empty, and no .cfg state file appears among the
    // local files: the refusal comes before anything is recorded.
    EXPECT_TRUE(!fs::exists(Data() / "UpList.dat") || fs::file_size(Data() / "UpList.dat") == 0);
    for (const auto& entry : fs::directory_iterator(Files())) {
        EXPECT_NE(entry.path().extension(), ".cfg") << entry.path();
    }
}

// A server that takes uploads slowly, so that an interrupt always finds a transfer running.
class RavixGetSlowUploadTest : public RavixGetUploadTest {
protected:
    // Set before the base SetUp, which hands it to the service as it starts; set after, the
    // service would already be running without it.
    void SetUp() override {
        uploadBytesPerSecond_ = 2 * 1024 * 1024;
        RavixGetUploadTest::SetUp();
    }
};

// 12 MiB plus 77 bytes at 2 MiB per second is about six seconds of transfer, time for the loop
// below to see 1 MiB arrive before SIGINT is sent.
TEST_F(RavixGetSlowUploadTest, CtrlCStopsWith130AndTheSameCommandResumesFromTheServersSize) {
    SaveAccount("open sesame");
    const auto content = MakePatternFile(Files() / "big.bin", 12 * 1024 * 1024 + 77, 4);
    const std::string file = (Files() / "big.bin").string();
    auto child = Launch({"--server", "2", file}, "first.log");
    // Interrupt once the server holds part of the copy, while the transfer runs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Size of the server's copy so far; 0 while the file does not exist yet or cannot be read.
    const auto held = [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(Uploaded("big.bin"), ec);
        return ec ? std::uintmax_t{0} : size;
    };
    // Polls every 5 ms and stops at 1 MiB on the server, when the child ends, or after 60 s.
    while (child->IsRunning() && std::chrono::steady_clock::now() < deadline && held() < 1024 * 1024) {
        std::this_thread::sleep_for(5ms);
    }
    // If the child ended before 1 MiB arrived, no interrupt can be tested, so the test stops here
    // with the child's diagnostics.
    ASSERT_TRUE(child->IsRunning()) << child->Diagnostics();
    ::kill(child->Pid(), SIGINT);
    // 130 is 128 plus SIGINT's number 2, the usual shell status for a run ended by Ctrl-C.
    ASSERT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();
    EXPECT_NE(child->LogText().find("the same command resumes the uploads"), std::string::npos);
    const std::uintmax_t partial = held();
    // A copy shorter than the file proves the interrupt cut the transfer short.
    ASSERT_LT(partial, content.size());
    // The upload list survives the interrupt, so the next run knows what to resume.
    EXPECT_TRUE(fs::exists(Data() / "UpList.dat"));

    std::string output;
    // The very same command line resumes: a resuming: line names the file and the final copy
    // matches byte for byte.
    ASSERT_EQ(Run({"--server", "2", file}, "second.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("resuming: " + file), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Uploaded("big.bin")) == content);
}

// A name so long that the state file's name must be shortened: the upload is still
// kept in the list when interrupted, and the same command resumes it.
TEST_F(RavixGetSlowUploadTest, ALongNameIsKeptAndResumedAfterCtrlC) {
    SaveAccount("open sesame");
    // 240 L's plus .bin is 244 characters; adding a suffix like the _loopback.cfg seen above gives
    // 257, past the 255-byte name limit of common Linux file systems, so the state file's name
    // must be shortened.
    const std::string name = std::string(240, 'L') + ".bin";
    const auto content = MakePatternFile(Files() / name, 14 * 1024 * 1024 + 3, 5);
    const std::string file = (Files() / name).string();
    auto child = Launch({"--server", "2", file}, "first.log");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto held = [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(Uploaded(name), ec);
        return ec ? std::uintmax_t{0} : size;
    };
    while (child->IsRunning() && std::chrono::steady_clock::now() < deadline && held() < 1024 * 1024) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(child->IsRunning()) << child->Diagnostics();
    ::kill(child->Pid(), SIGINT);
    ASSERT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();
    ASSERT_LT(held(), content.size());
    // Exactly one .cfg file must exist, whatever shortened name it got, and its size must be 1276
    // bytes.
    std::size_t stateFiles = 0;
    for (const auto& entry : fs::directory_iterator(Files())) {
        if (entry.path().extension() == ".cfg") {
            ++stateFiles;
            EXPECT_EQ(fs::file_size(entry.path()), 1276U);
        }
    }
    EXPECT_EQ(stateFiles, 1U);

    std::string output;
    // As with a short name, the same command resumes and completes the copy.
    ASSERT_EQ(Run({"--server", "2", file}, "second.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("resuming: " + file), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Uploaded(name)) == content);
}

} // namespace
} // namespace ravix::test
