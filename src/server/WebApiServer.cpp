/*
 * Serves the JSON web API on THttpFront's threads. Route picks a handler by path and method, and
 * Api checks the query and dispatches on its "ac" member. Log-in creates a session in TServerStore
 * and hands its token to the client as a cookie. Every account call resolves that cookie again
 * through SessionAccount. Failed log-ins are charged to two TRateLimiter tables, and repetitive
 * log lines pass through TLogThrottle. Start binds and begins serving; Stop, guarded by started_,
 * ends it once. Free helpers parse cookies and form text and check passwords.
 */
#include "server/WebApiServer.h"

#include "server/HttpFront.h"
#include "server/PasswordHash.h"
#include "server/RateLimiter.h"
#include "server/ServerLog.h"
#include "server/ServerStore.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace ravix {

namespace {

using nlohmann::json;

// Passed to THttpFront as the largest request body it accepts, 64 KiB.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Sent with state false and status 200 whenever a call needs a session and has none.
constexpr const char* kNotLoggedIn = "user not login";

// Failed log-ins: an account may fail a few times, then once a minute; an address (behind
// which several people may sit) somewhat more often.
constexpr TRateLimit kAccountFailures{5, std::chrono::seconds(60), 4096};
constexpr TRateLimit kAddressFailures{20, std::chrono::seconds(30), 4096};

// The -1 for a non-hex character lets DecodeFormText leave a bad escape as literal text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// name -> value of an "a=1&b=2" text; the first of repeated names wins.
std::map<std::string, std::string> ParseForm(std::string_view text) {
    std::map<std::string, std::string> members;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view member = text.substr(0, amp);
        // A trailing '&' leaves the text empty and ends the loop. "a=1&&b=2" also yields an entry
        // with an empty name and an empty value.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // A member without '=' maps to an empty value, e.g. "flag" gives {"flag", ""}.
        const std::size_t eq = member.find('=');
        std::string name = DecodeFormText(member.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : DecodeFormText(member.substr(eq + 1));
        members.emplace(std::move(name), std::move(value));
    }
    return members;
}

// An absent name gives an empty string, so a missing "version" fails its comparison with "3".
std::string Member(const std::map<std::string, std::string>& members, const std::string& name) {
    const auto it = members.find(name);
    return it == members.end() ? std::string() : it->second;
}

std::string Dump(const json& value) {
    // Compact output without ASCII escaping. Invalid UTF-8 in a string is replaced with U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// Items are split on ';', then leading spaces are cut from each item and trailing spaces from its
// value. The first item whose name matches exactly wins: "a=1; ravix_session=xyz " gives "xyz".
std::string CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        // Only spaces are stripped, not tabs.
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        const std::size_t eq = item.find('=');
        // An item without '=' is skipped.
        if (eq != std::string_view::npos && item.substr(0, eq) == name) {
            std::string_view value = item.substr(eq + 1);
            while (!value.empty() && value.back() == ' ') {
                value.remove_suffix(1);
            }
            return std::string(value);
        }
    }
    return {};
}

std::string DecodeFormText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // "a%2Bb+c" decodes to "a+b c". A '%' without two hex digits after it, as in "x%4" or "%zz",
    // is copied as it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Together with the loop's ++i, this steps past both hex digits.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The salt comes first in the hashed text. On a digest failure the empty result never matches,
// because CheckAccountPassword needs equal, non-empty lengths.
std::string PasswordSha256(std::string_view salt, std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const std::string input = std::string(salt) + std::string(password);
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so a 32-byte SHA-256 digest becomes 64 characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// A set PasswordHash decides alone, and an unparseable one refuses without trying the other
// fields. Otherwise a set PasswordSha256 is compared with the salted hash of the input, and
// failing that the plain Password is compared. An account with no password at all refuses every
// input.
bool CheckAccountPassword(const TServerAccount& account, std::string_view password) {
    if (!account.PasswordHash.empty()) {
        const auto hash = TPasswordHash::Parse(account.PasswordHash);
        return hash && hash->Matches(password);
    }
    const std::string given =
        account.PasswordSha256.empty() ? std::string(password) : PasswordSha256(account.Salt, password);
    const std::string& expected = account.PasswordSha256.empty() ? account.Password : account.PasswordSha256;
    // The lengths are checked before CRYPTO_memcmp, whose running time does not depend on where
    // the bytes differ.
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

class TWebApiServer::TImpl {
public:
    // front_ is built with Route as its handler but serves nothing until Start.
    TImpl(const TServerConfig& config, TServerStore& store)
        : config_(config), store_(store), failuresByAccount_(kAccountFailures),
          failuresByAddress_(kAddressFailures), throttle_([](std::string_view line) { ServerLog(line); }),
          front_(FrontLimits(), [this](const THttpRequest& req, THttpResponse& res) { Route(req, res); }) {
        // The decoy copies the iteration count of the first account whose PasswordHash parses.
        // Without such an account decoy_ stays empty, and unknown accounts are refused without a
        // derivation.
        for (const TServerAccount& account : config_.Accounts) {
            if (const auto hash = TPasswordHash::Parse(account.PasswordHash)) {
                decoy_ = TPasswordHash::Decoy(hash->Iterations);
                break;
            }
        }
        // Set after construction because it captures throttle_. The front's lines are throttled
        // under their kind.
        front_.OnLog = [this](std::string_view kind, std::string_view line) { throttle_.Line(kind, line); };
    }

    void Start() {
        // TLS is set up before Listen, so a bad certificate or key throws EServerStartup before
        // any port is bound.
        if (!config_.TlsCert.empty()) {
            std::string error;
            if (!front_.UseTls(config_.TlsCert, config_.TlsKey, error)) {
                throw EServerStartup("web: cannot use the TLS certificate " + config_.TlsCert.string() +
                                     " and key " + config_.TlsKey.string() + ": " + error);
            }
        }
        if (!front_.Listen(config_.Web.Host, config_.Web.Port)) {
            throw EServerStartup("web: cannot listen on " + config_.Web.Host + ":" +
                                 std::to_string(config_.Web.Port));
        }
        front_.Start();
        // Set only once the front runs, so Stop after a failed Start does nothing.
        started_ = true;
        ServerLog("web: listening on " + config_.Web.Host + ":" + std::to_string(config_.Web.Port));
        // Logged once per start for each account still holding a salted SHA-256 password.
        for (const TServerAccount& account : config_.Accounts) {
            if (!account.PasswordSha256.empty()) {
                ServerLog("web: account \"" + account.Account +
                          "\" keeps a fast salted SHA-256 password; replace its \"password_sha256\" and "
                          "\"salt\" with a \"password_hash\" from ravixd --hash-password");
            }
        }
    }

    void Stop() {
        if (started_) {
            started_ = false;
            front_.Stop();
            // Written before "web: stopped" so that throttled lines are not lost at shutdown.
            throttle_.Flush(TLogThrottle::TClock::now(), true);
            ServerLog("web: stopped");
        }
    }

private:
    static THttpFrontLimits FrontLimits() {
        THttpFrontLimits limits;
        limits.Head.MaxBody = kMaxBody;
        return limits;
    }

    // Any exception from a handler replaces the partly built response, including any Set-Cookie
    // header already added, with a fresh 500 JSON answer.
    void Route(const THttpRequest& req, THttpResponse& res) {
        try {
            if (req.Path == "/" && (req.Method == "GET" || req.Method == "POST")) {
                Api(req, res, req.Method == "POST");
            } else if (req.Path == "/ip" && req.Method == "GET") {
                Ip(req, res);
            } else {
                res.Status = 404;
                res.SetContent("", "text/plain");
            }
        } catch (const std::exception& e) {
            ServerLog("web error on " + req.Path + ": " + e.what());
            res = THttpResponse{};
            Answer(res, json{{"state", false}, {"message", "server error"}}, 500);
        }
    }

    // Linear search, first match by exact name. The pointer points into config_.Accounts and lives
    // as long as the configuration.
    const TServerAccount* FindAccount(const std::string& name) const {
        const auto it = std::find_if(config_.Accounts.begin(), config_.Accounts.end(),
                                     [&name](const TServerAccount& a) { return a.Account == name; });
        return it == config_.Accounts.end() ? nullptr : &*it;
    }

    std::chrono::seconds Lifetime() const { return std::chrono::seconds(config_.SessionLifetime); }

    // The account the request's session cookie belongs to, checked against the store.
    const TServerAccount* SessionAccount(const THttpRequest& req) {
        // A missing or empty cookie returns null without a store lookup.
        const std::string token = CookieValue(req.Header("Cookie"), kWebSessionCookie);
        if (token.empty()) {
            return nullptr;
        }
        // The store decides expiry from the lifetime. The name it returns is looked up again in
        // the configuration, so a session whose account has left the configuration gives null.
        const std::optional<std::string> account = store_.WebSessionAccount(token, Lifetime());
        return account ? FindAccount(*account) : nullptr;
    }

    // Script cannot read the cookie, other sites' forms do not carry it, and over TLS it never
    // travels in the clear.
    std::string SessionCookie(const std::string& value, std::int64_t maxAge) const {
        // Example with TLS configured: "ravix_session=abc; Path=/; Max-Age=3600; HttpOnly;
        // SameSite=Lax; Secure". Max-Age 0, as Logout sends, makes the client drop the cookie.
        std::string cookie = std::string(kWebSessionCookie) + "=" + value +
                             "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Lax";
        if (!config_.TlsCert.empty()) {
            cookie += "; Secure";
        }
        return cookie;
    }

    // Refusals such as a wrong password also use the default status 200, with state false.
    static void Answer(THttpResponse& res, const json& body, int status = 200) {
        res.Status = status;
        res.SetContent(Dump(body), kJsonType);
    }

    void Api(const THttpRequest& req, THttpResponse& res, bool post) {
        throttle_.Flush();
        ServerLog("web " + req.Method + " " + req.Target + " from " + req.RemoteAddr);
        // The query is everything after the first '?'. Without one the map is empty, and the
        // version check answers 400.
        const std::size_t question = req.Target.find('?');
        const auto query =
            ParseForm(question == std::string::npos ? std::string_view()
                                                    : std::string_view(req.Target).substr(question + 1));
        // The version is checked before the call, so "/?ct=upload_api&ac=x" answers 400 rather
        // than 404.
        if (Member(query, "version") != "3") {
            Answer(res, {{"state", false}, {"message", "version 3 required"}}, 400);
            return;
        }
        const std::string call = Member(query, "ac");
        if (Member(query, "ct") != "upload_api" || call.empty()) {
            Answer(res, {{"state", false}, {"message", "unknown call"}}, 404);
            return;
        }
        if (call == "login") {
            if (!post) {
                Answer(res, {{"state", false}, {"message", "log-in takes a POST"}}, 405);
                return;
            }
            Login(req, res);
        } else if (call == "logout") {
            if (!post) {
                Answer(res, {{"state", false}, {"message", "log-out takes a POST"}}, 405);
                return;
            }
            Logout(req, res);
        } else if (post) {
            Answer(res, {{"state", false}, {"message", "this call takes a GET"}}, 405);
        } else if (call == "get_user_info") {
            UserInfo(req, res);
        } else if (call == "get_ftp_config") {
            FtpConfig(req, res);
        } else if (call == "get_pick_code_info") {
            PickCode(req, res, Member(query, "pickcode"));
        } else {
            Answer(res, {{"state", false}, {"message", "unknown call"}}, 404);
        }
    }

    void Login(const THttpRequest& req, THttpResponse& res) {
        // The body is parsed as a form whatever its content type.
        const auto form = ParseForm(req.Body);
        const std::string name = Member(form, "account");
        // Bounded, so that the table of accounts with failures stays small whatever is sent.
        const std::string accountKey = name.substr(0, 256);
        // Checked before the password, so that guessing on stops being answered at all.
        if (!failuresByAddress_.Allows(req.RemoteAddr) || !failuresByAccount_.Allows(accountKey)) {
            throttle_.Line("web login throttled",
                           "web login throttled for account \"" + name + "\" from " + req.RemoteAddr);
            // Always 60 seconds, whichever table refused.
            res.Headers.emplace_back("Retry-After", "60");
            Answer(res, {{"state", false}, {"message", "too many failed log-ins; try again later"}}, 429);
            return;
        }
        // The lookup uses the full name, while the limiter uses its first 256 characters, so names
        // that share those characters share one failure count.
        const TServerAccount* account = FindAccount(name);
        // An unknown account costs the derivation a known one costs, so that the time of a
        // refusal does not tell which accounts exist.
        const bool matches = account != nullptr ? CheckAccountPassword(*account, Member(form, "passwd"))
                                                : (decoy_ && decoy_->Matches(Member(form, "passwd")));
        if (account == nullptr || !matches) {
            // Every failure, known account or not, is charged to both tables. A success charges
            // neither.
            failuresByAddress_.Take(req.RemoteAddr);
            failuresByAccount_.Take(accountKey);
            throttle_.Line("web login refused",
                           "web login refused for account \"" + name + "\" from " + req.RemoteAddr);
            Answer(res, {{"state", false}, {"message", "account or password is wrong"}});
            return;
        }
        // The store receives the per-account session bound, and the cookie's Max-Age is the same
        // configured lifetime in seconds.
        const std::string token = store_.CreateWebSession(
            account->Account, static_cast<std::size_t>(config_.MaxSessionsPerAccount), Lifetime());
        res.Headers.emplace_back("Set-Cookie", SessionCookie(token, config_.SessionLifetime));
        ServerLog("web login of account \"" + account->Account + "\"");
        Answer(res, {{"state", true}, {"message", ""}});
    }

    void Logout(const THttpRequest& req, THttpResponse& res) {
        const std::string token = CookieValue(req.Header("Cookie"), kWebSessionCookie);
        // Without a cookie the answer is still success, and the cookie is still cleared.
        if (!token.empty()) {
            store_.EndWebSession(token);
        }
        res.Headers.emplace_back("Set-Cookie", SessionCookie("", 0));
        Answer(res, {{"state", true}, {"message", ""}});
    }

    void UserInfo(const THttpRequest& req, THttpResponse& res) {
        const TServerAccount* account = SessionAccount(req);
        if (account == nullptr) {
            Answer(res, {{"state", false}, {"message", kNotLoggedIn}});
            return;
        }
        json body{{"state", true},
                  {"user_id", account->UserId},
                  {"group_id", account->GroupId},
                  {"user_name", account->UserName},
                  {"email", account->Email},
                  {"is_vip", account->IsVip}};
        // "score" appears only when the account has one; "space" is always an array, possibly
        // empty.
        if (account->Score) {
            body["score"] = *account->Score;
        }
        json spaces = json::array();
        for (const TAccountSpace& space : account->Spaces) {
            spaces.push_back({{"name", space.Name},
                              {"size", space.Size},
                              {"size_limit", space.SizeLimit},
                              {"size_used", space.SizeUsed}});
        }
        body["space"] = std::move(spaces);
        Answer(res, body);
    }

    void FtpConfig(const THttpRequest& req, THttpResponse& res) {
        const TServerAccount* account = SessionAccount(req);
        if (account == nullptr) {
            Answer(res, {{"state", false}, {"message", kNotLoggedIn}});
            return;
        }
        json servers = json::array();
        // The server list comes from the configuration and is the same for every account.
        for (const TUploadServer& server : config_.UploadServers) {
            servers.push_back({{"desc", server.Desc}, {"ip", server.Ip}, {"port", server.Port}});
        }
        Answer(res, {{"state", true},
                     {"server", std::move(servers)},
                     {"username", account->FtpUserName},
                     {"password", account->FtpPassword},
                     {"size_limit", account->UploadSizeLimit}});
    }

    void PickCode(const THttpRequest& req, THttpResponse& res, const std::string& code) {
        const auto it = std::find_if(config_.PickCodes.begin(), config_.PickCodes.end(),
                                     [&code](const TPickCodeEntry& p) { return p.Code == code; });
        // An unknown code answers "file not found" before any session check. Pick-code answers use
        // capitalised "State" and "Message" keys.
        if (it == config_.PickCodes.end()) {
            Answer(res, {{"State", false}, {"Message", "file not found"}});
            return;
        }
        const TPickCodeEntry& entry = *it;
        if (entry.Broken) {
            // Cut inside a member on purpose: a client must take it as a failed look-up.
            res.SetContent(R"({"State":true,"FileName":")" + entry.FileName, kJsonType);
            return;
        }
        // Shared entries are answered without a session.
        if (!entry.Shared && SessionAccount(req) == nullptr) {
            Answer(res, {{"State", false}, {"Message", kNotLoggedIn}});
            return;
        }
        // An entry with a message always answers failure with that text, even for a valid session.
        if (!entry.Message.empty()) {
            Answer(res, {{"State", false}, {"Message", entry.Message}});
            return;
        }
        json body{{"State", true}, {"FileName", entry.FileName}, {"Sha1", entry.Sha1}};
        // "DownloadUrl" appears only when the entry has a list, and it may be an empty array.
        if (entry.DownloadUrls) {
            json urls = json::array();
            for (const TPickDownload& d : *entry.DownloadUrls) {
                urls.push_back({{"Url", d.Url}, {"UrlKey", d.UrlKey}});
            }
            body["DownloadUrl"] = std::move(urls);
        }
        Answer(res, body);
    }

    void Ip(const THttpRequest& req, THttpResponse& res) {
        ServerLog("web GET /ip from " + req.RemoteAddr);
        // The reader takes every double-quoted token without blanks: address, provider, then
        // three place names of which the last is shown.
        res.SetContent(Dump(json::array({req.RemoteAddr, config_.Isp, "", "", ""})), kJsonType);
    }

    const TServerConfig& config_;
    TServerStore& store_;
    bool started_ = false;
    // Keyed by the first 256 characters of the account name given at log-in.
    TRateLimiter failuresByAccount_;
    // Keyed by the request's remote address.
    TRateLimiter failuresByAddress_;
    // Checked in place of an unknown account's hash; nothing when no account has a slow one.
    std::optional<TPasswordHash> decoy_;
    TLogThrottle throttle_;
    // Last, so that its threads, which use everything above, end first.
    THttpFront front_;
};

TWebApiServer::TWebApiServer(const TServerConfig& config, TServerStore& store)
    : impl_(std::make_unique<TImpl>(config, store)) {}

// Stopping here joins the front's threads before impl_ and the members they use are destroyed.
TWebApiServer::~TWebApiServer() {
    Stop();
}

void TWebApiServer::Start() {
    impl_->Start();
}

void TWebApiServer::Stop() {
    impl_->Stop();
}

} // namespace ravix
