// The real ravix-get against nginx on loopback, on a temp data folder with a
// temp home: the exit codes, the files, the history, Ctrl-C and resumption,
// the hand-over to a ravix-get already running on the same data folder, and pick codes looked
// up at the real ravixd.

#include "app/DBManagerUnit.h"
#include "core/SHA1.h"
#include "integration/RavixGetSandbox.h"
#include "platform/IniFile.h"
#include "platform/MachineInfo.h"
#include "platform/PlatformTestSupport.h"
#include "session/SessionTestSupport.h"
#include "session/SysInfoClass.h"
#include "support/ChildProcess.h"
#include "support/NetPorts.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/SilentTcpServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RavixGetTest = TRavixGetSandbox;

// The size of 3 MiB + 17 bytes is not a round multiple. The test checks the bytes, the "done:"
// line, that no side files remain in Down(), and that the history holds the file.
TEST_F(RavixGetTest, OneFileIsDownloadedVerifiedAndRecorded) {
    const auto content = MakePatternFile(web_ / "one.bin", 3 * 1024 * 1024 + 17, 1);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    std::string output;
    ASSERT_EQ(Run({nginx.Url("/one.bin")}, "one.log", &output), "exited with status 0") << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "one.bin") == content);
    EXPECT_NE(output.find("done: " + (Down() / "one.bin").string()), std::string::npos) << output;
    // No service is configured: not a word about one.
    EXPECT_EQ(output.find("service"), std::string::npos) << output;
    // Any other entry, such as the _tmp_ data file or the .cf.cfg state file seen in the Ctrl-C
    // test, fails here.
    for (const auto& entry : fs::directory_iterator(Down())) {
        EXPECT_EQ(entry.path().filename(), "one.bin") << "left behind: " << entry.path();
    }
    // The history is opened only after the child has exited, so the record must already be on
    // disk. A non-negative result from FindDownHistoryByFile means the path was found.
    TDBManager history;
    ASSERT_TRUE(history.OpenDatabase(Data() / "Data"));
    history.OpenTables();
    EXPECT_GE(history.FindDownHistoryByFile((Down() / "one.bin").string()), 0);

    // The same command again: the file is there and in the history, nothing is fetched.
    ASSERT_EQ(Run({nginx.Url("/one.bin")}, "again.log", &output), "exited with status 0") << output;
    // The second run must recognise the finished file from the history and the disk. "one (1).bin"
    // is the name a second copy would have taken.
    EXPECT_NE(output.find("already downloaded"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(Down() / "one (1).bin"));
}

// Free names follow the pattern "name (n).ext" with the first unused n. This test first produces
// file.bin, then file (1).bin for the other address, and later file (2).bin.
TEST_F(RavixGetTest, AnotherFileOfTheSameNameIsDownloadedBesideTheFinishedOne) {
    const auto first = MakePatternFile(web_ / "file.bin", 300000, 11);
    fs::create_directories(web_ / "other");
    const auto other = MakePatternFile(web_ / "other/file.bin", 200000, 12);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    std::string output;
    ASSERT_EQ(Run({nginx.Url("/file.bin")}, "first.log", &output), "exited with status 0") << output;

    // Another address, the same name: a new file, and the finished one stays.
    ASSERT_EQ(Run({nginx.Url("/other/file.bin")}, "other.log", &output), "exited with status 0") << output;
    // A different address with the same name is not treated as done, even though file.bin is
    // finished.
    EXPECT_EQ(output.find("already downloaded"), std::string::npos) << output;
    EXPECT_NE(output.find("done: " + (Down() / "file (1).bin").string()), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "file (1).bin") == other);
    EXPECT_TRUE(ReadFileBytes(Down() / "file.bin") == first);

    // The same address again finds its file whole.
    ASSERT_EQ(Run({nginx.Url("/file.bin")}, "again.log", &output), "exited with status 0") << output;
    // Finished downloads are matched by address, not by name. Each URL finds the file it produced,
    // whichever free name that file took.
    EXPECT_NE(output.find("already downloaded: " + (Down() / "file.bin").string()), std::string::npos)
        << output;
    // So does the other address, under the free name it took.
    ASSERT_EQ(Run({nginx.Url("/other/file.bin")}, "other-again.log", &output), "exited with status 0")
        << output;
    EXPECT_NE(output.find("already downloaded: " + (Down() / "file (1).bin").string()), std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(Down() / "file (2).bin"));

    // The same address, but the file there is no longer what was finished: it
    // is kept as it is, and the download comes again under a free name.
    fs::resize_file(Down() / "file.bin", 1000);
    ASSERT_EQ(Run({nginx.Url("/file.bin")}, "changed.log", &output), "exited with status 0") << output;
    EXPECT_EQ(output.find("already downloaded"), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "file (2).bin") == first);
    EXPECT_EQ(fs::file_size(Down() / "file.bin"), 1000U);
}

// One URL given twice in one command is reported as "given twice" and fetched once. No "resuming"
// shows that the duplicate did not start a second transfer over the first's partial data.
TEST_F(RavixGetTest, TheSameLinkTwiceIsOneDownload) {
    const auto content = MakePatternFile(web_ / "twice.bin", 500000, 13);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/twice.bin");
    std::string output;
    ASSERT_EQ(Run({url, url}, "twice.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("given twice: " + url), std::string::npos) << output;
    EXPECT_EQ(output.find("resuming"), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "twice.bin") == content);
    for (const auto& entry : fs::directory_iterator(Down())) {
        EXPECT_EQ(entry.path().filename(), "twice.bin") << "left behind: " << entry.path();
    }
}

TEST_F(RavixGetTest, TwoFilesAtOnce) {
    const auto a = MakePatternFile(web_ / "a.bin", 2 * 1024 * 1024, 2);
    fs::create_directories(web_ / "sub dir");
    const auto b = MakePatternFile(web_ / "sub dir/b.bin", 1024 * 1024 + 5, 3);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    std::string output;
    // The space in the directory name travels percent-encoded. The local name is only the last
    // path segment, b.bin. With --quiet the output must be exactly empty, not just lack the
    // progress lines.
    ASSERT_EQ(Run({"--quiet", nginx.Url("/a.bin"), nginx.Url("/sub%20dir/b.bin")}, "two.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "a.bin") == a);
    EXPECT_TRUE(ReadFileBytes(Down() / "b.bin") == b);
    EXPECT_EQ(output, "") << "--quiet printed";
}

TEST_F(RavixGetTest, CtrlCStopsWith130AndTheSameCommandResumes) {
    const auto content = MakePatternFile(web_ / "big.bin", 24 * 1024 * 1024 + 321, 4);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/big.bin");
    // The speed cap keeps the 24 MiB transfer running long enough to be interrupted mid-way.
    auto child = Launch({"--max-download-speed", "4M", url}, "first.log");
    // Wait until data arrived, then interrupt in the middle.
    const fs::path temp = Down() / "_tmp_big.bin";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The polling stops at the first of these: the child exits, 30 s pass, the log mentions
    // resuming, or both the temporary data file and the state file exist, which means data is
    // being written.
    while (child->IsRunning() && std::chrono::steady_clock::now() < deadline &&
           child->LogText().find("resum") == std::string::npos &&
           !(fs::exists(Down() / "big.bin.cf.cfg") && fs::exists(temp))) {
        std::this_thread::sleep_for(20ms);
    }
    // The extra 1.5 s lets more data land before the interrupt. The assert then rejects a child
    // that already exited, which would make the interrupt test nothing.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(child->IsRunning()) << child->Diagnostics();
    ::kill(child->Pid(), SIGINT);
    // 130 is 128 plus the SIGINT signal number 2, the usual shell status for a Ctrl-C.
    ASSERT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();
    EXPECT_FALSE(fs::exists(Down() / "big.bin")) << "finished before the interrupt";
    // After the interrupt the final name must not exist, and the state file must survive so the
    // next run can resume.
    EXPECT_TRUE(fs::exists(Down() / "big.bin.cf.cfg"));

    std::string output;
    // The same URL without the cap must report "resuming" and finish with identical bytes. Both
    // the state file and the temporary file are removed once the file is whole.
    ASSERT_EQ(Run({url}, "second.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("resuming"), std::string::npos) << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "big.bin") == content);
    EXPECT_FALSE(fs::exists(Down() / "big.bin.cf.cfg"));
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(RavixGetTest, SecondStartHandsItsLinksToTheFirst) {
    const auto slow = MakePatternFile(web_ / "slow.bin", 8 * 1024 * 1024, 5);
    const auto extra = MakePatternFile(web_ / "extra.bin", 512 * 1024 + 3, 6);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    // The 2M cap on 8 MiB keeps the first instance busy. The loop waits for slow.bin.cf.cfg as the
    // sign that it is downloading before the second start.
    auto first = Launch({"--max-download-speed", "2M", nginx.Url("/slow.bin")}, "first.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (first->IsRunning() && std::chrono::steady_clock::now() < deadline &&
           !fs::exists(Down() / "slow.bin.cf.cfg")) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first->IsRunning()) << first->Diagnostics();
    std::string output;
    // The second start exits 0 after handing its one link to the running instance, without writing
    // extra.bin itself. The first then finishes both files and exits 0.
    ASSERT_EQ(Run({nginx.Url("/extra.bin")}, "second.log", &output), "exited with status 0") << output;
    EXPECT_NE(output.find("handed 1 link"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(Down() / "extra.bin")) << "the second start downloaded itself";
    ASSERT_EQ(WaitExit(*first), "exited with status 0") << first->LogText();
    EXPECT_TRUE(ReadFileBytes(Down() / "slow.bin") == slow);
    EXPECT_TRUE(ReadFileBytes(Down() / "extra.bin") == extra);
}

TEST_F(RavixGetTest, LinksHandedOverAsTheRunningOneEndsAreStillDownloaded) {
    // Starts arrive just as the running ravix-get finishes its last file. Each
    // link must end downloaded: by the one that took it, or by its own start
    // when the running one refused it; none is acknowledged and dropped. The
    // moment is a race, so several rounds give it several chances.
    constexpr int kRounds = 5;
    constexpr int kStarts = 6;
    // Start -1 is the ravix-get that runs first in its round.
    const auto name = [](int round, int start) {
        return "r" + std::to_string(round) + "-" +
               (start < 0 ? std::string("first") : std::to_string(start)) + ".bin";
    };
    std::map<std::string, std::vector<std::byte>> contents;
    for (int round = 0; round < kRounds; ++round) {
        contents[name(round, -1)] = MakePatternFile(web_ / name(round, -1), 300000, 30 + round);
        for (int start = 0; start < kStarts; ++start) {
            // The sizes 4096 + start differ per start, and start is also the seed, so every small
            // file in a round is distinct.
            contents[name(round, start)] = MakePatternFile(web_ / name(round, start), 4096 + start, start);
        }
    }
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto first = Launch({nginx.Url("/" + name(round, -1))}, name(round, -1) + ".log");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Polling every 2 ms until the first instance logs "done: " launches the starts just as
        // its only file finishes, which is the racy moment under test.
        while (first->IsRunning() && std::chrono::steady_clock::now() < deadline &&
               first->LogText().find("done: ") == std::string::npos) {
            std::this_thread::sleep_for(2ms);
        }
        std::vector<std::unique_ptr<TChildProcess>> starts;
        for (int start = 0; start < kStarts; ++start) {
            starts.push_back(Launch({nginx.Url("/" + name(round, start))}, name(round, start) + ".log"));
            // The 5 ms stagger spreads the six starts across the first instance's shutdown. Some
            // can be taken by it and some refused.
            std::this_thread::sleep_for(5ms);
        }
        // Every process must exit 0, whichever of the two ended up downloading its link.
        EXPECT_EQ(WaitExit(*first), "exited with status 0") << first->LogText();
        for (auto& start : starts) {
            EXPECT_EQ(WaitExit(*start), "exited with status 0") << start->LogText();
        }
    }
    // Checked after all rounds: every file of every round exists with its own content, so no
    // acknowledged link was dropped.
    for (const auto& [file, content] : contents) {
        const fs::path path = Down() / file;
        EXPECT_TRUE(fs::exists(path) && ReadFileBytes(path) == content) << path;
    }
}

TEST_F(RavixGetTest, FailuresExitNonZeroWithOneLineReasons) {
    MakePatternFile(web_ / "here.bin", 4096, 7);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    struct TCase {
        std::string Link;
        std::string Reason;
    };
    // Four kinds of failure are covered: a 404, an unresolvable host, a URL ending in a directory,
    // and text that is no link. Each must exit 1 with the line "ravix-get: <link>: <reason>".
    const std::vector<TCase> cases{
        {nginx.Url("/missing.bin"), "not found on the server"},
        {"http://no-such-host.invalid/file.bin", "cannot resolve the host name"},
        {nginx.Url("/"), "the address names no file"},
        {"just some words", "not a link ravix-get can download"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Link);
        std::string output;
        EXPECT_EQ(Run({c.Link}, "fail.log", &output), "exited with status 1") << output;
        EXPECT_NE(output.find("ravix-get: " + c.Link + ": " + c.Reason), std::string::npos) << output;
        // The log name is reused by every case, so it is removed to give the next case a fresh
        // one.
        fs::remove(root_ / "fail.log");
    }
    // One bad link among good ones fails the run, and the good one is still fetched.
    std::string output;
    // A single failing link makes the whole run exit 1, yet the good link next to it is still
    // completed.
    EXPECT_EQ(Run({nginx.Url("/here.bin"), nginx.Url("/missing.bin")}, "mixed.log", &output),
              "exited with status 1");
    EXPECT_TRUE(fs::exists(Down() / "here.bin")) << output;
}

TEST_F(RavixGetTest, PassingServerFaultsAreTriedAgainAndLastingOnesEndTheLink) {
    struct TCase {
        // The number of leading 503 answers before the route serves the body.
        int Failures; // 503 answers before the file is served
        std::string Exit;
        std::string Reason;
    };
    // Two failures and then success must end with the file (status 0). With 1000 the link is given
    // up, the 503 reason is reported, and no file is left.
    const std::vector<TCase> cases{
        {2, "exited with status 0", ""},
        {1000, "exited with status 1", "server refused the request (HTTP status 503)"},
    };
    const auto content = MakePatternFile(web_ / "flaky.bin", 300 * 1024 + 5, 4);
    TScriptedHttpServer server;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Failures);
        // Each case resets the route and the request log, and empties Down(), so the earlier
        // case's file cannot satisfy this one.
        server.SetRoute("/flaky.bin", {.Body = content, .FailFirst = c.Failures});
        server.ClearRequests();
        fs::remove_all(Down());
        std::string output;
        EXPECT_EQ(Run({server.Url("/flaky.bin")}, "flaky.log", &output), c.Exit) << output;
        if (c.Reason.empty()) {
            EXPECT_EQ(ReadFileBytes(Down() / "flaky.bin"), content);
        } else {
            EXPECT_NE(output.find("ravix-get: " + server.Url("/flaky.bin") + ": " + c.Reason),
                      std::string::npos)
                << output;
            EXPECT_FALSE(fs::exists(Down() / "flaky.bin"));
        }
        // Each try asked the server once more; none was left untried.
        EXPECT_GE(server.Requests().size(), 3U);
        fs::remove(root_ / "flaky.log");
    }
}

TEST_F(RavixGetTest, CommandLineErrorsAndInformation) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Exit;
        std::string Text;
    };
    // Usage errors exit 2, and --help and --version exit 0. "-qx" shows that short options
    // combine: q is accepted and x is reported. "--" ends option parsing, so "--help" becomes a
    // link that fails with status 1.
    const std::vector<TCase> cases{
        {{"--help"}, "exited with status 0", "usage: ravix-get"},
        {{"--version"}, "exited with status 0", "ravix-get 1.1.27.75"},
        {{}, "exited with status 2", "no link given"},
        {{"--bogus", "http://x/y"}, "exited with status 2", "unknown option --bogus"},
        {{"--max-tasks", "11", "http://x/y"}, "exited with status 2", "--max-tasks"},
        {{"--proxy", "gopher://h:1", "http://x/y"}, "exited with status 2", "bad proxy"},
        {{"--service", "host:0", "http://x/y"}, "exited with status 2", "bad service"},
        {{"--service", ":5100", "http://x/y"}, "exited with status 2", "bad service"},
        {{"--server", "1", "http://x/y"}, "exited with status 2", "go with --upload"},
        {{"--upload", "--server", "0", "f"}, "exited with status 2", "bad server"},
        {{"--quiet=yes", "http://x/y"}, "exited with status 2", "option --quiet takes no value"},
        {{"-qx", "http://x/y"}, "exited with status 2", "unknown option -x"},
        {{"http://x/y", "-d"}, "exited with status 2", "option -d needs a value"},
        {{"--", "--help"}, "exited with status 1", "--help"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string output;
        EXPECT_EQ(Run(c.Args, "cli.log", &output), c.Exit);
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        fs::remove(root_ / "cli.log");
    }
}

TEST_F(RavixGetTest, WithAServiceItIsOnlineWhileItDownloadsAndLogsOutAtTheEnd) {
    const auto content = MakePatternFile(web_ / "served.bin", 4 * 1024 * 1024, 6);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    TRavixdServer ravixd;
    ravixd.Config().UdpPort = FreeUdpPort();
    ASSERT_TRUE(ravixd.Start());
    const std::string service = "127.0.0.1:" + std::to_string(ravixd.Config().UdpPort);
    std::string output;
    // The 1M cap makes the 4 MiB download last long enough that the session must be up while it
    // runs.
    ASSERT_EQ(Run({"--service", service, "--max-download-speed", "1M", nginx.Url("/served.bin")},
                  "service.log", &output),
              "exited with status 0")
        << output << ravixd.Diagnostics();
    EXPECT_TRUE(ReadFileBytes(Down() / "served.bin") == content);
    const std::string online = "service: online as user ";
    const std::size_t onlineAt = output.find(online);
    ASSERT_NE(onlineAt, std::string::npos) << output << ravixd.Diagnostics();
    // The online line must come before "done: ", which shows the session was logged in during the
    // download and not only afterwards.
    EXPECT_LT(onlineAt, output.find("done: ")) << output;
    // The user id is the rest of the online line. For example, "service: online as user 42\n"
    // gives "42", which must appear in ravixd's logout record.
    const std::string userID =
        output.substr(onlineAt + online.size(), output.find('\n', onlineAt) - onlineAt - online.size());
    EXPECT_NE(ravixd.LogText().find("user " + userID + " logged out"), std::string::npos) << ravixd.LogText();
    // The service stays configured for the next run.
    EXPECT_EQ(TIniFile(Data() / "Syscfg.ini").ReadString("NormalSet", "RegHost", ""), "127.0.0.1");
}

TEST_F(RavixGetTest, APickCodeIsLookedUpAndItsFileDownloaded) {
    // The stored name on the server is not the file's name: the service names the file.
    fs::create_directories(web_ / "store");
    const auto content = MakePatternFile(web_ / "store/0a1b2c.mkv", 2 * 1024 * 1024 + 99, 8);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    TRavixdConfig config;
    // The pick code maps to a display name, the content's SHA-1 in hex, and one download URL. The
    // file must be saved as holiday.mkv, not under the stored name 0a1b2c.mkv.
    config.PickCodes = {{"tshare01", "holiday.mkv", DigestToHex(SHA1Buffer(content)),
                         std::vector<TRavixdDownload>{{nginx.Url("/store/0a1b2c.mkv"), ""}}, true}};
    TRavixdServer service(config);
    ASSERT_TRUE(service.Start());

    std::string output;
    ASSERT_EQ(Run({"--api", service.WebUrl(), "tshare01"}, "pick.log", &output), "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "holiday.mkv") == content) << output;
    for (const auto& entry : fs::directory_iterator(Down())) {
        EXPECT_EQ(entry.path().filename(), "holiday.mkv") << "left behind: " << entry.path();
    }
}

TEST_F(RavixGetTest, PickCodesThatCannotBeLookedUpFailAtOnce) {
    TRavixdConfig config;
    // This code has no download list and carries a refusal text, which the client must pass on as
    // its reason.
    config.PickCodes = {{"tgone001", "", "", std::nullopt, true, "file has been removed"}};
    TRavixdServer service(config);
    ASSERT_TRUE(service.Start());
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Reason;
    };
    // The first case runs on a fresh data folder, which knows no web-API address.
    const std::vector<TCase> cases{
        {"no web-API address",
         {"tshare01"},
         "no web-API address is set, and pick codes are looked up there: give one with --api URL"},
        {"unknown code", {"--api", service.WebUrl(), "tzzzzzzz"}, "file not found"},
        {"the service's refusal", {"--api", service.WebUrl(), "tgone001"}, "file has been removed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string output;
        EXPECT_EQ(Run(c.Args, "pick-fail.log", &output), "exited with status 1") << output;
        // The reason is reported after the code itself, which is always the last argument of each
        // case.
        EXPECT_NE(output.find("ravix-get: " + c.Args.back() + ": " + c.Reason), std::string::npos) << output;
        fs::remove(root_ / "pick-fail.log");
    }
    // Every case failed during look-up, so Down() must hold nothing.
    EXPECT_TRUE(fs::is_empty(Down())) << "nothing is created for a code that names no file";
}

// The machine identity is the credential of the client's user id: another
// process on the same machine that knows every world-readable fact (the
// machine id, the adapter address, the data folder's path) cannot log in as
// the client at the real ravixd.
TEST_F(RavixGetTest, AnotherProcessCannotLogInAsTheClientFromWhatEveryoneCanRead) {
    TRavixdServer ravixd;
    ravixd.Config().UdpPort = FreeUdpPort();
    ASSERT_TRUE(ravixd.Start());
    const std::string service = "127.0.0.1:" + std::to_string(ravixd.Config().UdpPort);
    const fs::path file = root_ / "shared.txt";
    std::ofstream(file) << "kept online by sharing";
    // Sharing keeps this client logged in, so its user id stays live while the other client tries
    // it.
    auto victim = Launch({"--service", service, "--share", file.string()}, "victim.log");
    const std::regex loggedIn("user ([0-9]+) logged in from");
    std::smatch match;
    std::string log;
    ASSERT_TRUE(WaitUntil(
        [&] {
            log = ravixd.LogText();
            return std::regex_search(log, match, loggedIn);
        },
        60s))
        << victim->LogText() << ravixd.Diagnostics();
    // The victim's id is parsed from ravixd's line "user N logged in from".
    const auto victimID = static_cast<std::uint32_t>(std::stoul(match[1].str()));

    // Kept for the client alone.
    struct stat info {};
    ASSERT_EQ(::stat((Data() / kMachineIdFileName).c_str(), &info), 0);
    // Only the owner may read or write the machine-id file. Other users cannot copy the real
    // credential.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    TTestClient attacker;
    // The test client rebuilds the machine id from the local machine id and the data folder's
    // normalized path, then claims the victim's uid. ravixd must give it another id and log the
    // refusal.
    attacker.Info().SetMachineID(InstallationMachineID(LocalMachineID(), Data().lexically_normal().string()));
    attacker.Settings().UID = victimID;
    attacker.Activate();
    attacker.UseService(ravixd.Config().UdpPort);
    attacker.Session().StartSession();
    EXPECT_NE(attacker.Session().UserID(), victimID);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ravixd.LogText().find("log-in refused: user " + std::to_string(victimID) +
                                         " from another machine") != std::string::npos;
        },
        20s))
        << ravixd.LogText();

    // The victim must still be running after the refused log-in, and a SIGINT ends it with 130.
    ASSERT_TRUE(victim->IsRunning()) << victim->LogText();
    ::kill(victim->Pid(), SIGINT);
    EXPECT_EQ(WaitExit(*victim, 60s), "exited with status 130") << victim->LogText();
}

// A web API that accepts and never answers holds ravix-get no longer than
// the user wants: Ctrl-C during the look-up ends it with 130.
TEST_F(RavixGetTest, CtrlCEndsAPickCodeLookUpTheWebApiNeverAnswers) {
    TSilentTcpServer silent;
    auto child = Launch({"--api", silent.Url(), "tshare01"}, "silent.log");
    // Waiting until the silent server sees a connection ensures the look-up is under way when
    // SIGINT arrives.
    ASSERT_TRUE(silent.WaitForConnection(60s)) << child->LogText();
    ::kill(child->Pid(), SIGINT);
    EXPECT_EQ(WaitExit(*child, 30s), "exited with status 130") << child->LogText();
    // Down() may not exist yet, because the look-up never finished. Either way it must hold no
    // file.
    EXPECT_TRUE(!fs::exists(Down()) || fs::is_empty(Down()));
}

} // namespace
} // namespace ravix::test
