// URL resolution against the scripted HTTP server, pyftpdlib, vsftpd and the proxies.

#include "core/UniqueFd.h"
#include "net/ProxyTypes.h"
#include "sources/ResolveUrlClass.h"
#include "support/DanteServer.h"
#include "support/NetPorts.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/TinyProxyServer.h"
#include "support/VsftpdServer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

// Options that Resolve applies to a new resolver before starting it. Left at their defaults, they
// mean no referer, no referer visit, and empty proxy and pick-code callbacks; the "no look-up"
// pick-code case relies on that empty Lookup.
struct TResolveOptions {
    std::string Referer{};
    bool VisitReferer = false;
    TGetProxyEvent Proxy{};
    TPickCodeLookup Lookup{};
};

// Runs a resolver to its end (bounded) and hands it back for inspection.
std::unique_ptr<TResolveUrl> Resolve(const std::string& url, const TResolveOptions& options = {}) {
    // The resolver lives on the heap so the caller can still inspect it after Resolve returns.
    // Both callbacks are set before Start, so the run sees them from its first step.
    auto resolver = std::make_unique<TResolveUrl>(options.Referer, options.VisitReferer, url);
    resolver->OnProxySettings = options.Proxy;
    resolver->PickCodeLookup = options.Lookup;
    // The OnTerminate lambda captures ended and calls by reference. Resolve therefore waits below
    // for both the notification and WaitFor before these locals go out of scope.
    std::promise<void> ended;
    std::atomic<int> calls{0};
    resolver->OnTerminate = [&](TResolveUrl&) {
        // Only the first call sets the promise, because a second set_value on a std::promise
        // throws. The counter still counts every call, so the check below can demand exactly one
        // notification.
        if (++calls == 1) {
            ended.set_value();
        }
    };
    resolver->Start();
    // The 120 s bound turns a resolver that never ends into a test failure instead of a hang.
    // WaitFor then gives the resolver another 10 s to report that it has finished.
    EXPECT_EQ(ended.get_future().wait_for(120s), std::future_status::ready) << "resolver did not end";
    EXPECT_TRUE(resolver->WaitFor(10s));
    EXPECT_EQ(calls.load(), 1);
    return resolver;
}

TGetProxyEvent ProxyAt(std::uint16_t port, int kind, std::string user = {}, std::string password = {}) {
    return [=](std::string& host, int& proxyPort, std::string& proxyUser, std::string& proxyPassword,
               int asked) {
        if (asked != kind) {
            return false;
        }
        host = "127.0.0.1";
        proxyPort = port;
        proxyUser = user;
        proxyPassword = password;
        return true;
    };
}

// Fields are in the order the case tables list them: state, kind, final URL, file name,
// disposition name, size, resumable.
struct TExpected {
    TResolveState State;
    TUrlKind Kind;
    std::string FinalUrl;
    std::string FileName;
    std::string DispositionName;
    std::int64_t FileSize;
    bool Resumable;
};

void ExpectResult(const TResolveUrl& r, const TExpected& e) {
    // Enums are cast to int so gtest can print them on mismatch. The resolver's ErrorText is
    // attached to the state check, where it helps most.
    EXPECT_EQ(static_cast<int>(r.State), static_cast<int>(e.State)) << r.ErrorText;
    EXPECT_EQ(static_cast<int>(r.Kind), static_cast<int>(e.Kind));
    EXPECT_EQ(r.FinalUrl, e.FinalUrl);
    EXPECT_EQ(r.FileName, e.FileName);
    EXPECT_EQ(r.DispositionName, e.DispositionName);
    EXPECT_EQ(r.FileSize, e.FileSize);
    EXPECT_EQ(r.Resumable, e.Resumable);
}

// ---------------------------------------------------------------- HTTP

class ResolveHttpTest : public testing::Test {
protected:
    // Each call copies body_ into a fresh route, so routes never share a buffer. The disposition
    // text is sent exactly as given.
    TScriptedRoute File(std::string disposition = {}) const {
        TScriptedRoute route;
        route.Body = body_;
        route.ContentDisposition = std::move(disposition);
        return route;
    }
    // A route that answers with the given redirect status and Location header and serves no body.
    static TScriptedRoute Redirect(int status, std::string location) {
        TScriptedRoute route;
        route.Script = THttpScript::Redirect;
        route.RedirectStatus = status;
        route.Location = std::move(location);
        return route;
    }
    // Counts the recorded HEAD requests whose path equals this path exactly, over everything
    // recorded since the last ClearRequests.
    int Heads(const std::string& path) const {
        int count = 0;
        for (const TRecordedRequest& request : server_.Requests()) {
            count += request.Method == "HEAD" && request.Path == path ? 1 : 0;
        }
        return count;
    }

    // The 1000-byte body that every resolved HTTP case expects as FileSize. It is declared before
    // server_, and members are built in declaration order.
    std::vector<std::byte> body_ = PatternBytes(0, 1000, 4);
    TScriptedHttpServer server_;
};

TEST_F(ResolveHttpTest, NamesAndSizesOfDirectAnswers) {
    server_.SetRoute("/get.php", File("attachment; filename=a.zip"));
    server_.SetRoute("/a.js", File("attachment; filename=a.zip"));
    server_.SetRoute("/b.zip", File("attachment; filename=a.zip"));
    server_.SetRoute("/quoted.php", File("attachment; filename=\"a b.zip\""));
    server_.SetRoute("/climb.php", File("attachment; filename=..%2F..%2Fevil.sh"));
    server_.SetRoute("/dots.php", File("attachment; filename=.."));
    server_.SetRoute("/crlf.php", File("attachment; filename=a%0D%0Ab.zip"));
    server_.SetRoute("/noext.php", File("attachment; filename=README"));
    // The route path is made of raw bytes, while the case below asks for the percent-encoded form
    // of the same bytes. FileName comes back as the raw bytes, and DispositionName is empty
    // because File() is called without a disposition.
    server_.SetRoute("/\xE4\xBD\xA0.txt", File());
    server_.SetRoute("/page.html", File("inline"));
    const std::string h = server_.Url("");
    // In these cases the disposition name replaces the URL's name for .php and .js paths, but not
    // for b.zip or page.html, whose own names stay while DispositionName still records the
    // header's value. Quotes, %2F, CR/LF and a bare ".." come back with underscores. "README",
    // which has no extension, and "..", which becomes "__", do not replace the URL's name.
    const std::array<std::pair<std::string, TExpected>, 10> cases = {{
        {"/get.php?id=1",
         {TResolveState::Resolved, TUrlKind::Http, h + "/get.php?id=1", "a.zip", "a.zip", 1000, true}},
        // ".js" occurs inside ".jsp": the page's name gives way as well.
        {"/a.js", {TResolveState::Resolved, TUrlKind::Http, h + "/a.js", "a.zip", "a.zip", 1000, true}},
        {"/b.zip", {TResolveState::Resolved, TUrlKind::Http, h + "/b.zip", "b.zip", "a.zip", 1000, true}},
        {"/quoted.php",
         {TResolveState::Resolved, TUrlKind::Http, h + "/quoted.php", "_a b.zip_", "_a b.zip_", 1000, true}},
        {"/climb.php",
         {TResolveState::Resolved, TUrlKind::Http, h + "/climb.php", "_._.._evil.sh", "_._.._evil.sh", 1000,
          true}},
        {"/dots.php",
         {TResolveState::Resolved, TUrlKind::Http, h + "/dots.php", "dots.php", "__", 1000, true}},
        {"/crlf.php",
         {TResolveState::Resolved, TUrlKind::Http, h + "/crlf.php", "a__b.zip", "a__b.zip", 1000, true}},
        {"/noext.php",
         {TResolveState::Resolved, TUrlKind::Http, h + "/noext.php", "noext.php", "README", 1000, true}},
        {"/%E4%BD%A0.txt",
         {TResolveState::Resolved, TUrlKind::Http, h + "/%E4%BD%A0.txt", "\xE4\xBD\xA0.txt", "", 1000, true}},
        {"/page.html",
         {TResolveState::Resolved, TUrlKind::Http, h + "/page.html", "page.html", "inline", 1000, true}},
    }};
    // SCOPED_TRACE tags any failure with the case's path, and every case runs a fresh resolver
    // against the same server.
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        ExpectResult(*Resolve(h + path), expected);
    }
}

TEST_F(ResolveHttpTest, RedirectChainsResolveAgainstTheFirstAddress) {
    const std::string h = server_.Url("");
    server_.SetRoute("/dl/a.zip", File());
    server_.SetRoute("/d/a2.zip", File());
    server_.SetRoute("/abs.zip", File());
    // These three routes cover a root-relative, a relative and a full-URL Location, under statuses
    // 302, 301 and 303.
    server_.SetRoute("/d/x.php", Redirect(302, "/dl/a.zip"));
    server_.SetRoute("/d/rel.php", Redirect(301, "a2.zip"));
    server_.SetRoute("/d/abs.php", Redirect(303, h + "/abs.zip"));
    // Every hop is resolved against the first address, so "b/" does not pile up.
    server_.SetRoute("/d/hop1", Redirect(302, "hop2"));
    server_.SetRoute("/d/hop2", Redirect(302, "a2.zip"));
    // Builds the chain /long1 → /long2 → … → /long6, which is five redirects before the file.
    for (int i = 1; i <= 5; ++i) {
        server_.SetRoute("/long" + std::to_string(i), Redirect(302, "/long" + std::to_string(i + 1)));
    }
    server_.SetRoute("/long6", File());
    // An empty Location header. The case below expects NoAnswer, with FinalUrl left at /empty.
    server_.SetRoute("/empty", Redirect(302, ""));
    // Its target /abs.zip exists and resolves through the 303 above, yet the 307 case below ends
    // with NoAnswer and FinalUrl unchanged.
    server_.SetRoute("/temp", Redirect(307, "/abs.zip"));
    // Relative locations resolve against the asked directory: "a2.zip" from /d/rel.php gives
    // /d/a2.zip. In the /long1 case FinalUrl has advanced to /long6 even though the state is
    // NoAnswer.
    const std::array<std::pair<std::string, TExpected>, 7> cases = {{
        {"/d/x.php", {TResolveState::Resolved, TUrlKind::Http, h + "/dl/a.zip", "a.zip", "", 1000, true}},
        {"/d/rel.php", {TResolveState::Resolved, TUrlKind::Http, h + "/d/a2.zip", "a2.zip", "", 1000, true}},
        {"/d/abs.php", {TResolveState::Resolved, TUrlKind::Http, h + "/abs.zip", "abs.zip", "", 1000, true}},
        {"/d/hop1", {TResolveState::Resolved, TUrlKind::Http, h + "/d/a2.zip", "a2.zip", "", 1000, true}},
        // Five answers, all redirects: no verdict.
        {"/long1", {TResolveState::NoAnswer, TUrlKind::Http, h + "/long6", "", "", 0, false}},
        {"/empty", {TResolveState::NoAnswer, TUrlKind::Http, h + "/empty", "", "", 0, false}},
        {"/temp", {TResolveState::NoAnswer, TUrlKind::Http, h + "/temp", "", "", 0, false}},
    }};
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        ExpectResult(*Resolve(h + path), expected);
    }
}

TEST_F(ResolveHttpTest, StatusesWithoutAFile) {
    // A route that refuses HEAD. The case expects NoAnswer after a single request, rather than
    // NotFound.
    TScriptedRoute noHead = File();
    noHead.Script = THttpScript::HeadNotAllowed;
    server_.SetRoute("/nohead", noHead);
    TScriptedRoute chunked = File();
    chunked.Script = THttpScript::Chunked;
    server_.SetRoute("/chunked.bin", chunked);
    const std::string h = server_.Url("");
    // A port from FreeTcpPort, used so that the connection fails. The case expects zero recorded
    // requests, because nothing ever reaches the scripted server.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/x.zip";
    struct TCase {
        std::string Url;
        TExpected Expected;
        // Compared with the size of Requests(), so it counts every recorded request and not only
        // HEADs.
        int Heads;
    };
    // A missing file gives NotFound after one request. A chunked answer with no length gives
    // Resolved with size 0 after five.
    const std::array<TCase, 4> cases = {{
        {h + "/missing.zip",
         {TResolveState::NotFound, TUrlKind::Http, h + "/missing.zip", "", "", 0, false},
         1},
        {h + "/nohead", {TResolveState::NoAnswer, TUrlKind::Http, h + "/nohead", "", "", 0, false}, 1},
        // No length: asked five times, then resolved without a size.
        {h + "/chunked.bin",
         {TResolveState::Resolved, TUrlKind::Http, h + "/chunked.bin", "chunked.bin", "", 0, true},
         5},
        {closed, {TResolveState::NoAnswer, TUrlKind::Http, closed, "", "", 0, false}, 0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        // Clearing first makes each case count only its own requests.
        server_.ClearRequests();
        ExpectResult(*Resolve(c.Url), c.Expected);
        EXPECT_EQ(static_cast<int>(server_.Requests().size()), c.Heads);
    }
}

TEST_F(ResolveHttpTest, RefererVisitAndHeaders) {
    server_.SetRoute("/f.zip", File());
    // A route with no body that only sets a cookie. It lets the test check that a cookie from the
    // referer visit rides along on the file request.
    TScriptedRoute key;
    key.SetCookies = {"key=1; Path=/"};
    server_.SetRoute("/key", key);
    const std::string h = server_.Url("");
    struct TCase {
        const char* Name;
        std::string Referer;
        bool Visit;
        std::vector<std::string> Requests;
        std::string RefererHeader;
        std::string Cookie;
    };
    // A visited referer is requested first and is never sent as a Referer header. Its cookie
    // reaches the file request, and a failing visit to /gone still lets the file resolve. A
    // referer that is not visited is only sent as the header.
    const std::array<TCase, 3> cases = {{
        {"visit", h + "/key", true, {"HEAD /key", "HEAD /f.zip"}, "", "key=1"},
        {"failing visit", h + "/gone", true, {"HEAD /gone", "HEAD /f.zip"}, "", ""},
        {"referer sent", "http://pages.example/", false, {"HEAD /f.zip"}, "http://pages.example/", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        server_.ClearRequests();
        // Designated initializers leave Proxy and Lookup empty.
        const auto r = Resolve(h + "/f.zip", {.Referer = c.Referer, .VisitReferer = c.Visit});
        EXPECT_EQ(r->State, TResolveState::Resolved);
        EXPECT_EQ(r->FileSize, 1000);
        std::vector<std::string> seen;
        // Every request, including the referer visit, must carry the same User-Agent and the
        // expected Referer value. Cookie is checked only on the file request.
        for (const TRecordedRequest& request : server_.Requests()) {
            seen.push_back(request.Method + " " + request.Path);
            EXPECT_EQ(request.Header("Referer"), c.RefererHeader);
            EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.3)");
            if (request.Path == "/f.zip") {
                EXPECT_EQ(request.Header("Cookie"), c.Cookie);
            }
        }
        EXPECT_EQ(seen, c.Requests);
    }
}

TEST_F(ResolveHttpTest, ThroughTinyproxyWithBasicAuth) {
    server_.SetRoute("/f.zip", File());
    // A proxy that requires the user bob with the password pa55.
    TTinyProxyServer guarded(TProxyCredentials{"bob", "pa55"});
    ASSERT_TRUE(guarded.Start());
    const std::string url = server_.Url("/f.zip");
    const auto right = Resolve(url, {.Proxy = ProxyAt(guarded.Port(), kProxyKindHttp, "bob", "pa55")});
    EXPECT_EQ(right->State, TResolveState::Resolved) << guarded.LogText();
    EXPECT_EQ(right->FileSize, 1000);
    // A wrong password must end in NoAnswer, never NotFound, even though the file exists behind
    // the proxy.
    const auto wrong = Resolve(url, {.Proxy = ProxyAt(guarded.Port(), kProxyKindHttp, "bob", "nope")});
    EXPECT_EQ(wrong->State, TResolveState::NoAnswer) << "the proxy's refusal is no verdict on the file";
}

// ---------------------------------------------------------------- FTP

class ResolveFtpTest : public testing::Test {
protected:
    void SetUp() override {
        // Both homes get identical trees, so the named account and the anonymous login see the
        // same files and sizes: 5000, 6000, 7000, 8000 and 0 bytes.
        for (const std::filesystem::path& root : {home_.Path(), anonymous_.Path()}) {
            // The space in "my dir" makes the URL below need %20 in a directory name, not only in
            // a file name.
            std::filesystem::create_directories(root / "pub" / "my dir");
            MakePatternFile(root / "pub" / "f.bin", 5000, 1);
            MakePatternFile(root / "pub" / "a b.bin", 6000, 2);
            // This name literally contains "%20". It is set against "a b.bin" to show which name
            // the SIZE attempts reach.
            MakePatternFile(root / "pub" / "c%20d.bin", 7000, 3);
            MakePatternFile(root / "pub" / "my dir" / "g.bin", 8000, 4);
            MakePatternFile(root / "pub" / "empty.bin", 0, 5);
        }
        // The server starts only after every file exists.
        ASSERT_TRUE(ftp_.Start());
    }
    // URLs built through this helper carry alice's credentials. ftp_.Url(path) without an account
    // gives the anonymous form used in the second case.
    std::string Url(const std::string& path) const { return ftp_.Url(path, &alice_); }

    TTempDir home_;
    TTempDir anonymous_;
    // home_ and anonymous_ are declared first because alice_ and ftp_ read their paths during
    // construction.
    TFtpAccount alice_{.Name = "alice", .Password = "s3cret", .Home = home_.Path()};
    TPyFtpServer ftp_{{.Accounts = {alice_}, .AnonymousHome = anonymous_.Path()}};
};

TEST_F(ResolveFtpTest, SizesNamesAndRestart) {
    const std::string closed = "ftp://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/pub/f.bin";
    // Same user name as alice but a wrong password, to get a refused login.
    const TFtpAccount intruder{.Name = "alice", .Password = "nope", .Home = home_.Path()};
    const std::string wrongLogin = ftp_.Url("/pub/f.bin", &intruder);
    struct TCase {
        std::string Url;
        TExpected Expected;
    };
    // A directory that cannot be entered still resolves, with size 0. A missing file and an empty
    // file both end in NoAnswer but keep their names. A closed port and a refused login end in
    // NoAnswer with no name at all.
    const std::array<TCase, 10> cases = {{
        {Url("/pub/f.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/f.bin"), "f.bin", "", 5000, true}},
        {ftp_.Url("/pub/f.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, ftp_.Url("/pub/f.bin"), "f.bin", "", 5000, true}},
        // SIZE of the name as written fails; the decoded name is asked next.
        {Url("/pub/a%20b.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/a%20b.bin"), "a b.bin", "", 6000, true}},
        // A name that really holds "%20" is found as written.
        {Url("/pub/c%20d.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/c%20d.bin"), "c%20d.bin", "", 7000, true}},
        {Url("/pub/my%20dir/g.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/my%20dir/g.bin"), "g.bin", "", 8000, true}},
        // A folder that cannot be entered: resolved, size unknown.
        {Url("/nodir/f.bin"),
         {TResolveState::Resolved, TUrlKind::Ftp, Url("/nodir/f.bin"), "f.bin", "", 0, true}},
        {Url("/pub/missing.bin"),
         {TResolveState::NoAnswer, TUrlKind::Ftp, Url("/pub/missing.bin"), "missing.bin", "", 0, false}},
        {Url("/pub/empty.bin"),
         {TResolveState::NoAnswer, TUrlKind::Ftp, Url("/pub/empty.bin"), "empty.bin", "", 0, false}},
        {closed, {TResolveState::NoAnswer, TUrlKind::Ftp, closed, "", "", 0, false}},
        {wrongLogin, {TResolveState::NoAnswer, TUrlKind::Ftp, wrongLogin, "", "", 0, false}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        ExpectResult(*Resolve(c.Url), c.Expected);
    }
}

TEST_F(ResolveFtpTest, HttpRedirectToFtpRunsFtpResolution) {
    // A separate HTTP server whose only route redirects to the fixture's FTP URL. The result must
    // switch Kind to Ftp and report the ftp URL as FinalUrl.
    TScriptedHttpServer http;
    TScriptedRoute toFtp;
    toFtp.Script = THttpScript::Redirect;
    toFtp.Location = Url("/pub/f.bin");
    http.SetRoute("/get", toFtp);
    ExpectResult(*Resolve(http.Url("/get")),
                 {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/f.bin"), "f.bin", "", 5000, true});
}

TEST_F(ResolveFtpTest, ThroughDanteSocks5) {
    TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    // The callback answers only for kProxyKindFtp, so the FTP connection is the one routed through
    // dante.
    ExpectResult(*Resolve(Url("/pub/f.bin"), {.Proxy = ProxyAt(dante.Port(), kProxyKindFtp)}),
                 {TResolveState::Resolved, TUrlKind::Ftp, Url("/pub/f.bin"), "f.bin", "", 5000, true});
    // Finding the FTP server's port in dante's log shows that the connection really went through
    // the relay.
    EXPECT_NE(dante.LogText().find(std::to_string(ftp_.Port())), std::string::npos) << dante.LogText();
}

TEST(ResolveVsftpdTest, AnonymousFile) {
    // The test is skipped with vsftpd's own reason when Unavailable returns a non-empty string.
    if (const std::string reason = TVsftpdServer::Unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    TTempDir root;
    MakePatternFile(root / "v.bin", 12345, 9);
    // Mode 0644 makes the file readable by every user, whatever the process umask left.
    std::filesystem::permissions(root / "v.bin", std::filesystem::perms(0644));
    TVsftpdServer vsftpd(root.Path());
    ASSERT_TRUE(vsftpd.Start());
    ExpectResult(*Resolve(vsftpd.Url("/v.bin")),
                 {TResolveState::Resolved, TUrlKind::Ftp, vsftpd.Url("/v.bin"), "v.bin", "", 12345, true});
}

// ---------------------------------------------------------------- pick codes

TEST(ResolvePickCodeTest, LookupOutcomes) {
    TScriptedHttpServer http;
    TScriptedRoute file;
    file.Body = PatternBytes(0, 4321, 8);
    http.SetRoute("/p.zip", file);
    // A redirect to /p.zip, used to show that the first pick URL is followed through a redirect.
    TScriptedRoute hop;
    hop.Script = THttpScript::Redirect;
    hop.Location = "/p.zip";
    http.SetRoute("/hop", hop);
    struct TCase {
        const char* Name;
        std::string Text;
        bool HasLookup;
        bool Answer;
        std::vector<std::string> Urls;
        TResolveState State;
        std::int64_t FileSize;
        std::string Message;
    };
    // Without a lookup the result is NotFound with kNoPickCodeLookupText. A refusal is NotFound
    // and carries the lookup's message. Once the lookup answers, the state is Resolved even with
    // no URLs or a missing first URL, and the size is then 0. Only the first URL decides the size:
    // /x in "found" is never needed for 4321. A full page URL still yields the code tabc1234.
    const std::array<TCase, 6> cases = {{
        {"no look-up", "tabc1234", false, false, {}, TResolveState::NotFound, 0, kNoPickCodeLookupText},
        {"refused", "tabc1234", true, false, {}, TResolveState::NotFound, 0, "user not login"},
        {"found",
         "http://www.ravix.example/file/tabc1234",
         true,
         true,
         {http.Url("/p.zip"), http.Url("/x")},
         TResolveState::Resolved,
         4321,
         ""},
        {"first URL redirects",
         "tabc1234",
         true,
         true,
         {http.Url("/hop")},
         TResolveState::Resolved,
         4321,
         ""},
        {"first URL missing", "tabc1234", true, true, {http.Url("/gone")}, TResolveState::Resolved, 0, ""},
        {"no URLs", "tabc1234", true, true, {}, TResolveState::Resolved, 0, ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string askedCode;
        TResolveOptions options;
        if (c.HasLookup) {
            // The lambda captures c and askedCode by reference. It runs inside Resolve, which
            // returns before either goes out of scope.
            options.Lookup = [&](const std::string& code, TPickInfo& info, const std::atomic<bool>&) {
                askedCode = code;
                if (!c.Answer) {
                    info.Message = "user not login";
                    return false;
                }
                // "../shared.zip" comes back as FileName "_._shared.zip", as checked below.
                info.FileName = "../shared.zip";
                info.HashText = std::string(40, 'A');
                info.Urls = c.Urls;
                // Gives one referer for each URL.
                info.Referers = std::vector<std::string>(c.Urls.size(), "key");
                return true;
            };
        }
        const auto r = Resolve(c.Text, options);
        EXPECT_EQ(r->Kind, TUrlKind::PickCode);
        EXPECT_EQ(r->State, c.State);
        EXPECT_EQ(r->FileSize, c.FileSize);
        EXPECT_EQ(r->PickInfo.Message, c.Message);
        if (c.HasLookup) {
            EXPECT_EQ(askedCode, "tabc1234");
        }
        if (c.State == TResolveState::Resolved) {
            EXPECT_TRUE(r->Resumable);
            EXPECT_EQ(r->FileName, "_._shared.zip");
            EXPECT_EQ(r->PickInfo.FileSize, c.FileSize);
            EXPECT_EQ(r->PickInfo.Urls, c.Urls);
        }
    }
}

// ---------------------------------------------------------------- destruction

TEST(ResolveUrlLifetimeTest, DestroyingARunningResolverReturnsWithoutNotifying) {
    // A loopback listener that is never accepted. Connections complete through the backlog, but no
    // byte is ever sent, so the resolver stays waiting.
    TUniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0 from the zeroed address, so bind lets the kernel pick a port, and
    // getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.Get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The same silent listener serves both the HTTP and the FTP resolver.
    for (const std::string& url : {"http://" + hostPort + "/x.zip", "ftp://" + hostPort + "/x.zip"}) {
        SCOPED_TRACE(url);
        std::atomic<bool> notified{false};
        auto resolver = std::make_unique<TResolveUrl>("", false, url);
        resolver->OnTerminate = [&](TResolveUrl&) { notified = true; };
        resolver->Start();
        // Gives the resolver time to connect and start waiting before it is destroyed.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(resolver->Finished()) << "the silent server should still hold it";
        // Destroying the resolver mid-run must return, and OnTerminate must not fire; notified
        // stays false.
        resolver.reset();
        EXPECT_FALSE(notified.load());
    }
}

} // namespace
} // namespace ravix::test
