// ravix-get --upload with the options that shape the transfer: where the copy
// goes on the server (--remote-name, --remote-dir), the upload speed limit
// and the trace of -v, against the real FTP server.

#include "integration/RavixGetUploadFixture.h"
#include "support/PatternFile.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

using RavixGetUploadOptionsTest = TRavixGetUploadFixture;

// Sends 600000 bytes to server 2 with -v and an upload limit of 512, then checks that the copy is
// byte-identical and that the trace shows the FTP commands but neither secret.
TEST_F(RavixGetUploadOptionsTest, ALimitedUploadArrivesWholeAndTheTraceHidesThePasswords) {
    SaveAccount(kUploadPassword);
    const auto content = MakePatternFile(Files() / "limited.bin", 600000, 61);
    std::string output;
    ASSERT_EQ(Run({"--server", "2", "-v", "--max-upload-speed", "512", (Files() / "limited.bin").string()},
                  "limited.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Uploaded("limited.bin")) == content);
    // The FTP dialogue shows, the FTP password does not, nor the account's.
    EXPECT_NE(output.find("> USER ftp-alice\n"), std::string::npos) << output;
    EXPECT_NE(output.find("> PASS ***\n"), std::string::npos) << output;
    EXPECT_NE(output.find("> STOR limited.bin\n"), std::string::npos) << output;
    EXPECT_NE(output.find("< 226"), std::string::npos) << output;
    // Both secrets are searched in the whole log, not only on the PASS line, so a leak anywhere
    // else also fails.
    EXPECT_EQ(output.find("ftp-secret"), std::string::npos) << output;
    EXPECT_EQ(output.find(kUploadPassword), std::string::npos) << output;
}

TEST_F(RavixGetUploadOptionsTest, RemoteNameAndFolderPlaceTheServersCopy) {
    SaveAccount(kUploadPassword);
    struct TCase {
        std::vector<std::string> Options;
        std::string Local;
        fs::path OnServer; // under the FTP account's home
    };
    // Each case gives the options, the local file and where the copy must appear under the FTP
    // home; without --remote-dir it lands in upload. The third case uses the --remote-dir= form
    // with slashes at both ends, which still means the archive folder, and a non-ASCII name with a
    // space.
    const std::vector<TCase> cases{
        {{"--remote-name", "renamed.pdf"}, "a.bin", fs::path("upload") / "renamed.pdf"},
        {{"--remote-dir", "reports/2026"}, "b.bin", fs::path("reports") / "2026" / "b.bin"},
        {{"--remote-dir=/archive/", "--remote-name", "名前 with space.bin"},
         "c.bin",
         fs::path("archive") / "名前 with space.bin"},
    };
    // Incremented before use, so the cases get seeds 71, 72 and 73 and different contents, and one
    // case's copy can never pass for another's.
    std::uint64_t seed = 70;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.OnServer.string());
        const auto content = MakePatternFile(Files() / c.Local, 200000, ++seed);
        std::vector<std::string> args{"--server", "2"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        args.push_back((Files() / c.Local).string());
        std::string output;
        ASSERT_EQ(Run(args, "placed.log", &output), "exited with status 0") << output;
        EXPECT_TRUE(ReadFileBytes(ftpHome_ / c.OnServer) == content) << output;
        // When the copy is renamed, no second copy may appear under the local name beside it.
        if (c.OnServer.filename() != c.Local) {
            EXPECT_FALSE(fs::exists(ftpHome_ / c.OnServer.parent_path() / c.Local));
        }
        // Every case writes the same log name; removing it lets the next case's run start a new
        // placed.log.
        fs::remove(root_ / "placed.log");
    }
}

// A failed upload stays listed to be resumed into the copy it began: a later
// run that names another copy is told so instead of sending it there unseen.
TEST_F(RavixGetUploadOptionsTest, AnUnfinishedUploadIsNotSentToAnotherName) {
    SaveAccount(kUploadPassword);
    const auto content = MakePatternFile(Files() / "report.pdf", 300000, 90);
    const std::string file = (Files() / "report.pdf").string();
    std::string output;
    // Server 1 takes no connection: the upload fails and stays listed.
    ASSERT_EQ(
        Run({"--server", "1", "--retries", "0", "--remote-name", "first.pdf", file}, "dead.log", &output),
        "exited with status 1")
        << output;
    // No --retries 0 here, yet the run still fails: the refusal comes from the listed upload begun
    // under first.pdf.
    ASSERT_EQ(Run({"--server", "1", "--remote-name", "second.pdf", file}, "other.log", &output),
              "exited with status 1")
        << output;
    EXPECT_NE(output.find("an unfinished upload of this file to that server goes to upload/first.pdf"),
              std::string::npos)
        << output;
    // Without the name it began with, it is refused too; with it, it goes on.
    ASSERT_EQ(Run({"--server", "1", file}, "plain.log", &output), "exited with status 1") << output;
    EXPECT_NE(output.find("goes to upload/first.pdf"), std::string::npos) << output;
    // Naming first.pdf again is accepted; the run still exits 1 only because server 1 still takes
    // no connection.
    ASSERT_EQ(
        Run({"--server", "1", "--retries", "0", "--remote-name", "first.pdf", file}, "again.log", &output),
        "exited with status 1")
        << output;
    // The missing refusal text shows this failure was the dead server, not the name check.
    EXPECT_EQ(output.find("unfinished upload"), std::string::npos) << output;
}

TEST_F(RavixGetUploadOptionsTest, RemoteNamesAndFoldersThatLeaveTheirPlaceAreRefused) {
    SaveAccount(kUploadPassword);
    MakePatternFile(Files() / "one.bin", 1000, 80);
    MakePatternFile(Files() / "two.bin", 1000, 81);
    const std::string one = (Files() / "one.bin").string();
    const std::string two = (Files() / "two.bin").string();
    struct TCase {
        std::vector<std::string> Args;
        std::string Text;
    };
    // A name must be one plain entry, so slashes, . and .., empty names and control characters are
    // refused. A folder may not climb out, even when it ends back inside as upload/.. does, or
    // when it starts at the root and climbs past it. Every refusal is a command-line error with
    // status 2.
    const std::vector<TCase> cases{
        {{"--remote-name", "sub/x.bin", one}, "bad name for --remote-name"},
        {{"--remote-name", "..", one}, "bad name for --remote-name"},
        {{"--remote-name", ".", one}, "bad name for --remote-name"},
        {{"--remote-name", "", one}, "bad name for --remote-name"},
        {{"--remote-name", "bell\a.bin", one}, "bad name for --remote-name"},
        {{"--remote-name", "x.bin", one, two},
         "--remote-name names the server's copy of one file; 2 were given"},
        {{"--remote-dir", "..", one}, "bad folder for --remote-dir"},
        {{"--remote-dir", "../up", one}, "bad folder for --remote-dir"},
        {{"--remote-dir", "/upload/../../etc", one}, "bad folder for --remote-dir"},
        {{"--remote-dir", "upload/..", one}, "bad folder for --remote-dir"},
        {{"--remote-dir", "up\nload", one}, "bad folder for --remote-dir"},
        {{"--remote-dir", "", one}, "bad folder for --remote-dir"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string output;
        // EXPECT, not ASSERT, so one wrong case still lets the rest run.
        EXPECT_EQ(Run(c.Args, "refused.log", &output), "exited with status 2") << output;
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        fs::remove(root_ / "refused.log");
    }
    // Nothing reached the server.
    EXPECT_TRUE(fs::is_empty(ftpHome_.Path()));
}

} // namespace
} // namespace ravix::test
