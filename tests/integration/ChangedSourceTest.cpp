// Downloads whose server file is replaced, and targets that cannot be made,
// through the engine and through the real ravix-get against nginx: a resumed
// or running download never mixes two versions of a file, and a download that
// cannot go on fails at once with its reason instead of waiting.

#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "integration/RavixGetSandbox.h"
#include "platform/PlatformTestSupport.h"
#include "support/ChildProcess.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How the file at the same address is replaced.
struct TReplacement {
    const char* Name;
    std::int64_t SizeChange; // bytes added to the size
};

// A new version with another size, and one with the same size that only its
// validators tell apart.
constexpr TReplacement kReplacements[] = {{"OtherSize", 3 * 1024 + 5}, {"SameSize", 0}};

// Writes the new version beside the old one and renames it over it, as a
// publisher does; its modification time is surely another.
std::vector<std::byte> Replace(const fs::path& file, std::int64_t size, std::uint64_t seed) {
    const fs::path fresh = file.string() + ".new";
    auto bytes = MakePatternFile(fresh, static_cast<std::uint64_t>(size), seed);
    fs::last_write_time(fresh, fs::last_write_time(file) + 1h);
    fs::rename(fresh, file);
    return bytes;
}

std::string Describe(TDownTask* task) {
    return std::string(TaskStateText(task->State())) + " " + task->FailReason();
}

class TChangedSourceTest : public TEngineFixture {
protected:
    TTempDir web_;
};

// Each replacement kind runs as its own case inside this one test, with the old and new versions
// seeded differently (11 against 12) so their bytes differ.
TEST_F(TChangedSourceTest, ResumedTaskWhoseServerFileChangedFailsWithTheReason) {
    for (const TReplacement& change : kReplacements) {
        SCOPED_TRACE(change.Name);
        // Rerunning teardown and setup gives each replacement the fixture's starting state. The
        // loop's second case then does not meet the first case's task or files, while web_ is
        // kept.
        TearDown();
        SetUp();
        const std::int64_t size = 16 * kSegment + 321;
        const fs::path served = web_ / (std::string(change.Name) + ".bin");
        MakePatternFile(served, static_cast<std::uint64_t>(size), 11);
        TNginxServer nginx(web_.Path());
        ASSERT_TRUE(nginx.Start());
        const std::string url = nginx.Url("/" + served.filename().string());

        // The limit keeps the transfer slow enough that the stop lands after two segments but
        // before the end.
        manager_->SetMaxDownBandwide(256); // KiB/s: the stop comes in the middle
        manager_->SetActive(true);
        TDownTask* task = Add(url, served.filename().string());
        ASSERT_NE(task, nullptr);
        // Waiting for two segments makes the stop leave both a temp file and a resume file, so the
        // next run truly resumes.
        ASSERT_TRUE(WaitUntil([&] { return task->DownloadedBytes() >= 2 * kSegment; }, 30s))
            << Describe(task);
        {
            // Start and Stop are always called with the manager's task list lock held, in every
            // test here.
            const std::lock_guard listLock(manager_->TaskListLock());
            task->Stop();
        }
        // The manager is made inactive so nothing restarts the stopped task before its state is
        // read.
        manager_->SetActive(false);
        // The paths are copied before the manager is replaced, because the task pointer does not
        // outlive NewManager.
        const TDownTaskParam stopped = task->Param();
        const std::int64_t held = task->DownloadedBytes();
        ASSERT_LT(held, size);

        // The file is replaced only after the stop, so the resumed run is the first to meet the
        // new version.
        Replace(served, size + change.SizeChange, 12);
        NewManager();
        manager_->SetActive(true);
        // The pointer is cleared first so that a failed lookup shows up as a null in the assertion
        // below, not as the old pointer.
        task = nullptr;
        manager_->FindTaskByUrl(url, &task);
        ASSERT_NE(task, nullptr);
        {
            const std::lock_guard listLock(manager_->TaskListLock());
            task->Start();
        }
        // The task must fail within 30 s on its own, not sit waiting for a source that can no
        // longer serve it.
        ASSERT_TRUE(WaitUntil([&] { return task->State() == TTaskState::Failed; }, 30s)) << Describe(task);
        EXPECT_EQ(task->FailReason(), kSourceChangedText);
        // No server source is left, so nothing can fetch the new bytes into the old file.
        EXPECT_EQ(task->ServerSourceCount(), 0U);
        EXPECT_FALSE(Reached(TTaskState::Completed));
        EXPECT_FALSE(fs::exists(stopped.DestFileName));
        // What was fetched stays, for the user to decide about.
        EXPECT_EQ(task->DownloadedBytes(), held);
        EXPECT_TRUE(fs::exists(stopped.TempFileName));
        EXPECT_TRUE(fs::exists(stopped.CfgFileName));
    }
}

TEST_F(TChangedSourceTest, FileReplacedWhileItIsFetchedNeverCompletesMixed) {
    const std::int64_t size = 24 * kSegment + 77;
    const fs::path served = web_ / "moving.bin";
    const auto first = MakePatternFile(served, static_cast<std::uint64_t>(size), 21);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    // Two workers per source let two answers be in flight while the file is replaced.
    manager_->Tuning.MaxWorkersPerSource = 2;
    manager_->SetMaxDownBandwide(512);
    manager_->SetActive(true);
    TDownTask* task = Add(nginx.Url("/moving.bin"), "moving.bin");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return task->DownloadedBytes() >= kSegment; }, 30s)) << Describe(task);
    // The replacement keeps the same size, so only the bytes and the validators can reveal the
    // change.
    const auto second = Replace(served, size, 22);
    // The limit is lifted, as after the hashes in StartCorrupted, so the rest arrives quickly.
    manager_->SetMaxDownBandwide(0);
    // Both ends are accepted: failing with the reason, or completing from the old version alone.
    ASSERT_TRUE(WaitUntil([&] { return Finished(task) || task->State() == TTaskState::Failed; }, 90s))
        << Describe(task);
    if (task->State() == TTaskState::Failed) {
        EXPECT_EQ(task->FailReason(), kSourceChangedText);
        EXPECT_FALSE(fs::exists(target_ / "moving.bin"));
    } else {
        // Only answers begun before the replacement fed it: the old version whole.
        EXPECT_TRUE(ReadFileBytes(target_ / "moving.bin") == first) << "completed with mixed versions";
    }
    // This check holds in either branch: a finished file made of the new version is just as wrong
    // as a mixed one.
    EXPECT_FALSE(fs::exists(target_ / "moving.bin") && ReadFileBytes(target_ / "moving.bin") == second);
}

TEST_F(TChangedSourceTest, TargetThatCannotBeMadeFailsAtOnceWithTheSystemsReason) {
    MakePatternFile(web_ / "a.bin", 5000, 31);
    // A regular file here makes any folder below it impossible to create.
    MakePatternFile(dir_ / "plain-file", 10, 32);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    struct TCase {
        fs::path Folder;
        std::string SystemReason;
    };
    // On Linux the system texts are the standard messages for ENOENT and ENOTDIR. Nothing can be
    // created under /proc, and "down" would sit under a plain file.
    const std::vector<TCase> cases{
        {"/proc/ravix-no-such-folder/down", "No such file or directory"},
        {dir_ / "plain-file" / "down", "Not a directory"},
    };
    manager_->SetActive(true);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Folder);
        TDownTaskParam param = UrlTaskParam(nginx.Url("/a.bin"), "a.bin", c.Folder);
        TDownTask* task = manager_->AddDownTask(param);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return task->State() == TTaskState::Failed; }, 30s)) << Describe(task);
        // What the desktop's task list shows for it.
        EXPECT_STREQ(TaskStateText(task->State()), "失败");
        const std::string reason = task->FailReason();
        // The expected reason joins three parts with ": ": the engine's text, the temp path
        // ("_tmp_" + name inside the folder) and the system's message.
        EXPECT_EQ(reason, std::string(kCreateTempFailedText) + ": " + (c.Folder / "_tmp_a.bin").string() +
                              ": " + c.SystemReason);
        // Removing the failed task keeps it from being counted in the next case.
        manager_->DeleteDownTask(task, true);
    }
}

// ---------------------------------------------------------------- ravix-get

using TRavixGetChangedTest = TRavixGetSandbox;

TEST_F(TRavixGetChangedTest, ChangedServerFileEndsTheRunAndRestartFetchesTheNewOne) {
    for (const TReplacement& change : kReplacements) {
        SCOPED_TRACE(change.Name);
        const std::string name = std::string(change.Name) + ".bin";
        const std::int64_t size = 8 * 1024 * 1024 + 99;
        MakePatternFile(web_ / name, static_cast<std::uint64_t>(size), 41);
        TNginxServer nginx(web_.Path());
        ASSERT_TRUE(nginx.Start());
        const std::string url = nginx.Url("/" + name);

        // At 1 MiB/s the 8 MiB file takes several seconds, so the run is still going when it is
        // interrupted.
        auto child = Launch({"--max-download-speed", "1M", url}, name + ".1.log");
        const fs::path temp = Down() / ("_tmp_" + name);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The loop polls every 20 ms until ravix-get has written both its resume file and its temp
        // file, or it has exited, or 30 s have passed.
        while (child->IsRunning() && std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(Down() / (name + ".cf.cfg")) && fs::exists(temp))) {
            std::this_thread::sleep_for(20ms);
        }
        // The extra second lets some bytes reach the temp file before the interrupt.
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(child->IsRunning()) << child->LogText();
        ::kill(child->Pid(), SIGINT);
        // 130 is 128 plus SIGINT's number, the usual status of a program that ends on an
        // interrupt.
        ASSERT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();

        const auto second = Replace(web_ / name, size + change.SizeChange, 42);
        std::string output;
        // Well before any stall limit: the run ends as soon as the change is seen.
        EXPECT_EQ(Run({url}, name + ".2.log", &output, 60s), "exited with status 1") << output;
        EXPECT_NE(output.find("ravix-get: " + url + ": the file on the server changed"), std::string::npos)
            << output;
        EXPECT_FALSE(fs::exists(Down() / name));
        EXPECT_TRUE(fs::exists(temp)) << "what was fetched is kept until a restart";

        // --restart throws away the kept bytes and resume files and fetches the new version from
        // its first byte.
        ASSERT_EQ(Run({"--restart", url}, name + ".3.log", &output), "exited with status 0") << output;
        EXPECT_NE(output.find("restarting from the start"), std::string::npos) << output;
        EXPECT_TRUE(ReadFileBytes(Down() / name) == second);
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_FALSE(fs::exists(Down() / (name + ".cf.cfg")));
        EXPECT_FALSE(fs::exists(Down() / (name + ".cf.val")));
    }
}

TEST_F(TRavixGetChangedTest, FolderThatCannotBeWrittenFailsAtOnceWithTheSystemsReason) {
    MakePatternFile(web_ / "f.bin", 70000, 51);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/f.bin");
    std::string output;
    // The /proc folder cannot be made, so the run must end with status 1 and the system's reason,
    // not retry.
    EXPECT_EQ(Run({"--dir", "/proc/ravix-no-such-folder", url}, "proc.log", &output, 60s),
              "exited with status 1")
        << output;
    EXPECT_NE(output.find("ravix-get: " + url +
                          ": cannot create the temporary file /proc/ravix-no-such-folder/_tmp_f.bin: "
                          "No such file or directory"),
              std::string::npos)
        << output;
}

} // namespace
} // namespace ravix::test
