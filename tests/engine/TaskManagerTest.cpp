// The task list without a network: naming of new tasks, the running-task
// limit, Waiting and Stopped, downlist.dat and the speed records.

#include "engine/TaskManager.h"

#include "engine/DownList.h"
#include "support/PatternFile.h"
#include "support/SilentTcpServer.h"
#include "support/TempDir.h"
#include "support/UrlTaskParam.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

class TTaskListTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_unique<TTaskManager>();
        manager_->SetDownListFileName((dir_ / "data" / "downlist.dat").string());
    }

    // A URL task; nothing is fetched while the manager is inactive.
    TDownTask* Add(const std::string& url, const std::string& name, TDownTaskParam* out = nullptr) {
        TDownTaskParam param = UrlTaskParam(url, name, dir_.Path());
        TDownTask* task = manager_->AddDownTask(param);
        if (out != nullptr) {
            *out = param;
        }
        return task;
    }

    void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

    TTempDir dir_;
    std::unique_ptr<TTaskManager> manager_;
};

TEST_F(TTaskListTest, NewTasksNeverTakeANameInUse) {
    struct TCase {
        const char* Label;
        std::vector<std::string> OnDisk; // files made before the add
        const char* Url;
        const char* Name;
        const char* Expected;
        std::uint32_t AddResult;
    };
    // The cases run in order against one list: each sees the tasks before it.
    const std::array<TCase, 8> cases{{
        {"first task takes its name", {}, "http://a/x", "film.avi", "film.avi", kAddResultNew},
        {"same URL finds the task", {}, "http://a/x", "film.avi", "film.avi", kAddResultExisting},
        {"same URL in other case finds it", {}, "HTTP://A/X", "film.avi", "film.avi", kAddResultExisting},
        {"another URL gets (1)", {}, "http://b/x", "film.avi", "film (1).avi", kAddResultNew},
        {"file and temp file on disk are skipped",
         {"film (2).avi", "_tmp_film (3).avi"},
         "http://c/x",
         "film.avi",
         "film (4).avi",
         kAddResultNew},
        {"a finished file on disk is never overwritten",
         {"song.mp3"},
         "http://d/x",
         "song.mp3",
         "song (1).mp3",
         kAddResultNew},
        {"a restorable resume file counts as taken",
         {"doc.pdf.cf.cfg"},
         "http://e/x",
         "doc.pdf",
         "doc (1).pdf",
         kAddResultNew},
        {"paths differ by case", {}, "http://f/x", "FILM.avi", "FILM.avi", kAddResultNew},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        for (const std::string& file : c.OnDisk) {
            Touch(file);
        }
        TDownTaskParam param;
        TDownTask* task = Add(c.Url, c.Name, &param);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(param.AddResult, c.AddResult);
        EXPECT_EQ(task->Param().DestFileName, (dir_ / c.Expected).string());
        EXPECT_EQ(task->Param().FileName, c.Expected);
        EXPECT_EQ(task->Param().CfgFileName, (dir_ / c.Expected).string() + ".cf.cfg");
        EXPECT_TRUE(fs::exists(task->Param().CfgFileName));
    }
    EXPECT_EQ(manager_->TaskCount(), 6);
    // Every task is listed once, in the order of first save.
    const auto lines = ReadDownList(dir_ / "data" / "downlist.dat");
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines.front(), (dir_ / "film.avi").string() + ".cf.cfg");
    EXPECT_EQ(manager_->FindTaskByDestFile((dir_ / "film (1).avi").string()), manager_->GetTask(1));
    EXPECT_EQ(manager_->FindTaskByDestFile((dir_ / "FILM (1).AVI").string()), nullptr);
}

TEST_F(TTaskListTest, SettersClampTheirValues) {
    manager_->SetMaxDownTaskCount(12);
    EXPECT_EQ(manager_->MaxDownTaskCount(), 10);
    manager_->SetMaxUpBandwide(3);
    EXPECT_EQ(manager_->MaxUpBandwide(), 5);
    manager_->SetMaxUpBandwide(6);
    EXPECT_EQ(manager_->MaxUpBandwide(), 6);
    manager_->SetMaxDownBandwide(-1);
    EXPECT_EQ(manager_->MaxDownBandwide(), 0);
}

TEST_F(TTaskListTest, LoweringTheLimitKeepsTheFirstTasksRunning) {
    std::vector<TDownTask*> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(Add("http://h/" + std::to_string(i), "f" + std::to_string(i) + ".bin"));
        ASSERT_NE(tasks.back(), nullptr);
        EXPECT_EQ(tasks.back()->State(), TTaskState::Initializing);
    }
    EXPECT_EQ(manager_->RunningTaskCount(), 5);
    manager_->SetMaxDownTaskCount(2);
    EXPECT_EQ(manager_->RunningTaskCount(), 2);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tasks[static_cast<std::size_t>(i)]->State(),
                  i < 2 ? TTaskState::Initializing : TTaskState::Waiting);
    }
    // A task added at the limit waits.
    TDownTask* extra = Add("http://h/extra", "extra.bin");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->State(), TTaskState::Waiting);
}

TEST_F(TTaskListTest, StoppedAndWaitingFollowTheFreeSlots) {
    manager_->SetMaxDownTaskCount(1);
    TDownTask* first = Add("http://s/1", "one.bin");
    TDownTask* second = Add("http://s/2", "two.bin");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->State(), TTaskState::Initializing);
    EXPECT_EQ(second->State(), TTaskState::Waiting);
    second->Stop();
    EXPECT_EQ(second->State(), TTaskState::Stopped);
    // No free slot: a started Stopped task waits.
    second->Start();
    EXPECT_EQ(second->State(), TTaskState::Waiting);
    first->Stop();
    EXPECT_EQ(first->State(), TTaskState::Stopped);
    EXPECT_EQ(manager_->RunningTaskCount(), 0);
    second->Stop();
    manager_->StartAllTasks();
    EXPECT_EQ(first->State(), TTaskState::Initializing);
    EXPECT_EQ(second->State(), TTaskState::Waiting);
    // A stopped task keeps its line and resume file; deleting without files keeps the resume file.
    const std::string cfg = second->Param().CfgFileName;
    manager_->DeleteDownTask(second, false);
    EXPECT_EQ(manager_->TaskCount(), 1);
    EXPECT_TRUE(fs::exists(cfg));
    const auto lines = ReadDownList(dir_ / "data" / "downlist.dat");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cfg), 0);
    // ... so it can be restored.
    const int index = manager_->AddTaskFromResumeFile(cfg);
    ASSERT_EQ(index, 1);
    EXPECT_EQ(manager_->GetTask(index)->State(), TTaskState::Waiting);
    EXPECT_EQ(manager_->AddTaskFromResumeFile(cfg), 1);
    manager_->DeleteDownTask(manager_->GetTask(index), true);
    EXPECT_FALSE(fs::exists(cfg));
}

// Failed tasks hold no connection and so no running slot: the task queued
// behind five that cannot reach their server starts once they failed, with
// nobody stopping them.
TEST_F(TTaskListTest, FailedTasksFreeTheirSlotsAndStartAgain) {
    using namespace std::chrono_literals;
    manager_->SetMaxDownTaskCount(5);
    manager_->Tuning.ResolveRetryInterval = 20;
    // A loopback port nobody listens on.
    std::vector<TDownTask*> dead;
    for (int i = 0; i < 5; ++i) {
        dead.push_back(Add("http://127.0.0.1:1/dead" + std::to_string(i), "dead" + std::to_string(i)));
        ASSERT_NE(dead.back(), nullptr);
    }
    const TSilentTcpServer silent;
    TDownTask* queued = Add(silent.Url("/queued.bin"), "queued.bin");
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->State(), TTaskState::Waiting);
    manager_->SetActive(true);
    const auto allFailed = [&] {
        return std::all_of(dead.begin(), dead.end(),
                           [](const TDownTask* t) { return t->State() == TTaskState::Failed; });
    };
    ASSERT_TRUE(WaitUntil(allFailed, 120s));
    for (const TDownTask* task : dead) {
        EXPECT_EQ(task->FailReason(), "cannot connect to the server");
        EXPECT_GE(task->ResolveAttempts(), 3);
    }
    // The queued task asks its (silent) server, and is the only one running.
    ASSERT_TRUE(WaitUntil([&] { return queued->ResolveAttempts() >= 1; }, 60s));
    EXPECT_EQ(queued->State(), TTaskState::Initializing);
    EXPECT_EQ(manager_->RunningTaskCount(), 1);

    {
        // The list lock keeps the engine from moving the tasks on meanwhile.
        const std::lock_guard listLock(manager_->TaskListLock());
        // Started again with a slot free, a failed task begins afresh.
        dead[0]->Start();
        EXPECT_EQ(dead[0]->State(), TTaskState::Initializing);
        EXPECT_EQ(dead[0]->FailReason(), "");
        // Without one it queues, already reset, instead of staying failed.
        manager_->SetMaxDownTaskCount(1);
        dead[1]->Start();
        EXPECT_EQ(dead[1]->State(), TTaskState::Waiting);
        EXPECT_EQ(dead[1]->FailReason(), "");
        EXPECT_EQ(dead[1]->ResolveAttempts(), 0);
    }
    manager_->SetActive(false);
}

TEST_F(TTaskListTest, LoadingDropsLinesWhoseResumeFileIsGone) {
    Add("http://l/1", "keep.bin");
    Add("http://l/2", "gone.bin");
    manager_.reset();
    fs::remove(dir_ / "gone.bin.cf.cfg");
    auto fresh = std::make_unique<TTaskManager>();
    fresh->SetDownListFileName((dir_ / "data" / "downlist.dat").string());
    fresh->SetActive(true);
    EXPECT_EQ(fresh->TaskCount(), 1);
    EXPECT_EQ(fresh->GetTask(0)->Param().SourceUrl, "http://l/1");
    // Not asked to start: a loaded task stays Stopped.
    EXPECT_EQ(fresh->GetTask(0)->State(), TTaskState::Stopped);
    fresh->SetActive(false);
    const auto lines = ReadDownList(dir_ / "data" / "downlist.dat");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], (dir_ / "keep.bin").string() + ".cf.cfg");
}

// A run that ends between writing a new task's resume file and listing it
// leaves the file unlisted: adding the same download again resumes it.
TEST_F(TTaskListTest, AnUnlistedResumeFileIsResumedByTheSameDownloadOnly) {
    Add("http://u/movie", "movie.bin");
    manager_.reset();
    fs::remove(dir_ / "data" / "downlist.dat");
    manager_ = std::make_unique<TTaskManager>();
    manager_->SetDownListFileName((dir_ / "data" / "downlist.dat").string());

    TDownTaskParam other;
    TDownTask* stranger = Add("http://u/other", "movie.bin", &other);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(other.AddResult, kAddResultNew);
    EXPECT_EQ(stranger->Param().FileName, "movie (1).bin");

    TDownTaskParam same;
    TDownTask* resumed = Add("http://u/movie", "movie.bin", &same);
    ASSERT_NE(resumed, nullptr);
    EXPECT_NE(resumed, stranger);
    EXPECT_EQ(same.AddResult, kAddResultExisting);
    EXPECT_EQ(resumed->Param().DestFileName, (dir_ / "movie.bin").string());
    EXPECT_EQ(resumed->Param().SourceUrl, "http://u/movie");
    EXPECT_EQ(manager_->TaskCount(), 2);
    const auto lines = ReadDownList(dir_ / "data" / "downlist.dat");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), (dir_ / "movie.bin").string() + ".cf.cfg"), 1);
}

// The session thread replaces the identity while the engine reads it: a
// reader sees one whole identity, never fields of two.
TEST(SelfInfoTest, ReadersSeeWholeIdentities) {
    TTaskManager manager;
    auto identity = [](std::uint32_t n) {
        TSelfInfo info;
        info.UserId = n;
        info.FirstIp = n * 3;
        info.FirstPort = static_cast<std::uint16_t>(n);
        info.SecondIp = n * 5;
        info.CmdServerPort = static_cast<std::uint16_t>(n + 1);
        info.NatType = static_cast<std::uint8_t>(n % 5);
        return info;
    };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint32_t n = 1; n <= 20000; ++n) {
            manager.SetSelfInfo(identity(n));
        }
        done = true;
    });
    int torn = 0;
    while (!done.load()) {
        const TSelfInfo seen = manager.SelfInfo();
        const TSelfInfo whole = identity(seen.UserId);
        if (seen.UserId != 0 &&
            (seen.FirstIp != whole.FirstIp || seen.FirstPort != whole.FirstPort ||
             seen.SecondIp != whole.SecondIp || seen.CmdServerPort != whole.CmdServerPort ||
             seen.NatType != whole.NatType)) {
            ++torn;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(manager.SelfInfo().UserId, 20000U);
    EXPECT_EQ(manager.SelfInfo().CmdServerPort, 20001);
}

// Names reported by peers: a name takes over when it gains more votes than
// any before it, names stay names, and the votes close at five.
TEST_F(TTaskListTest, PeersVoteForTheFileNameUntilOneNameHasFiveVotes) {
    TDownTask* task = Add("http://v/1", "first.bin");
    ASSERT_NE(task, nullptr);
    struct TStep {
        const char* Vote;
        const char* Expected; // FileName after the vote
    };
    const std::array<TStep, 12> steps{{
        {"second.bin", "first.bin"}, // one vote each: the first name stays
        {"second.bin", "second.bin"},
        {"", "second.bin"},
        {"../up/third.bin", "second.bin"},
        {"../up/third.bin", "second.bin"}, // a tie is not more
        {"../up/third.bin", "_._up_third.bin"},
        {"second.bin", "_._up_third.bin"},
        {"_._up_third.bin", "_._up_third.bin"}, // the same name once neutralised
        {"_._up_third.bin", "_._up_third.bin"},
        {"second.bin", "_._up_third.bin"}, // four votes against five: closed
        {"second.bin", "_._up_third.bin"},
        {"second.bin", "_._up_third.bin"},
    }};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        task->VoteFileName(steps[i].Vote);
        const TDownTaskParam param = task->Param();
        EXPECT_EQ(param.FileName, steps[i].Expected);
        EXPECT_EQ(param.DestFileName, (dir_ / steps[i].Expected).string());
    }

    // At most ten names are held: an eleventh never counts.
    TDownTask* crowded = Add("http://v/2", "crowded.bin");
    ASSERT_NE(crowded, nullptr);
    for (int n = 0; n < 9; ++n) {
        crowded->VoteFileName("name" + std::to_string(n) + ".bin");
    }
    crowded->VoteFileName("late.bin");
    crowded->VoteFileName("late.bin");
    EXPECT_EQ(crowded->Param().FileName, "crowded.bin");
    crowded->VoteFileName("name0.bin");
    EXPECT_EQ(crowded->Param().FileName, "name0.bin");

    // A task loaded from its resume file keeps its name.
    manager_.reset();
    manager_ = std::make_unique<TTaskManager>();
    manager_->SetDownListFileName((dir_ / "data" / "downlist.dat").string());
    manager_->SetActive(true);
    TDownTask* loaded = nullptr;
    manager_->FindTaskByUrl("http://v/2", &loaded);
    ASSERT_NE(loaded, nullptr);
    for (int n = 0; n < 3; ++n) {
        loaded->VoteFileName("other.bin");
    }
    EXPECT_EQ(loaded->Param().FileName, "name0.bin");
    manager_->SetActive(false);
}

TEST(DownListTest, LinesRoundTripInCodePage936WithCrLf) {
    TTempDir dir;
    const fs::path file = dir / "sub" / "downlist.dat";
    const std::vector<std::string> lines{"/home/用户/下载/电影.avi.cf.cfg", "/tmp/a b.bin.cf.cfg"};
    ASSERT_TRUE(WriteDownList(file, lines));
    const std::vector<std::byte> bytes = ReadFileBytes(file);
    const std::string raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(raw.find("用户"), std::string::npos) << "not converted from UTF-8";
    EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
    EXPECT_EQ(ReadDownList(file), lines);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    TDownList list;
    list.SetFileName(file);
    EXPECT_TRUE(list.AddLine(lines[1]));
    EXPECT_EQ(list.Load().size(), 2U);
    EXPECT_TRUE(list.RemoveLine(lines[0]));
    EXPECT_EQ(list.Load(), std::vector<std::string>{lines[1]});
    EXPECT_TRUE(ReadDownList(dir / "missing.dat").empty());
}

TEST(SpeedInfoTest, NeverWritesPastFiftyEntries) {
    TDownSpeedInfos infos;
    int filled = 0;
    for (int i = 0; i < 60; ++i) {
        if (TSpeedInfo* info = infos.Next()) {
            info->UserId = i;
            ++filled;
        }
    }
    EXPECT_EQ(filled, 50);
    EXPECT_EQ(infos.InfoCount, 50);
    EXPECT_EQ(infos.Infos.back().UserId, 49);
}

TEST(TaskStateTest, TextsAndRunningSlots) {
    struct TCase {
        TTaskState State;
        const char* Text;
        bool Running;
    };
    constexpr std::array kCases{
        TCase{TTaskState::Initializing, "初始化", true}, TCase{TTaskState::Waiting, "等待", false},
        TCase{TTaskState::Connecting, "连接", true},     TCase{TTaskState::Downloading, "下载", true},
        TCase{TTaskState::Verifying, "校验", true},      TCase{TTaskState::Stopped, "停止", false},
        TCase{TTaskState::Completed, "完成", false},     TCase{TTaskState::Failed, "失败", false},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Text);
        EXPECT_STREQ(TaskStateText(c.State), c.Text);
        EXPECT_EQ(StateCountsAsRunning(c.State), c.Running);
    }
}

// The budget of a second in tenths: they add up to the limit exactly (a
// remainder lost or doubled would change the limit), a debt is paid from the
// next slices, and what is not used never piles up into a burst.
TEST(BudgetSlices, AddUpToTheLimitCarryDebtsAndNeverPileUp) {
    for (const std::int32_t perSecond : {1, 5, 7, 999, 1000, 20480, 2147483646}) {
        std::int64_t sum = 0;
        for (std::uint32_t i = 0; i < kBudgetSlices; ++i) {
            sum += BudgetSlice(perSecond, i);
        }
        EXPECT_EQ(sum, perSecond) << perSecond;
    }
    EXPECT_EQ(BudgetSlice(kUnlimitedBandwidth, 3), kUnlimitedBandwidth);
    struct TCase {
        std::int32_t Current;
        std::int32_t PerSecond;
        std::uint32_t Slice;
        std::int32_t Expected;
    };
    const std::vector<TCase> cases{
        {0, 1000, 0, 100},                   // an empty budget gets its slice
        {-250, 1000, 0, -150},               // a read beyond the budget is paid back
        {150, 1000, 0, 200},                 // unused: kept up to two slices
        {5000, 1000, 0, 200},                // however much was left
        {kUnlimitedBandwidth, 1000, 0, 100}, // a limit set while unlimited starts afresh
        {30, kUnlimitedBandwidth, 0, kUnlimitedBandwidth},
        {0, 5, 1, 1}, // a limit below the slice count moves in some slices
        {1, 5, 1, 2},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(RefilledBudget(c.Current, c.PerSecond, c.Slice), c.Expected)
            << c.Current << " " << c.PerSecond << " " << c.Slice;
    }
}

} // namespace
} // namespace ravix::test
