// Sharing through the data module: the reports of a finished download against
// hand-checked bytes, the finished file offered to peers and nothing beside
// it, and announcements carried by the real UDP client to a group-1 server
// that the real ravixd names in its server list.

#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "engine/TaskManager.h"
#include "net/UDPClientClass.h"
#include "session/SessionTestSupport.h"
#include "share/ShareFileManagerClass.h"
#include "sources/UrlFunc.h"
#include "support/NetPorts.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"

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
using namespace std::chrono_literals;

std::string Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(DownloadReportTest, CredentialsNeverLeaveAndOwnSourcesAreNotReported) {
    struct TCase {
        std::string Url;
        std::string Stripped;
        bool Reportable;
    };
    const std::vector<TCase> cases{
        {"ftp://user:secret@files.test/dir/a.iso", "ftp://files.test/dir/a.iso", true},
        {"http://user@files.test:8080/a?x=1@2", "http://files.test:8080/a?x=1@2", true},
        {"https://a:b@c@files.test/", "https://files.test/", true},
        {"http://files.test/path@x/a.bin", "http://files.test/path@x/a.bin", true},
        {"HTTP://Files.Test/a.bin", "HTTP://Files.Test/a.bin", true},
        {"ravix://abc", "ravix://abc", false},
        {"RAVIX://ABC", "RAVIX://ABC", false},
        {"http://www.RAVIX.example/a.exe", "http://www.RAVIX.example/a.exe", false},
        {"http://dl.ravixcdn.example/a.exe", "http://dl.ravixcdn.example/a.exe", false},
        {"", "", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(StripUrlCredentials(c.Url), c.Stripped) << c.Url;
        EXPECT_EQ(IsReportableSource(c.Url, kDefaultServiceDomains), c.Reportable) << c.Url;
    }
    EXPECT_TRUE(IsReportableSource("http://www.ravix.example/a", ""));
    EXPECT_FALSE(IsReportableSource("http://mirror.test/a", " other.test , MIRROR.test"));
}

TEST(DownloadReportTest, TheReportCarriesTheHeadAndBothUrlsWithoutCredentials) {
    TSHA1Digest full{};
    full.fill(0x11);
    TSHA1Digest sample{};
    sample.fill(0x22);
    const std::vector<std::byte> message = BuildDownloadReport(
        full, sample, 0x123456789A, "ftp://alice:hunter2@Files.Test/a.iso", "http://bob:pw@ref.test/page");
    EXPECT_EQ(Text(message).find("hunter2"), std::string::npos);
    EXPECT_EQ(Text(message).find("alice"), std::string::npos);
    EXPECT_EQ(Text(message).find("pw@"), std::string::npos);
    TCmdStream stream;
    stream.InitRead(message);
    EXPECT_EQ(stream.ReadWord(), CMD_DOWNLOAD_REPORT);
    EXPECT_EQ(stream.ReadWord(), 0);
    TSHA1Digest got{};
    ASSERT_TRUE(stream.ReadBuffer(got.data(), 20));
    EXPECT_EQ(got, full);
    ASSERT_TRUE(stream.ReadBuffer(got.data(), 20));
    EXPECT_EQ(got, sample);
    EXPECT_EQ(stream.ReadInt64(), 0x123456789A);
    ASSERT_TRUE(stream.ReadBuffer(got.data(), 20));
    EXPECT_EQ(got, SHA1String("ftp://files.test/a.iso"));
    EXPECT_EQ(stream.ReadByte(), 1);
    EXPECT_EQ(stream.Position(), 73);
    EXPECT_EQ(stream.ReadString(), "ftp://Files.Test/a.iso");
    EXPECT_EQ(stream.ReadString(), "http://ref.test/page");
    EXPECT_EQ(stream.Position(), static_cast<std::int32_t>(message.size()));
}

TEST(SegmentHashReportTest, RunsOfAtMostSixtySegments) {
    TSHA1Digest full{};
    full.fill(0x33);
    const auto hashes = [](int count) {
        std::vector<TSHA1Digest> all(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            all[static_cast<std::size_t>(i)] = SHA1String(std::to_string(i));
        }
        return all;
    };
    std::vector<TSHA1Digest> withGap = hashes(10);
    withGap[4] = TSHA1Digest{};
    struct TCase {
        std::vector<TSHA1Digest> Hashes;
        std::vector<std::pair<std::int32_t, std::int32_t>> Runs;
    };
    const std::vector<TCase> cases{
        {hashes(60), {{0, 59}}},
        {hashes(61), {{0, 59}, {60, 60}}},
        {hashes(121), {{0, 59}, {60, 119}, {120, 120}}},
        {withGap, {{0, 3}, {5, 9}}},
        {{}, {}},
    };
    for (const TCase& c : cases) {
        const auto messages = BuildSegmentHashReports(full, 777, c.Hashes);
        ASSERT_EQ(messages.size(), c.Runs.size()) << c.Hashes.size();
        for (std::size_t m = 0; m < messages.size(); ++m) {
            const auto [first, last] = c.Runs[m];
            EXPECT_EQ(messages[m].size(), 44U + 20U * static_cast<std::size_t>(last - first + 1));
            TCmdStream stream;
            stream.InitRead(messages[m]);
            EXPECT_EQ(stream.ReadWord(), CMD_SEGMENT_HASH_REPORT);
            EXPECT_EQ(stream.ReadWord(), 0);
            TSHA1Digest got{};
            ASSERT_TRUE(stream.ReadBuffer(got.data(), 20));
            EXPECT_EQ(got, full);
            EXPECT_EQ(stream.ReadInt64(), 777);
            EXPECT_EQ(stream.ReadInteger(), first);
            EXPECT_EQ(stream.ReadInteger(), last);
            EXPECT_EQ(stream.ReadInteger(), static_cast<std::int32_t>(c.Hashes.size()));
            for (std::int32_t i = first; i <= last; ++i) {
                ASSERT_TRUE(stream.ReadBuffer(got.data(), 20));
                EXPECT_EQ(got, c.Hashes[static_cast<std::size_t>(i)]);
            }
        }
    }
}

class DataModuleShareTest : public testing::Test {
protected:
    ~DataModuleShareTest() override { dm_.reset(); }

    TDM& Start(bool withService) {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = withService;
        options.SessionTimings = FastTimings();
        dm_ = std::make_unique<TDM>(options);
        dm_->SysParam().DefaultPort = FreeUdpPort();
        dm_->SysParam().DownDir = (root_ / "down").string();
        if (withService) {
            dm_->SetServiceAddress("localhost", server_.Config().UdpPort);
        }
        dm_->StartEngine();
        return *dm_;
    }

    TAppSandbox root_;
    TRavixdServer server_;
    std::unique_ptr<TDM> dm_;
};

TEST_F(DataModuleShareTest, AFinishedDownloadIsSharedAndPeersGetNothingBesideIt) {
    TTempDir web;
    const std::vector<std::byte> content = MakePatternFile(web / "file.bin", 300000, 5);
    TNginxServer nginx(web.Path());
    ASSERT_TRUE(nginx.Start());
    TDM& dm = Start(false);
    ASSERT_NE(dm.ShareManager(), nullptr);
    TDownTaskParam p;
    p.SourceUrl = nginx.Url("/file.bin");
    ASSERT_TRUE(dm.CreateDownTask(p, false, true));
    const fs::path target = root_ / "down" / "file.bin";
    ASSERT_TRUE(
        PollUntil([&] { return dm.ShareManager()->Database().FindByName(target.string()) >= 0; }, 30s));
    std::ofstream(root_ / "down" / "beside.txt") << "not shared";
    TTaskManager& tasks = dm.TaskManager();

    std::string located;
    std::int64_t size = 0;
    tasks.OnLocateFile(tasks, SHA1Buffer(content), located, size);
    EXPECT_EQ(located, target.string());
    EXPECT_EQ(size, 300000);

    const std::vector<std::pair<std::string, bool>> cases{
        {target.string(), true},
        {"/etc/passwd", false},
        {(root_ / "down" / "beside.txt").string(), false},
        {(root_ / "down").string(), false},
        {(root_ / "data" / "SysLog.dat").string(), false},
    };
    for (const auto& [name, expected] : cases) {
        std::int64_t got = -1;
        EXPECT_EQ(tasks.OnIMLocalFile(tasks, name, got), expected) << name;
        if (expected) {
            EXPECT_EQ(got, 300000);
        }
    }
}

TEST_F(DataModuleShareTest, AnnouncementsReachTheShareServerAndOnlyItsAnswerCounts) {
    // The group-1 server is a UDP client of our own; everything else is ravixd.
    TUDPClient shareServer;
    const std::uint16_t sharePort = FreeUdpPort();
    std::mutex mutex;
    std::vector<std::vector<std::byte>> received;
    shareServer.SetUserID(7);
    shareServer.SetDefaultPort(sharePort);
    shareServer.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        const std::lock_guard lock(mutex);
        received.emplace_back(data.Data, data.Data + data.DataLength);
    };
    shareServer.SetActive(true);
    TUDPClient stranger;
    stranger.SetUserID(8);
    stranger.SetDefaultPort(FreeUdpPort());
    stranger.SetActive(true);

    server_.Config().UdpPort = FreeUdpPort();
    const std::string service = "127.0.0.1:" + std::to_string(server_.Config().UdpPort);
    server_.Config().ExtraJson = R"({"session": {"registration_version": 1, "server_list_version": 1, )"
                                 R"("servers": ["0:)" +
                                 service + R"(", "1:127.0.0.1:)" + std::to_string(sharePort) + R"("]}})";
    ASSERT_TRUE(server_.Start());
    const std::string file = (root_ / "shared.txt").string();
    std::ofstream(file) << "shared through the data module";
    TDM& dm = Start(true);
    ASSERT_TRUE(dm.ShareManager()->AddShareFileAutoSize(file, nullptr));
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s)) << server_.Diagnostics();
    ASSERT_TRUE(PollUntil(
        [&] {
            const std::lock_guard lock(mutex);
            return !received.empty();
        },
        30s));
    std::vector<std::byte> announcement;
    {
        const std::lock_guard lock(mutex);
        announcement = received.front();
    }
    ASSERT_EQ(announcement.size(), 37U);
    TCmdStream stream;
    stream.InitRead(announcement);
    EXPECT_EQ(stream.ReadWord(), CMD_ANNOUNCE_HASHES);
    stream.ReadWord();
    EXPECT_EQ(stream.ReadCardinal(), dm.SysParam().UID);
    const std::uint32_t request = stream.ReadCardinal();
    EXPECT_EQ(stream.ReadByte(), 1);
    EXPECT_EQ(stream.ReadCardinal(), dm.ClientSession()->SessionKey());
    TSHA1Digest digest{};
    ASSERT_TRUE(stream.ReadBuffer(digest.data(), 20));
    EXPECT_EQ(digest, SHA1String("shared through the data module"));

    std::vector<std::byte> answer(13);
    TCmdStream out;
    out.InitWrite(answer);
    out.WriteWord(CMD_ANNOUNCE_RESULT);
    out.WriteWord(0);
    out.WriteCardinal(request);
    out.WriteByte(1);
    out.WriteCardinal(9);
    const auto clientPort = static_cast<std::uint16_t>(dm.UDPClient().DefaultPort());
    const auto state = [&] {
        TShareRecord record;
        dm.ShareManager()->Database().FindByName(file, &record);
        return record;
    };
    // From an address that is no share server: dropped.
    ASSERT_TRUE(stranger.Send(kLoopbackIP, clientPort, answer));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(state().State, sfsUping);
    ASSERT_TRUE(shareServer.Send(kLoopbackIP, clientPort, answer));
    ASSERT_TRUE(PollUntil([&] { return state().State == sfsOK; }, 20s));
    EXPECT_EQ(state().OwnerCount, 9U);

    // Servers of the address book and the registration server are servers; others are not.
    TTaskManager& tasks = dm.TaskManager();
    EXPECT_TRUE(tasks.OnIsServerAddress(tasks, kLoopbackIP, sharePort));
    EXPECT_TRUE(tasks.OnIsServerAddress(tasks, kLoopbackIP, server_.Config().UdpPort));
    EXPECT_FALSE(tasks.OnIsServerAddress(tasks, kLoopbackIP, clientPort));
    shareServer.SetActive(false);
    stranger.SetActive(false);
}

// The service is down while a download finishes: its reports wait and reach
// the real ravixd once the session is online, which then knows the address
// and the segment hashes.
TEST_F(DataModuleShareTest, ReportsOfADownloadFinishedOfflineGoOutOnceTheSessionIsOnline) {
    TTempDir web;
    const std::vector<std::byte> content = MakePatternFile(web / "early.bin", 300000, 6);
    TNginxServer nginx(web.Path());
    ASSERT_TRUE(nginx.Start());
    server_.Config().UdpPort = FreeUdpPort();
    TDM& dm = Start(true);
    TDownTaskParam p;
    p.SourceUrl = nginx.Url("/early.bin");
    ASSERT_TRUE(dm.CreateDownTask(p, false, true));
    const fs::path target = root_ / "down" / "early.bin";
    ASSERT_TRUE(
        PollUntil([&] { return dm.ShareManager()->Database().FindByName(target.string()) >= 0; }, 30s));
    ASSERT_FALSE(AppState().OnlineFlag.load());

    ASSERT_TRUE(server_.Start());
    TUDPClient asker;
    asker.SetDefaultPort(FreeUdpPort());
    std::mutex mutex;
    std::vector<std::vector<std::byte>> answers;
    asker.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        const std::lock_guard lock(mutex);
        answers.emplace_back(data.Data, data.Data + data.DataLength);
    };
    asker.SetActive(true);
    const TSHA1Digest fileHash = SHA1Buffer(content);
    std::vector<std::byte> lookup(32);
    TCmdStream out;
    out.InitWrite(lookup);
    out.WriteWord(CMD_URL_LOOKUP);
    out.WriteWord(0);
    const TSHA1Digest urlHash = SourceUrlDigest(p.SourceUrl);
    out.WriteBuffer(urlHash.data(), 20);
    out.WriteInt64(0);
    std::vector<std::byte> hashQuery(40);
    out.InitWrite(hashQuery);
    out.WriteWord(CMD_SEGMENT_HASH_QUERY);
    out.WriteWord(0);
    out.WriteBuffer(fileHash.data(), 20);
    out.WriteInt64(300000);
    out.WriteInteger(0);
    out.WriteInteger(0);
    const auto answered = [&](std::uint16_t code) {
        const std::lock_guard lock(mutex);
        for (const auto& answer : answers) {
            TCmdStream in;
            in.InitRead(answer);
            if (in.ReadWord() == code) {
                return answer;
            }
        }
        return std::vector<std::byte>{};
    };
    // As the program's message loop does, the server list is fetched when the log-in names it.
    const bool reported = PollUntil(
        [&] {
            while (const auto message = AppMessages().TryTake()) {
                if (message->Id == WM_SERVER_VERSIONS) {
                    dm.CheckServerNotice(static_cast<std::uint32_t>(message->WParam),
                                         static_cast<std::uint32_t>(message->LParam));
                }
            }
            asker.Send(kLoopbackIP, server_.Config().UdpPort, lookup);
            asker.Send(kLoopbackIP, server_.Config().UdpPort, hashQuery);
            std::this_thread::sleep_for(200ms);
            return !answered(CMD_URL_LOOKUP_ANSWER).empty() && !answered(CMD_SEGMENT_HASHES).empty();
        },
        60s);
    ASSERT_TRUE(reported) << "online " << AppState().OnlineFlag.load() << server_.Diagnostics();
    TCmdStream in;
    const std::vector<std::byte> lookupAnswer = answered(CMD_URL_LOOKUP_ANSWER);
    in.InitRead(lookupAnswer);
    in.Seek(24, TCmdStream::soBeginning);
    EXPECT_EQ(in.ReadInt64(), 300000);
    in.Seek(33, TCmdStream::soBeginning);
    TSHA1Digest got{};
    ASSERT_TRUE(in.ReadBuffer(got.data(), 20));
    EXPECT_EQ(got, fileHash);
    const std::vector<std::byte> hashAnswer = answered(CMD_SEGMENT_HASHES);
    ASSERT_EQ(hashAnswer.size(), 64U);
    in.InitRead(hashAnswer);
    in.Seek(44, TCmdStream::soBeginning);
    ASSERT_TRUE(in.ReadBuffer(got.data(), 20));
    EXPECT_EQ(got, SHA1Buffer(content.data(), 256 * 1024));
    asker.SetActive(false);
}

} // namespace
} // namespace ravix::test
