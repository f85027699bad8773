// ravixd's HTTP listener against clients that take their time or send too much: request heads
// gathered under bounds, a deadline for the whole request, connections bounded per address,
// and normal requests answered meanwhile. Real sockets on loopback.

#include "server/HttpFront.h"

#include "core/UniqueFd.h"
#include "server/HttpHead.h"
#include "session/SessionTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using test::PollUntil;
using EState = THttpHeadReader::EState;

// Each case is fed whole and then one byte per Feed call, under bounds of 1024 bytes and 10 lines.
// The two readers must agree on both the state and the parsed head, so the way a head is split
// into pieces never changes the verdict.
TEST(HttpHead, HeadsAreBoundedInBytesAndLinesHoweverTheyArrive) {
    THttpHeadLimits limits;
    limits.MaxBytes = 1024;
    limits.MaxLines = 10;
    // The request line plus 10 header lines make 11 lines, one over MaxLines, which is why "one
    // line too many" expects TooLarge.
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 10; ++i) {
        manyLines += "X-A: b\r\n";
    }
    struct TCase {
        const char* Name;
        std::string Bytes;
        EState Expected;
    };
    // "ends just beyond the bound" is 16 + 3 + 1010 + 4 = 1033 bytes, past MaxBytes even though it
    // does end. "one long line" reaches 1119 bytes without ever ending.
    const std::array cases{
        TCase{"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", EState::Complete},
        TCase{"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", EState::Complete},
        TCase{"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", EState::NeedMore},
        TCase{"one line too many", manyLines + "\r\n", EState::TooLarge},
        TCase{"one long line", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a'), EState::TooLarge},
        TCase{"ends just beyond the bound", "GET / HTTP/1.1\r\nX: " + std::string(1010, 'a') + "\r\n\r\n",
              EState::TooLarge},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpHeadReader whole(limits);
        EXPECT_EQ(whole.Feed(c.Bytes), c.Expected);
        // Byte by byte, as the slowest client sends it: the same verdict and the same head.
        THttpHeadReader bytes(limits);
        for (char b : c.Bytes) {
            // The per-byte return value is ignored; only the final State() is compared.
            bytes.Feed(std::string_view(&b, 1));
        }
        EXPECT_EQ(bytes.State(), c.Expected);
        EXPECT_EQ(bytes.Head(), whole.Head());
    }
    // When body bytes follow the blank line in the same read, Rest must hand them on, since the
    // body reader starts from them.
    THttpHeadReader reader(limits);
    ASSERT_EQ(reader.Feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"), EState::Complete);
    EXPECT_EQ(reader.Rest(), "ab") << "the body's first bytes stay";
}

// Each case either parses (Status 0) or yields a fault whose Status is the answer the front would
// send. The fault's Reason is printed when the check fails.
TEST(HttpHead, ParsedHeadsAndTheStatusOfThoseRefused) {
    struct TCase {
        const char* Name;
        const char* Head;
        int Status; // 0: accepted
    };
    const std::array cases{
        TCase{"get", "GET /ip?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        TCase{"leading blank line", "\r\nGET / HTTP/1.0\r\n\r\n", 0},
        TCase{"no version", "GET /\r\n\r\n", 400},
        TCase{"other protocol", "GET / SPDY/3\r\n\r\n", 400},
        TCase{"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
        TCase{"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400},
        TCase{"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
        TCase{"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
        TCase{"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        TCase{"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        TCase{"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        TCase{"chunked and a length",
              "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        TCase{"body too large", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
        TCase{"unknown expectation", "POST / HTTP/1.1\r\nExpect: magic\r\n\r\n", 417},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto [request, fault] = ParseHttpHead(c.Head);
        EXPECT_EQ(request ? 0 : fault.Status, c.Status) << fault.Reason;
    }
    // Checks four things: the header name matches case-insensitively ("COOKIE" is found as
    // "Cookie"), blanks around the value are trimmed, Path drops the query, and Target keeps it.
    const auto [request, fault] = ParseHttpHead(
        "POST /?ct=a HTTP/1.1\r\nCOOKIE:  a=1 \r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(request.has_value()) << fault.Reason;
    EXPECT_EQ(request->Method, "POST");
    EXPECT_EQ(request->Path, "/");
    EXPECT_EQ(request->Target, "/?ct=a");
    EXPECT_EQ(request->Header("Cookie"), "a=1");
    EXPECT_EQ(request->ContentLength, 12U);
    EXPECT_TRUE(request->ExpectsContinue);

    // What a handler sets never splits the answer's head.
    THttpResponse response;
    // A value holding CR LF would start a new header line, and a name with a blank is not a valid
    // token. The serializer must drop both and keep the well-formed Retry-After.
    response.Headers = {{"Set-Cookie", "a=1\r\nX-Forged: 1"}, {"Bad Name", "x"}, {"Retry-After", "60"}};
    response.SetContent("{}", "application/json");
    const std::string text = SerializeResponse(response);
    EXPECT_EQ(text.find("X-Forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bad Name"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nRetry-After: 60\r\n"), std::string::npos) << text;
    // SetContent sets the length from the content: "{}" is 2 bytes.
    EXPECT_NE(text.find("\r\nContent-Length: 2\r\n"), std::string::npos) << text;
}

// A TCP connection to the front from a chosen loopback address.
TUniqueFd Connect(std::uint16_t port, const char* from = "127.0.0.1") {
    // Binding to a chosen 127.x.x.x source before connecting lets one test act as several client
    // addresses, all of them loopback.
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
        // A failed bind or connect marks the test failed and returns an empty handle.
        return {};
    }
    return fd;
}

bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        // send may write only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What arrives until the server closes, or nothing more within a generous wait.
std::string ReadToEnd(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Thirty seconds of silence, or a poll error, ends the read with whatever has arrived so
        // far.
        if (::poll(&entry, 1, 30'000) <= 0) {
            return text;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Whether the server has closed the connection (or sent anything) by now.
bool ClosedByServer(int fd) {
    // POLLRDHUP reports the peer's half close, and a zero timeout makes this a check that does not
    // block. Data arriving counts as well.
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0;
}

std::string Status(std::string_view answer) {
    // The status line is everything up to the first CR LF, or the whole answer if there is none.
    return std::string(answer.substr(0, answer.find("\r\n")));
}

// Reads this process's resident size in KiB, or 0 if the line is missing. The front runs in this
// same process, so its memory is included.
std::int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // stoll skips the blanks after "VmRSS:" and stops at the " kB" unit.
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

// Runs a front in this process whose handler echoes the method, target, remote address and body.
// Each call bumps answered_, so tests can tell that a refused request never reached the handler.
class HttpFrontTest : public testing::Test {
protected:
    void Start(THttpFrontLimits limits, const std::filesystem::path& cert = {},
               const std::filesystem::path& key = {}) {
        front_ = std::make_unique<THttpFront>(
            limits, [this](const THttpRequest& request, THttpResponse& response) {
                ++answered_;
                response.SetContent(request.Method + " " + request.Target + " from " + request.RemoteAddr +
                                        ": " + request.Body,
                                    "text/plain");
            });
        std::string error;
        // TLS is configured only when a certificate is given, and always before Listen and Start.
        ASSERT_TRUE(cert.empty() || front_->UseTls(cert, key, error)) << error;
        // Port 0 lets the system pick a free port, which Port() reads back.
        ASSERT_TRUE(front_->Listen("127.0.0.1", 0));
        front_->Start();
    }

    // One request per connection. ReadToEnd relies on the front closing after its answer, which
    // carries Connection: close.
    std::string Ask(const std::string& request, const char* from = "127.0.0.1") {
        const TUniqueFd fd = Connect(front_->Port(), from);
        EXPECT_TRUE(SendAll(fd.Get(), request));
        return ReadToEnd(fd.Get());
    }

    std::atomic<int> answered_{0};
    std::unique_ptr<THttpFront> front_;
};

TEST_F(HttpFrontTest, RequestsWithBodiesInPiecesAndAnExpectationAreAnswered) {
    Start({});
    const std::string answer = Ask("POST /x?y=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("POST /x?y=1 from 127.0.0.1: hello"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;

    // With Expect: 100-continue the interim answer must come before any body is sent. The body
    // then arrives split as "a" and "bc", and the front must join the pieces.
    const TUniqueFd fd = Connect(front_->Port());
    ASSERT_TRUE(SendAll(fd.Get(), "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    std::array<char, 64> interim{};
    // The first recv must hold exactly the interim answer, because the final answer can only
    // follow the body.
    const ssize_t n = ::recv(fd.Get(), interim.data(), interim.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(interim.data(), static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd.Get(), "a"));
    ASSERT_TRUE(SendAll(fd.Get(), "bc"));
    EXPECT_NE(ReadToEnd(fd.Get()).find(": abc"), std::string::npos);
}

TEST_F(HttpFrontTest, AHeadBeyondItsBoundIsRefusedWith431AndNotKept) {
    Start({});
    std::string lines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 150; ++i) {
        lines += "X-Line-" + std::to_string(i) + ": a\r\n";
    }
    // A head of 151 lines and a single 70,000-byte line both exceed the front's default head
    // bounds.
    EXPECT_EQ(Status(Ask(lines + "\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(Status(Ask("GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n")),
              "HTTP/1.1 431 Request Header Fields Too Large");

    // A head that never ends: the front stops reading it at its bound and answers, whatever
    // the client goes on sending.
    const std::int64_t before = ResidentKiB();
    const TUniqueFd fd = Connect(front_->Port());
    // The sender runs on its own thread. Its loop stops at the first failed send, which happens
    // once the front has answered and closed.
    std::thread flood([&] {
        const std::string chunk = [] {
            std::string text;
            for (int i = 0; i < 1000; ++i) {
                // Each chunk is 1000 lines of 6 bytes, 6000 bytes in all. 4000 chunks make the
                // 24,000,000 bytes named in the check below.
                text += "X: 1\r\n";
            }
            return text;
        }();
        SendAll(fd.Get(), "GET / HTTP/1.1\r\n");
        // 4,000,000 header lines, unless the front ends it first.
        for (int i = 0; i < 4000 && SendAll(fd.Get(), chunk); ++i) {
        }
        ::shutdown(fd.Get(), SHUT_WR);
    });
    flood.join();
    EXPECT_EQ(answered_.load(), 0);
    // A rise of less than 16 MiB in resident memory shows the flood was not buffered whole.
    EXPECT_LT(ResidentKiB() - before, 16 * 1024) << "the 24 MB head was not kept";
    // The flooded connection must be released, and a normal request must still be answered
    // afterwards.
    EXPECT_TRUE(PollUntil([&] { return front_->OpenConnections() == 0; }, 30s));
    EXPECT_EQ(Status(Ask("GET /after HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpFrontTest, AClientTooSlowForTheDeadlineIsCutOffWhileOthersAreAnswered) {
    THttpFrontLimits limits;
    // The head below is 20 + 11 + 1000 = 1031 bytes. At one byte per 20 ms it would take over 20
    // s, far past the 500 ms deadline.
    limits.RequestDeadline = 500ms;
    Start(limits);
    const TUniqueFd slow = Connect(front_->Port());
    const std::string head = "GET /slow HTTP/1.1\r\nX-Padding: " + std::string(1000, 'a');
    // One byte at a time, never a whole head: the deadline ends it, not a quiet socket.
    std::string answer;
    for (std::size_t i = 0; i < head.size(); ++i) {
        // Sending stops once the front has closed or written; the 408 arriving also makes
        // ClosedByServer true.
        if (!SendAll(slow.Get(), head.substr(i, 1)) || ClosedByServer(slow.Get())) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Status(ReadToEnd(slow.Get())), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(answered_.load(), 0);
    EXPECT_EQ(Status(Ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpFrontTest, ConnectionsAreBoundedPerAddressAndOthersStillGetIn) {
    THttpFrontLimits limits;
    limits.MaxConnectionsPerAddress = 4;
    limits.RequestDeadline = 120s; // the held connections must outlast the test
    Start(limits);
    std::vector<TUniqueFd> held;
    // Each connection sends half a request line, so it stays open and counted without ever being
    // answered.
    for (int i = 0; i < 4; ++i) {
        held.push_back(Connect(front_->Port(), "127.0.0.1"));
        ASSERT_TRUE(SendAll(held.back().Get(), "GET / HT"));
    }
    // Waiting until all four are counted keeps the fifth from being accepted ahead of them.
    ASSERT_TRUE(PollUntil([&] { return front_->OpenConnections() == 4; }));
    // The fifth from the same address is closed at once, unanswered.
    const TUniqueFd fifth = Connect(front_->Port(), "127.0.0.1");
    // An empty read means the front closed without writing anything.
    EXPECT_EQ(ReadToEnd(fifth.Get()), "");
    // Another address is not held to the first one's bound, and the held ones stay.
    EXPECT_EQ(Status(Ask("GET / HTTP/1.1\r\n\r\n", "127.0.0.2")), "HTTP/1.1 200 OK");
    for (const TUniqueFd& fd : held) {
        EXPECT_FALSE(ClosedByServer(fd.Get()));
    }
    // Once one of them is finished, the address has room again.
    ASSERT_TRUE(SendAll(held.front().Get(), "TP/1.1\r\n\r\n"));
    EXPECT_EQ(Status(ReadToEnd(held.front().Get())), "HTTP/1.1 200 OK");
    held.front().Reset();
    ASSERT_TRUE(PollUntil([&] { return front_->OpenConnections() == 3; }));
    EXPECT_EQ(Status(Ask("GET / HTTP/1.1\r\n\r\n", "127.0.0.1")), "HTTP/1.1 200 OK");
}

// libcurl write callback: it appends each chunk to the string passed as CURLOPT_WRITEDATA. It must
// return the full byte count, or libcurl aborts the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

TEST_F(HttpFrontTest, StalledTlsHandshakesAreCutOffAndOthersAreServedMeanwhile) {
    test::TTempDir dir;
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    {
        test::TChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                    dir / "openssl.log");
        ASSERT_TRUE(PollUntil([&] { return !openssl.IsRunning(); }, 60s));
        ASSERT_EQ(openssl.Describe(), "exited with status 0") << openssl.LogText();
    }
    THttpFrontLimits limits;
    limits.RequestDeadline = 3s;
    // One worker facing 20 silent handshakes: if each handshake held the worker, the curl request
    // would wait behind them all.
    limits.Workers = 1;
    Start(limits, cert, key);
    // More clients than workers, each opening a connection and never saying hello.
    std::vector<TUniqueFd> stalled;
    for (int i = 0; i < 20; ++i) {
        // Each stalled client uses its own 127.0.2.x address, so the per-address bound does not
        // refuse any of them.
        stalled.push_back(Connect(front_->Port(), ("127.0.2." + std::to_string(1 + i)).c_str()));
    }
    ASSERT_TRUE(PollUntil([&] { return front_->OpenConnections() == 20; }));

    std::string body;
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(front_->Port()) + "/tls";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // NOPROXY "*" keeps any proxy set in the environment away from this loopback request, and
    // CAINFO trusts only the generated certificate.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("GET /tls from 127.0.0.1"), std::string::npos) << body;

    // The deadline covers the handshake: the silent ones are closed.
    for (const TUniqueFd& fd : stalled) {
        // These clients never sent a byte, yet the 3 s request deadline must still close them.
        EXPECT_TRUE(PollUntil([&] { return ClosedByServer(fd.Get()); }, 30s));
    }
    EXPECT_TRUE(PollUntil([&] { return front_->OpenConnections() == 0; }));
}

} // namespace
} // namespace ravix
