// ravix-get --upload with the options that shape the transfer: the upload
// speed limit and the trace of -v against the real FTP server.

#include "integration/RavixGetUploadFixture.h"
#include "support/PatternFile.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

using RavixGetUploadOptionsTest = TRavixGetUploadFixture;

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
    EXPECT_EQ(output.find("ftp-secret"), std::string::npos) << output;
    EXPECT_EQ(output.find(kUploadPassword), std::string::npos) << output;
}

} // namespace
} // namespace ravix::test
