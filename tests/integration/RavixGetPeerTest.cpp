// Two ravix-get processes, each on its own data folder, meet through the real
// ravixd on loopback and move files between them over the peer protocol, alone
// or beside a real nginx; a link that nobody can serve ends with its reason.

#include "core/SHA1.h"
#include "integration/RavixGetPeerFixture.h"
#include "support/NetPorts.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/RedisServer.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

// The sharer starts first and must be running before the fetcher launches. The fetcher's link
// carries only the file's name and content, so the one source it can reach is the peer that the
// index names.
TEST_F(RavixGetPeerTest, AFileSharedByOneClientIsDownloadedByAnotherFromItAlone) {
    TRavixdServer service;
    ASSERT_TRUE(StartIndex(service));
    const std::filesystem::path file = root_ / "movie.bin";
    // 3 * 1024 * 1024 + 4321 gives 3,150,049 bytes, so the file does not end on a whole KiB and
    // its tail is a short part of its own.
    const std::vector<std::byte> content = MakePatternFile(file, 3 * 1024 * 1024 + 4321, 11);
    auto sharer = StartSharing("a", Service(service), file);
    // StartSharing reports trouble through gtest failures, not a return value, so HasFailure is
    // checked before a fetcher is launched against a sharer that may not exist.
    ASSERT_FALSE(HasFailure());

    // The name "b" gives the fetcher folders of its own, apart from the sharer's "a", so it cannot
    // find the file on its own disk.
    auto fetcher = LaunchAs("b", {"--service", Service(service), FileLink("movie.bin", content)});
    // If the fetcher fails, the message carries both processes' logs and the index's diagnostics,
    // so either side of the exchange can be inspected.
    EXPECT_EQ(WaitExit(*fetcher, 180s), "exited with status 0") << fetcher->LogText() << "\n--- sharer ---\n"
                                                                << sharer->LogText() << service.Diagnostics();
    EXPECT_EQ(ReadFileBytes(Dirs("b").Down / "movie.bin"), content);
    // The fetcher's summary names its sources. " from peers)" must be present and " from servers"
    // absent, which proves every byte came from the peer.
    EXPECT_NE(fetcher->LogText().find(" from peers)"), std::string::npos) << fetcher->LogText();
    EXPECT_EQ(fetcher->LogText().find(" from servers"), std::string::npos) << fetcher->LogText();
    // The sharer keeps serving until it is interrupted, so it is stopped explicitly.
    Interrupt(*sharer);
}

// A finished a URL (with a user name in it) and shares the file; B fetches the
// same URL slowly enough that the index can name A while nginx still serves.
class RavixGetPeerBesideServerTest : public RavixGetPeerTest {
protected:
    // The order matters. The content exists before nginx serves it, and the index runs before the
    // first download, so that download can report its source and share the file.
    void SetUp() override {
        content_ = MakePatternFile(web_ / "disk.img", 2 * 1024 * 1024 + 777, 23);
        ASSERT_TRUE(nginx_.Start());
        ASSERT_TRUE(StartIndex(service_));
        url_ = nginx_.Url("/disk.img");
        url_.insert(url_.find("://") + 3, "reader:secret@");
        // Slow enough for the session to be online when the download reports its source.
        auto first = LaunchAs("a", {"--service", Service(service_), "--max-download-speed", "512K", url_});
        // An ASSERT in SetUp ends the test before its body runs, so no test starts without A's
        // finished copy.
        ASSERT_EQ(WaitExit(*first, 120s), "exited with status 0") << first->LogText();
        // The download shared the file and announced it when it was accepted already.
        sharer_ = LaunchAs(
            "a", {"--service", Service(service_), "--share", (Dirs("a").Down / "disk.img").string()});
        // Either log line means the file is known to the index. If the download already announced
        // it, the --share run says "already shared" instead of announcing it again.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string log = sharer_->LogText();
                return log.find(": already shared") != std::string::npos ||
                       log.find(": announced, ") != std::string::npos;
            },
            90s))
            << sharer_->LogText();
    }

    std::vector<std::byte> content_;
    // web_ is a base-class member, so it already exists when this initializer reads its path.
    TNginxServer nginx_{web_.Path()};
    TRavixdServer service_;
    std::string url_;
    // The sharer outlives SetUp. Each test must end it itself, with Interrupt or with a kill
    // followed by Stop.
    std::unique_ptr<TChildProcess> sharer_;
};

TEST_F(RavixGetPeerBesideServerTest, BothKindsOfSourceServeOneDownload) {
    // A 256K cap keeps the download long enough for the index to name A while nginx is serving, so
    // both kinds of source get a share.
    auto fetcher = LaunchAs("b", {"--service", Service(service_), "--max-download-speed", "256K", url_});
    EXPECT_EQ(WaitExit(*fetcher, 180s), "exited with status 0")
        << fetcher->LogText() << "\n--- sharer ---\n"
        << sharer_->LogText() << service_.Diagnostics();
    EXPECT_EQ(ReadFileBytes(Dirs("b").Down / "disk.img"), content_);
    const std::string log = fetcher->LogText();
    // Both phrases come from one summary line: the servers part followed by ", " and then the
    // peers part ending with ")".
    EXPECT_NE(log.find(" from servers, "), std::string::npos) << log;
    EXPECT_NE(log.find(" from peers)"), std::string::npos) << log;
    Interrupt(*sharer_);
}

TEST_F(RavixGetPeerBesideServerTest, APeerThatDiesMidwayLeavesTheRestToTheServer) {
    auto fetcher = LaunchAs("b", {"--service", Service(service_), "--max-download-speed", "256K", url_});
    // A progress line is the file name followed by two spaces. The peer is killed only after the
    // download is under way.
    ASSERT_TRUE(WaitUntil([&] { return fetcher->LogText().find("disk.img  ") != std::string::npos; }, 60s))
        << fetcher->LogText();
    ::kill(sharer_->Pid(), SIGKILL);
    EXPECT_EQ(WaitExit(*fetcher, 180s), "exited with status 0") << fetcher->LogText();
    EXPECT_EQ(ReadFileBytes(Dirs("b").Down / "disk.img"), content_);
    // Stop still runs on the killed child, so it is collected after the test.
    sharer_->Stop();
}

TEST_F(RavixGetPeerTest, ALinkNeitherServerNorPeerCanServeEndsWithOneReason) {
    TRavixdServer service;
    ASSERT_TRUE(StartIndex(service));
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    // 64 KiB + 3 bytes that no process shares. Its link can name the content, but no peer can
    // serve it.
    const std::vector<std::byte> unshared = MakePatternFile(root_ / "nobody-has.bin", 64 * 1024 + 3, 9);
    struct TCase {
        std::string Link;
        std::string Reason;
    };
    // Each case gives one link and the one reason it must end with. For links that also name a
    // server, the server's reason comes first and the peer half follows after ", and ".
    const std::vector<TCase> cases{
        {FileLink("nobody-has.bin", unshared), "no peer has the file"},
        {nginx.Url("/missing.bin"), "not found on the server, and no peer has the file"},
        {"http://no-such-host.invalid/file.bin", "cannot resolve the host name, and no peer has the file"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        // SCOPED_TRACE adds the link to every failure in this pass, so each report shows which
        // case broke.
        SCOPED_TRACE(c.Link);
        // Well within the stall limit, which would end the link with another reason.
        auto fetcher = LaunchAs("b" + std::to_string(i), {"--service", Service(service), c.Link});
        EXPECT_EQ(WaitExit(*fetcher, 150s), "exited with status 1")
            << fetcher->LogText() << service.Diagnostics();
        const std::string log = fetcher->LogText();
        // The whole line "ravix-get: LINK: REASON\n" must appear, so a reason that is only part of
        // a longer message does not pass.
        EXPECT_NE(log.find("ravix-get: " + c.Link + ": " + c.Reason + "\n"), std::string::npos) << log;
        // The generic stall message must not appear, which shows the link ended with its specific
        // reason and not by timing out.
        EXPECT_EQ(log.find("no data from any source"), std::string::npos) << log;
    }
}

// A second --share of a file the table holds already is announced again and
// says so, as the first one did.
TEST_F(RavixGetPeerTest, SharingAFileAgainAnnouncesItAgain) {
    TRavixdServer service;
    ASSERT_TRUE(StartIndex(service));
    const std::filesystem::path file = root_ / "again.bin";
    MakePatternFile(file, 70000, 4);
    auto first = StartSharing("a", Service(service), file);
    ASSERT_FALSE(HasFailure());
    // The first sharer is stopped before the second one starts. Both use the folders of "a", so
    // the second finds the file already in its table.
    Interrupt(*first);
    // Counts non-overlapping occurrences, resuming each search one character past the last match.
    // For example, a log with two announce lines gives 2.
    const auto announced = [](const std::string& log) {
        std::size_t count = 0;
        for (std::size_t at = log.find(": announced, "); at != std::string::npos;
             at = log.find(": announced, ", at + 1)) {
            ++count;
        }
        return count;
    };
    // Both runs write to the one log.
    ASSERT_EQ(announced(first->LogText()), 1U) << first->LogText();

    // The second run shares the first run's log, so the count reaching 2 means this run made its
    // own announcement.
    auto second = LaunchAs("a", {"--service", Service(service), "--share", file.string()});
    EXPECT_TRUE(WaitUntil([&] { return announced(second->LogText()) == 2; }, 90s))
        << second->LogText() << service.Diagnostics();
    // The notice names the file's path followed by ": already shared, SHA-1 ", confirming that the
    // repeat was recognized and still announced.
    EXPECT_NE(second->LogText().find(file.string() + ": already shared, SHA-1 "), std::string::npos)
        << second->LogText();
    Interrupt(*second);
}

TEST_F(RavixGetPeerTest, TwoIndexInstancesOnOneRedisJoinClientsOfEither) {
    TRedisServer redis;
    ASSERT_TRUE(redis.Start());
    TRavixdServer first;
    TRavixdServer second;
    // Each instance gets its own UDP port, and both ports are set before any list is built,
    // because each list names the other instance's port too.
    first.Config().UdpPort = FreeUdpPort();
    second.Config().UdpPort = FreeUdpPort();
    // Each logs in its own clients; the index groups are spread over both.
    const auto list = [&](TRavixdServer& own) {
        std::string text = R"({"session": {"registration_burst": 100, "servers": ["0:127.0.0.1:)" +
                           std::to_string(own.Config().UdpPort) + "\"";
        for (int group = 1; group <= 5; ++group) {
            for (TRavixdServer* instance : {&first, &second}) {
                text += ", \"" + std::to_string(group) +
                        ":127.0.0.1:" + std::to_string(instance->Config().UdpPort) + "\"";
            }
        }
        return text + "]}}";
    };
    for (TRavixdServer* instance : {&first, &second}) {
        // Both instances use one Redis, which is the only path through which a client of one can
        // learn about a client of the other.
        instance->Config().RedisPort = redis.Port();
        instance->Config().ExtraJson = list(*instance);
        ASSERT_TRUE(instance->Start());
    }
    const std::filesystem::path file = root_ / "notes.bin";
    const std::vector<std::byte> content = MakePatternFile(file, 1024 * 1024 + 99, 5);
    // The sharer logs in through the first instance and the fetcher through the second. The
    // download succeeding shows that state crosses between instances.
    auto sharer = StartSharing("a", Service(first), file);
    ASSERT_FALSE(HasFailure());

    auto fetcher = LaunchAs("b", {"--service", Service(second), FileLink("notes.bin", content)});
    EXPECT_EQ(WaitExit(*fetcher, 180s), "exited with status 0")
        << fetcher->LogText() << "\n--- sharer ---\n"
        << sharer->LogText() << first.Diagnostics() << second.Diagnostics();
    EXPECT_EQ(ReadFileBytes(Dirs("b").Down / "notes.bin"), content);
    // Each instance must have logged in a client of its own, which shows the two clients really
    // used different instances.
    EXPECT_NE(first.LogText().find("logged in"), std::string::npos) << first.LogText();
    EXPECT_NE(second.LogText().find("logged in"), std::string::npos) << second.LogText();
    Interrupt(*sharer);
}

} // namespace
} // namespace ravix::test
