// The web-API client against the real ravixd on loopback, a pick code resolved end to end
// through the installed look-up with its file served by nginx, and download tasks started
// from pick codes.

#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "support/ChildProcess.h"
#include "support/NetPorts.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/SilentTcpServer.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "support/TinyProxyServer.h"
#include "support/UrlTaskParam.h"
#include "support/WaitUntil.h"
#include "upload/GetServerThread.h"
#include "upload/LoginThread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test's own SHA-256 hex, so that the service's check is not judged by its own code.
std::string Sha256Hex(const std::string& text) {
    // One 32-bit constant per compression round; round i of the loop below adds k[i] into t1, so
    // the table must hold exactly 64 entries in this order.
    static constexpr std::array<std::uint32_t, 64> k{
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // Running hash state of eight 32-bit words. Each 64-byte block adds its compressed result into
    // these words, and after the last block they are printed as the 64-character hex result.
    std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // A padded copy of the text: one 0x80 byte, then zero bytes until the length is 8 short of a
    // multiple of 64, then the bit length as a big-endian 64-bit number.
    std::string m = text;
    // Bit length of the unpadded text; for example, 3 bytes give 24, which ends up in the last 8
    // bytes of the padding.
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    m += static_cast<char>(0x80);
    // Example: a 3-byte text is 4 bytes after the 0x80 and grows to 56, and the length brings it
    // to 64, one block. A 56-byte text is 57 after the 0x80 and must grow to 120, so the length
    // still fits, giving 128 bytes and two blocks. An empty text gives one block.
    while (m.size() % 64 != 56) {
        m += '\0';
    }
    // Big-endian: i = 7 emits the highest byte of the bit count first.
    for (int i = 7; i >= 0; --i) {
        m += static_cast<char>((bits >> (i * 8)) & 0xFF);
    }
    // Right rotation. Every call here passes an n between 2 and 25, so neither shift reaches 32,
    // where a shift of a 32-bit value would be undefined.
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The padding made m.size() a multiple of 64, so each chunk is a whole block and no index
    // below runs past the end.
    for (std::size_t chunk = 0; chunk < m.size(); chunk += 64) {
        std::array<std::uint32_t, 64> w{};
        // The first 16 schedule words are the block's bytes read four at a time, big-endian. The
        // cast to unsigned char keeps bytes above 0x7F from sign-extending into the word.
        for (std::size_t i = 0; i < 16; ++i) {
            for (std::size_t b = 0; b < 4; ++b) {
                w[i] = (w[i] << 8) | static_cast<unsigned char>(m[chunk + i * 4 + b]);
            }
        }
        // Each of the remaining 48 words mixes four earlier words. Unsigned 32-bit addition wraps
        // modulo 2^32, as the algorithm needs.
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // Working copy of the state; h itself changes only after all 64 rounds of this block.
        std::array<std::uint32_t, 8> v = h;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            // The right side builds a new array from the old values before the assignment, so no
            // word is overwritten before it is read. The words move down one place, the first
            // becomes t1 + t2, and the fifth gets t1 added.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        // Adds the compressed block back into the running state, word by word and modulo 2^32.
        for (std::size_t i = 0; i < 8; ++i) {
            h[i] += v[i];
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : h) {
        // Eight hex digits per word, high nibble first, so the result is 64 lowercase characters.
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += kHex[(word >> shift) & 0xF];
        }
    }
    return hex;
}

// Password of the salted account. It mixes non-ASCII characters with a space, '&', '=', '+' and
// '%', all of which must be escaped in a form body to reach the service intact.
constexpr const char* kHashedPassword = "密 码&=+%";

// An account with every field set, so each fact can be checked after the round trip. The space
// sizes and the upload limit of 4'294'967'296 (2^32) do not fit in 32 bits.
TRavixdAccount FullAccount() {
    TRavixdAccount a;
    a.Account = "alice@example.test";
    a.Password = "open sesame";
    a.UserId = 1001;
    a.GroupId = 2;
    a.UserName = "Alice";
    a.Email = "alice@example.test";
    a.IsVip = true;
    a.Score = "42";
    // Each space is name, size, limit and used, in that order, as AccountFactsAfterLogIn reads
    // them back as Space0 and Space1.
    a.Spaces = {{"main", 10'000'000'000, 20'000'000'000, 123}, {"shared", 5, 6, 7}};
    a.FtpUserName = "ftp-alice";
    a.FtpPassword = "ftp-secret";
    a.UploadSizeLimit = 4'294'967'296;
    return a;
}

// Four accounts and six pick codes that the tests index into by position; config_.Accounts[1] is
// the salted one, and its digest serves as a wrong password in LogInAnswers.
TRavixdConfig ServiceConfig() {
    TRavixdConfig config;
    config.Accounts.push_back(FullAccount());

    TRavixdAccount hashed;
    hashed.Account = "张三";
    hashed.Salt = "s4lt";
    // The service holds only the hex digest of salt followed by password, so this log-in succeeds
    // only if the service computes the same digest from what the client sends.
    hashed.PasswordSha256 = Sha256Hex(hashed.Salt + kHashedPassword);
    hashed.UserId = 1002;
    hashed.UserName = "张三";
    hashed.Email = "zhang@example.test";
    hashed.Score = "7";
    // The score is sent as a JSON number rather than text; AccountFactsAfterLogIn still expects
    // the string "7".
    hashed.ScoreAsNumber = true;
    config.Accounts.push_back(hashed);

    TRavixdAccount symbols;
    symbols.Account = "a b+c";
    // A space, '+' and '&', and the password contains what looks like another form field, so the
    // log-in passes only if the client encodes both values.
    symbols.Password = "x&passwd=y";
    symbols.UserId = 1003;
    symbols.UserName = "symbols";
    symbols.Email = "s@example.test";
    symbols.Score = "0";
    config.Accounts.push_back(symbols);

    // No score is set, so its user-info answer lacks that key;
    // AnAccountAnswerWithoutScoreChangesNothing expects such an answer to leave the client
    // unchanged.
    TRavixdAccount noScore;
    noScore.Account = "noscore";
    noScore.Password = "pw";
    noScore.UserId = 1004;
    noScore.UserName = "Nobody";
    noScore.Email = "n@example.test";
    config.Accounts.push_back(noScore);

    // Description, address and port per server; UploadServers expects the client to keep this
    // order.
    config.UploadServers = {{"电信", "10.1.2.3", 21}, {"backup", "ftp.example.test", 2121}};

    // Forty characters, the length the PickCodes test expects back in HashText.
    const std::string sha(40, 'C');
    // Each entry is code, file name, hash and an optional list of download address with key page,
    // then a flag that lets the code resolve without a log-in, a refusal text, and a flag for an
    // unreadable answer, as the PickCodes cases read them. The first hash carries five extra
    // characters, yet the test expects only 40 back.
    config.PickCodes = {
        {"tabc1234", "movie.mkv", sha + "EXTRA",
         std::vector<TRavixdDownload>{{"http://a.test/1", "http://key.test/1"},
                                      {"http://b.test/2", "http://key.test/2"}}},
        {"tshare01", "free.bin", sha, std::vector<TRavixdDownload>{{"http://c.test/3", ""}}, true},
        {"tnolist1", "nolist.bin", sha, std::nullopt, true},
        {"tgone001", "", "", std::nullopt, true, "file has been removed"},
        {"tbroken1", "broken.bin", sha, std::nullopt, true, "", true},
        {"t&x=1/?", "odd.bin", sha, std::vector<TRavixdDownload>{{"http://d.test/4", ""}}, true},
    };
    return config;
}

// A fresh ravixd per test, started from ServiceConfig, with order_ pointed at its web URL. Tests
// that need their own cookie store build their own TNimboDiskOrder.
class WebApiTest : public testing::Test {
protected:
    void SetUp() override {
        config_ = ServiceConfig();
        service_ = std::make_unique<TRavixdServer>(config_);
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(service_->Start());
        order_.SetBaseUrl(service_->WebUrl());
    }

    // The targets of the web-API requests ravixd logged, in order.
    std::vector<std::string> LoggedTargets() const {
        // Scans ravixd's log. A line holding " web GET /?" or " web POST /?" yields the target
        // from that '/' up to " from ". When " from " is missing, npos minus start is huge, and
        // substr takes the rest of the line.
        std::vector<std::string> targets;
        std::istringstream log(service_->LogText());
        std::string line;
        while (std::getline(log, line)) {
            // Only targets that begin with "/?" are counted, so a request such as GET /ip does not
            // show here.
            for (const char* method : {" web GET /?", " web POST /?"}) {
                const std::size_t at = line.find(method);
                if (at != std::string::npos) {
                    const std::size_t start = line.find('/', at);
                    targets.push_back(line.substr(start, line.find(" from ", start) - start));
                }
            }
        }
        return targets;
    }

    TRavixdConfig config_;
    std::unique_ptr<TRavixdServer> service_;
    TNimboDiskOrder order_;
};

TEST_F(WebApiTest, LogInAnswers) {
    struct TCase {
        const char* Name;
        std::string Account;
        std::string Password;
        bool Success;
    };
    // The last case sends the stored digest as the password. It must fail, since the service
    // hashes whatever it is given.
    const std::array<TCase, 7> cases{{
        {"plain password", "alice@example.test", "open sesame", true},
        {"salted digest, Chinese name, symbols in the password", "张三", kHashedPassword, true},
        {"form characters in both values", "a b+c", "x&passwd=y", true},
        {"wrong password", "alice@example.test", "open sesamE", false},
        {"password of another account", "noscore", "open sesame", false},
        {"unknown account", "mallory", "open sesame", false},
        {"digest given as password", "张三", config_.Accounts[1].PasswordSha256, false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TNimboDiskOrder order;
        order.SetBaseUrl(service_->WebUrl());
        const std::string answer = order.Login(c.Account, c.Password);
        // An empty answer means no HTTP reply at all. A refusal is still a non-empty answer, which
        // IsLoginSuccess then judges.
        ASSERT_FALSE(answer.empty()) << order.LastError() << service_->LogText();
        EXPECT_EQ(IsLoginSuccess(answer), c.Success) << answer;
    }
    // Checks only that the plain password of the first account never appears in ravixd's log.
    EXPECT_EQ(service_->LogText().find("open sesame"), std::string::npos) << "no password in the log";
}

TEST_F(WebApiTest, AccountFactsAfterLogIn) {
    // ReadUserInfo returns the user id as text, empty when no account could be read.
    EXPECT_EQ(order_.ReadUserInfo(), "") << "no account before a log-in";
    EXPECT_NE(order_.GetUserInfo().find(kUserNotLoginText), std::string::npos);

    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame")));
    // A log-in alone does not make IsLoggedIn true; the successful ReadUserInfo below does.
    EXPECT_FALSE(order_.IsLoggedIn()) << "logged in once the account is read";
    ASSERT_EQ(order_.ReadUserInfo(), "1001") << order_.LastError();
    const TUserInfo info = order_.R_UserInfo();
    EXPECT_TRUE(order_.IsLoggedIn());
    EXPECT_EQ(info.UserId, 1001);
    EXPECT_EQ(info.GroupId, 2);
    EXPECT_EQ(info.UserName, "Alice");
    EXPECT_EQ(info.Email, "alice@example.test");
    EXPECT_TRUE(info.IsVip);
    EXPECT_EQ(info.Score, "42");
    EXPECT_EQ(info.Space0Name, "main");
    EXPECT_EQ(info.Space0Size, 10'000'000'000);
    EXPECT_EQ(info.Space0Limit, 20'000'000'000);
    EXPECT_EQ(info.Space0Used, 123);
    EXPECT_EQ(info.Space1Name, "shared");
    EXPECT_EQ(info.Space1Size, 5);
    EXPECT_EQ(info.Space1Limit, 6);
    EXPECT_EQ(info.Space1Used, 7);

    TNimboDiskOrder numeric;
    numeric.SetBaseUrl(service_->WebUrl());
    ASSERT_TRUE(IsLoginSuccess(numeric.Login("张三", kHashedPassword)));
    EXPECT_EQ(numeric.ReadUserInfo(), "1002");
    EXPECT_EQ(numeric.R_UserInfo().Score, "7") << "a numeric score is read as text";
    EXPECT_EQ(numeric.R_UserInfo().UserName, "张三");
}

// An account answer without a score counts as unusable even though it holds user_id 1004: the id
// text stays empty, the facts stay default, and the client stays logged out.
TEST_F(WebApiTest, AnAccountAnswerWithoutScoreChangesNothing) {
    ASSERT_TRUE(IsLoginSuccess(order_.Login("noscore", "pw")));
    const std::string answer = order_.GetUserInfo();
    ASSERT_NE(answer.find("\"user_id\":1004"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("score"), std::string::npos) << answer;
    EXPECT_EQ(order_.ReadUserInfo(), "");
    EXPECT_EQ(order_.R_UserInfo(), TUserInfo{});
    EXPECT_FALSE(order_.IsLoggedIn());
}

TEST_F(WebApiTest, UploadServers) {
    std::string message;
    // Before any log-in the client refuses locally and reports kUserNotLoginText.
    EXPECT_EQ(order_.ReadFtpConfig(message), TFtpConfigResult::Refused);
    EXPECT_EQ(message, kUserNotLoginText);

    // Logged in at the service, but the account is not read yet: the cookie store stays home.
    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame")));
    message.clear();
    EXPECT_EQ(order_.ReadFtpConfig(message), TFtpConfigResult::Refused);
    EXPECT_EQ(message, kUserNotLoginText);

    // Reading the account makes the client logged in, after which the same call fills the FTP
    // configuration.
    ASSERT_EQ(order_.ReadUserInfo(), "1001");
    message.clear();
    ASSERT_EQ(order_.ReadFtpConfig(message), TFtpConfigResult::Filled) << order_.LastError();
    const TFTPConfig config = order_.FtpConfig();
    EXPECT_EQ(config.Descriptions, (std::vector<std::string>{"电信", "backup"}));
    EXPECT_EQ(config.Addresses, (std::vector<std::string>{"10.1.2.3", "ftp.example.test"}));
    EXPECT_EQ(config.Ports, (std::vector<std::int32_t>{21, 2121}));
    EXPECT_EQ(config.UserName, "ftp-alice");
    EXPECT_EQ(config.Password, "ftp-secret");
    // 2^32, one past the 32-bit unsigned range, so any narrowing on the way would show here.
    EXPECT_EQ(order_.UploadSizeLimit(), 4'294'967'296);
}

TEST_F(WebApiTest, PickCodes) {
    struct TCase {
        const char* Name;
        const char* Code;
        bool LoggedIn;
        bool Success;
        const char* Message;
        std::vector<std::string> Urls;
        std::vector<std::string> Keys;
    };
    // "t" is what the code "t&x=1/?" would become if its unescaped '&' ended the parameter; the
    // service knows no such code. The broken answer is checked both with and without a log-in.
    const std::array<TCase, 10> cases{{
        {"needs a log-in, not logged in", "tabc1234", false, false, kUserNotLoginText, {}, {}},
        {"needs a log-in, logged in",
         "tabc1234",
         true,
         true,
         "",
         {"http://a.test/1", "http://b.test/2"},
         {"http://key.test/1", "http://key.test/2"}},
        {"shared", "tshare01", false, true, "", {"http://c.test/3"}, {""}},
        {"no download list", "tnolist1", false, false, kNoDownloadAddressText, {}, {}},
        {"the service's refusal", "tgone001", false, false, "file has been removed", {}, {}},
        {"broken answer", "tbroken1", false, false, kUnreadableAnswerText, {}, {}},
        {"broken answer, logged in", "tbroken1", true, false, kUnreadableAnswerText, {}, {}},
        {"query characters in the code", "t&x=1/?", false, true, "", {"http://d.test/4"}, {""}},
        {"a code cut at its '&' is another code", "t", false, false, "file not found", {}, {}},
        {"unknown code", "tzzzzzzz", true, false, "file not found", {}, {}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TNimboDiskOrder order;
        order.SetBaseUrl(service_->WebUrl());
        if (c.LoggedIn) {
            ASSERT_TRUE(IsLoginSuccess(order.Login("alice@example.test", "open sesame")));
            ASSERT_EQ(order.ReadUserInfo(), "1001");
        }
        TNewDown info;
        // Returns true only when a download list came back. On failure, Message carries the reason
        // and Urls and Referers stay empty.
        EXPECT_EQ(order.GetPickCodeInfo(c.Code, info), c.Success) << order.LastError();
        EXPECT_EQ(info.Message, c.Message);
        EXPECT_EQ(info.Urls, c.Urls);
        // Referers pair with the addresses one to one, with an empty string where a download has
        // no key page.
        EXPECT_EQ(info.Referers, c.Keys);
        if (c.Success) {
            // This holds for tabc1234 too, whose stored hash is 45 characters: only the first 40
            // come back.
            EXPECT_EQ(info.HashText, std::string(40, 'C'));
            EXPECT_FALSE(info.FileName.empty());
        }
    }
}

TEST_F(WebApiTest, EveryRequestEndsWithVersion3) {
    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame")));
    ASSERT_EQ(order_.ReadUserInfo(), "1001");
    std::string message;
    ASSERT_EQ(order_.ReadFtpConfig(message), TFtpConfigResult::Filled);
    TNewDown info;
    // This code needs '&', '=', '/' and '?' percent-encoded, as the last expected target shows.
    ASSERT_TRUE(order_.GetPickCodeInfo("t&x=1/?", info));

    const std::vector<std::string> targets = LoggedTargets();
    // Four calls give four targets, in call order, each with version=3 after every other
    // parameter.
    const std::vector<std::string> expected{
        "/?ct=upload_api&ac=login&version=3",
        "/?ct=upload_api&ac=get_user_info&version=3",
        "/?ct=upload_api&ac=get_ftp_config&version=3",
        "/?ct=upload_api&ac=get_pick_code_info&pickcode=t%26x%3D1%2F%3F&version=3",
    };
    EXPECT_EQ(targets, expected) << service_->LogText();
}

TEST_F(WebApiTest, CookiesTieCallsToTheAccountUntilLogOut) {
    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame")));
    ASSERT_EQ(order_.ReadUserInfo(), "1001");
    TNewDown info;
    ASSERT_TRUE(order_.GetPickCodeInfo("tabc1234", info));

    // Another client object has its own cookie store.
    TNimboDiskOrder other;
    other.SetBaseUrl(service_->WebUrl());
    // other never logged in, so its request carries no session and the service answers with the
    // not-logged-in text.
    EXPECT_NE(other.GetUserInfo().find(kUserNotLoginText), std::string::npos);

    order_.Logout();
    EXPECT_FALSE(order_.IsLoggedIn());
    EXPECT_EQ(order_.R_UserInfo(), TUserInfo{});
    // The user-info call always carries the cookie store; after a log-out it holds nothing.
    EXPECT_NE(order_.GetUserInfo().find(kUserNotLoginText), std::string::npos);
    EXPECT_EQ(order_.ReadUserInfo(), "");
    TNewDown after;
    // tabc1234 needs a log-in, so after the log-out it is refused with the not-logged-in text, as
    // in the first PickCodes case.
    EXPECT_FALSE(order_.GetPickCodeInfo("tabc1234", after));
    EXPECT_EQ(after.Message, kUserNotLoginText);

    // A new log-in works as the first did.
    ASSERT_TRUE(IsLoginSuccess(order_.Login("noscore", "pw")));
    EXPECT_NE(order_.GetUserInfo().find("\"user_id\":1004"), std::string::npos);
}

TEST_F(WebApiTest, SessionsOutliveARestartOfTheService) {
    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame")));
    ASSERT_EQ(order_.ReadUserInfo(), "1001");
    service_->Stop();
    // An unreachable service gives an empty answer rather than a text.
    EXPECT_EQ(order_.GetUserInfo(), "") << "nobody listens";
    ASSERT_TRUE(service_->Start());
    order_.SetBaseUrl(service_->WebUrl()); // cookies belong to the host, whatever the port
    // The test requires ravixd to keep its sessions across the restart, so the old cookie still
    // names the account.
    EXPECT_EQ(order_.ReadUserInfo(), "1001") << service_->LogText();
}

TEST_F(WebApiTest, ThroughAnHttpProxy) {
    TTinyProxyServer proxy(TProxyCredentials{"bob", "pa55"});
    ASSERT_TRUE(proxy.Start());
    std::atomic<int> asked{0};
    std::atomic<int> wrongKind{0};
    std::string password = "pa55";
    // Asked for proxy settings before a request; kind says which proxy type the client wants, and
    // the callback fills the references and returns true.
    order_.OnProxySettings = [&](std::string& host, int& port, std::string& user, std::string& pass,
                                 int kind) {
        ++asked;
        if (kind != kProxyKindHttp) {
            ++wrongKind;
        }
        host = "127.0.0.1";
        port = proxy.Port();
        user = "bob";
        // The password is read when the callback runs, so changing it later affects the next
        // request.
        pass = password;
        return true;
    };
    ASSERT_TRUE(IsLoginSuccess(order_.Login("alice@example.test", "open sesame"))) << order_.LastError();
    EXPECT_EQ(order_.ReadUserInfo(), "1001") << "cookies travel through the proxy";
    // Two requests were made, the log-in and the user info, so the callback ran once for each.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(wrongKind.load(), 0);

    // Number of targets the service logged before the request with the wrong proxy password; it
    // must not grow.
    const std::size_t reached = LoggedTargets().size();
    password = "wrong";
    EXPECT_EQ(order_.GetUserInfo(), "") << "the proxy's refusal is no answer";
    EXPECT_NE(order_.LastError().find("HTTP status 4"), std::string::npos) << order_.LastError();
    EXPECT_EQ(LoggedTargets().size(), reached) << "the request went to the proxy, not around it";
}

TEST_F(WebApiTest, AddressCheck) {
    // The address check is no web-API call: plain GET /ip.
    // ApiGet appends "&version=3", which /ip ignores.
    const std::string answer = order_.ApiGet(service_->WebUrl() + "/ip?x=1");
    // ravixd's answer to GET /ip for a loopback client: a JSON array of five strings.
    EXPECT_EQ(answer, R"(["127.0.0.1","loopback","","",""])");
}

TEST(WebApiTransport, TlsToAPlainPortGivesNoAnswer) {
    // A TLS client talking to a plain HTTP port gets no answer rather than falling back.
    TRavixdServer service(ServiceConfig());
    ASSERT_TRUE(service.Start());
    TNimboDiskOrder order;
    // An https URL to the plain HTTP port of the service.
    order.SetBaseUrl("https://127.0.0.1:" + std::to_string(service.Port()));
    EXPECT_EQ(order.Login("alice@example.test", "open sesame"), "");
    EXPECT_FALSE(order.LastError().empty());
}

// Every call of the web-API client, as its callers make it.
struct TApiCall {
    const char* Name;
    std::function<bool(TNimboDiskOrder&, const std::atomic<bool>&)> Run; // true: an answer came
};
// Built once, since it is static. Each entry counts as answered when any reply came, a refusal
// included, so only a call that got nothing returns false.
const std::array<TApiCall, 4>& ApiCalls() {
    static const std::array<TApiCall, 4> calls{{
        {"log-in",
         [](TNimboDiskOrder& o, const std::atomic<bool>& stop) {
             return !o.Login("alice@example.test", "open sesame", stop).empty();
         }},
        {"account facts",
         [](TNimboDiskOrder& o, const std::atomic<bool>& stop) { return !o.ReadUserInfo(stop).empty(); }},
        {"upload servers",
         [](TNimboDiskOrder& o, const std::atomic<bool>& stop) {
             std::string message;
             // Refused still counts as an answer; only NoAnswer means nothing came back.
             return o.ReadFtpConfig(message, stop) != TFtpConfigResult::NoAnswer;
         }},
        {"pick code",
         [](TNimboDiskOrder& o, const std::atomic<bool>& stop) {
             TNewDown info;
             // A false return with a message is a refusal from the service, which is still an
             // answer.
             return o.GetPickCodeInfo("tmovie01", info, stop) || !info.Message.empty();
         }},
    }};
    return calls;
}

// A server that accepts and never answers: each call ends by its total time-out.
TEST(WebApiTransport, ASilentServerEndsEveryCallAtItsTimeOut) {
    TSilentTcpServer silent;
    for (const TApiCall& call : ApiCalls()) {
        SCOPED_TRACE(call.Name);
        TNimboDiskOrder order;
        order.SetBaseUrl(silent.Url());
        // The silent server accepts at once, so connecting succeeds and the short 1 s value, the
        // total time-out, is what ends the call.
        order.SetTimeouts(10s, 1s);
        // Runs on its own thread so the 60 s wait can catch a call that hangs. If the ASSERT
        // fails, the std::async future still waits for the thread in its destructor, so call and
        // order stay alive while it runs.
        auto running = std::async(std::launch::async, [&] { return call.Run(order, kNeverStop); });
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the call outlived its time-out";
        EXPECT_FALSE(running.get());
        EXPECT_NE(order.LastError().find("Timeout"), std::string::npos) << order.LastError();
    }
}

// The owner's stop flag ends a call in flight long before any time-out would.
TEST(WebApiTransport, TheStopFlagEndsACallInFlight) {
    TSilentTcpServer silent;
    for (const TApiCall& call : ApiCalls()) {
        SCOPED_TRACE(call.Name);
        TNimboDiskOrder order;
        order.SetBaseUrl(silent.Url());
        // A total time-out of an hour, so within the 30 s wait only the stop flag can end the
        // call.
        order.SetTimeouts(kWebApiConnectTimeout, 1h);
        std::atomic<bool> stop{false};
        auto running = std::async(std::launch::async, [&] { return call.Run(order, stop); });
        // The flag is raised only once the request has reached the server, so the call is truly in
        // flight.
        ASSERT_TRUE(silent.WaitForConnection(30s));
        stop = true;
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the call ignored its stop flag";
        EXPECT_FALSE(running.get());
        EXPECT_EQ(order.LastError(), kWebApiStoppedText);
    }
}

// The threads that call the web API for the desktop program and ravix-get end
// with their owner: the log-in and upload-server threads when destroyed, a
// pick-code resolver when destroyed.
TEST(WebApiTransport, OwnersEndTheirCallsToASilentServer) {
    TSilentTcpServer silent;
    TNimboDiskOrder order;
    order.SetBaseUrl(silent.Url());
    order.SetTimeouts(kWebApiConnectTimeout, 1h);
    TAppMessages messages;
    // Each factory hands back its owner as shared_ptr<void>. Since make_shared recorded the real
    // type, reset() still runs that type's destructor.
    const std::array<std::pair<const char*, std::function<std::shared_ptr<void>()>>, 3> owners{{
        {"log-in thread",
         [&] {
             return std::make_shared<TLoginThread>(order, "alice@example.test", "open sesame",
                                                   TLoginThread::TDoneEvent{}, messages);
         }},
        {"upload-server thread",
         [&] {
             return std::make_shared<TGetServerThread>(order, "", TGetServerThread::TDoneEvent{}, messages);
         }},
        {"pick-code resolver",
         [&] {
             auto resolver = std::make_shared<TResolveUrl>("", false, "tmovie01");
             // The look-up passes the resolver's stop flag on to the client, so the resolver can
             // end the call in flight.
             resolver->PickCodeLookup = [&](const std::string& code, TPickInfo& info,
                                            const std::atomic<bool>& stop) {
                 return order.GetPickCodeInfo(code, info, stop);
             };
             resolver->Start();
             return std::shared_ptr<void>(resolver);
         }},
    }};
    for (const auto& [name, start] : owners) {
        SCOPED_TRACE(name);
        std::shared_ptr<void> owner = start();
        // The owner is destroyed only after its request has reached the silent server.
        ASSERT_TRUE(silent.WaitForConnection(30s));
        // The reset runs on another thread so that a destructor stuck in the call shows up as a
        // failed wait.
        auto ending = std::async(std::launch::async, [&owner] { owner.reset(); });
        EXPECT_EQ(ending.wait_for(30s), std::future_status::ready) << "its owner could not end the call";
    }
}

TEST(WebApiTransport, HttpsWithVerifiedCertificates) {
    TTempDir keys;
    TTestCertificate made;
    ASSERT_TRUE(MakeSelfSignedCertificate(keys.Path(), made));
    const std::filesystem::path& cert = made.Cert;
    const std::filesystem::path& key = made.Key;
    TRavixdConfig config = ServiceConfig();
    config.TlsCert = cert;
    config.TlsKey = key;
    TRavixdServer service(config);
    ASSERT_TRUE(service.Start());
    // rfind with position 0 is a starts-with test: the service must have switched to https with a
    // certificate.
    ASSERT_EQ(service.WebUrl().rfind("https://", 0), 0U);

    TNimboDiskOrder untrusting;
    untrusting.SetBaseUrl(service.WebUrl());
    // No CA file is set, so the self-signed certificate fails verification and no answer comes.
    EXPECT_EQ(untrusting.Login("alice@example.test", "open sesame"), "")
        << "a self-signed certificate is refused";
    EXPECT_NE(untrusting.LastError().find("the server's certificate is not trusted: self-signed certificate"),
              std::string::npos)
        << untrusting.LastError();

    TNimboDiskOrder trusting;
    trusting.SetBaseUrl(service.WebUrl());
    // The self-signed certificate is its own issuer, so naming it as the CA file makes it trusted.
    trusting.SetCaFile(cert.string());
    ASSERT_TRUE(IsLoginSuccess(trusting.Login("alice@example.test", "open sesame"))) << trusting.LastError();
    EXPECT_EQ(trusting.ReadUserInfo(), "1001") << "cookies travel over TLS too";

    TNimboDiskOrder wrongName;
    // The same trusted certificate and port, reached under the name localhost, must still fail the
    // name check.
    wrongName.SetBaseUrl("https://localhost:" + std::to_string(service.Port()));
    wrongName.SetCaFile(cert.string());
    EXPECT_EQ(wrongName.Login("alice@example.test", "open sesame"), "")
        << "the name must match the certificate";
    EXPECT_NE(wrongName.LastError().find("the server's certificate names another host"), std::string::npos)
        << wrongName.LastError();
}

// ---------------------------------------------------------------- resolver through the look-up

class LookupGuard {
public:
    // Installs order as the default pick-code look-up for resolvers that have none of their own;
    // the destructor clears it so later tests find no look-up bound to a destroyed client.
    explicit LookupGuard(TNimboDiskOrder& order) { InstallPickCodeLookup(order); }
    ~LookupGuard() { SetDefaultPickCodeLookup({}); }
    // Not copyable: a copy's destructor would clear the look-up while the original is still in
    // use.
    LookupGuard(const LookupGuard&) = delete;
    LookupGuard& operator=(const LookupGuard&) = delete;
};

// Starts a resolver that uses the default look-up and waits up to 60 s. The check is an EXPECT, so
// a time-out records a failure but still returns the resolver for its fields.
std::unique_ptr<TResolveUrl> ResolveToEnd(const std::string& url) {
    auto resolver = std::make_unique<TResolveUrl>("", false, url);
    resolver->Start();
    EXPECT_TRUE(resolver->WaitFor(60s)) << "resolver did not end";
    return resolver;
}

TEST(WebApiResolve, PickCodeResolvedEndToEnd) {
    TTempDir files;
    MakePatternFile(files / "movie.mkv", 123457, 9);
    TNginxServer nginx(files.Path());
    ASSERT_TRUE(nginx.Start());

    TRavixdConfig config = ServiceConfig();
    const std::string sha(40, 'E');
    // tmovie01 has no shared flag and needs a log-in; tfolder9 is shared, but its address names a
    // file that nginx does not serve.
    config.PickCodes = {
        {"tmovie01", "movie.mkv", sha,
         std::vector<TRavixdDownload>{{nginx.Url("/movie.mkv"), "http://key.test/a"},
                                      {nginx.Url("/movie.mkv?second"), "http://key.test/b"}}},
        {"tfolder9", "missing.bin", sha, std::vector<TRavixdDownload>{{nginx.Url("/missing.bin"), ""}}, true},
    };
    config.Accounts = {FullAccount()};
    TRavixdServer service(config);
    ASSERT_TRUE(service.Start());

    TNimboDiskOrder order;
    order.SetBaseUrl(service.WebUrl());
    const LookupGuard guard(order);

    // Not logged in: the service's sign travels in PickInfo and the verdict is "not found".
    const auto refused = ResolveToEnd("tmovie01");
    EXPECT_EQ(refused->Kind, TUrlKind::PickCode);
    EXPECT_EQ(refused->State, TResolveState::NotFound);
    EXPECT_EQ(refused->PickInfo.Message, kUserNotLoginText);

    ASSERT_TRUE(IsLoginSuccess(order.Login("alice@example.test", "open sesame")));
    ASSERT_EQ(order.ReadUserInfo(), "1001");
    // A full link on the pick-code domain must resolve the same way as the bare code.
    const auto resolved = ResolveToEnd("http://www." + PickCodeDomain() + "/file/tmovie01");
    EXPECT_EQ(resolved->Kind, TUrlKind::PickCode);
    EXPECT_EQ(resolved->State, TResolveState::Resolved) << resolved->ErrorText;
    EXPECT_EQ(resolved->FileName, "movie.mkv");
    EXPECT_EQ(resolved->FileSize, 123457) << "from a HEAD of the first address";
    EXPECT_TRUE(resolved->Resumable);
    EXPECT_EQ(resolved->PickInfo.HashText, sha);
    EXPECT_EQ(resolved->PickInfo.Urls,
              (std::vector<std::string>{nginx.Url("/movie.mkv"), nginx.Url("/movie.mkv?second")}));
    EXPECT_EQ(resolved->PickInfo.Referers,
              (std::vector<std::string>{"http://key.test/a", "http://key.test/b"}));

    // Resolved, but its first address has no file: the size stays unknown.
    const auto sizeless = ResolveToEnd("tfolder9");
    EXPECT_EQ(sizeless->State, TResolveState::Resolved);
    EXPECT_EQ(sizeless->FileSize, 0);
}

// ---------------------------------------------------------------- tasks started from pick codes

// A task manager whose pick codes are looked up at a real ravixd; the codes name a file that
// nginx serves.
class PickCodeTaskTest : public testing::Test {
protected:
    void SetUp() override {
        // Three whole blocks of 262144 bytes plus a partial fourth of 1234 bytes.
        content_ = MakePatternFile(web_ / "movie.mkv", 3 * 256 * 1024 + 1234, 11);
        nginx_ = std::make_unique<TNginxServer>(web_.Path());
        ASSERT_TRUE(nginx_->Start());
        // Hex SHA-1 of the content, reported by the service as the file's hash; the success test
        // expects the task's FileHash to match it.
        const std::string sha = DigestToHex(SHA1Buffer(content_));
        TRavixdConfig config;
        config.Accounts = {FullAccount()};
        config.PickCodes = {
            // The last address is visited through its key page first, when it has one.
            {"tmovie01", "movie.mkv", sha, std::vector<TRavixdDownload>{{nginx_->Url("/movie.mkv"), ""}},
             true},
            {"tmirror2", "movie.mkv", sha,
             std::vector<TRavixdDownload>{{nginx_->Url("/movie.mkv"), ""},
                                          {nginx_->Url("/movie.mkv?mirror"), nginx_->Url("/")}},
             true},
            {"tprivate", "movie.mkv", sha, std::vector<TRavixdDownload>{{nginx_->Url("/movie.mkv"), ""}}},
            {"tgone001", "", "", std::nullopt, true, "file has been removed"},
        };
        service_ = std::make_unique<TRavixdServer>(config);
        ASSERT_TRUE(service_->Start());
        order_.SetBaseUrl(service_->WebUrl());

        fs::create_directories(down_);
        manager_ = std::make_unique<TTaskManager>();
        manager_->SetDownListFileName((dir_ / "downlist.dat").string());
        manager_->SetMaxDownTaskCount(5);
        // A short retry interval, so the repeated look-ups after a failure finish well inside the
        // tests' waits.
        manager_->Tuning.ResolveRetryInterval = 50;
        // Every look-up goes through order_, so a test changes what the look-ups reach by changing
        // order_'s base URL.
        manager_->PickCodeLookup = [this](const std::string& code, TPickInfo& info,
                                          const std::atomic<bool>& stop) {
            return order_.GetPickCodeInfo(code, info, stop);
        };
        // Counts the manager's pick-code error reports; each case resets the count and checks it.
        manager_->OnResolvePickCodeError = [this](TTaskManager&, TDownTask&) { ++pickCodeErrors_; };
        manager_->SetActive(true);
    }

    // Ends the manager and its tasks before the servers, order_ and the temp directories they use
    // are destroyed.
    void TearDown() override { manager_.reset(); }

    // As the program makes a task of a pick code: the code is the source and, for now, the name.
    TDownTask* Add(const std::string& code) {
        // The code serves as both the source and the name; the task's final name, movie.mkv, comes
        // from the service.
        TDownTaskParam param = UrlTaskParam(code, code, down_);
        TDownTask* task = manager_->AddDownTask(param);
        EXPECT_NE(task, nullptr) << code;
        return task;
    }

    TTempDir dir_;
    TTempDir web_;
    // Members initialize in declaration order, so dir_ must come before down_, which is built from
    // it.
    fs::path down_ = dir_ / "down";
    std::vector<std::byte> content_;
    std::unique_ptr<TNginxServer> nginx_;
    std::unique_ptr<TRavixdServer> service_;
    TNimboDiskOrder order_;
    std::unique_ptr<TTaskManager> manager_;
    // Atomic, since the test reads it while the manager calls the callback.
    std::atomic<int> pickCodeErrors_{0};
};

TEST_F(PickCodeTaskTest, ATaskFromAPickCodeDownloadsFromTheServiceAddresses) {
    struct TCase {
        const char* Name;
        std::string Code;
    };
    const std::array<TCase, 2> cases{{
        {"one address without a key page", "tmovie01"},
        {"two addresses, the last behind a key page", "tmirror2"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDownTask* task = Add(c.Code);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(
            WaitUntil([&] { return task->State() == TTaskState::Completed && task->DoneFlag(); }, 60s))
            << TaskStateText(task->State()) << " " << task->FailReason() << ", sources "
            << task->ServerSourceCount();
        const TDownTaskParam param = task->Param();
        // Marks the task as one made from a pick code.
        EXPECT_EQ(param.PickCodeTask, 1U);
        EXPECT_EQ(fs::path(param.DestFileName).filename(), "movie.mkv");
        EXPECT_TRUE(ReadFileBytes(param.DestFileName) == content_);
        EXPECT_EQ(DigestToHex(param.FileHash), DigestToHex(SHA1Buffer(content_)));
        // On completion the temp file and the resume file are gone, leaving only the destination.
        EXPECT_FALSE(fs::exists(param.TempFileName));
        EXPECT_FALSE(fs::exists(param.CfgFileName));
        // Removes the task and its file, so the next case starts with no movie.mkv in down_.
        manager_->DeleteDownTask(task, false);
        fs::remove(param.DestFileName);
    }
}

TEST_F(PickCodeTaskTest, APickCodeWithoutAFileEndsTheTaskWithTheReason) {
    // Which web-API address order_ gets: the real service, none at all, or a port where nothing
    // answers.
    enum class TApi : std::uint8_t { Service, Unset, Silent };
    struct TCase {
        const char* Name;
        std::string Code;
        TApi Api;
        std::string Reason;
        TTaskState End;
        int PickCodeErrors;
    };
    // Asked again after each failure and given up after the fourth look-up; a
    // code that needs a log-in stops the task at once and asks for the log-in.
    const std::array<TCase, 5> cases{{
        {"unknown code", "tzzzzzzz", TApi::Service, "file not found", TTaskState::Failed, 0},
        {"removed file", "tgone001", TApi::Service, "file has been removed", TTaskState::Failed, 0},
        {"needs a log-in", "tprivate", TApi::Service, kUserNotLoginText, TTaskState::Stopped, 1},
        {"no web-API address", "tmovie01", TApi::Unset, kNoWebApiAddressText, TTaskState::Failed, 0},
        {"web API does not answer", "tmovie01", TApi::Silent, kNoPickCodeAnswerText, TTaskState::Failed, 0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        pickCodeErrors_ = 0;
        // A port found free, with no server started on it, so requests there get no answer.
        const std::string silent = "http://127.0.0.1:" + std::to_string(FreeTcpPort());
        order_.SetBaseUrl(c.Api == TApi::Service ? service_->WebUrl() : c.Api == TApi::Unset ? "" : silent);
        TDownTask* task = Add(c.Code);
        ASSERT_NE(task, nullptr);
        // Well inside the first stall interval: no stall restart is waited for.
        ASSERT_TRUE(WaitUntil([&] { return task->State() == c.End; }, 20s)) << TaskStateText(task->State());
        EXPECT_EQ(task->FailReason(), c.Reason);
        // A failed task ends with kPickCodeFailBudget; the log-in case stops at once and keeps
        // kInitialRestartBudget.
        EXPECT_EQ(task->RestartBudget(), c.End == TTaskState::Failed ? TDownTask::kPickCodeFailBudget
                                                                     : TDownTask::kInitialRestartBudget);
        // Only the case that needs a log-in reports through the pick-code error callback.
        EXPECT_EQ(pickCodeErrors_.load(), c.PickCodeErrors);
        // No look-up gave a download list, so the task never gained a download source.
        EXPECT_EQ(task->ServerSourceCount(), 0U);
        manager_->DeleteDownTask(task, true);
    }
}

} // namespace
} // namespace ravix::test
