// ravix-get against what a hostile server or neighbour leaves in the download
// folder: a resume image naming files elsewhere, links under the engine's own
// names, a size no disk holds, names with terminal escapes; and what a
// download that never got a byte leaves behind (nothing).

#include "engine/DownList.h"
#include "engine/ResumeFile.h"
#include "integration/RavixGetSandbox.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/ScriptedHttpServer.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RavixGetHostileTest = TRavixGetSandbox;

const std::vector<std::byte> kVictimBytes = PatternBytes(0, 5000, 99);

std::vector<std::byte> ImageOf(const TDownTaskParam& param) {
    std::vector<std::byte> image(static_cast<std::size_t>(ResumeFileSize(param.FileSize)));
    EXPECT_TRUE(WriteResumeImage(image, param, {}, {}));
    return image;
}

bool Untouched(const fs::path& victim) {
    return fs::is_regular_file(fs::symlink_status(victim)) && ReadFileBytes(victim) == kVictimBytes;
}

// The names of what is in a folder.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST_F(RavixGetHostileTest, APlantedResumeImageNeverReachesAFileOutsideTheFolder) {
    const auto content = MakePatternFile(web_ / "file.bin", 200000, 21);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const fs::path victim = root_ / "victim.txt";
    WriteFileBytes(victim, kVictimBytes);
    // An image that adopts the next download of file.bin and names the victim
    // as its temp file.
    TDownTaskParam planted;
    planted.FileSize = 200000;
    planted.SourceUrl = nginx.Url("/file.bin");
    planted.FileName = "file.bin";
    planted.DestFileName = (Down() / "file.bin").string();
    planted.TempFileName = victim.string();
    const std::vector<std::byte> image = ImageOf(planted);

    // The server delivers it itself, named as the image of file.bin.
    TScriptedHttpServer hostile;
    hostile.SetRoute("/get", {.Body = image, .ContentDisposition = "attachment; filename=file.bin.cf.cfg"});
    std::string output;
    ASSERT_EQ(Run({hostile.Url("/get")}, "image.log", &output), "exited with status 0") << output;
    EXPECT_FALSE(fs::exists(Down() / "file.bin.cf.cfg")) << output;
    EXPECT_EQ(ReadFileBytes(Down() / "file.bin.cf_cfg"), image) << output;

    // Placed there all the same (as an older version let a server do): the
    // next download of file.bin, plain and with --restart, leaves the victim be.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--restart"}, {}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "--restart");
        fs::remove_all(Down());
        fs::remove_all(Data());
        fs::create_directories(Down());
        WriteFileBytes(Down() / "file.bin.cf.cfg", image);
        std::vector<std::string> args = extra;
        args.push_back(nginx.Url("/file.bin"));
        ASSERT_EQ(Run(args, "planted.log", &output), "exited with status 0") << output;
        EXPECT_TRUE(Untouched(victim)) << output;
        EXPECT_EQ(output.find("resuming"), std::string::npos) << output;
        // The image names a file the download must not take: it goes beside it.
        EXPECT_EQ(ReadFileBytes(Down() / "file (1).bin"), content) << output;
        EXPECT_EQ(ReadFileBytes(Down() / "file.bin.cf.cfg"), image);
        fs::remove(root_ / "planted.log");
    }
}

TEST_F(RavixGetHostileTest, LinksUnderTheEnginesNamesAreNeverFollowed) {
    const auto first = MakePatternFile(web_ / "file.bin", 300000, 22);
    const auto second = MakePatternFile(web_ / "other.bin", 300000, 23);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    fs::create_directories(Down());
    const fs::path victimA = root_ / "victim-a.txt";
    const fs::path victimB = root_ / "victim-b.txt";
    WriteFileBytes(victimA, kVictimBytes);
    WriteFileBytes(victimB, kVictimBytes);
    fs::create_symlink(victimA, Down() / "file.bin.cf.cfg.tmp");
    fs::create_symlink(victimB, Down() / "_tmp_other.bin");

    std::string output;
    ASSERT_EQ(Run({nginx.Url("/file.bin"), nginx.Url("/other.bin")}, "links.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(Untouched(victimA)) << "the resume header went through the link";
    EXPECT_TRUE(Untouched(victimB)) << "the download went through the link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Down() / "file.bin")));
    EXPECT_EQ(ReadFileBytes(Down() / "file.bin"), first);
    // The temp name held by the link is passed over; the finished file is a
    // file of its own, never the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Down() / "other.bin")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Down() / "other(1).bin"))) << output;
    EXPECT_EQ(ReadFileBytes(Down() / "other(1).bin"), second);
}

TEST_F(RavixGetHostileTest, ASizeNoDiskHoldsFailsAtOnceWithItsReasonAndFlatMemory) {
    TScriptedHttpServer server;
    constexpr std::uint64_t kTwoTiB = 2199023254528;
    server.SetRoute("/huge.bin", {.Body = PatternBytes(0, 4096, 3), .ClaimedSize = kTwoTiB});
    // A second download that waits keeps ravix-get running after the failure.
    server.SetRoute("/slow.bin", {.Script = THttpScript::Stall,
                                  .Body = PatternBytes(0, 1 << 20, 4),
                                  .StallAfterBytes = 1024,
                                  .StallLimit = 120s});
    auto child = Launch({server.Url("/huge.bin"), server.Url("/slow.bin")}, "huge.log");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child->IsRunning() && std::chrono::steady_clock::now() < deadline &&
           child->LogText().find("failed: ") == std::string::npos) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(child->IsRunning()) << child->LogText();
    const std::string log = child->LogText();
    EXPECT_NE(log.find("failed: huge.bin: the file ("), std::string::npos) << log;
    EXPECT_NE(log.find(") is larger than the free space of its folder ("), std::string::npos) << log;
    // The peak resident size of the whole process, read while it still runs.
    std::ifstream status("/proc/" + std::to_string(child->Pid()) + "/status");
    std::string line;
    std::int64_t peakKiB = -1;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            peakKiB = std::stoll(line.substr(6));
        }
    }
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 512 * 1024) << "a block map for the claimed size was built";
    EXPECT_FALSE(fs::exists(Down() / "_tmp_huge.bin")) << "a sparse file of the claimed size was made";
    ::kill(child->Pid(), SIGINT);
    server.ReleaseStalls();
    EXPECT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();
}

TEST_F(RavixGetHostileTest, ADownloadThatNeverGotAByteLeavesNothingBehind) {
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    fs::create_directories(web_ / "folder");
    TScriptedHttpServer server;
    server.SetRoute("/login.bin", {.Body = PatternBytes(0, 100), .FailFirst = 1000, .FailStatus = 401});
    server.SetRoute("/private.bin", {.Body = PatternBytes(0, 100), .FailFirst = 1000, .FailStatus = 403});
    struct TCase {
        std::string Link;
        std::string Reason;
    };
    const std::vector<TCase> cases{
        {nginx.Url("/missing.bin"), "not found"},
        {nginx.Url("/folder"), "403"},
        {server.Url("/login.bin"), "401"},
        {server.Url("/private.bin"), "403"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Link);
        for (const char* run : {"first.log", "second.log"}) {
            std::string output;
            EXPECT_EQ(Run({c.Link}, run, &output), "exited with status 1") << output;
            EXPECT_NE(output.find(c.Reason), std::string::npos) << output;
            EXPECT_EQ(output.find("resuming"), std::string::npos) << output;
            EXPECT_TRUE(Listing(Down()).empty()) << output << "left: " << Listing(Down()).front();
            EXPECT_TRUE(ReadDownList(Data() / "downlist.dat").empty()) << output;
            fs::remove(root_ / run);
        }
    }
}

TEST_F(RavixGetHostileTest, NamesWithTerminalEscapesArePrintedEscapedAndSavedNeutral) {
    const auto content = PatternBytes(0, 4096, 5);
    TScriptedHttpServer server;
    server.SetDefaultRoute({.Body = content});
    // A link's name that would clear the screen, set the title and forge a line.
    const std::string link =
        "ravix://|file|\x1b[2J\x1b]0;owned\x07\rdone: x.bin|10|" + std::string(40, 'a') + "|/";
    std::string output;
    ASSERT_EQ(Run({server.Url("/a%1B%5B2J%07b.bin"), link}, "names.log", &output), "exited with status 1")
        << output;
    for (const char c : output) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_TRUE(b >= 0x20 || c == '\n') << "control byte " << int{b} << " printed in:\n" << output;
    }
    ASSERT_TRUE(fs::exists(Down() / "a_[2J_b.bin")) << output;
    EXPECT_EQ(ReadFileBytes(Down() / "a_[2J_b.bin"), content) << output;
    EXPECT_NE(output.find("done: " + (Down() / "a_[2J_b.bin").string()), std::string::npos) << output;
    EXPECT_NE(output.find("\\x1b[2J\\x1b]0;owned\\x07\\x0ddone: x.bin"), std::string::npos) << output;
}

} // namespace
} // namespace ravix::test
