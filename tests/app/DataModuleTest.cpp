#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/CreateDownTask.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/SHA1.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"
#include "platform/PlatformTestSupport.h"
#include "sources/FtpClass.h"
#include "sources/ResolveUrlClass.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first message `id` posted within a minute; others are passed over.
std::optional<TAppMessage> TakeMessage(std::uint32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<TAppMessage> message = AppMessages().Take(100ms);
        if (message && message->Id == id) {
            return message;
        }
    }
    return std::nullopt;
}

std::string ReadFileText(const fs::path& path) {
    if (!fs::exists(path)) {
        return "(no file)";
    }
    const std::vector<std::byte> bytes = ReadFileBytes(path);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(DeriveFileNameTest, NamesFromAddresses) {
    struct TCase {
        const char* Url;
        const char* Name;
    };
    const std::array cases{
        TCase{"http://host/dir/a%20b.zip?x=1", "a b.zip"},
        TCase{"http://host/dir/", ""},
        TCase{"  http://host/x/file.iso \t", "file.iso"},
        TCase{"http://host/a%3Ab%2Ac.txt", "a_b_c.txt"},
        // Decoded before it is cut: an encoded '/' separates, an encoded '\' is replaced.
        TCase{"http://host/a%2Fb%5Cc.txt", "b_c.txt"},
        TCase{"http://host/dir/..", ""},
        TCase{"http://host/dir/%2E%2E?x", ""},
        TCase{"ftp://host/pub/x.tar.gz?", "x.tar.gz"},
        TCase{"http://host/%E4%B8%AD%E6%96%87.txt", "中文.txt"},
        TCase{"http://host/q?name=/etc/passwd", "q"},
        // Encoded control bytes, hidden names and the engine's own names.
        TCase{"http://host/a%07b%1B%5B2J.bin", "a_b_[2J.bin"},
        TCase{"http://host/%2Eprofile", "_profile"},
        TCase{"http://host/file.bin.cf.cfg", "file.bin.cf_cfg"},
        TCase{"http://host/_tmp_file.bin", "_tmp-file.bin"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(DeriveFileName(c.Url), c.Name);
    }
}

TEST(DeriveFileNameTest, TargetPathWithAndWithoutDelimiter) {
    EXPECT_EQ(TargetPathIn("/d/Downloads", "a b.zip"), "/d/Downloads/a b.zip");
    EXPECT_EQ(TargetPathIn("/d/Downloads/", "a b.zip"), "/d/Downloads/a b.zip");
}

// A data module on a temp data folder; nothing touches the real home folder.
class DataModuleTest : public testing::Test {
protected:
    ~DataModuleTest() override { dm_.reset(); }

    TDM& Start(const std::string& downDir) {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        TDMHooks hooks;
        hooks.CreateTask.AskYesNo = [this](const std::string& text, const std::string& caption) {
            questions_.push_back(caption + ": " + text);
            return answerYes_;
        };
        hooks.CreateTask.ShowHintBox = [this](const std::string& text, const std::string&) {
            hints_.push_back(text);
        };
        dm_ = std::make_unique<TDM>(options, std::move(hooks));
        dm_->SysParam().DownDir = downDir;
        dm_->StartEngine();
        return *dm_;
    }

    TAppSandbox root_;
    std::unique_ptr<TDM> dm_;
    bool answerYes_ = false;
    std::vector<std::string> questions_;
    std::vector<std::string> hints_;
};

// Nothing listens on port 1: the tasks these tests add never download.
constexpr const char* kDeadServer = "http://127.0.0.1:1/dir/";

TEST_F(DataModuleTest, DownloadFolderWithAndWithoutTrailingDelimiter) {
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("suffix [" + suffix + "]");
        const fs::path down = root_ / ("down" + std::to_string(suffix.size()));
        fs::create_directories(down);
        TDM& dm = Start(down.string() + suffix);
        TDownTaskParam p;
        p.SourceUrl = std::string(kDeadServer) + "a%20b.zip?x=1";
        TDownTask* task = nullptr;
        ASSERT_TRUE(dm.CreateDownTask(p, false, true, &task));
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(p.FileName, "a b.zip");
        EXPECT_EQ(p.DestFileName, (down / "a b.zip").string());
        EXPECT_EQ(p.NeedResolve, 1);
        EXPECT_EQ(p.AddResult, kAddResultNew);
        dm_.reset();
        fs::remove_all(root_ / "data");
    }
}

TEST_F(DataModuleTest, FolderAddressIsRefused) {
    TDM& dm = Start((root_ / "down").string());
    TDownTaskParam p;
    p.SourceUrl = kDeadServer;
    EXPECT_FALSE(dm.CreateDownTask(p, false, true));
    EXPECT_EQ(dm.TaskManager().TaskCount(), 0);
    EXPECT_TRUE(hints_.empty());
}

TEST_F(DataModuleTest, DialogHookCanCancelAndRename) {
    TDMOptions options;
    options.StartKeepAlive = false;
    options.EnableUdp = false;
    TDMHooks hooks;
    int shown = 0;
    hooks.CreateTask.ShowNewTaskDialog = [&shown](TDownTaskParam& p) {
        ++shown;
        p.FileName = "  sub/renamed.bin ";
        return shown > 1; // cancelled the first time
    };
    dm_ = std::make_unique<TDM>(options, std::move(hooks));
    dm_->SysParam().DownDir = (root_ / "down").string();
    dm_->StartEngine();
    TDownTaskParam first;
    first.SourceUrl = std::string(kDeadServer) + "x.bin";
    EXPECT_FALSE(dm_->CreateDownTask(first, true, false));
    EXPECT_EQ(dm_->TaskManager().TaskCount(), 0);
    TDownTaskParam second;
    second.SourceUrl = std::string(kDeadServer) + "x.bin";
    ASSERT_TRUE(dm_->CreateDownTask(second, true, false));
    // Only the name part of what the dialog returned counts.
    EXPECT_EQ(second.DestFileName, (root_ / "down" / "renamed.bin").string());
}

TEST_F(DataModuleTest, ExistingFileQuestionAnsweredBothWaysKeepsTheFile) {
    const fs::path down = root_ / "down";
    fs::create_directories(down);
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        TDM& dm = Start(down.string());
        answerYes_ = yes;
        questions_.clear();
        const fs::path target = down / "old.bin";
        { std::ofstream(target) << "the only copy"; }
        ASSERT_GE(dm.DBManager()->AddDownHistory(target.string(), "", 13, Now(), Now(), "http://x/old.bin",
                                                 "", 0, 0),
                  0);
        TDownTaskParam p;
        p.SourceUrl = std::string(kDeadServer) + "old.bin";
        const bool added = dm.CreateDownTask(p, false, true);
        ASSERT_EQ(questions_.size(), 1U);
        EXPECT_EQ(questions_[0], "提示: 文件已经存在，是否重新下载？");
        EXPECT_EQ(p.AddResult, yes ? kAddResultNew : 3U);
        EXPECT_EQ(added, yes);
        EXPECT_EQ(dm.TaskManager().TaskCount(), yes ? 1 : 0);
        // This task never completes: the finished file must outlive it.
        EXPECT_EQ(ReadFileText(target), "the only copy");
        if (yes) {
            EXPECT_EQ(p.DestFileName, (down / "old (1).bin").string());
            EXPECT_EQ(p.FileName, "old (1).bin");
        }
        dm_.reset();
        fs::remove_all(root_ / "data");
    }
}

TEST_F(DataModuleTest, DownloadingAgainKeepsTheFinishedFileUntilTheNewOneIsWhole) {
    TTempDir web;
    const std::vector<std::byte> content = MakePatternFile(web / "file.bin", 200000, 9);
    TNginxServer nginx(web.Path());
    ASSERT_TRUE(nginx.Start());
    const fs::path down = root_ / "down";
    fs::create_directories(down);
    const fs::path target = down / "file.bin";
    { std::ofstream(target) << "the copy finished last time"; }
    TDM& dm = Start(down.string());
    ASSERT_GE(dm.DBManager()->AddDownHistory(target.string(), "", 27, Now(), Now(), nginx.Url("/file.bin"),
                                             "", 0, 0),
              0);
    answerYes_ = true;
    TDownTaskParam p;
    p.SourceUrl = nginx.Url("/file.bin");
    ASSERT_TRUE(dm.CreateDownTask(p, false, true));
    EXPECT_EQ(questions_.size(), 1U);
    EXPECT_EQ(ReadFileText(target), "the copy finished last time");
    const std::optional<TAppMessage> message = TakeMessage(WM_TASK_FINISHED);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->Text, (down / "file (1).bin").string());
    EXPECT_TRUE(ReadFileBytes(down / "file (1).bin") == content);
    EXPECT_EQ(ReadFileText(target), "the copy finished last time");
}

TEST(SameFinishedFileTest, SameSourceAndSizeOnly) {
    TTempDir root;
    const fs::path file = root / "file.bin";
    { std::ofstream(file) << "12345"; }
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct TCase {
        const char* Name;
        std::string SourceUrl;
        std::string ParamHash; // empty: none
        std::string RowUrl;
        std::string RowHash;
        std::int64_t RowSize;
        fs::path Path;
        bool Same;
    };
    const std::vector<TCase> cases{
        {"same address and size", "http://h/file.bin", "", "http://h/file.bin", hash, 5, file, true},
        {"another address", "http://h/other/file.bin", "", "http://h/file.bin", hash, 5, file, false},
        {"address differs in case", "http://h/FILE.bin", "", "http://h/file.bin", hash, 5, file, false},
        {"same hash, another address", "ravix://|file|file.bin|5|" + hash + "|/", hash, "http://h/file.bin",
         "0123456789abcdef0123456789abcdef01234567", 5, file, true},
        {"no hash on either side", "http://h/b.bin", "", "http://h/a.bin", std::string(40, '0'), 5, file,
         false},
        {"another size", "http://h/file.bin", "", "http://h/file.bin", hash, 6, file, false},
        {"file gone", "http://h/file.bin", "", "http://h/file.bin", hash, 5, root / "gone.bin", false},
        {"a folder at the path", "http://h/file.bin", "", "http://h/file.bin", hash, 5, root.Path(), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDownTaskParam param;
        param.SourceUrl = c.SourceUrl;
        if (!c.ParamHash.empty()) {
            param.FileHash = HexToDigest(c.ParamHash);
        }
        param.DestFileName = c.Path.string();
        TDownHistoryRow row;
        row.FileName = c.Path.string();
        row.SourceUrl = c.RowUrl;
        row.FileHash = c.RowHash;
        row.FileSize = c.RowSize;
        EXPECT_EQ(IsSameFinishedFile(param, row), c.Same);
    }
}

TEST_F(DataModuleTest, NoQuestionWithoutHistoryRowOrWithoutFile) {
    const fs::path down = root_ / "down";
    fs::create_directories(down);
    TDM& dm = Start(down.string());
    // On disk but never downloaded: the engine picks a free name instead.
    { std::ofstream(down / "mine.bin") << "user's file"; }
    // Downloaded once but gone from disk.
    ASSERT_GE(dm.DBManager()->AddDownHistory((down / "gone.bin").string(), "", 1, Now(), Now(), "", "", 0, 0),
              0);
    for (const char* name : {"mine.bin", "gone.bin"}) {
        SCOPED_TRACE(name);
        TDownTaskParam p;
        p.SourceUrl = std::string(kDeadServer) + name;
        EXPECT_TRUE(dm.CreateDownTask(p, false, true));
    }
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(fs::exists(down / "mine.bin"));
}

TEST_F(DataModuleTest, SameAddressTwiceHintsThatItIsDownloading) {
    TDM& dm = Start((root_ / "down").string());
    TDownTaskParam first;
    first.SourceUrl = std::string(kDeadServer) + "twice.bin";
    TDownTask* a = nullptr;
    ASSERT_TRUE(dm.CreateDownTask(first, false, true, &a));
    TDownTaskParam second;
    second.SourceUrl = first.SourceUrl;
    TDownTask* b = nullptr;
    ASSERT_TRUE(dm.CreateDownTask(second, false, true, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(second.AddResult, kAddResultExisting);
    ASSERT_EQ(hints_.size(), 1U);
    EXPECT_EQ(hints_[0], "文件【twice.bin】正在下载中");
}

TEST_F(DataModuleTest, FileLinksGiveNameSizeAndHashAndStayInTheFolder) {
    const fs::path down = root_ / "down";
    TDM& dm = Start(down.string());
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct TCase {
        std::string Link;
        std::string Name;
    };
    const std::array cases{
        TCase{"ravix://|file|movie.mkv|123456|" + hash + "|/", "movie.mkv"},
        TCase{"RAVIX://|file|../../escape.bin|10|" + std::string(hash).replace(0, 1, "1") + "|/",
              "_._.._escape.bin"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Link);
        TDownTaskParam p;
        p.SourceUrl = c.Link;
        ASSERT_TRUE(dm.CreateDownTask(p, false, false));
        EXPECT_EQ(p.NeedResolve, 0);
        EXPECT_EQ(p.FileName, c.Name);
        EXPECT_EQ(fs::path(p.DestFileName).parent_path(), down);
    }
    TDownTaskParam p;
    p.SourceUrl = cases[0].Link;
    dm.CreateDownTask(p, false, false);
    EXPECT_EQ(p.FileSize, 123456);
    EXPECT_EQ(DigestToHex(p.FileHash), hash);
}

TEST_F(DataModuleTest, FixedCredentialsAreSettingsWithDefaults) {
    {
        TDM& dm = Start((root_ / "down").string());
        dm.ApplySettings();
        EXPECT_EQ(FtpAnonymousPassword(), kDefaultFtpAnonymousPassword);
        EXPECT_EQ(PickCodeDomain(), kDefaultPickCodeDomain);
        EXPECT_EQ(dm.WebApiUrl(), "");
        dm.SetWebApiUrl("https://api.test.example/");
        dm_.reset();
    }
    TIniFile ini(root_ / "data" / "Syscfg.ini");
    ini.WriteString("NormalSet", "FtpAnonymousPassword", "me@test.example");
    ini.WriteString("NormalSet", "PickCodeDomain", "files.test.example");
    TDM& dm = Start((root_ / "down").string());
    EXPECT_EQ(FtpAnonymousPassword(), "me@test.example");
    EXPECT_EQ(PickCodeDomain(), "files.test.example");
    EXPECT_EQ(dm.WebApiUrl(), "https://api.test.example/");
    dm_.reset();
    SetFtpAnonymousPassword(kDefaultFtpAnonymousPassword);
    SetPickCodeDomain(kDefaultPickCodeDomain);
}

TEST_F(DataModuleTest, DestructionSetsTheShutdownFlagAndSavesSettings) {
    TDM& dm = Start((root_ / "down").string());
    dm.SysParam().DownTaskNum = 7;
    TDownTaskParam p;
    p.SourceUrl = std::string(kDeadServer) + "kept.bin";
    ASSERT_TRUE(dm.CreateDownTask(p, false, true));
    EXPECT_FALSE(AppState().ShutdownFlag.load());
    dm_.reset();
    EXPECT_TRUE(AppState().ShutdownFlag.load());
    EXPECT_EQ(TIniFile(root_ / "data" / "Syscfg.ini").ReadInteger("TransportSet", "DownTaskNum", 0), 7);
    // A new data module starts a new run.
    Start((root_ / "down").string());
    EXPECT_FALSE(AppState().ShutdownFlag.load());
}

TEST_F(DataModuleTest, FinishedDownloadWritesHistoryRowAndPostsMessage) {
    TTempDir web;
    const std::vector<std::byte> content = MakePatternFile(web / "file.bin", 300000, 5);
    TNginxServer nginx(web.Path());
    ASSERT_TRUE(nginx.Start());
    const fs::path down = root_ / "down";
    TDM& dm = Start(down.string());
    TDownTaskParam p;
    p.SourceUrl = nginx.Url("/file.bin");
    p.RefererUrl = "http://referer.test/page";
    ASSERT_TRUE(dm.CreateDownTask(p, false, true));
    const std::optional<TAppMessage> message = TakeMessage(WM_TASK_FINISHED);
    ASSERT_TRUE(message.has_value());
    const fs::path target = down / "file.bin";
    EXPECT_EQ(message->WParam, 1);
    EXPECT_NE(message->LParam, 0);
    EXPECT_EQ(message->Text, target.string());
    EXPECT_TRUE(ReadFileBytes(target) == content);
    const std::int64_t id = dm.DBManager()->FindDownHistoryByFile(target.string());
    ASSERT_GE(id, 0);
    const std::optional<TDownHistoryRow> row = dm.DBManager()->GetDownHistory(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->FileSize, 300000);
    EXPECT_EQ(row->SourceUrl, p.SourceUrl);
    EXPECT_EQ(row->RefererUrl, "http://referer.test/page");
    EXPECT_EQ(row->FileHash, DigestToHex(SHA1Buffer(content)));
    EXPECT_EQ(row->DownType, 0);
    EXPECT_LE(row->DownTime, row->FinishTime);
}

} // namespace
} // namespace ravix::test
