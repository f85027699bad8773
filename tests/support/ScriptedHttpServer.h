#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravix::test {

// How a path answers GET (and HEAD, which gets GET's headers without the body unless told otherwise).
enum class THttpScript {
    Honest,             // 200, or 206 with Content-Range for one satisfiable range; 416 for one that is not
    IgnoreRange,        // 200 with the whole body even when a range was asked for
    DropAfter,          // honest headers, then the connection closes after DropAfterBytes body bytes
    Stall,              // honest headers and StallAfterBytes body bytes, then nothing until ReleaseStalls()
                        // (the rest follows), the client leaves, the server stops or StallLimit passes
    Redirect,           // RedirectStatus with Location exactly as given
    NotFound,           // 404
    HeadNotAllowed,     // GET honest, HEAD 405
    Chunked,            // 200, Transfer-Encoding: chunked, no Content-Length; ranges ignored
    CloseDelimited,     // 200, neither Content-Length nor chunking: the body ends when the connection does
    StallIgnoringRange, // as Stall, on the whole body with 200 as IgnoreRange
};

struct TScriptedRoute {
    THttpScript Script = THttpScript::Honest;
    std::vector<std::byte> Body{};
    std::string ContentType = "application/octet-stream";
    // Sent as the Content-Disposition value when not empty, e.g. `attachment; filename="a b.bin"`.
    std::string ContentDisposition{};
    // One Set-Cookie header each, e.g. "session=abc; Path=/".
    std::vector<std::string> SetCookies{};
    // When not 0, the size the answers claim in place of the body's
    // (Content-Length, Content-Range); bytes past the body are sent as zeros.
    std::uint64_t ClaimedSize = 0;
    std::uint64_t DropAfterBytes = 0;
    std::uint64_t StallAfterBytes = 0;
    std::chrono::milliseconds StallLimit = std::chrono::seconds(30);
    int RedirectStatus = 302;
    std::string Location{};
    // The first this many requests for the path (since the route was set) get
    // FailStatus and no body, whatever the script; a passing fault.
    int FailFirst = 0;
    int FailStatus = 503;
};

struct TRecordedRequest {
    std::string Method{};
    std::string Path{};   // without the query, percent-decoded
    std::string Target{}; // as sent on the request line
    std::vector<std::pair<std::string, std::string>> Headers{};

    // The first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

// An HTTP/1.1 server inside the test program on 127.0.0.1 (a kernel-chosen port), answering
// each path by its script and recording every request. It runs on its own threads from
// construction; destruction (or Stop) ends it promptly even while clients are connected or
// stalled. Thread-safe.
class TScriptedHttpServer {
public:
    TScriptedHttpServer();
    ~TScriptedHttpServer();
    TScriptedHttpServer(const TScriptedHttpServer&) = delete;
    TScriptedHttpServer& operator=(const TScriptedHttpServer&) = delete;

    // `path` is matched exactly against the request's path (no query).
    void SetRoute(const std::string& path, TScriptedRoute route);
    // Answers every path without a route of its own; NotFound until set.
    void SetDefaultRoute(TScriptedRoute route);

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:PORT" + path; `path` starts with '/'.
    std::string Url(std::string_view path) const;

    std::vector<TRecordedRequest> Requests() const;
    void ClearRequests();

    // Lets every stalled answer go on to its end.
    void ReleaseStalls();
    // Ends every stalled answer where it stands: its connection closes, the body cut short.
    void DropStalls();
    // Answers stalled right now.
    std::size_t StalledCount() const;
    // Waits until at least `count` answers are stalled; false after `timeout`.
    bool WaitForStalled(std::size_t count, std::chrono::milliseconds timeout) const;

    void Stop();

    class TImpl;

private:
    std::unique_ptr<TImpl> impl_;
    std::uint16_t port_ = 0;
};

} // namespace ravix::test
