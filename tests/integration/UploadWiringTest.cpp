// The data module's uploads end to end: log-in and upload servers from the real ravixd,
// the upload to pyftpdlib on loopback, the history row and the finish message.

#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/SHA1.h"
#include "integration/UploadService.h"
#include "platform/PlatformTestSupport.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"
#include "upload/FtpUpTaskManager.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts pyftpdlib and ravixd in SetUp. The data module is built only by Start, so a
// test can build it a second time. TearDown destroys it while the services and sandbox still
// exist.
class UploadWiringTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.Start(ftpHome_.Path())); }

    void TearDown() override { dm_.reset(); }

    // Keep-alive and UDP are switched off, and the web API is pointed at the loopback ravixd
    // before the engine starts.
    TDM& Start() {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options);
        dm_->SetWebApiUrl(service_.Service().WebUrl());
        dm_->StartEngine();
        return *dm_;
    }

    // The upload record the new-upload dialog makes for `path` and the first server.
    static TUpTaskParam Record(const TUploadServerList& servers, const fs::path& path) {
        // UpType 1, with the first listed server and its FTP login. RemoteDir "upload" puts the
        // file under ftpHome_/upload, and the state path is derived from the local path and the
        // server label.
        TUpTaskParam p;
        p.UpType = 1;
        p.LocalPath = path.string();
        p.RemoteName = path.filename().string();
        p.FileSize = static_cast<std::int64_t>(fs::file_size(path));
        p.Host = servers.Config.Addresses.at(0);
        p.Port = servers.Config.Ports.at(0);
        p.UserName = servers.Config.UserName;
        p.Password = servers.Config.Password;
        p.RemoteDir = "upload";
        p.ServerLabel = servers.Config.Descriptions.at(0);
        p.StatePath = DefaultUpStatePath(p.LocalPath, p.ServerLabel);
        return p;
    }

    // Every WM_TASK_FINISHED for an upload within `wait`.
    static std::vector<TAppMessage> UploadFinishes(std::chrono::milliseconds wait) {
        // Waits out the whole window and collects every upload finish in it, discarding other
        // messages.
        std::vector<TAppMessage> found;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto message = AppMessages().Take(100ms); message && message->Id == WM_TASK_FINISHED) {
                found.push_back(*message);
            }
        }
        return found;
    }

    // Stops at the first finish or at the limit and reports whether a finish arrived.
    static bool WaitForFinish(std::vector<TAppMessage>& found, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (found.empty() && std::chrono::steady_clock::now() < deadline) {
            if (auto message = AppMessages().Take(100ms); message && message->Id == WM_TASK_FINISHED) {
                found.push_back(*message);
            }
        }
        return !found.empty();
    }

    TAppSandbox root_;
    TTempDir ftpHome_;
    TUploadService service_;
    std::unique_ptr<TDM> dm_;
};

TEST_F(UploadWiringTest, AFinishedUploadGetsOneHistoryRowAndOneMessage) {
    TDM& dm = Start();
    ASSERT_TRUE(dm.StartLogin("alice", "open sesame"));
    ASSERT_TRUE(dm.WaitLoginDone(60s));
    const std::optional<TUploadServerList> servers = dm.UploadServers();
    ASSERT_TRUE(servers.has_value());
    ASSERT_EQ(servers->Result, TFtpConfigResult::Filled);

    const fs::path local = root_ / "local" / "report.bin";
    fs::create_directories(local.parent_path());
    // The bytes written are kept and later compared with the FTP server's copy and hashed for the
    // history row.
    const std::vector<std::byte> content = MakePatternFile(local, 700'000, 3);
    TUpTaskParam param = Record(*servers, local);
    ASSERT_NE(dm.FTPUpFileManager().AddUpTask(param), nullptr);

    std::vector<TAppMessage> finishes;
    ASSERT_TRUE(WaitForFinish(finishes, 60s));
    // A second finish of the same upload would come right behind the first.
    for (const TAppMessage& late : UploadFinishes(1500ms)) {
        finishes.push_back(late);
    }
    ASSERT_EQ(finishes.size(), 1U);
    // A finish must carry WParam 2, a nonzero LParam, and the local path as its text.
    EXPECT_EQ(finishes[0].WParam, 2);
    EXPECT_NE(finishes[0].LParam, 0);
    EXPECT_EQ(finishes[0].Text, local.string());
    EXPECT_TRUE(ReadFileBytes(ftpHome_ / "upload" / "report.bin") == content);

    const std::vector<TUpHistoryRow> rows = dm.DBManager()->QueryUpHistory();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].FileName, local.string());
    EXPECT_EQ(rows[0].FileSize, 700'000);
    // The upload hashed what it sent: the row has the file's digest.
    EXPECT_EQ(rows[0].FileHash, DigestToHex(SHA1Buffer(content)));
    EXPECT_EQ(rows[0].SourceUrl, "");
    EXPECT_EQ(rows[0].UpType, 1);
    EXPECT_GT(rows[0].BeginTime, 0.0);
    EXPECT_LE(rows[0].BeginTime, rows[0].FinishTime);
}

TEST_F(UploadWiringTest, UploadingTheSameFileAgainKeepsOneRow) {
    TDM& dm = Start();
    ASSERT_TRUE(dm.StartLogin("alice", "open sesame"));
    ASSERT_TRUE(dm.WaitLoginDone(60s));
    const std::optional<TUploadServerList> servers = dm.UploadServers();
    ASSERT_TRUE(servers.has_value());
    const fs::path local = root_ / "again.bin";
    MakePatternFile(local, 5000, 9);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TUpTaskParam param = Record(*servers, local);
        ASSERT_NE(dm.FTPUpFileManager().AddUpTask(param), nullptr);
        std::vector<TAppMessage> finishes;
        ASSERT_TRUE(WaitForFinish(finishes, 60s));
        // The finished task leaves the list at a tick: the second round is a new task.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The finished task is removed only on a later tick, so the loop polls until the list is
        // empty, giving the second round a new task.
        while (dm.FTPUpFileManager().UpTaskCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(dm.FTPUpFileManager().UpTaskCount(), 0);
    }
    // Two uploads of the same file still leave a single history row.
    EXPECT_EQ(dm.DBManager()->QueryUpHistory().size(), 1U);
}

TEST_F(UploadWiringTest, TheDataModuleLoadsUnfinishedUploadsAtTheNextStart) {
    {
        TDM& dm = Start();
        // The manager's upload limit follows the system option UpTaskNum.
        EXPECT_EQ(dm.FTPUpFileManager().MaxUpCount(), dm.SysParam().UpTaskNum);
        // Nothing listens on port 1: the task stays unfinished.
        const fs::path local = root_ / "later.bin";
        MakePatternFile(local, 1000, 1);
        TUpTaskParam p;
        p.LocalPath = local.string();
        p.RemoteName = "later.bin";
        p.Host = "127.0.0.1";
        p.Port = 1;
        p.UserName = "u";
        p.Password = "p";
        p.RemoteDir = "upload";
        p.ServerLabel = "nowhere";
        p.StatePath = DefaultUpStatePath(p.LocalPath, p.ServerLabel);
        ASSERT_NE(dm.FTPUpFileManager().AddUpTask(p), nullptr);
        // Destroying the module inside the block writes the unfinished task to UpList.dat, and the
        // reference dm is not used after this point.
        dm_.reset();
    }
    EXPECT_TRUE(fs::exists(root_.Data() / "UpList.dat"));
    TDM& dm = Start();
    // The new module reloads the one unfinished task with its local path.
    ASSERT_EQ(dm.FTPUpFileManager().UpTaskCount(), 1);
    EXPECT_EQ(dm.FTPUpFileManager().Infos().at(0).Param.LocalPath, (root_ / "later.bin").string());
}

} // namespace
} // namespace ravix::test
