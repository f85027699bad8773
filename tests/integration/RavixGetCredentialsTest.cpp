// A download whose URL carries a user name and password, from nginx asking for
// both: the password never reaches the resume files, the history or the
// terminal, and the download still resumes after an interrupt.

#include "app/DBManagerUnit.h"
#include "integration/RavixGetSandbox.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Op3n-S3same-77";

// Every file under `dir` that holds `text`.
std::vector<fs::path> FilesHolding(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

using RavixGetCredentialsTest = TRavixGetSandbox;

TEST_F(RavixGetCredentialsTest, APasswordInTheUrlIsKeptOutOfTheFilesAndTheDownloadResumes) {
    const auto content = MakePatternFile(web_ / "private.bin", 6 * 1024 * 1024 + 5, 9);
    TNginxServer nginx(web_.Path(), {.User = "reader", .Password = kPassword});
    ASSERT_TRUE(nginx.Start());
    std::string url = nginx.Url("/private.bin");
    url.insert(url.find("://") + 3, std::string("reader:") + kPassword + "@");

    // Stopped half way: what is kept for the resumption holds the user, not the password.
    auto first = Launch({"--max-download-speed", "1M", url}, "first.log");
    const fs::path resume = Down() / "private.bin.cf.cfg";
    const auto started = [&] {
        std::error_code ec;
        return fs::exists(resume, ec) && fs::file_size(Down() / "_tmp_private.bin", ec) > 0 && !ec;
    };
    ASSERT_TRUE(WaitUntil(started, 60s)) << first->LogText();
    std::this_thread::sleep_for(1500ms);
    ::kill(first->Pid(), SIGINT);
    ASSERT_EQ(WaitExit(*first), "exited with status 130") << first->LogText();
    ASSERT_TRUE(fs::exists(resume));
    EXPECT_EQ(FilesHolding(Down(), kPassword), std::vector<fs::path>{});
    EXPECT_EQ(FilesHolding(Data(), kPassword), std::vector<fs::path>{});
    const auto naming = FilesHolding(Down(), "reader@127.0.0.1");
    EXPECT_NE(std::find(naming.begin(), naming.end(), resume), naming.end())
        << "the resume file names the user";

    // The same command resumes, with the password nginx asks for.
    std::string output;
    ASSERT_EQ(Run({url}, "second.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("resuming: "), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "private.bin") == content);
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    EXPECT_EQ(first->LogText().find(kPassword), std::string::npos) << first->LogText();

    TDBManager history;
    ASSERT_TRUE(history.OpenDatabase(Data() / "Data"));
    history.OpenTables();
    const auto rows = history.QueryDownHistory();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].SourceUrl, "http://reader@127.0.0.1:" + std::to_string(nginx.Port()) + "/private.bin");
    EXPECT_EQ(FilesHolding(root_.Path(), kPassword), std::vector<fs::path>{});
}

} // namespace
} // namespace ravix::test
