// Ctrl-C of the real ravix-get while it verifies a file that has fully
// arrived: the same command again finishes the file from what is on disk.
// strace slows the reads of the temp file, so that the verification is
// certainly running when the interrupt comes.

#include "engine/ResumeFile.h"
#include "integration/RavixGetSandbox.h"
#include "platform/PlatformTestSupport.h"
#include "support/ChildProcess.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <bit>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";

// The process whose parent is `parent`; -1 when there is none.
pid_t ChildOf(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t ModifiedNs(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

using TVerifyInterruptTest = TRavixGetSandbox;

TEST_F(TVerifyInterruptTest, CtrlCWhileVerifyingKeepsTheFileForTheNextRun) {
    if (::access(kStrace, X_OK) != 0) {
        GTEST_SKIP() << kStrace << " is not installed";
    }
    {
        TChildProcess probe({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}, root_ / "probe.log");
        if (WaitExit(probe, 30s) != "exited with status 0") {
            GTEST_SKIP() << "strace cannot trace here: " << probe.LogText();
        }
    }
    constexpr std::int64_t kSize = 8 * 1024 * 1024 + 99; // 33 segments of 256 KiB
    const auto content = MakePatternFile(web_ / "arrived.bin", kSize, 71);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/arrived.bin");
    const fs::path temp = Down() / "_tmp_arrived.bin";
    const fs::path cfg = Down() / "arrived.bin.cf.cfg";
    const fs::path trace = root_ / "trace.log";

    // Each read of the temp file waits 300 ms: background hashes fall behind
    // the download, and the verification reads segment by segment.
    std::vector<std::string> argv{kStrace, "-f", "-qq", "-e", "signal=none", "-e", "trace=pread64", "-e",
                                  "inject=pread64:delay_enter=300000", "-P", temp.string(), "-o",
                                  trace.string(),
                                  // LeakSanitizer cannot run under a tracer.
                                  "-E", "ASAN_OPTIONS=detect_leaks=0"};
    for (const std::string& arg : Command({url})) {
        argv.push_back(arg);
    }
    TChildProcess first(argv, root_ / "first.log");
    // A read of a whole segment at once is the verification's.
    const std::string wholeSegment = ", 262144, ";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (first.IsRunning() && std::chrono::steady_clock::now() < deadline &&
           ReadText(trace).find(wholeSegment) == std::string::npos) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first.IsRunning()) << first.Diagnostics() << ReadText(trace);
    ASSERT_NE(ReadText(trace).find(wholeSegment), std::string::npos) << "the verification did not start";
    const pid_t ravixGet = ChildOf(first.Pid());
    ASSERT_GT(ravixGet, 0);
    ::kill(ravixGet, SIGINT);
    ASSERT_EQ(WaitExit(first, 60s), "exited with status 130") << first.LogText();
    ASSERT_FALSE(fs::exists(Down() / "arrived.bin")) << "finished before the interrupt";

    // Every piece is still claimed, and the temp file is left as it was.
    TResumeImage image;
    ASSERT_EQ(ParseResumeImage(ReadFileBytes(cfg), image), TResumeParse::Ok);
    std::int64_t claimed = 0;
    for (const std::uint8_t byte : image.PieceBitmap) {
        claimed += std::popcount(byte);
    }
    EXPECT_EQ(claimed, (kSize + 1023) / 1024);
    const std::int64_t writtenAt = ModifiedNs(temp);
    ASSERT_GT(writtenAt, 0);

    TChildProcess second(Command({url}), root_ / "second.log");
    ASSERT_EQ(WaitExit(second, 120s), "exited with status 0") << second.LogText();
    EXPECT_TRUE(ReadFileBytes(Down() / "arrived.bin") == content);
    EXPECT_FALSE(fs::exists(cfg));
    // Not a byte written again: the file still bears the first run's last write.
    EXPECT_EQ(ModifiedNs(Down() / "arrived.bin"), writtenAt);
}

} // namespace
} // namespace ravix::test
