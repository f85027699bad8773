// The loopback servers the download tests rely on, checked with an independent client
// (libcurl) so that a fault in a server set-up is never mistaken for a fault in the engine.

#include "core/UniqueFd.h"
#include "support/ChildProcess.h"
#include "support/DanteServer.h"
#include "support/NetPorts.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/TinyProxyServer.h"
#include "support/VsftpdServer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

struct TCurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using TCurlHandle = std::unique_ptr<CURL, TCurlDeleter>;

struct TCurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurlSlist = std::unique_ptr<curl_slist, TCurlSlistDeleter>;

struct TFetchRequest {
    std::string Url{};
    std::string Range{};                            // CURLOPT_RANGE, e.g. "100-199"
    std::uint64_t ResumeFrom = 0;                   // FTP REST / HTTP Range from an offset
    bool Head = false;                              // CURLOPT_NOBODY
    bool Follow = false;                            // CURLOPT_FOLLOWLOCATION
    std::string Proxy{};                            // CURLOPT_PROXY
    std::string ProxyUserPwd{};                     // CURLOPT_PROXYUSERPWD
    std::string Referer{};                          // CURLOPT_REFERER
    std::string UserAgent{};                        // CURLOPT_USERAGENT
    std::string Cookie{};                           // CURLOPT_COOKIE
    std::optional<std::vector<std::byte>> Upload{}; // CURLOPT_UPLOAD with these bytes
    bool Append = false;                            // CURLOPT_APPEND (FTP APPE)
    bool CreateDirs = false;                        // CURLOPT_FTP_CREATE_MISSING_DIRS (FTP MKD)
    // Aborts the transfer once this many body bytes arrived (0: never).
    std::size_t AbortAfterBytes = 0;
};

struct TFetchResult {
    CURLcode Code = CURLE_OK;
    long Status = 0;
    std::vector<std::byte> Body;
    std::string Headers;
    curl_off_t ContentLength = -1;
    long RedirectCount = 0;
    std::string EffectiveUrl;
    std::string RedirectUrl;

    bool HasHeaderLine(std::string_view prefix) const {
        std::string lowerHeaders = Headers;
        std::string lowerPrefix(prefix);
        const auto lower = [](std::string& text) {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        };
        lower(lowerHeaders);
        lower(lowerPrefix);
        return lowerHeaders.find("\r\n" + lowerPrefix) != std::string::npos;
    }
};

struct TUploadSource {
    const std::vector<std::byte>* Bytes = nullptr;
    std::size_t Offset = 0;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* result = static_cast<TFetchResult*>(user);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    result->Body.insert(result->Body.end(), bytes, bytes + size * count);
    return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<TFetchResult*>(user)->Headers.append(data, size * count);
    return size * count;
}

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<TUploadSource*>(user);
    const std::size_t n = std::min(size * count, source->Bytes->size() - source->Offset);
    std::memcpy(buffer, source->Bytes->data() + source->Offset, n);
    source->Offset += n;
    return n;
}

struct TAbortState {
    const TFetchResult* Result = nullptr;
    std::size_t After = 0;
};

int AbortWhenEnough(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* state = static_cast<TAbortState*>(user);
    return state->After > 0 && state->Result->Body.size() >= state->After ? 1 : 0;
}

TFetchResult Fetch(const TFetchRequest& request) {
    TFetchResult result;
    TCurlHandle curl(curl_easy_init());
    if (!curl) {
        result.Code = CURLE_FAILED_INIT;
        return result;
    }
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result);
    // The environment's proxy settings must not reroute loopback tests.
    curl_easy_setopt(handle, CURLOPT_PROXY, request.Proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, request.Proxy.empty() ? "*" : "");
    if (!request.ProxyUserPwd.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, request.ProxyUserPwd.c_str());
    }
    if (!request.Range.empty()) {
        curl_easy_setopt(handle, CURLOPT_RANGE, request.Range.c_str());
    }
    if (request.ResumeFrom > 0) {
        curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.ResumeFrom));
    }
    if (request.Head) {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    }
    if (request.Follow) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,ftp");
    }
    if (!request.Referer.empty()) {
        curl_easy_setopt(handle, CURLOPT_REFERER, request.Referer.c_str());
    }
    if (!request.UserAgent.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, request.UserAgent.c_str());
    }
    if (!request.Cookie.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIE, request.Cookie.c_str());
    }
    TUploadSource upload;
    if (request.Upload) {
        upload.Bytes = &*request.Upload;
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.Upload->size()));
    }
    if (request.Append) {
        curl_easy_setopt(handle, CURLOPT_APPEND, 1L);
    }
    if (request.CreateDirs) {
        curl_easy_setopt(handle, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    }
    TAbortState abort{&result, request.AbortAfterBytes};
    if (request.AbortAfterBytes > 0) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, AbortWhenEnough);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &abort);
    }
    result.Code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.Status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &result.ContentLength);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &result.RedirectCount);
    char* text = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text != nullptr) {
        result.EffectiveUrl = text;
    }
    text = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text != nullptr) {
        result.RedirectUrl = text;
    }
    return result;
}

std::vector<std::byte> Slice(const std::vector<std::byte>& bytes, std::size_t first, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(first),
            bytes.begin() + static_cast<std::ptrdiff_t>(first + length)};
}

// Sizes that are not multiples of 8 or of 1 KiB, so tails are exercised.
constexpr std::uint64_t kFileSize = 3 * 1024 * 1024 + 1234;

// ---------------------------------------------------------------- pattern files, processes

TEST(PatternFileTest, SlicesAgreeWithTheWholeAndEveryWordIsDistinct) {
    const std::vector<std::byte> whole = PatternBytes(0, 64 * 1024 + 5, 7);
    struct TCase {
        std::uint64_t Offset;
        std::size_t Length;
    };
    constexpr std::array kCases = {TCase{0, 1}, TCase{3, 13}, TCase{1023, 2}, TCase{8 * 1000 + 7, 4096},
                                   TCase{64 * 1024, 5}};
    for (const TCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.Offset << " length " << c.Length);
        EXPECT_EQ(PatternBytes(c.Offset, c.Length, 7), Slice(whole, c.Offset, c.Length));
    }
    std::vector<std::uint64_t> words(whole.size() / 8);
    std::memcpy(words.data(), whole.data(), words.size() * 8);
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    // Another seed is another file: no 1 KiB piece of one appears at the same place in the other.
    const std::vector<std::byte> other = PatternBytes(0, whole.size(), 8);
    for (std::size_t piece = 0; piece + 1024 <= whole.size(); piece += 1024) {
        ASSERT_NE(Slice(whole, piece, 1024), Slice(other, piece, 1024)) << "piece at " << piece;
    }
}

TEST(PatternFileTest, FileHoldsThePatternAndTempDirRemovesEverything) {
    std::filesystem::path kept;
    {
        TTempDir dir;
        kept = dir.Path();
        std::filesystem::create_directories(dir / "a" / "b");
        const std::vector<std::byte> written = MakePatternFile(dir / "a" / "b" / "f.bin", 10'001, 3);
        EXPECT_EQ(ReadFileBytes(dir / "a" / "b" / "f.bin"), written);
        EXPECT_EQ(written, PatternBytes(0, 10'001, 3));
        TTempDir second;
        EXPECT_NE(second.Path(), dir.Path());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ChildProcessTest, StopEndsAProgramThatIgnoresTermAndItsChildren) {
    TTempDir dir;
    const std::filesystem::path marker = dir / "grandchild.pid";
    // The shell ignores SIGTERM and leaves a background child that would outlive it.
    TChildProcess child(
        {"/bin/sh", "-c", "trap '' TERM; sleep 300 & echo $! > \"$0\"; echo started; wait", marker.string()},
        dir / "child.log");
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << child.Diagnostics();
    EXPECT_TRUE(child.IsRunning());
    std::string grandchild;
    for (int i = 0; i < 500 && grandchild.empty(); ++i) {
        const std::vector<std::byte> bytes = ReadFileBytes(marker);
        for (const std::byte b : bytes) {
            if (std::isdigit(static_cast<unsigned char>(b)) != 0) {
                grandchild.push_back(static_cast<char>(b));
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(grandchild.empty());
    child.Stop(200ms);
    EXPECT_FALSE(child.IsRunning());
    EXPECT_EQ(child.Describe(), "killed by signal 9");
    EXPECT_NE(child.LogText().find("started"), std::string::npos);
    // The background sleep was in the same group and is gone too (reaped by init, or a zombie at worst).
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream stat("/proc/" + grandchild + "/stat");
        std::string pid, name, state;
        gone = !(stat >> pid >> name >> state) || state == "Z";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "process " << grandchild << " survived";
}

TEST(ChildProcessTest, WaitingForAPortReportsAnEarlyExitWithTheLog) {
    TTempDir dir;
    TChildProcess child({"/bin/sh", "-c", "echo 'cannot bind: boom' >&2; exit 3"}, dir / "child.log");
    const testing::AssertionResult result = child.WaitUntilListening(FreeTcpPort(), 20s);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("cannot bind: boom"), std::string::npos) << message;
    EXPECT_NE(message.find("exited with status 3"), std::string::npos) << message;
    EXPECT_NE(message.find("/bin/sh"), std::string::npos) << message;
}

TEST(ChildProcessTest, AMissingProgramExitsWith127) {
    TTempDir dir;
    TChildProcess child({"/nonexistent/program"}, dir / "child.log");
    const testing::AssertionResult result = child.WaitUntilListening(FreeTcpPort(), 20s);
    EXPECT_FALSE(result);
    child.Stop();
    EXPECT_EQ(child.Describe(), "exited with status 127");
}

// ---------------------------------------------------------------- nginx

class TNginxServerTest : public testing::Test {
protected:
    void SetUp() override {
        content_ = MakePatternFile(root_ / "file.bin", kFileSize, 1);
        ASSERT_TRUE(nginx_.Start());
    }

    TTempDir root_;
    std::vector<std::byte> content_;
    TNginxServer nginx_{root_.Path()};
};

TEST_F(TNginxServerTest, ServesWholeFilesAndRangesByteForByte) {
    struct TCase {
        const char* Name;
        std::string Range;
        long Status;
        std::uint64_t First;
        std::uint64_t Length;
    };
    const std::array cases = {
        TCase{"whole", "", 200, 0, kFileSize},
        TCase{"first byte", "0-0", 206, 0, 1},
        TCase{"one piece, unaligned", "1023-2046", 206, 1023, 1024},
        TCase{"open end", "3000000-", 206, 3000000, kFileSize - 3000000},
        TCase{"suffix", "-777", 206, kFileSize - 777, 777},
        TCase{"last byte", std::to_string(kFileSize - 1) + "-", 206, kFileSize - 1, 1},
        TCase{"end beyond the file", "3145000-99999999", 206, 3145000, kFileSize - 3145000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result = Fetch({.Url = nginx_.Url("/file.bin"), .Range = c.Range});
        ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(result.Body, Slice(content_, c.First, c.Length));
        if (c.Status == 206) {
            EXPECT_TRUE(result.HasHeaderLine("Content-Range: bytes " + std::to_string(c.First) + "-" +
                                             std::to_string(c.First + c.Length - 1) + "/" +
                                             std::to_string(kFileSize)))
                << result.Headers;
        }
    }
}

TEST_F(TNginxServerTest, HeadGivesTheSizeAndMissingFilesAre404) {
    const TFetchResult head = Fetch({.Url = nginx_.Url("/file.bin"), .Head = true});
    ASSERT_EQ(head.Code, CURLE_OK);
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.ContentLength, static_cast<curl_off_t>(kFileSize));
    EXPECT_TRUE(head.HasHeaderLine("Accept-Ranges: bytes")) << head.Headers;
    EXPECT_TRUE(head.Body.empty());

    const TFetchResult missing = Fetch({.Url = nginx_.Url("/missing.bin")});
    ASSERT_EQ(missing.Code, CURLE_OK);
    EXPECT_EQ(missing.Status, 404);

    const TFetchResult unsatisfiable =
        Fetch({.Url = nginx_.Url("/file.bin"), .Range = std::to_string(kFileSize) + "-"});
    EXPECT_EQ(unsatisfiable.Status, 416);
}

TEST_F(TNginxServerTest, StopsAndStartsAgainOnAFreshPort) {
    const std::uint16_t first = nginx_.Port();
    nginx_.Stop();
    EXPECT_FALSE(nginx_.IsRunning());
    EXPECT_FALSE(ConnectTcp(first).Valid());
    ASSERT_TRUE(nginx_.Start());
    const TFetchResult result = Fetch({.Url = nginx_.Url("/file.bin"), .Range = "5-9"});
    EXPECT_EQ(result.Body, Slice(content_, 5, 5));
}

// ---------------------------------------------------------------- pyftpdlib

class TPyFtpServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(userHome_);
        std::filesystem::create_directories(anonymousHome_);
        userContent_ = MakePatternFile(userHome_ / "data.bin", kFileSize, 2);
        anonymousContent_ = MakePatternFile(anonymousHome_ / "pub.bin", 100'003, 3);
        ASSERT_TRUE(ftp_.Start());
    }

    TTempDir work_;
    std::filesystem::path userHome_ = work_ / "alice";
    std::filesystem::path anonymousHome_ = work_ / "anon";
    std::vector<std::byte> userContent_;
    std::vector<std::byte> anonymousContent_;
    TFtpAccount alice_{.Name = "alice", .Password = "s3cret", .Home = userHome_};
    TPyFtpServer ftp_{{.Accounts = {alice_}, .AnonymousHome = anonymousHome_}};
};

TEST_F(TPyFtpServerTest, ServesAccountsAnonymousAndRest) {
    struct TCase {
        const char* Name;
        std::string Url;
        std::uint64_t ResumeFrom;
        const std::vector<std::byte>* Content;
    };
    const std::array cases = {
        TCase{"account", ftp_.Url("/data.bin", &alice_), 0, &userContent_},
        TCase{"account from an offset (REST)", ftp_.Url("/data.bin", &alice_), 2'000'001, &userContent_},
        TCase{"anonymous", ftp_.Url("/pub.bin"), 0, &anonymousContent_},
        TCase{"anonymous from an offset (REST)", ftp_.Url("/pub.bin"), 99'999, &anonymousContent_},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result = Fetch({.Url = c.Url, .ResumeFrom = c.ResumeFrom});
        ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code) << "\n" << ftp_.LogText();
        EXPECT_EQ(result.Body, Slice(*c.Content, c.ResumeFrom, c.Content->size() - c.ResumeFrom));
    }
    EXPECT_NE(ftp_.LogText().find("<- REST 2000001"), std::string::npos) << ftp_.LogText();
}

TEST_F(TPyFtpServerTest, SizeAndRefusals) {
    // curl asks SIZE for a body-less request.
    const TFetchResult size = Fetch({.Url = ftp_.Url("/data.bin", &alice_), .Head = true});
    ASSERT_EQ(size.Code, CURLE_OK) << curl_easy_strerror(size.Code);
    EXPECT_EQ(size.ContentLength, static_cast<curl_off_t>(kFileSize));

    const TFetchResult wrongPassword =
        Fetch({.Url = "ftp://alice:wrong@127.0.0.1:" + std::to_string(ftp_.Port()) + "/data.bin"});
    EXPECT_EQ(wrongPassword.Code, CURLE_LOGIN_DENIED);

    const TFetchResult missing = Fetch({.Url = ftp_.Url("/missing.bin", &alice_)});
    EXPECT_EQ(missing.Code, CURLE_REMOTE_FILE_NOT_FOUND);

    // The anonymous account reads only.
    const TFetchResult anonymousUpload =
        Fetch({.Url = ftp_.Url("/new.bin"), .Upload = std::vector<std::byte>(10, std::byte{1})});
    EXPECT_NE(anonymousUpload.Code, CURLE_OK);
    EXPECT_FALSE(std::filesystem::exists(anonymousHome_ / "new.bin"));
}

TEST_F(TPyFtpServerTest, AppendCompletesAPartialUploadAndMkdCreatesFolders) {
    const std::vector<std::byte> whole = PatternBytes(0, 500'007, 9);
    const std::size_t split = 123'457;
    const TFetchResult first = Fetch({.Url = ftp_.Url("/up/deeper/file.bin", &alice_),
                                      .Upload = Slice(whole, 0, split),
                                      .CreateDirs = true});
    ASSERT_EQ(first.Code, CURLE_OK) << curl_easy_strerror(first.Code) << "\n" << ftp_.LogText();
    EXPECT_EQ(ReadFileBytes(userHome_ / "up" / "deeper" / "file.bin"), Slice(whole, 0, split));

    const TFetchResult rest = Fetch({.Url = ftp_.Url("/up/deeper/file.bin", &alice_),
                                     .Upload = Slice(whole, split, whole.size() - split),
                                     .Append = true});
    ASSERT_EQ(rest.Code, CURLE_OK) << curl_easy_strerror(rest.Code);
    EXPECT_EQ(ReadFileBytes(userHome_ / "up" / "deeper" / "file.bin"), whole);
    const std::string log = ftp_.LogText();
    EXPECT_NE(log.find("APPE"), std::string::npos) << log;
    EXPECT_NE(log.find("MKD"), std::string::npos) << log;
}

// ---------------------------------------------------------------- vsftpd

TEST(VsftpdServerTest, ServesAnonymouslyWithRest) {
    if (const std::string reason = TVsftpdServer::Unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    TTempDir root;
    const std::vector<std::byte> content = MakePatternFile(root / "pub.bin", kFileSize, 4);
    TVsftpdServer vsftpd(root.Path());
    ASSERT_TRUE(vsftpd.Start());
    struct TCase {
        const char* Name;
        std::uint64_t ResumeFrom;
    };
    constexpr std::array kCases = {TCase{"whole", 0}, TCase{"from an offset (REST)", 1'048'577}};
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result = Fetch({.Url = vsftpd.Url("/pub.bin"), .ResumeFrom = c.ResumeFrom});
        ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code) << "\n" << vsftpd.Diagnostics();
        EXPECT_EQ(result.Body, Slice(content, c.ResumeFrom, kFileSize - c.ResumeFrom));
    }
    const TFetchResult size = Fetch({.Url = vsftpd.Url("/pub.bin"), .Head = true});
    EXPECT_EQ(size.ContentLength, static_cast<curl_off_t>(kFileSize));
    const TFetchResult upload =
        Fetch({.Url = vsftpd.Url("/new.bin"), .Upload = std::vector<std::byte>(10, std::byte{1})});
    EXPECT_NE(upload.Code, CURLE_OK);
}

// ---------------------------------------------------------------- dante

void SendAll(int fd, std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads exactly `count` bytes within 10 s; fewer when the peer closes or times out.
std::vector<std::uint8_t> ReceiveExactly(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        std::array<std::uint8_t, 512> buffer{};
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), count - bytes.size()), 0);
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    return bytes;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TUniqueFd BoundUdpSocket() {
    TUniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LoopbackAddress(0);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::optional<std::vector<std::uint8_t>> ReceiveDatagram(int fd, sockaddr_in* from = nullptr) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10'000) <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) {
        return std::nullopt;
    }
    if (from != nullptr) {
        *from = sender;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

TEST(DanteServerTest, RelaysTcpToNginx) {
    TTempDir root;
    const std::vector<std::byte> content = MakePatternFile(root / "file.bin", kFileSize, 5);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    struct TCase {
        const char* Name;
        std::string Range;
        std::uint64_t First;
        std::uint64_t Length;
    };
    const std::array cases = {TCase{"whole", "", 0, kFileSize}, TCase{"range", "65536-131071", 65536, 65536}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result =
            Fetch({.Url = nginx.Url("/file.bin"), .Range = c.Range, .Proxy = dante.ProxyUrl()});
        ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code) << "\n" << dante.Diagnostics();
        EXPECT_EQ(result.Body, Slice(content, c.First, c.Length));
    }
    EXPECT_NE(dante.LogText().find("connect"), std::string::npos) << dante.LogText();
}

TEST(DanteServerTest, UdpAssociateRelaysDatagramsBothWays) {
    TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    TUniqueFd control = ConnectTcp(dante.Port());
    ASSERT_TRUE(control.Valid());
    // Greeting offering "no authentication"; the server must pick it.
    SendAll(control.Get(), std::array<std::uint8_t, 3>{0x05, 0x01, 0x00});
    EXPECT_EQ(ReceiveExactly(control.Get(), 2), (std::vector<std::uint8_t>{0x05, 0x00}));

    TUniqueFd client = BoundUdpSocket();
    ASSERT_TRUE(client.Valid());
    const std::uint16_t clientPort = LocalPort(client.Get());
    // UDP ASSOCIATE announcing the address the datagrams will come from.
    SendAll(control.Get(), std::array<std::uint8_t, 10>{0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1,
                                                        static_cast<std::uint8_t>(clientPort >> 8),
                                                        static_cast<std::uint8_t>(clientPort & 0xFF)});
    const std::vector<std::uint8_t> reply = ReceiveExactly(control.Get(), 10);
    ASSERT_EQ(reply.size(), 10U) << dante.Diagnostics();
    EXPECT_EQ(reply[0], 0x05);
    ASSERT_EQ(reply[1], 0x00) << "reply code\n" << dante.Diagnostics();
    ASSERT_EQ(reply[3], 0x01) << "IPv4 relay address expected";
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, &reply[4], 4);
    std::memcpy(&relay.sin_port, &reply[8], 2);
    ASSERT_NE(relay.sin_port, 0);
    if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) {
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    TUniqueFd peer = BoundUdpSocket();
    ASSERT_TRUE(peer.Valid());
    const std::uint16_t peerPort = LocalPort(peer.Get());
    const std::vector<std::uint8_t> header = {0x00,
                                              0x00,
                                              0x00,
                                              0x01,
                                              127,
                                              0,
                                              0,
                                              1,
                                              static_cast<std::uint8_t>(peerPort >> 8),
                                              static_cast<std::uint8_t>(peerPort & 0xFF)};
    std::vector<std::uint8_t> datagram = header;
    const std::string payload = "ping through the relay";
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    ASSERT_EQ(::sendto(client.Get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&relay), sizeof relay),
              static_cast<ssize_t>(datagram.size()));

    sockaddr_in relayOut{};
    const auto received = ReceiveDatagram(peer.Get(), &relayOut);
    ASSERT_TRUE(received.has_value()) << dante.Diagnostics();
    EXPECT_EQ(std::string(received->begin(), received->end()), payload);

    const std::string answer = "pong";
    ASSERT_EQ(::sendto(peer.Get(), answer.data(), answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&relayOut), sizeof relayOut),
              static_cast<ssize_t>(answer.size()));
    const auto back = ReceiveDatagram(client.Get());
    ASSERT_TRUE(back.has_value()) << dante.Diagnostics();
    ASSERT_EQ(back->size(), header.size() + answer.size());
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->begin() + 10), header) << "sender's address";
    EXPECT_EQ(std::string(back->begin() + 10, back->end()), answer);
}

// ---------------------------------------------------------------- tinyproxy

TEST(TinyProxyServerTest, RelaysHttpWithAndWithoutAuthentication) {
    TTempDir root;
    const std::vector<std::byte> content = MakePatternFile(root / "file.bin", kFileSize, 6);
    TNginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    TTinyProxyServer open;
    ASSERT_TRUE(open.Start());
    TTinyProxyServer guarded(TProxyCredentials{"bob", "pa55"});
    ASSERT_TRUE(guarded.Start());
    struct TCase {
        const char* Name;
        const TTinyProxyServer* Proxy;
        std::string UserPwd;
        long Status;
    };
    const std::array cases = {
        TCase{"open proxy", &open, "", 206},
        TCase{"credentials required, none given", &guarded, "", 407},
        // This version answers wrong credentials with 401, missing ones with 407.
        TCase{"wrong credentials", &guarded, "bob:nope", 401},
        TCase{"right credentials", &guarded, "bob:pa55", 206},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result = Fetch({.Url = nginx.Url("/file.bin"),
                                           .Range = "1000-1999",
                                           .Proxy = c.Proxy->ProxyUrl(),
                                           .ProxyUserPwd = c.UserPwd});
        ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code) << "\n" << c.Proxy->Diagnostics();
        EXPECT_EQ(result.Status, c.Status);
        if (c.Status == 206) {
            EXPECT_EQ(result.Body, Slice(content, 1000, 1000));
        }
    }
}

// ---------------------------------------------------------------- scripted HTTP server

class TScriptedHttpServerTest : public testing::Test {
protected:
    TScriptedRoute Route(THttpScript script) const {
        TScriptedRoute route;
        route.Script = script;
        route.Body = content_;
        return route;
    }

    std::vector<std::byte> content_ = PatternBytes(0, 1'000'003, 11);
    TScriptedHttpServer server_;
};

TEST_F(TScriptedHttpServerTest, EachScriptBehavesAsAdvertised) {
    const std::size_t size = content_.size();
    TScriptedRoute drop = Route(THttpScript::DropAfter);
    drop.DropAfterBytes = 70'000;
    TScriptedRoute quoted = Route(THttpScript::Honest);
    quoted.ContentDisposition = "attachment; filename=\"report 2024.bin\"";
    TScriptedRoute bare = Route(THttpScript::Honest);
    bare.ContentDisposition = "attachment; filename=plain.bin";
    TScriptedRoute toFtp = Route(THttpScript::Redirect);
    toFtp.Location = "ftp://127.0.0.1:1/pub/file.bin";
    server_.SetRoute("/honest", Route(THttpScript::Honest));
    server_.SetRoute("/ignore", Route(THttpScript::IgnoreRange));
    server_.SetRoute("/drop", drop);
    server_.SetRoute("/quoted", quoted);
    server_.SetRoute("/bare", bare);
    server_.SetRoute("/to-ftp", toFtp);
    server_.SetRoute("/nohead", Route(THttpScript::HeadNotAllowed));
    server_.SetRoute("/chunked", Route(THttpScript::Chunked));
    server_.SetRoute("/close", Route(THttpScript::CloseDelimited));
    server_.SetRoute("/empty", TScriptedRoute{});

    enum class TBody { Whole, Range, Empty, Any };
    struct TCase {
        const char* Name;
        std::string Path;
        std::string Range;
        bool Head;
        CURLcode Code;
        long Status;
        TBody Body;
        std::size_t First;
        std::size_t Length;
        std::vector<std::string> HeaderLines;
        std::vector<std::string> AbsentHeaders;
    };
    const std::vector<TCase> cases = {
        {"honest whole",
         "/honest",
         "",
         false,
         CURLE_OK,
         200,
         TBody::Whole,
         0,
         size,
         {"Content-Length: " + std::to_string(size), "Accept-Ranges: bytes"},
         {"Content-Range"}},
        {"honest range",
         "/honest",
         "1000-66535",
         false,
         CURLE_OK,
         206,
         TBody::Range,
         1000,
         65536,
         {"Content-Range: bytes 1000-66535/" + std::to_string(size), "Content-Length: 65536"},
         {}},
        {"honest suffix",
         "/honest",
         "-10",
         false,
         CURLE_OK,
         206,
         TBody::Range,
         size - 10,
         10,
         {"Content-Range: bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + "/" +
          std::to_string(size)},
         {}},
        {"honest range past the end",
         "/honest",
         std::to_string(size) + "-",
         false,
         CURLE_OK,
         416,
         TBody::Empty,
         0,
         0,
         {"Content-Range: bytes */" + std::to_string(size)},
         {}},
        {"HEAD matches GET",
         "/honest",
         "",
         true,
         CURLE_OK,
         200,
         TBody::Empty,
         0,
         0,
         {"Content-Length: " + std::to_string(size), "Accept-Ranges: bytes"},
         {}},
        {"200 to a ranged request",
         "/ignore",
         "500-599",
         false,
         CURLE_OK,
         200,
         TBody::Whole,
         0,
         size,
         {"Content-Length: " + std::to_string(size)},
         {"Content-Range", "Accept-Ranges"}},
        {"dropped mid-range",
         "/drop",
         "100-",
         false,
         CURLE_PARTIAL_FILE,
         206,
         TBody::Range,
         100,
         70'000,
         {"Content-Length: " + std::to_string(size - 100)},
         {}},
        {"quoted file name",
         "/quoted",
         "",
         true,
         CURLE_OK,
         200,
         TBody::Empty,
         0,
         0,
         {"Content-Disposition: attachment; filename=\"report 2024.bin\""},
         {}},
        {"bare file name",
         "/bare",
         "",
         true,
         CURLE_OK,
         200,
         TBody::Empty,
         0,
         0,
         {"Content-Disposition: attachment; filename=plain.bin"},
         {}},
        {"redirect to ftp",
         "/to-ftp",
         "",
         false,
         CURLE_OK,
         302,
         TBody::Any,
         0,
         0,
         {"Location: ftp://127.0.0.1:1/pub/file.bin"},
         {}},
        {"404", "/nowhere", "", false, CURLE_OK, 404, TBody::Any, 0, 0, {}, {}},
        {"405 to HEAD", "/nohead", "", true, CURLE_OK, 405, TBody::Empty, 0, 0, {"Allow: GET"}, {}},
        {"GET where HEAD is refused", "/nohead", "", false, CURLE_OK, 200, TBody::Whole, 0, size, {}, {}},
        {"chunked",
         "/chunked",
         "0-99",
         false,
         CURLE_OK,
         200,
         TBody::Whole,
         0,
         size,
         {"Transfer-Encoding: chunked"},
         {"Content-Length", "Content-Range"}},
        {"close-delimited",
         "/close",
         "",
         false,
         CURLE_OK,
         200,
         TBody::Whole,
         0,
         size,
         {},
         {"Content-Length", "Transfer-Encoding"}},
        {"empty body", "/empty", "", false, CURLE_OK, 200, TBody::Empty, 0, 0, {"Content-Length: 0"}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFetchResult result = Fetch({.Url = server_.Url(c.Path), .Range = c.Range, .Head = c.Head});
        ASSERT_EQ(result.Code, c.Code) << curl_easy_strerror(result.Code) << "\n" << result.Headers;
        EXPECT_EQ(result.Status, c.Status) << result.Headers;
        switch (c.Body) {
        case TBody::Whole:
            EXPECT_EQ(result.Body, content_);
            break;
        case TBody::Range:
            EXPECT_EQ(result.Body, Slice(content_, c.First, c.Length));
            break;
        case TBody::Empty:
            EXPECT_TRUE(result.Body.empty());
            break;
        case TBody::Any:
            break;
        }
        for (const std::string& line : c.HeaderLines) {
            EXPECT_TRUE(result.HasHeaderLine(line)) << line << "\n" << result.Headers;
        }
        for (const std::string& name : c.AbsentHeaders) {
            EXPECT_FALSE(result.HasHeaderLine(name + ":")) << name << "\n" << result.Headers;
        }
    }
}

TEST_F(TScriptedHttpServerTest, RedirectChainsWithRelativeAndAbsoluteLocations) {
    TScriptedRoute first = Route(THttpScript::Redirect);
    first.RedirectStatus = 301;
    first.Location = "b/second"; // relative to /a/first
    TScriptedRoute second = Route(THttpScript::Redirect);
    second.RedirectStatus = 302;
    second.Location = server_.Url("/third"); // absolute
    TScriptedRoute third = Route(THttpScript::Redirect);
    third.RedirectStatus = 303;
    third.Location = "/final.bin"; // absolute path
    server_.SetRoute("/a/first", first);
    server_.SetRoute("/a/b/second", second);
    server_.SetRoute("/third", third);
    server_.SetRoute("/final.bin", Route(THttpScript::Honest));

    const TFetchResult result = Fetch({.Url = server_.Url("/a/first"), .Follow = true});
    ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code);
    EXPECT_EQ(result.Status, 200);
    EXPECT_EQ(result.RedirectCount, 3);
    EXPECT_EQ(result.EffectiveUrl, server_.Url("/final.bin"));
    EXPECT_EQ(result.Body, content_);
    std::vector<std::string> paths;
    for (const TRecordedRequest& request : server_.Requests()) {
        paths.push_back(request.Path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/first", "/a/b/second", "/third", "/final.bin"}));
}

TEST_F(TScriptedHttpServerTest, RedirectToFtpReachesTheFtpServer) {
    TTempDir anonymous;
    const std::vector<std::byte> ftpContent = MakePatternFile(anonymous / "pub.bin", 54'321, 12);
    TPyFtpServer ftp({.AnonymousHome = anonymous.Path()});
    ASSERT_TRUE(ftp.Start());
    TScriptedRoute toFtp = Route(THttpScript::Redirect);
    toFtp.Location = ftp.Url("/pub.bin");
    server_.SetRoute("/get", toFtp);
    const TFetchResult result = Fetch({.Url = server_.Url("/get"), .Follow = true});
    ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code) << "\n" << ftp.LogText();
    EXPECT_EQ(result.EffectiveUrl, ftp.Url("/pub.bin"));
    EXPECT_EQ(result.Body, ftpContent);
}

TEST_F(TScriptedHttpServerTest, RecordsRequestHeadersAndSetsCookies) {
    TScriptedRoute login = Route(THttpScript::Honest);
    login.Body.clear();
    login.SetCookies = {"session=abc123; Path=/", "lang=zh; Path=/"};
    server_.SetRoute("/login", login);
    server_.SetDefaultRoute(Route(THttpScript::Honest));

    const TFetchResult first = Fetch({.Url = server_.Url("/login")});
    ASSERT_EQ(first.Code, CURLE_OK);
    EXPECT_TRUE(first.HasHeaderLine("Set-Cookie: session=abc123; Path=/")) << first.Headers;
    EXPECT_TRUE(first.HasHeaderLine("Set-Cookie: lang=zh; Path=/")) << first.Headers;

    const TFetchResult second = Fetch({.Url = server_.Url("/any/file.bin?x=1"),
                                       .Range = "10-19",
                                       .Referer = "http://example.invalid/page",
                                       .UserAgent = "RavixTest/1.0",
                                       .Cookie = "session=abc123"});
    ASSERT_EQ(second.Code, CURLE_OK);
    EXPECT_EQ(second.Body, Slice(content_, 10, 10)) << "the default route answers unknown paths";

    const std::vector<TRecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2U);
    const TRecordedRequest& recorded = requests[1];
    EXPECT_EQ(recorded.Method, "GET");
    EXPECT_EQ(recorded.Path, "/any/file.bin");
    EXPECT_EQ(recorded.Target, "/any/file.bin?x=1");
    EXPECT_EQ(recorded.Header("range"), "bytes=10-19");
    EXPECT_EQ(recorded.Header("Referer"), "http://example.invalid/page");
    EXPECT_EQ(recorded.Header("User-Agent"), "RavixTest/1.0");
    EXPECT_EQ(recorded.Header("Cookie"), "session=abc123");
    EXPECT_FALSE(recorded.HasHeader("Authorization"));
    server_.ClearRequests();
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TScriptedHttpServerTest, StallResumesWhenReleased) {
    TScriptedRoute stall = Route(THttpScript::Stall);
    stall.StallAfterBytes = 200'000;
    server_.SetRoute("/stall", stall);
    TFetchResult result;
    std::thread client([&] { result = Fetch({.Url = server_.Url("/stall"), .Range = "1-"}); });
    const bool stalled = server_.WaitForStalled(1, 30s);
    server_.ReleaseStalls();
    client.join();
    ASSERT_TRUE(stalled);
    ASSERT_EQ(result.Code, CURLE_OK) << curl_easy_strerror(result.Code);
    EXPECT_EQ(result.Body, Slice(content_, 1, content_.size() - 1));
    EXPECT_EQ(server_.StalledCount(), 0U);
}

// A stall that ignores the range asked for answers 200 with the body from its
// start; released it goes on to the end, dropped it cuts the body there.
TEST_F(TScriptedHttpServerTest, StallIgnoringRangeIsReleasedOrDropped) {
    TScriptedRoute stall = Route(THttpScript::StallIgnoringRange);
    stall.StallAfterBytes = 200'000;
    stall.StallLimit = 10min; // only the server's call may end it
    server_.SetRoute("/stall", stall);
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "released");
        TFetchResult result;
        std::thread client([&] { result = Fetch({.Url = server_.Url("/stall"), .Range = "1000-"}); });
        const bool stalled = server_.WaitForStalled(1, 30s);
        if (drop) {
            server_.DropStalls();
        } else {
            server_.ReleaseStalls();
        }
        client.join();
        ASSERT_TRUE(stalled);
        EXPECT_EQ(result.Status, 200);
        EXPECT_FALSE(result.HasHeaderLine("Accept-Ranges")) << result.Headers;
        EXPECT_EQ(result.Code, drop ? CURLE_PARTIAL_FILE : CURLE_OK) << curl_easy_strerror(result.Code);
        EXPECT_EQ(result.Body, drop ? Slice(content_, 0, 200'000) : content_);
        EXPECT_EQ(server_.StalledCount(), 0U);
    }
}

TEST_F(TScriptedHttpServerTest, StallEndsWhenTheClientLeaves) {
    TScriptedRoute stall = Route(THttpScript::Stall);
    stall.StallAfterBytes = 5000;
    server_.SetRoute("/stall", stall);
    const TFetchResult result = Fetch({.Url = server_.Url("/stall"), .AbortAfterBytes = 5000});
    EXPECT_EQ(result.Code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(result.Body, Slice(content_, 0, 5000));
    // Bounded polling: the stalled answer notices the closed connection without a release.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = server_.StalledCount() == 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

TEST_F(TScriptedHttpServerTest, StopEndsStalledAndIdleConnections) {
    TScriptedRoute stall = Route(THttpScript::Stall);
    stall.StallAfterBytes = 1000;
    stall.StallLimit = 10min; // only the stop may end it
    server_.SetRoute("/stall", stall);
    // One connection that never sends a request, one mid-request, one stalled answer.
    TUniqueFd idle = ConnectTcp(server_.Port());
    ASSERT_TRUE(idle.Valid());
    TUniqueFd partial = ConnectTcp(server_.Port());
    ASSERT_TRUE(partial.Valid());
    const std::string half = "GET /stall HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(partial.Get(), half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    TFetchResult result;
    std::thread client([&] { result = Fetch({.Url = server_.Url("/stall")}); });
    const bool stalled = server_.WaitForStalled(1, 30s);
    server_.Stop();
    client.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(result.Code, CURLE_PARTIAL_FILE) << curl_easy_strerror(result.Code);
    EXPECT_EQ(result.Body, Slice(content_, 0, 1000));
    // The idle connection was closed by the server: reading gives end-of-stream, not a hang.
    EXPECT_TRUE(ReceiveExactly(idle.Get(), 1).empty());
    EXPECT_FALSE(ConnectTcp(server_.Port()).Valid());
}

} // namespace
} // namespace ravix::test
