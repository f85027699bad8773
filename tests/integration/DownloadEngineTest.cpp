// Whole downloads through the task manager from real loopback servers: every
// finished file must equal its source byte for byte, leave no temp or resume
// file behind and be gone from downlist.dat; a file that does not verify must
// never be reported finished.

#include "core/CmdConstUnit.h"
#include "core/SHA1.h"
#include "engine/BlockGeometry.h"
#include "engine/DownList.h"
#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using TEngineTest = TEngineFixture;

// Name is both the served file's name and the name the download is given.
struct TSizeCase {
    const char* Name;
    std::int64_t Size;
};

// Sizes at the piece and segment boundaries, and a last segment that is short.
constexpr std::array kSizes{
    TSizeCase{"one.bin", 1},
    TSizeCase{"p1023.bin", 1023},
    TSizeCase{"p1024.bin", 1024},
    TSizeCase{"p1025.bin", 1025},
    TSizeCase{"seg1.bin", kSegment},
    TSizeCase{"seg3.bin", 3 * kSegment},
    TSizeCase{"seg3short.bin", 3 * kSegment + 1000},
    TSizeCase{"seg5odd.bin", 5 * kSegment - 1},
};

// Pairs each served name with the exact bytes written, so a delivered file can be compared with
// its source.
struct TServed {
    std::string Name;
    std::vector<std::byte> Bytes;
};

// Writes one pattern file per size case into root, each with its own seed (1, 2, …), so no two
// files share content.
std::vector<TServed> MakeFiles(const fs::path& root) {
    std::vector<TServed> files;
    std::uint64_t seed = 1;
    for (const TSizeCase& c : kSizes) {
        files.push_back(
            TServed{c.Name, MakePatternFile(root / c.Name, static_cast<std::uint64_t>(c.Size), seed++)});
    }
    return files;
}

// All tasks are added before any is waited on, so they run side by side; urlOf lets one helper
// serve both nginx and FTP. The test argument is unused.
void DownloadAll(TEngineTest& test, const std::function<std::string(const std::string&)>& urlOf,
                 const std::vector<TServed>& files, int workers, TTaskManager& manager,
                 const std::function<TDownTask*(const std::string&, const std::string&)>& add,
                 const std::function<void(TDownTask*, const std::vector<std::byte>&)>& expect) {
    (void)test;
    // The worker count is set before the manager is made active, so every task starts with it.
    manager.Tuning.MaxWorkersPerSource = workers;
    manager.SetActive(true);
    std::vector<TDownTask*> tasks;
    for (const TServed& file : files) {
        tasks.push_back(add(urlOf(file.Name), file.Name));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].Name);
        // An ASSERT here returns only from DownloadAll; the calling test goes on to its own
        // checks.
        ASSERT_NE(tasks[i], nullptr);
        // Each file's 60 s wait starts when the one before it finished, so later files have had
        // longer to run.
        ASSERT_TRUE(WaitUntil([&] { return Finished(tasks[i]); }, 60s))
            << "state " << TaskStateText(tasks[i]->State()) << " " << tasks[i]->FailReason();
        expect(tasks[i], files[i].Bytes);
    }
}

TEST_F(TEngineTest, HttpDownloadsAreByteIdenticalWithOneAndTwoWorkers) {
    TTempDir root;
    const std::vector<TServed> files = MakeFiles(root.Path());
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    // The nginx server and the served files are made before the loop and outlive the teardown and
    // setup done for each worker count.
    for (const int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        TearDown();
        SetUp();
        // A separate target folder per pass keeps the second pass from finding the first pass's
        // finished files.
        target_ = dir_ / ("down" + std::to_string(workers));
        fs::create_directories(target_);
        DownloadAll(
            *this, [&](const std::string& name) { return nginx.Url("/" + name); }, files, workers, *manager_,
            [this](const std::string& url, const std::string& name) { return Add(url, name); },
            [this](TDownTask* task, const std::vector<std::byte>& bytes) { ExpectDelivered(task, bytes); });
        // One finish report for every file in this pass, with none missing and none repeated.
        EXPECT_EQ(FinishCount(), files.size());
    }
}

TEST_F(TEngineTest, FtpDownloadsAreByteIdentical) {
    TTempDir root;
    const std::vector<TServed> files = MakeFiles(root.Path());
    TPyFtpOptions options;
    options.AnonymousHome = root.Path();
    // pyftpdlib serves root anonymously; two workers per source test ranged FTP fetches.
    TPyFtpServer ftp(options);
    ASSERT_TRUE(ftp.Start());
    DownloadAll(
        *this, [&](const std::string& name) { return ftp.Url("/" + name); }, files, 2, *manager_,
        [this](const std::string& url, const std::string& name) { return Add(url, name); },
        [this](TDownTask* task, const std::vector<std::byte>& bytes) { ExpectDelivered(task, bytes); });
}

// Servers that answer ranges with the whole file, or drop connections in the
// middle of a range, still give the exact file.
TEST_F(TEngineTest, MisbehavingServersStillGiveTheExactFile) {
    TScriptedHttpServer server;
    struct TCase {
        const char* Name;
        THttpScript Script;
        std::uint64_t DropAfter;
        bool WithoutRestart; // the task needs no stall restart to finish
    };
    constexpr std::array kCases{
        TCase{"whole.bin", THttpScript::IgnoreRange, 0, true},
        TCase{"drops.bin", THttpScript::DropAfter, 300000, false},
    };
    // A short stall interval makes a dropped connection's stall get restarted quickly.
    manager_->Tuning.StallInterval = 500;
    manager_->SetActive(true);
    std::uint64_t seed = 40;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        TScriptedRoute route;
        route.Script = c.Script;
        // Four segments plus 123 bytes, so the last segment is short; the seed goes up per case.
        route.Body = PatternBytes(0, static_cast<std::size_t>(4 * kSegment + 123), seed++);
        route.DropAfterBytes = c.DropAfter;
        server.SetRoute(std::string("/") + c.Name, route);
        TDownTask* task = Add(server.Url(std::string("/") + c.Name), c.Name);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
            << TaskStateText(task->State()) << " " << task->FailReason();
        ExpectDelivered(task, route.Body);
        // Only whole.bin must keep its full restart budget. Drops may cost restarts, so that case
        // is not checked.
        if (c.WithoutRestart) {
            EXPECT_EQ(task->RestartBudget(), TDownTask::kInitialRestartBudget);
        }
    }
}

// The index server's answers, as the UDP session would hand them over.
std::vector<std::byte> UrlLookupAnswer(const std::string& url, std::int64_t size,
                                       const TSHA1Digest& fileHash) {
    // The answer is keyed by the SHA-1 of the address in lower case, so mixed-case addresses give
    // the same key.
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const TSHA1Digest urlHash = SHA1String(lower);
    std::vector<std::byte> m(73);
    TCmdStream s;
    s.InitWrite(m);
    // The first word matches the command number the answer is later passed to ProcessPeerCommand
    // with.
    s.WriteWord(25);
    s.WriteWord(0);
    s.WriteBuffer(urlHash.data(), 20);
    s.WriteInt64(size);
    // After the address hash come the size, a zero byte and the file hash.
    s.WriteByte(0);
    s.WriteBuffer(fileHash.data(), 20);
    return m;
}

std::vector<std::byte> SegmentHashes(const TSHA1Digest& fileHash, const std::vector<std::byte>& file) {
    // The count rounds up: 3 * kSegment + 10 bytes gives 4 segments, the last only 10 bytes long.
    const auto segments =
        static_cast<std::int32_t>((static_cast<std::int64_t>(file.size()) + kSegment - 1) / kSegment);
    std::vector<std::byte> m(44 + 20 * static_cast<std::size_t>(segments));
    TCmdStream s;
    s.InitWrite(m);
    s.WriteWord(36);
    s.WriteWord(0);
    s.WriteBuffer(fileHash.data(), 20);
    s.WriteInt64(static_cast<std::int64_t>(file.size()));
    // The three integers carry 0, the last segment's index and the segment count, and the digests
    // follow in order.
    s.WriteInteger(0);
    s.WriteInteger(segments - 1);
    s.WriteInteger(segments);
    for (std::int32_t i = 0; i < segments; ++i) {
        const std::size_t start = static_cast<std::size_t>(i) * kSegment;
        // min keeps the last, short segment from reading past the end of file.
        const std::size_t length = std::min<std::size_t>(kSegment, file.size() - start);
        const TSHA1Digest digest = SHA1Buffer(file.data() + start, length);
        s.WriteBuffer(digest.data(), 20);
    }
    return m;
}

class TVerifyTest : public TEngineTest {
protected:
    // Serves `good` with one byte changed in its third segment, starts the
    // download slowly and hands the task the true hashes once its file is open.
    TDownTask* StartCorrupted(TNginxServer& nginx, const fs::path& served,
                              const std::vector<std::byte>& good) {
        std::vector<std::byte> bad = good;
        // XOR with a nonzero byte always changes the byte. Offset 2 * kSegment + 77 lies in the
        // third segment, whose hash then fails.
        bad[static_cast<std::size_t>(2 * kSegment + 77)] ^= std::byte{0x5A};
        WriteFileBytes(served, bad);
        manager_->SetMaxDownBandwide(64); // KiB/s, until the hashes are in
        manager_->SetActive(true);
        TDownTask* task = Add(nginx.Url("/" + served.filename().string()), served.filename().string());
        // The hashes are handed over only once the file is open; on a timeout the helper records
        // the failure and returns null for the caller's ASSERT_NE.
        if (task == nullptr || !WaitUntil([&] { return task->FileOpened(); }, 20s)) {
            ADD_FAILURE() << "the task did not open its file";
            return nullptr;
        }
        const TSHA1Digest fileHash = SHA1Buffer(good.data(), good.size());
        // The task's own SourceUrl is used, so the lookup answer's address hash matches what the
        // task asked about.
        const std::string url = task->Param().SourceUrl;
        const auto lookup = UrlLookupAnswer(url, static_cast<std::int64_t>(good.size()), fileHash);
        // The lookup answer goes in before the segment hashes, and both are built from the good
        // bytes, not the served ones.
        manager_->ProcessPeerCommand(25, 0, 0, lookup);
        const auto hashes = SegmentHashes(fileHash, good);
        manager_->ProcessPeerCommand(36, 0, 0, hashes);
        manager_->SetMaxDownBandwide(0);
        return task;
    }
};

TEST_F(TVerifyTest, CorruptedSegmentIsResetAndFetchedAgain) {
    TTempDir root;
    const fs::path served = root / "movie.bin";
    const std::vector<std::byte> good = PatternBytes(0, static_cast<std::size_t>(4 * kSegment), 7);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    TDownTask* task = StartCorrupted(nginx, served, good);
    ASSERT_NE(task, nullptr);
    // The server mends its file once the task has seen the bad segment.
    ASSERT_TRUE(WaitUntil([&] { return task->SegmentResets() > 0 || task->VerifyRestarts() > 0; }, 30s));
    WriteFileBytes(served, good);
    ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
        << TaskStateText(task->State()) << " " << task->FailReason();
    ExpectDelivered(task, good);
    // Exactly one finish: the reset segment must not make the task report completion twice.
    EXPECT_EQ(FinishCount(), 1U);
}

TEST_F(TVerifyTest, FileThatNeverVerifiesEndsFailedWithEverythingKept) {
    TTempDir root;
    const fs::path served = root / "broken.bin";
    const std::vector<std::byte> good = PatternBytes(0, static_cast<std::size_t>(3 * kSegment + 10), 9);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    TDownTask* task = StartCorrupted(nginx, served, good);
    ASSERT_NE(task, nullptr);
    // The served file is never mended, so every verification fails until the task gives up.
    ASSERT_TRUE(WaitUntil([&] { return task->State() == TTaskState::Failed; }, 120s))
        << TaskStateText(task->State());
    const TDownTaskParam param = task->Param();
    EXPECT_FALSE(fs::exists(target_ / "broken.bin"));
    EXPECT_TRUE(fs::exists(param.TempFileName));
    EXPECT_TRUE(fs::exists(param.CfgFileName));
    EXPECT_EQ(FinishCount(), 0U);
    const auto lines = ReadDownList(data_ / "downlist.dat");
    // The failed task stays listed exactly once in downlist.dat, so a later run can still resume
    // it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), param.CfgFileName), 1);
    // transitions_ is filled from engine threads under mutex_, so it is read under the same lock.
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count_if(transitions_.begin(), transitions_.end(),
                            [](const auto& t) { return t.second == TTaskState::Completed; }),
              0);
}

// Without a service to find peers, the server's verdict decides: a missing file
// fails the task at once, a passing fault only after three tries, and the
// reason is the task's for whoever shows it.
TEST_F(TEngineTest, ATaskNoSourceCanServeFailsWithTheServersReason) {
    struct TCase {
        std::string Path;
        TScriptedRoute Route;
        std::string Reason; // empty: completes
        std::size_t Requests;
    };
    const std::vector<std::byte> body = PatternBytes(0, 40000, 12);
    // NotFound fails after one request. A 503 that never ends fails after three tries with the
    // status in the reason. Two 503s then success completes on the third request.
    const std::vector<TCase> cases{
        {"/missing.bin", {.Script = THttpScript::NotFound}, "not found on the server", 1},
        {"/always-503.bin",
         {.Body = body, .FailFirst = 1000},
         "server refused the request (HTTP status 503)",
         3},
        {"/twice-503.bin", {.Body = body, .FailFirst = 2}, "", 3},
    };
    TScriptedHttpServer server;
    manager_->SetActive(true);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        server.SetRoute(c.Path, c.Route);
        server.ClearRequests();
        TDownTask* task = Add(server.Url(c.Path), c.Path.substr(1));
        ASSERT_NE(task, nullptr);
        if (c.Reason.empty()) {
            ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 30s));
            ExpectDelivered(task, body);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return task->State() == TTaskState::Failed; }, 30s));
            EXPECT_EQ(task->FailReason(), c.Reason);
            EXPECT_EQ(server.Requests().size(), c.Requests);
        }
        // This lower bound also holds for the completing case, which needs its two failed tries
        // first.
        EXPECT_GE(server.Requests().size(), c.Requests);
        // The task is deleted so that the next case's route is fetched by a new task.
        manager_->DeleteDownTask(task, true);
    }
}

// A service is configured but its session never comes online, so no index
// server is known to ask: the peer side settles after its tries all the same,
// and the reason says why no peer was found.
TEST_F(TEngineTest, WhileTheServiceNeverComesOnlineALinkEndsWithThatReason) {
    // A short index wait makes the peer side use up its tries quickly.
    manager_->Tuning.IndexAnswerWait = 300;
    // A service is reported present, but no command address is ever given, so no index server can
    // be asked.
    manager_->OnHasPeerService = [](TTaskManager&) { return true; };
    manager_->OnGetCmdAddr = [](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t&, std::uint16_t&) {
        return false;
    };
    TScriptedHttpServer server;
    server.SetRoute("/missing.bin", {.Script = THttpScript::NotFound});
    TDownTaskParam link;
    // The link has no server to fetch from; its size and hash match FileSize and FileHash below.
    link.SourceUrl = "ravix://|file|nobody.bin|5000|" + DigestToHex(SHA1String("nobody")) + "|/";
    link.FileName = "nobody.bin";
    link.FileSize = 5000;
    link.FileHash = SHA1String("nobody");
    link.DestFileName = (target_ / "nobody.bin").string();
    struct TCase {
        TDownTaskParam Param;
        std::string Reason;
    };
    // One case has a server that says not found, the other only peers to try; both must fail with
    // the missing-answer reason.
    const std::vector<TCase> cases{
        {UrlTaskParam(server.Url("/missing.bin"), "missing.bin", target_),
         "not found on the server, and no peer has the file (the service gave no answer)"},
        {link, "no peer has the file (the service gave no answer)"},
    };
    manager_->SetActive(true);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Param.SourceUrl);
        TDownTaskParam param = c.Param;
        TDownTask* task = manager_->AddDownTask(param);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return task->State() == TTaskState::Failed; }, 60s))
            << TaskStateText(task->State());
        EXPECT_EQ(task->FailReason(), c.Reason);
    }
}

// Tries made while the session was offline do not use up the look-up: once an
// index server is known, the address is asked about.
TEST_F(TEngineTest, ASessionComingOnlineLateStillHasTheIndexAskedAboutTheAddress) {
    manager_->Tuning.IndexAnswerWait = 100;
    // The huge stall interval keeps stall restarts out of this test.
    manager_->Tuning.StallInterval = 600000;
    std::atomic<bool> online{false};
    FakeSession(online);
    // The server gives its headers and then nothing: the task lives on its server source.
    TScriptedHttpServer server;
    server.SetRoute(
        "/slow.bin",
        {.Script = THttpScript::Stall, .Body = PatternBytes(0, 3 * kSegment, 8), .StallAfterBytes = 0});
    manager_->SetActive(true);
    TDownTask* task = Add(server.Url("/slow.bin"), "slow.bin");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return task->FileOpened(); }, 20s));
    // Many more waits than the look-up has tries.
    std::this_thread::sleep_for(1500ms);
    // The session comes online only after many index waits have passed.
    online = true;
    EXPECT_TRUE(WaitUntil([&] { return SentCount(CMD_URL_LOOKUP) > 0; }, 20s));
    // The late look-up must not have failed the task meanwhile.
    EXPECT_NE(task->State(), TTaskState::Failed) << task->FailReason();
}

// A server that sends nothing: the task restarts after each stall interval
// until its restart budget is spent, then it waits.
TEST_F(TEngineTest, StalledTaskRestartsUntilItsBudgetIsSpent) {
    TScriptedHttpServer server;
    TScriptedRoute route;
    route.Script = THttpScript::Stall;
    route.Body = PatternBytes(0, 100000, 3);
    // StallAfterBytes 0 makes the server send no body byte at all.
    route.StallAfterBytes = 0;
    server.SetRoute("/stall.bin", route);
    // A short stall interval lets the whole restart budget be spent within the wait.
    manager_->Tuning.StallInterval = 150;
    manager_->SetActive(true);
    TDownTask* task = Add(server.Url("/stall.bin"), "stall.bin");
    ASSERT_NE(task, nullptr);
    // A stall restart is seen as a move from Connecting or Downloading back to Initializing.
    auto stallRestarts = [this] {
        const std::lock_guard lock(mutex_);
        return std::count_if(transitions_.begin(), transitions_.end(), [](const auto& t) {
            return (t.first == TTaskState::Connecting || t.first == TTaskState::Downloading) &&
                   t.second == TTaskState::Initializing;
        });
    };
    // The task has spent its budget and has gone from an active state to Waiting rather than
    // restarting again.
    auto waitedAfterBudget = [&] {
        const std::lock_guard lock(mutex_);
        return task->RestartBudget() == 0 &&
               std::any_of(transitions_.begin(), transitions_.end(), [](const auto& t) {
                   return (t.first == TTaskState::Connecting || t.first == TTaskState::Downloading) &&
                          t.second == TTaskState::Waiting;
               });
    };
    ASSERT_TRUE(WaitUntil(waitedAfterBudget, 60s)) << "budget " << task->RestartBudget();
    // Each restart spends one unit, so the count equals the starting budget exactly.
    EXPECT_EQ(stallRestarts(), TDownTask::kInitialRestartBudget);
    EXPECT_FALSE(fs::exists(target_ / "stall.bin"));
    // Stopping gives the budget back.
    {
        const std::lock_guard listLock(manager_->TaskListLock());
        task->Stop();
    }
    EXPECT_EQ(task->RestartBudget(), TDownTask::kInitialRestartBudget);
    EXPECT_EQ(task->State(), TTaskState::Stopped);
}

} // namespace
} // namespace ravix::test
