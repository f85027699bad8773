// Downloads through the task manager on the paths that are not the plain
// HTTP one: vsftpd sources and a resumed FTP download, the name the server
// gives deciding the file name, and a task deleted while it verifies.

#include "engine/DownList.h"
#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/UrlTaskParam.h"
#include "support/VsftpdServer.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TEngineEdgeTest : public TEngineFixture {
protected:
    // Nothing of any download is left in downlist.dat either.
    void ExpectDelivered(TDownTask* task, const std::vector<std::byte>& source) {
        TEngineFixture::ExpectDelivered(task, source);
        EXPECT_TRUE(ReadDownList(data_ / "downlist.dat").empty());
    }
};

// vsftpd wants a root it owns and others may only read.
std::unique_ptr<TTempDir> VsftpdRoot() {
    auto root = std::make_unique<TTempDir>();
    ::chmod(root->Path().c_str(), 0755);
    return root;
}

TEST_F(TEngineEdgeTest, VsftpdDownloadsAreByteIdentical) {
    if (const std::string reason = TVsftpdServer::Unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto root = VsftpdRoot();
    struct TCase {
        const char* Name;
        std::int64_t Size;
    };
    constexpr std::array kCases{TCase{"one.bin", 1}, TCase{"p1025.bin", 1025},
                                TCase{"seg3.bin", 3 * kSegment}, TCase{"seg4short.bin", 4 * kSegment + 1000}};
    std::vector<std::vector<std::byte>> sources;
    std::uint64_t seed = 11;
    for (const TCase& c : kCases) {
        sources.push_back(MakePatternFile(*root / c.Name, static_cast<std::uint64_t>(c.Size), seed++));
        ::chmod((*root / c.Name).c_str(), 0644);
    }
    TVsftpdServer vsftpd(root->Path());
    ASSERT_TRUE(vsftpd.Start());
    manager_->Tuning.MaxWorkersPerSource = 3;
    manager_->SetActive(true);
    std::vector<TDownTask*> tasks;
    for (const TCase& c : kCases) {
        tasks.push_back(Add(vsftpd.Url(std::string("/") + c.Name), c.Name));
    }
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        SCOPED_TRACE(kCases[i].Name);
        ASSERT_NE(tasks[i], nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Finished(tasks[i]); }, 60s))
            << TaskStateText(tasks[i]->State()) << " " << tasks[i]->FailReason() << "\n"
            << vsftpd.Diagnostics();
        EXPECT_TRUE(ReadFileBytes(tasks[i]->Param().DestFileName) == sources[i]);
    }
}

// Stopped half way and the program closed; the next run resumes from the
// pieces on disk (REST) instead of starting over.
TEST_F(TEngineEdgeTest, VsftpdDownloadResumesInTheNextRun) {
    if (const std::string reason = TVsftpdServer::Unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto root = VsftpdRoot();
    const std::vector<std::byte> source = MakePatternFile(*root / "big.bin", 24 * kSegment + 77, 5);
    ::chmod((*root / "big.bin").c_str(), 0644);
    TVsftpdServer vsftpd(root->Path());
    ASSERT_TRUE(vsftpd.Start());
    const std::string url = vsftpd.Url("/big.bin");

    manager_->Tuning.MaxWorkersPerSource = 2;
    manager_->SetMaxDownBandwide(512); // KiB/s: about twelve seconds for the whole file
    manager_->SetActive(true);
    TDownTask* task = Add(url, "big.bin");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return task->DownloadedBytes() >= 6 * kSegment; }, 30s))
        << TaskStateText(task->State()) << " " << task->FailReason();
    std::int64_t stoppedAt = 0;
    {
        const std::lock_guard listLock(manager_->TaskListLock());
        task->Stop();
        stoppedAt = task->DownloadedBytes();
    }
    manager_->SetActive(false);
    ASSERT_FALSE(fs::exists(target_ / "big.bin"));

    NewManager();
    manager_->Tuning.MaxWorkersPerSource = 2;
    manager_->SetActive(true);
    task = nullptr;
    manager_->FindTaskByUrl(url, &task);
    ASSERT_NE(task, nullptr);
    // Every piece counted at the stop was on disk when the resume file was
    // saved, the ones the write cache held included.
    const std::int64_t resumedFrom = task->DownloadedBytes();
    EXPECT_EQ(resumedFrom, stoppedAt);
    {
        const std::lock_guard listLock(manager_->TaskListLock());
        task->Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
        << TaskStateText(task->State()) << " " << task->FailReason() << "\n"
        << vsftpd.Diagnostics();
    ExpectDelivered(task, source);
    // Only what was missing came over the wire in this run.
    EXPECT_LE(task->ServerBytes(), static_cast<std::int64_t>(source.size()) - resumedFrom + 4 * kSegment);
}

// The name the server gives (its Content-Disposition, or the document part of
// the URL it redirects to) replaces or extends the task's name.
TEST_F(TEngineEdgeTest, ServerNameDecidesTheFileName) {
    struct TCase {
        const char* TaskName;
        const char* Path;
        const char* Disposition; // empty: none
        const char* RedirectTo;  // empty: no redirect
        const char* Expected;
    };
    constexpr std::array kCases{
        TCase{"download.php", "/download.php", "attachment; filename=movie.avi", "", "movie.avi"},
        TCase{"setup", "/setup", "attachment; filename=setup.exe", "", "setup.exe"},
        TCase{"file.rar", "/file.rar", "attachment; filename=file.zip", "", "file.rar.zip"},
        TCase{"same.bin", "/same.bin", "attachment; filename=other.bin", "", "same.bin"},
        TCase{"get", "/get", "", "/files/real.iso", "real.iso"},
        TCase{"go.asp", "/go.asp", "", "/files/clip.mp4", "clip.mp4"},
    };
    TScriptedHttpServer server;
    manager_->SetActive(true);
    std::uint64_t seed = 60;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.TaskName);
        TScriptedRoute route;
        route.Body = PatternBytes(0, static_cast<std::size_t>(2 * kSegment + 99), seed++);
        route.ContentDisposition = c.Disposition;
        const std::vector<std::byte> body = route.Body;
        if (*c.RedirectTo != '\0') {
            TScriptedRoute redirect;
            redirect.Script = THttpScript::Redirect;
            redirect.Location = server.Url(c.RedirectTo);
            server.SetRoute(c.Path, redirect);
            server.SetRoute(c.RedirectTo, route);
        } else {
            server.SetRoute(c.Path, route);
        }
        TDownTask* task = Add(server.Url(c.Path), c.TaskName);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
            << TaskStateText(task->State()) << " " << task->FailReason();
        EXPECT_EQ(task->Param().FileName, c.Expected);
        EXPECT_EQ(fs::path(task->Param().DestFileName), target_ / c.Expected);
        EXPECT_TRUE(ReadFileBytes(target_ / c.Expected) == body);
        if (std::string(c.Expected) != c.TaskName) {
            EXPECT_FALSE(fs::exists(target_ / c.TaskName));
        }
    }
}

// Deleting a task while it verifies moves nothing to the target; its files go
// only when asked to, and nothing is reported finished.
TEST_F(TEngineEdgeTest, DeletedWhileVerifyingMovesNothing) {
    TTempDir root;
    const std::int64_t size = 48LL * 1024 * 1024 + 5;
    const std::vector<std::byte> source =
        MakePatternFile(root / "v.bin", static_cast<std::uint64_t>(size), 21);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    for (const bool deleteFiles : {false, true}) {
        SCOPED_TRACE(deleteFiles ? "with its files" : "keeping its files");
        // The window is the verification's read of the whole file; a try
        // that sees the task only after it is over goes again.
        bool caught = false;
        for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
            NewManager();
            const fs::path target = dir_ / ("down" + std::to_string(attempt) + (deleteFiles ? "d" : "k"));
            fs::create_directories(target);
            target_ = target;
            manager_->Tuning.MaxWorkersPerSource = 2;
            manager_->SetActive(true);
            TDownTask* task = Add(nginx.Url("/v.bin"), "v.bin");
            ASSERT_NE(task, nullptr);
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const TTaskState state = task->State();
                    return state == TTaskState::Verifying || state == TTaskState::Completed ||
                           state == TTaskState::Failed;
                },
                60s));
            const TDownTaskParam param = task->Param();
            manager_->DeleteDownTask(task, deleteFiles);
            if (Reached(TTaskState::Completed) || FinishCount() > 0) {
                continue; // verification was over before the delete
            }
            caught = true;
            // The task leaves once its verification has ended.
            ASSERT_TRUE(WaitUntil([&] { return manager_->FindTaskByUrl(nginx.Url("/v.bin")) < 0; }, 60s));
            manager_->SetActive(false);
            EXPECT_FALSE(Reached(TTaskState::Completed));
            EXPECT_EQ(FinishCount(), 0U);
            EXPECT_FALSE(fs::exists(param.DestFileName));
            EXPECT_EQ(fs::exists(param.TempFileName), !deleteFiles);
            EXPECT_FALSE(fs::exists(param.CfgFileName) && deleteFiles);
            const auto lines = ReadDownList(data_ / "downlist.dat");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), param.CfgFileName), 0);
        }
        EXPECT_TRUE(caught) << "the task was never seen verifying";
    }
}

// Writes that keep failing (here: past a file size limit, EFBIG) end the task
// Failed with its temp and resume files kept; it is never reported finished.
// The limit holds for a whole process, so the download runs in a child.
TEST_F(TEngineEdgeTest, RepeatedWriteFailuresEndTheTaskFailedWithItsFilesKept) {
    TTempDir root;
    const std::int64_t size = 16 * kSegment;
    MakePatternFile(root / "w.bin", static_cast<std::uint64_t>(size), 31);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/w.bin");
    manager_.reset();
    enum TChildExit : int { kFailed = 0, kCompleted = 1, kNoOutcome = 2, kNotStarted = 3 };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        int code = kNoOutcome;
        std::atomic<bool> completed{false}; // outlives the manager that reports into it
        {
            TTaskManager manager;
            manager.SetDownListFileName((data_ / "downlist.dat").string());
            manager.Tuning.MaxWorkersPerSource = 2;
            manager.SetMaxDownBandwide(256);
            manager.SetActive(true);
            TDownTaskParam param = UrlTaskParam(url, "w.bin", target_);
            TDownTask* task = manager.AddDownTask(param);
            if (task == nullptr || !WaitUntil([&] { return task->FileOpened(); }, 30s)) {
                code = kNotStarted;
            } else {
                const rlimit limit{static_cast<rlim_t>(kSegment), static_cast<rlim_t>(kSegment)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                manager.OnTaskStateChange = [&](TTaskManager&, TDownTask&, TTaskState, TTaskState to) {
                    completed = completed || to == TTaskState::Completed;
                };
                if (WaitUntil([&] { return task->State() == TTaskState::Failed || completed; }, 60s)) {
                    code = completed || task->DoneFlag() ? kCompleted : kFailed;
                }
            }
            manager.SetActive(false);
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kFailed);
    EXPECT_FALSE(fs::exists(target_ / "w.bin"));
    EXPECT_TRUE(fs::exists(target_ / "_tmp_w.bin"));
    EXPECT_TRUE(fs::exists(target_ / "w.bin.cf.cfg"));
    const auto lines = ReadDownList(data_ / "downlist.dat");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), (target_ / "w.bin.cf.cfg").string()), 1);
}

} // namespace
} // namespace ravix::test
