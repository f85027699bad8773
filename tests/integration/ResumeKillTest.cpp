// The download driver is killed with SIGKILL at random moments, several times
// over; a new engine on the same data folder then finishes the file. Between
// rounds downlist.dat may only name resume files that exist, and at the end
// the file equals its source and nothing of the download is left.

#include "engine/DownList.h"
#include "engine/ResumeFile.h"
#include "support/ChildProcess.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ListFolder(const fs::path& folder) {
    std::string out = "\nin " + folder.string() + ":";
    for (const auto& entry : fs::directory_iterator(folder)) {
        out += " " + entry.path().filename().string();
    }
    return out;
}

TEST(ResumeKillTest, KilledDownloadsResumeToTheExactFile) {
    TTempDir root;
    TTempDir work;
    const std::uint64_t size = 24ULL * 1024 * 1024 + 4321;
    const std::vector<std::byte> source = MakePatternFile(root / "big.bin", size, 77);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    const fs::path data = work / "data";
    const fs::path target = work / "down";
    const std::string url = nginx.Url("/big.bin");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(50, 1500);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int waitMs = killAfterMs(random);
        SCOPED_TRACE(waitMs);
        // Slow enough that every round ends in the middle of the download.
        TChildProcess child({RAVIX_DOWNLOAD_DRIVER, data.string(), url, target.string(), "--workers", "2",
                             "--max-speed", "6144", "--timeout", "60"},
                            work / ("driver" + std::to_string(round) + ".log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        ASSERT_TRUE(child.IsRunning()) << child.Describe() << child.LogText();
        ::kill(child.Pid(), SIGKILL);
        child.Stop();
        EXPECT_FALSE(fs::exists(target / "big.bin")) << "finished before the kill";
        for (const std::string& line : ReadDownList(data / "downlist.dat")) {
            EXPECT_TRUE(fs::exists(line)) << line;
        }
    }
    TChildProcess finisher(
        {RAVIX_DOWNLOAD_DRIVER, data.string(), url, target.string(), "--workers", "2", "--timeout", "120"},
        work / "finisher.log");
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (finisher.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    finisher.Stop();
    ASSERT_EQ(finisher.Describe(), "exited with status 0") << finisher.LogText();
    ASSERT_TRUE(fs::exists(target / "big.bin")) << finisher.LogText() << ListFolder(target);
    EXPECT_TRUE(ReadFileBytes(target / "big.bin") == source);
    EXPECT_TRUE(ReadDownList(data / "downlist.dat").empty());
    EXPECT_FALSE(fs::exists(target / "big.bin.cf.cfg"));
    EXPECT_FALSE(fs::exists(target / "_tmp_big.bin"));
    for (const auto& entry : fs::directory_iterator(target)) {
        EXPECT_EQ(entry.path().filename(), "big.bin") << "left behind: " << entry.path();
    }
}

} // namespace
} // namespace ravix::test
