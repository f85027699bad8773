// Web sessions of ravixd: how their tokens are kept, when they end, how log-ins are throttled and
// how passwords are stored. The HTTP cases run the service in process and speak to it with
// libcurl, so that the headers it sends can be read.

#include "app/SqliteDb.h"
#include "server/PasswordHash.h"
#include "server/Ravixd.h"
#include "server/ServerStore.h"
#include "server/WebApiServer.h"
#include "support/ChildProcess.h"
#include "support/NetPorts.h"
#include "support/TempDir.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <strings.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One hour, passed as the session lifetime in the store calls below.
constexpr std::chrono::seconds kHour{3600};

// CreateWebSession takes the account, the cap on live sessions per account, the lifetime and the
// time of creation; here the cap is 2.
TEST(WebSessionStore, SessionsEndAtTheirLifetimeAtLogOutAndBeyondTheCapPerAccount) {
    test::TTempDir dir;
    TServerStore store(dir / "store.sqlite");
    const std::int64_t t0 = 1'700'000'000;
    const std::string a1 = store.CreateWebSession("alice", 2, kHour, t0);
    const std::string a2 = store.CreateWebSession("alice", 2, kHour, t0 + 10);
    const std::string b1 = store.CreateWebSession("bob", 2, kHour, t0 + 10);
    // a1 was made at t0, so it is live at t0 + 3599 and ended at exactly t0 + 3600.
    EXPECT_EQ(store.WebSessionAccount(a1, kHour, t0 + 3599), "alice");
    EXPECT_FALSE(store.WebSessionAccount(a1, kHour, t0 + 3600).has_value()) << "expired";
    // The lookup at t0 + 3600 ended a1 for good, so asking again at an earlier time does not
    // revive it.
    EXPECT_FALSE(store.WebSessionAccount(a1, kHour, t0 + 20).has_value()) << "an expired token stays ended";

    // A third log-in of alice ends her oldest live session; bob's are not hers to count.
    const std::string a3 = store.CreateWebSession("alice", 2, kHour, t0 + 20);
    // a1 is gone, so alice now has a2, a3 and a4. With a cap of 2 the oldest, a2, ends; bob's b1
    // is not counted against her.
    const std::string a4 = store.CreateWebSession("alice", 2, kHour, t0 + 20);
    EXPECT_FALSE(store.WebSessionAccount(a2, kHour, t0 + 30).has_value());
    EXPECT_EQ(store.WebSessionAccount(a3, kHour, t0 + 30), "alice");
    EXPECT_EQ(store.WebSessionAccount(a4, kHour, t0 + 30), "alice");
    EXPECT_EQ(store.WebSessionAccount(b1, kHour, t0 + 30), "bob");
    EXPECT_EQ(store.WebSessionCount("alice"), 2U);

    // Only the named token ends; a4 lives on.
    store.EndWebSession(a3);
    EXPECT_FALSE(store.WebSessionAccount(a3, kHour, t0 + 30).has_value());
    EXPECT_EQ(store.WebSessionAccount(a4, kHour, t0 + 30), "alice");
    // An unknown token and an empty one are just not found.
    store.EndWebSession("unknown");
    EXPECT_FALSE(store.WebSessionAccount("", kHour, t0 + 30).has_value());
}

// Reads the whole file as raw bytes, so the test can search it for token text.
std::string FileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebSessionStore, TokensAreNotKeptInTheClearAndOldFilesMoveOver) {
    test::TTempDir dir;
    const auto file = dir / "store.sqlite";
    // A 64-character token, stored as written in the old file form.
    const std::string oldToken(64, 'e');
    {
        // A file as the service kept it before: the tokens themselves.
        TSqliteDb db(file);
        // The old schema, where the token column held the token itself.
        db.Exec("CREATE TABLE web_sessions (token TEXT PRIMARY KEY, account TEXT NOT NULL, created INTEGER "
                "NOT NULL)");
        TSqliteStatement insert = db.Prepare("INSERT INTO web_sessions VALUES (?1, 'alice', ?2)");
        insert.Bind(1, oldToken);
        // Created now, so the session is still within the hour when the new store reads it.
        insert.Bind(2, TServerStore::UnixNow());
        insert.Run();
    }
    std::string newToken;
    {
        // Opening TServerStore on the old file must keep the old session working.
        TServerStore store(file);
        EXPECT_EQ(store.WebSessionAccount(oldToken, kHour), "alice") << "the old session goes on";
        newToken = store.CreateWebSession("bob", 10, kHour);
        // TRUNCATE moves the WAL into the main file and empties the WAL, so the byte search below
        // covers everything written.
        store.Db().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Neither token's text may appear in the main file or its -wal file.
    for (const auto& part : {file, std::filesystem::path(file.string() + "-wal")}) {
        const std::string bytes = FileBytes(part);
        EXPECT_EQ(bytes.find(oldToken), std::string::npos) << part;
        EXPECT_EQ(bytes.find(newToken), std::string::npos) << part;
    }
    // After a reopen both tokens still resolve, though neither is kept as written.
    TServerStore reopened(file);
    EXPECT_EQ(reopened.WebSessionAccount(oldToken, kHour), "alice");
    EXPECT_EQ(reopened.WebSessionAccount(newToken, kHour), "bob");
}

TEST(PasswordHash, StoredFormsAndTheirChecks) {
    // Make gives the stored text form. Parse reads it back, and Text reproduces it exactly.
    const std::string stored = TPasswordHash::Make("open sesame", TPasswordHash::kMinIterations);
    const auto hash = TPasswordHash::Parse(stored);
    ASSERT_TRUE(hash.has_value()) << stored;
    EXPECT_EQ(hash->Text(), stored);
    EXPECT_TRUE(hash->Matches("open sesame"));
    EXPECT_FALSE(hash->Matches("open sesamE"));
    EXPECT_FALSE(hash->Matches(""));
    // Two hashes of the same password differ, because each gets its own salt.
    EXPECT_NE(TPasswordHash::Make("open sesame", TPasswordHash::kMinIterations), stored) << "salted";
    // RFC 7914's PBKDF2-HMAC-SHA256 vector: P="passwd", S="salt", c=1 (a count below the minimum
    // is built by hand, since Parse refuses it).
    TPasswordHash vector;
    // The fields are set by hand because Parse would refuse one iteration. Key is the vector's
    // expected output.
    vector.Iterations = 1;
    vector.Salt = {'s', 'a', 'l', 't'};
    vector.Key = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                  0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                  0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    EXPECT_TRUE(vector.Matches("passwd"));

    // key is 64 hex digits. Each bad entry breaks one rule of the form
    // "pbkdf2-sha256$count$salt-hex$key-hex". Since 999 is refused, the minimum count lies above
    // it.
    const std::string key(64, 'a');
    const std::array bad{
        std::string("pbkdf2-sha256$1000$00$") + key.substr(2), // key too short
        std::string("pbkdf2-sha256$999$00$") + key,            // too few iterations
        std::string("pbkdf2-sha256$x$00$") + key,              // no count
        std::string("pbkdf2-sha256$1000$0$") + key,            // odd salt
        std::string("pbkdf2-sha256$1000$$") + key,             // no salt
        std::string("pbkdf2-sha1$1000$00$") + key,             // another function
        std::string("pbkdf2-sha256$1000$00$") + key + "$",     // one field more
        std::string("pbkdf2-sha256$1000$zz$") + key,           // not hex
    };
    // Parse must refuse each bad form.
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TPasswordHash::Parse(text).has_value());
    }

    // The account's forms: the new one, and the old ones still accepted.
    TServerAccount account;
    // Setting PasswordHash makes the account use the PBKDF2 form. The stored text given as a
    // password fails, and a malformed hash refuses every password.
    account.PasswordHash = stored;
    EXPECT_TRUE(CheckAccountPassword(account, "open sesame"));
    EXPECT_FALSE(CheckAccountPassword(account, stored));
    account.PasswordHash = "pbkdf2-sha256$broken";
    EXPECT_FALSE(CheckAccountPassword(account, "open sesame"));
}

// ---------------------------------------------------------------- over HTTP

struct THttpAnswer {
    // Status stays 0 when no HTTP answer arrived.
    long Status = 0;
    std::string Body;
    std::string SetCookie;
};

// libcurl write callback. Returning size * count tells libcurl every byte was taken; any other
// value ends the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<THttpAnswer*>(user)->Body.append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line. The name match ignores case, and line breaks and
// leading spaces are stripped from the value.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const std::string name = "set-cookie:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        std::string value = line.substr(name.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
            value.pop_back();
        }
        // With several Set-Cookie headers, the last one is kept.
        static_cast<THttpAnswer*>(user)->SetCookie = value.substr(value.find_first_not_of(' '));
    }
    return size * count;
}

// Lets unique_ptr release the handle with curl_easy_cleanup on every return path.
struct TCurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One request; `form` makes it a POST. `caFile` trusts that certificate for https.
THttpAnswer Http(const std::string& url, const std::string* form, const std::string& cookie = {},
                 const std::string& caFile = {}, const std::string& fromAddress = {}) {
    THttpAnswer answer;
    const std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    // "*" bypasses any proxy configured in the environment, so requests go straight to the local
    // service.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    if (form != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->c_str());
    }
    if (!cookie.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIE, cookie.c_str());
    }
    if (!caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    }
    // The "host!" prefix makes libcurl bind the source to that address, so tests can appear to
    // come from different loopback addresses.
    const std::string interface = "host!" + fromAddress;
    if (!fromAddress.empty()) {
        curl_easy_setopt(handle, CURLOPT_INTERFACE, interface.c_str());
    }
    // On a transport failure nothing is read, and Status keeps 0.
    if (curl_easy_perform(handle) == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.Status);
    }
    return answer;
}

// "name=value" of a Set-Cookie value, as a Cookie header carries it back.
std::string CookiePair(const std::string& setCookie) {
    // Keeps everything before the first ';', or the whole value if there is none; an empty value
    // gives "".
    return setCookie.substr(0, setCookie.find(';'));
}

// Writes a config into dir_ and runs TRavixd in process, so the tests speak HTTP to the real
// service.
class WebSessionTest : public testing::Test {
protected:
    void Start(json web = json::object(), const std::filesystem::path& cert = {},
               const std::filesystem::path& key = {}) {
        web["host"] = "127.0.0.1";
        web["port"] = test::FreeTcpPort();
        if (!cert.empty()) {
            web["tls_cert"] = cert.string();
            web["tls_key"] = key.string();
        }
        // alice has a PBKDF2 hash of 1000 iterations and bob a plaintext password, so log-ins go
        // through both forms.
        const json config{{"web", web},
                          {"store", {{"path", "ravixd.sqlite"}}},
                          {"accounts",
                           {{{"account", "alice"},
                             {"password_hash", TPasswordHash::Make("open sesame", 1000)},
                             {"user_id", 1}},
                            {{"account", "bob"}, {"password", "pw"}, {"user_id", 2}}}}};
        std::ofstream(dir_ / "ravixd.json") << config.dump();
        service_ = std::make_unique<TRavixd>(LoadServerConfig(dir_ / "ravixd.json"));
        service_->Start();
        base_ = std::string(cert.empty() ? "http" : "https") +
                "://127.0.0.1:" + std::to_string(service_->Config().Web.Port) +
                "/?ct=upload_api&version=3&ac=";
    }

    // The form is not URL-encoded here, so callers write a space as '+', as in "open+sesame".
    THttpAnswer Login(const std::string& account, const std::string& password, const std::string& ca = {},
                      const std::string& from = {}) {
        const std::string form = "account=" + account + "&passwd=" + password;
        return Http(base_ + "login", &form, {}, ca, from);
    }

    // Whether the cookie still opens the account.
    bool LoggedIn(const std::string& cookie) {
        // A refused or garbled body counts as logged out, because parse is told not to throw.
        const THttpAnswer answer = Http(base_ + "get_user_info", nullptr, cookie);
        return answer.Status == 200 && json::parse(answer.Body, nullptr, false).value("state", false);
    }

    test::TTempDir dir_;
    std::unique_ptr<TRavixd> service_;
    std::string base_;
};

TEST_F(WebSessionTest, TheCookieIsHttpOnlyAndSameSiteAndEndsAtLogOut) {
    Start();
    // "open+sesame" decodes to "open sesame", alice's password.
    const THttpAnswer login = Login("alice", "open+sesame");
    ASSERT_EQ(login.Status, 200) << login.Body;
    EXPECT_NE(login.SetCookie.find("; HttpOnly"), std::string::npos) << login.SetCookie;
    EXPECT_NE(login.SetCookie.find("; SameSite=Lax"), std::string::npos) << login.SetCookie;
    EXPECT_NE(login.SetCookie.find("; Max-Age=604800"), std::string::npos) << login.SetCookie;
    EXPECT_EQ(login.SetCookie.find("Secure"), std::string::npos) << "plain HTTP: " << login.SetCookie;
    const std::string cookie = CookiePair(login.SetCookie);
    ASSERT_TRUE(LoggedIn(cookie));

    // A GET is refused with 405; only a POST logs out.
    EXPECT_EQ(Http(base_ + "logout", nullptr, cookie).Status, 405) << "a link cannot log anyone out";
    // An empty form still makes Http send a POST, with an empty body.
    const std::string none;
    const THttpAnswer logout = Http(base_ + "logout", &none, cookie);
    EXPECT_EQ(logout.Status, 200);
    // Max-Age=0 only tells the browser to drop the cookie; LoggedIn then checks that the server
    // ended the session too.
    EXPECT_NE(logout.SetCookie.find("Max-Age=0"), std::string::npos) << logout.SetCookie;
    // A copy of the cookie kept elsewhere opens nothing any more.
    EXPECT_FALSE(LoggedIn(cookie));
}

TEST_F(WebSessionTest, ManyLogInsKeepOnlyTheNewestSessions) {
    // With a cap of 2, the third log-in ends the first session.
    Start({{"max_sessions_per_account", 2}});
    std::vector<std::string> cookies;
    for (int i = 0; i < 3; ++i) {
        cookies.push_back(CookiePair(Login("bob", "pw").SetCookie));
    }
    EXPECT_FALSE(LoggedIn(cookies[0]));
    EXPECT_TRUE(LoggedIn(cookies[1]));
    EXPECT_TRUE(LoggedIn(cookies[2]));
}

TEST_F(WebSessionTest, RepeatedFailuresStopLogInsOfThatAccountForAWhile) {
    Start();
    // Five wrong passwords each get 200 with state false. After that even the right one gets 429
    // and no cookie.
    for (int i = 0; i < 5; ++i) {
        const THttpAnswer wrong = Login("alice", "guess" + std::to_string(i));
        ASSERT_EQ(wrong.Status, 200);
        EXPECT_EQ(json::parse(wrong.Body).value("state", true), false);
    }
    // Now even the right password is not tried.
    const THttpAnswer throttled = Login("alice", "open+sesame");
    EXPECT_EQ(throttled.Status, 429) << throttled.Body;
    EXPECT_TRUE(throttled.SetCookie.empty());
    // Another account from the same address still logs in.
    EXPECT_EQ(Login("bob", "pw").Status, 200);
}

TEST_F(WebSessionTest, AFailedLogInOfAnUnknownAccountCostsWhatAWrongPasswordCosts) {
    Start();
    struct TCase {
        const char* Account;
        const char* Password;
    };
    // A known account with a wrong password, an unknown account, a name in the wrong case and an
    // empty name must look alike from outside.
    const std::array cases{
        TCase{"alice", "wrong"},
        TCase{"nobody", "wrong"},
        TCase{"Alice", "open+sesame"},
        TCase{"", ""},
    };
    std::string refusal;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Account);
        // The count only works while no other derivation happens during the request.
        const std::uint64_t before = TPasswordHash::DerivationCount();
        const THttpAnswer answer = Login(c.Account, c.Password);
        EXPECT_EQ(TPasswordHash::DerivationCount() - before, 1U) << "one key derived, known account or not";
        EXPECT_EQ(answer.Status, 200);
        EXPECT_TRUE(answer.SetCookie.empty());
        // Nor does the answer itself differ.
        if (refusal.empty()) {
            refusal = answer.Body;
        }
        EXPECT_EQ(answer.Body, refusal);
    }
}

TEST_F(WebSessionTest, FailuresOfInventedAccountsFromManyAddressesLockNobodyOut) {
    Start();
    // 205 addresses, each failing as often as an address may, with names nobody has: more
    // names than the failure tables hold.
    int refused = 0;
    for (int address = 0; address < 205; ++address) {
        const std::string from =
            "127.77." + std::to_string(address / 200) + "." + std::to_string(1 + address % 200);
        // Each address fails 20 times, each time under a fresh name. Every answer is still 200, so
        // 4100 names are refused without any 429.
        for (int i = 0; i < 20; ++i) {
            const THttpAnswer answer = Login("invented" + std::to_string(address * 20 + i), "x", {}, from);
            ASSERT_EQ(answer.Status, 200) << from << " " << answer.Body;
            refused += json::parse(answer.Body).value("state", true) ? 0 : 1;
        }
    }
    EXPECT_EQ(refused, 4100);
    // The owner, from an address that never failed, gets in with the right password.
    const THttpAnswer owner = Login("alice", "open+sesame", {}, "127.78.0.1");
    EXPECT_EQ(owner.Status, 200) << owner.Body;
    EXPECT_FALSE(owner.SetCookie.empty());
    // An address that failed its fill is still held to its bound.
    EXPECT_EQ(Login("alice", "open+sesame", {}, "127.77.1.5").Status, 429);
}

TEST_F(WebSessionTest, ACookieServedOverTlsIsSecure) {
    const std::filesystem::path cert = dir_ / "cert.pem";
    const std::filesystem::path key = dir_ / "key.pem";
    {
        test::TChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                    dir_ / "openssl.log");
        // Waits up to 60 seconds. Describe must then report a clean exit, or the openssl log is
        // shown.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (openssl.IsRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(openssl.Describe(), "exited with status 0") << openssl.LogText();
    }
    Start(json::object(), cert, key);
    // The certificate itself is the trusted CA, so verification passes over https.
    const THttpAnswer login = Login("bob", "pw", cert.string());
    ASSERT_EQ(login.Status, 200) << login.Body;
    EXPECT_NE(login.SetCookie.find("; Secure"), std::string::npos) << login.SetCookie;
}

} // namespace
} // namespace ravix
