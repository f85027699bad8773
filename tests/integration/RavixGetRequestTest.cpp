// ravix-get's say over its HTTP requests, against nginx on loopback that logs
// what arrived: extra headers and the user agent (--header, --user-agent), the
// tries of a failing server (--retries, --retry-wait), the connections to one
// server (--max-connection-per-server), the trace of -v with its credentials
// masked, and links with such options kept from a running ravix-get.

#include "integration/RavixGetSandbox.h"
#include "sources/CurlEasy.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

using RavixGetRequestTest = TRavixGetSandbox;

// One line a request: what the tests below look for, each between brackets.
constexpr const char* kLogFormat = "$request_method $uri conn=[$connection] ua=[$http_user_agent] "
                                   "trace=[$http_x_trace_id] lang=[$http_accept_language]";

// Keeps, in their original order, the lines that contain `text`. The tests use it to pick requests
// out of nginx's log, which keeps growing across runs.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found;
}

TEST_F(RavixGetRequestTest, HeadersAndUserAgentReachEveryRequest) {
    // 3,000,000 bytes, large enough that the download makes at least one HEAD and one GET.
    const auto content = MakePatternFile(web_ / "served.bin", 3000000, 51);
    TNginxServer nginx(web_.Path(), {.LogFormat = kLogFormat});
    ASSERT_TRUE(nginx.Start());
    std::string output;
    // The second header uses the "=" form with padding around its value. The expected lang=[fr-CH]
    // shows the padding is trimmed.
    ASSERT_EQ(Run({"--header", "X-Trace-Id: run-42", "--header=Accept-Language:   fr-CH  ", "--user-agent",
                   "ScriptBot/1.0 (nightly)", nginx.Url("/served.bin")},
                  "headers.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "served.bin") == content);
    // The request log gathers every request of this nginx. This first snapshot counts only the run
    // above.
    const std::vector<std::string> requests = LinesWith(nginx.RequestLog(), "/served.bin");
    // The look at the file's size and the download itself.
    ASSERT_FALSE(LinesWith(requests, "HEAD ").empty()) << output;
    ASSERT_FALSE(LinesWith(requests, "GET ").empty()) << output;
    // Every logged request for the file, HEAD and GET alike, must carry all three values.
    for (const std::string& line : requests) {
        EXPECT_NE(line.find("ua=[ScriptBot/1.0 (nightly)] trace=[run-42] lang=[fr-CH]"), std::string::npos)
            << line;
    }

    // Without the options: the program's own user agent, and no extra header.
    fs::remove_all(Down());
    // Both folders are cleared so the second run downloads again instead of reporting the file as
    // already downloaded.
    fs::remove_all(Data());
    ASSERT_EQ(Run({nginx.Url("/served.bin")}, "plain.log", &output), "exited with status 0") << output;
    const std::vector<std::string> plain = LinesWith(nginx.RequestLog(), "/served.bin");
    // The log still holds the first run's lines. Only the entries after index requests.size()
    // belong to the run without options.
    ASSERT_GT(plain.size(), requests.size());
    for (auto line = plain.begin() + static_cast<std::ptrdiff_t>(requests.size()); line != plain.end();
         ++line) {
        // nginx logs "-" for a header that was not sent, so trace=[-] lang=[-] means no extra
        // header reached it.
        EXPECT_NE(line->find("ua=[" + std::string(kHttpUserAgent) + "] trace=[-] lang=[-]"),
                  std::string::npos)
            << *line;
    }
}

TEST_F(RavixGetRequestTest, OneConnectionPerServerWhenAskedFor) {
    // 8,000,000 bytes capped at 2M keeps the download running for several seconds, long enough
    // that a second connection would show up if one were opened.
    const auto content = MakePatternFile(web_ / "big.bin", 8000000, 52);
    TNginxServer nginx(web_.Path(), {.LogFormat = kLogFormat});
    ASSERT_TRUE(nginx.Start());
    std::string output;
    ASSERT_EQ(Run({"--max-connection-per-server", "1", "--max-download-speed", "2M", nginx.Url("/big.bin")},
                  "one.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "big.bin") == content);
    std::set<std::string> connections;
    for (const std::string& line : LinesWith(nginx.RequestLog(), "GET /big.bin")) {
        // Takes the text from "conn=[" up to the first ']', for example "conn=[17". The set keeps
        // one entry per distinct nginx connection.
        connections.insert(line.substr(line.find("conn=["), line.find(']') - line.find("conn=[")));
    }
    EXPECT_EQ(connections.size(), 1U) << output;
}

TEST_F(RavixGetRequestTest, AFailingServerIsTriedAsOftenAsAsked) {
    MakePatternFile(web_ / "file.bin", 1000, 53);
    TNginxServer nginx(web_.Path(),
                       {.LogFormat = kLogFormat, .ServerConfig = "    location /busy/ { return 503; }\n"});
    ASSERT_TRUE(nginx.Start());
    struct TCase {
        std::vector<std::string> Options;
        std::size_t Tries;
    };
    // Tries equal retries plus one: 0 gives 1 and 3 gives 4. The default gives 3. A retry wait of
    // 0 or 1 keeps the runs short.
    const std::vector<TCase> cases{
        {{"--retries", "0"}, 1},
        {{"--retries=3", "--retry-wait", "0"}, 4},
        {{"--retry-wait=1"}, 3}, // the default: two more tries
    };
    // The request log accumulates across cases, so each case's count is the growth since `before`.
    std::size_t before = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Options.front());
        std::vector<std::string> args = c.Options;
        args.push_back(nginx.Url("/busy/file.bin"));
        std::string output;
        // Exit status 1 means the download failed, as opposed to 2 for a refused command line.
        ASSERT_EQ(Run(args, "busy.log", &output), "exited with status 1") << output;
        EXPECT_NE(output.find("503"), std::string::npos) << output;
        const std::size_t tries = LinesWith(nginx.RequestLog(), "/busy/file.bin").size();
        EXPECT_EQ(tries - before, c.Tries) << output;
        before = tries;
        // The log is removed so the next case writes to a fresh file.
        fs::remove(root_ / "busy.log");
    }
}

// A running ravix-get would fetch handed-over links with its own headers and
// tries: a start that asks for its own keeps its links instead.
TEST_F(RavixGetRequestTest, LinksWithTheirOwnRequestOptionsAreNotHandedOver) {
    // 8 MiB at 1M keeps the first ravix-get running for several seconds while the later starts try
    // to hand their links over.
    MakePatternFile(web_ / "slow.bin", 8 * 1024 * 1024, 54);
    MakePatternFile(web_ / "extra.bin", 100000, 55);
    TNginxServer nginx(web_.Path(), {.LogFormat = kLogFormat});
    ASSERT_TRUE(nginx.Start());
    auto first = Launch({"--max-download-speed", "1M", nginx.Url("/slow.bin")}, "first.log");
    // Polls for up to 30 seconds for the .cf.cfg file that appears with the download, stopping
    // early if the first process ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first->IsRunning() && std::chrono::steady_clock::now() < deadline &&
           !fs::exists(Down() / "slow.bin.cf.cfg")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first process must still be running when the later starts run, or there is nothing to
    // hand their links to.
    ASSERT_TRUE(first->IsRunning()) << first->Diagnostics();
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--header", "X-Trace-Id: mine"}, {"-v"}, {"--retries", "5"}}) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> args = options;
        args.push_back(nginx.Url("/extra.bin"));
        std::string output;
        // Each start that carries request options is refused with status 1 and must say why,
        // instead of passing its link on.
        ASSERT_EQ(Run(args, "second.log", &output), "exited with status 1") << output;
        EXPECT_NE(output.find("need a run of their own"), std::string::npos) << output;
        fs::remove(root_ / "second.log");
    }
    // The first process is stopped before the log is read. A refused link must never have reached
    // nginx, not even through the first process.
    first->Stop();
    EXPECT_TRUE(LinesWith(nginx.RequestLog(), "/extra.bin").empty()) << "a refused link was fetched";
}

TEST_F(RavixGetRequestTest, RefusesHeadersThatCouldInjectAndValuesOutOfRange) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Text;
    };
    const std::vector<TCase> cases{
        {{"--header", "X-No-Colon"}, "bad header for --header ("},
        {{"--header", ": value"}, "bad header for --header"},
        {{"--header", "Two Words: value"}, "bad header for --header"},
        {{"--header", "X-A: b\r\nX-Injected: 1"}, "bad header for --header"},
        {{"--header", "X-A: b\nX-Injected: 1"}, "bad header for --header"},
        {{"--header", "X-A: b\rc"}, "bad header for --header"},
        {{"--user-agent", "Bot\r\nX-Injected: 1"}, "bad text for --user-agent"},
        {{"--connect-timeout", "0"}, "bad value for --connect-timeout: 0 (1 to 3600)"},
        {{"--connect-timeout", "5s"}, "bad value for --connect-timeout"},
        {{"--retries", "-1"}, "bad value for --retries: -1 (0 to 100)"},
        {{"--retries", "101"}, "bad value for --retries"},
        {{"--retry-wait", "x"}, "bad value for --retry-wait"},
        {{"--max-connection-per-server", "0"}, "bad value for --max-connection-per-server"},
        {{"--max-connection-per-server", "6"}, "bad value for --max-connection-per-server: 6 (1 to 5)"},
        {{"--max-upload-speed", "5X"}, "bad speed for --max-upload-speed: 5X"},
        {{"--max-upload-speed", "-1"}, "bad speed for --max-upload-speed"},
        {{"--remote-name", "x.bin"}, "--remote-name and --remote-dir go with --upload"},
        {{"--remote-dir", "up"}, "--remote-name and --remote-dir go with --upload"},
        {{"--header"}, "option --header needs a value"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        // The link first: a value missing at the end is not taken from it.
        std::vector<std::string> args{"http://127.0.0.1:9/file.bin"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        std::string output;
        // Exit status 2 marks a refused command line. No case may get as far as a download.
        EXPECT_EQ(Run(args, "refused.log", &output), "exited with status 2");
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        // A header may carry a secret: the refusal does not echo it.
        EXPECT_EQ(output.find("Injected"), std::string::npos) << output;
        fs::remove(root_ / "refused.log");
    }
}

TEST_F(RavixGetRequestTest, VerboseShowsTheHeadersWithCredentialsMasked) {
    // The server's password. It must never appear in the trace.
    constexpr const char* kPassword = "Sesame-Op3n-91";
    // Text a body would show if it leaked into the trace.
    std::string body;
    // The loop adds 17-byte lines until the size reaches 200,000. That takes 11,765 lines, which
    // gives 200,005 bytes, the size the download must have.
    while (body.size() < 200000) {
        body += "BODY-LINE-MARKER\n";
    }
    { std::ofstream(web_ / "notes.txt", std::ios::binary) << body; }
    // Only requests with this user and password are served, so the download succeeding shows the
    // credentials in the URL were sent.
    TNginxServer nginx(web_.Path(), {.User = "reader", .Password = kPassword});
    ASSERT_TRUE(nginx.Start());
    std::string url = nginx.Url("/notes.txt");
    url.insert(url.find("://") + 3, std::string("reader:") + kPassword + "@");
    std::string output;
    ASSERT_EQ(Run({"-v", "--header", "Cookie: session=cafe1234", url}, "verbose.log", &output),
              "exited with status 0")
        << output;
    // The -v trace marks sent lines with "> " and received lines with "< ", each ending with a
    // plain newline.
    EXPECT_NE(output.find("> HEAD /notes.txt HTTP/1.1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("> GET /notes.txt HTTP/1.1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("< HTTP/1.1 200 OK\n"), std::string::npos) << output;
    EXPECT_NE(output.find("> Host: 127.0.0.1:"), std::string::npos) << output;
    // The Authorization header built from the URL and the Cookie given with --header both show as
    // *** instead of their values.
    EXPECT_NE(output.find("> Authorization: ***\n"), std::string::npos) << output;
    EXPECT_NE(output.find("> Cookie: ***\n"), std::string::npos) << output;
    EXPECT_NE(output.find("< Content-Length: "), std::string::npos) << output;
    // Neither the password, the "Basic " scheme, the cookie value nor any body text may appear
    // anywhere in the output.
    for (const std::string& secret : {std::string(kPassword), std::string("Basic "), std::string("cafe1234"),
                                      std::string("BODY-LINE-MARKER")}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " shows in:\n" << output;
    }
    // 200,005 bytes arrived, so the body was downloaded even though it was kept out of the trace.
    EXPECT_EQ(ReadFileBytes(Down() / "notes.txt").size(), body.size());
}

} // namespace
} // namespace ravix::test
