/*
 * Implements the scripted server on a cpp-httplib Server subclass. TImpl replaces the library's
 * per-connection loop with its own keep-alive loop over a buffered socket stream. A pre-routing
 * handler records each request, and one catch-all GET handler shapes the status, headers and body
 * provider from the route's script. The route table, failure counts, recorded requests, open
 * sockets, stall counters and a condition variable are shared between test threads and worker
 * threads under one mutex. Construction binds and waits until the accept loop runs, and Stop
 * flags, shuts down open sockets, stops and joins.
 */
#include "support/ScriptedHttpServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix::test {
namespace {

// Caps each write to a sink at 64 KiB, so drop and stall thresholds are checked between pieces of
// at most this size; the zero padding buffer relies on it too.
constexpr std::size_t kWriteChunk = 64 * 1024;

bool IgnoresRange(THttpScript script) {
    return script == THttpScript::IgnoreRange || script == THttpScript::StallIgnoringRange;
}

bool Stalls(THttpScript script) {
    return script == THttpScript::Stall || script == THttpScript::StallIgnoringRange;
}

// Folds only ASCII letters; since both ranges are given to std::equal, strings of different
// lengths never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// The socket of the connection the current worker thread serves, so that a stalled answer
// can notice the client leaving.
thread_local int currentSocket = -1;
// Set by an answer whose body ends only when the connection does.
thread_local bool closeAfterAnswer = false;

// Uses a zero-timeout poll, so it never blocks; it is false on a thread that serves no connection.
bool ClientLeft() {
    if (currentSocket < 0) {
        return false;
    }
    pollfd entry{currentSocket, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Rejects empty text, trailing characters such as "12x", signs and values that overflow 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A range of Length 0 sends an empty body.
struct TByteRange {
    std::uint64_t First = 0;
    std::uint64_t Length = 0;
};

// None means the header is absent or unusable and the whole body goes out with 200; Unsatisfiable
// means 416.
enum class TRangeKind { None, Satisfiable, Unsatisfiable };

// One "bytes=" range against a body of `size` bytes. Several ranges are answered with the
// whole body (a server may do so), which keeps this server to single-part answers.
TRangeKind ParseRange(std::string_view header, std::uint64_t size, TByteRange& range) {
    constexpr std::string_view kUnit = "bytes=";
    // A list such as "bytes=0-1,5-6" or another unit falls back to None, giving the whole body.
    if (header.substr(0, kUnit.size()) != kUnit || header.find(',') != std::string_view::npos) {
        return TRangeKind::None;
    }
    header.remove_prefix(kUnit.size());
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos) {
        return TRangeKind::None;
    }
    const std::string_view firstText = header.substr(0, dash);
    const std::string_view lastText = header.substr(dash + 1);
    // Suffix form "-N" asks for the last N bytes: with size 1000, "bytes=-300" gives First 700 and
    // Length 300, and "bytes=-5000" clamps to the whole body, 0..999.
    if (firstText.empty()) {
        const auto suffix = ParseNumber(lastText);
        if (!suffix) {
            return TRangeKind::None;
        }
        // "-0", or any suffix against an empty body, leaves nothing to send.
        if (*suffix == 0 || size == 0) {
            return TRangeKind::Unsatisfiable;
        }
        range.Length = std::min(*suffix, size);
        range.First = size - range.Length;
        return TRangeKind::Satisfiable;
    }
    const auto first = ParseNumber(firstText);
    // Open-ended "N-" takes the last byte as UINT64_MAX, which the min below clamps to size - 1.
    const auto last = lastText.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : ParseNumber(lastText);
    // Malformed or reversed ranges such as "5-3" are ignored rather than answered with 416.
    if (!first || !last || *last < *first) {
        return TRangeKind::None;
    }
    // A start at or past the end, e.g. "bytes=1000-" on 1000 bytes, is unsatisfiable.
    if (*first >= size) {
        return TRangeKind::Unsatisfiable;
    }
    range.First = *first;
    // Clamping before the +1 keeps this from overflowing: with size 1000, "bytes=900-1999" gives
    // min(1999, 999) - 900 + 1 = 100.
    range.Length = std::min(*last, size - 1) - *first + 1;
    return TRangeKind::Satisfiable;
}

// The last of these 100 requests is processed with the close flag, so the library ends the
// connection after it.
constexpr std::size_t kKeepAliveMaxCount = 100;
constexpr std::chrono::milliseconds kKeepAliveTimeout = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kIoTimeout = std::chrono::seconds(10);

// Retries a poll cut by a signal with the whole timeout again; false on timeout or poll error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    int result = 0;
    do {
        result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

bool Readable(int fd, std::chrono::milliseconds timeout) {
    return WaitFor(fd, POLLIN, timeout);
}

// IPv4 only, matching the loopback listener.
std::string AddressText(const sockaddr_in& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
    return text.data();
}

// The library's stream interface over one accepted socket, with a small read buffer (its
// request parser reads a byte at a time).
class TSocketStream : public httplib::Stream {
public:
    explicit TSocketStream(int sock) : sock_(sock) {}

    // Buffered bytes count as readable without touching the socket, since poll cannot see them.
    bool is_readable() const override { return begin_ < end_ || Readable(sock_, kIoTimeout); }
    bool is_writable() const override { return WaitFor(sock_, POLLOUT, kIoTimeout); }

    // Refills only when the buffer is empty and hands out at most what is buffered, so short reads
    // are normal. It returns -1 on timeout, 0 when the peer closed, and the recv error otherwise.
    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!Readable(sock_, kIoTimeout)) {
                return -1;
            }
            const ssize_t received = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            if (received <= 0) {
                return received;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(received);
        }
        const std::size_t count = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }

    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE that
    // would end the test program.
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    // On failure ip and port are left as the caller set them.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ip = AddressText(address);
            port = ntohs(address.sin_port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ip = AddressText(address);
            port = ntohs(address.sin_port);
        }
    }

    socket_t socket() const override { return sock_; }

private:
    int sock_;
    // The unread bytes are buffer_[begin_, end_); begin_ == end_ means empty.
    std::array<char, 16 * 1024> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace

// Scans in recorded order and returns the first match; an empty result does not tell absent from
// empty, which is what HasHeader is for.
std::string TRecordedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (EqualNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool TRecordedRequest::HasHeader(std::string_view name) const {
    return std::any_of(Headers.begin(), Headers.end(),
                       [name](const auto& header) { return EqualNoCase(header.first, name); });
}

class TScriptedHttpServer::TImpl : public httplib::Server {
public:
    TImpl() {
        // Stalled answers and idle kept-alive connections each hold a worker; the library takes
        // ownership of the pool it is handed.
        new_task_queue = [] { return new httplib::ThreadPool(32); };
        // Runs before routing for every request, so failed, 404 and redirected requests are
        // recorded too; Unhandled lets routing go on.
        set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            Record(request);
            return HandlerResponse::Unhandled;
        });
        // The pattern matches any path, so every GET, and every HEAD (served through GET
        // handlers), reaches Answer.
        Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
            Answer(request, response);
        });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<const TScriptedRoute>, std::less<>> routes_;
    std::map<std::string, int, std::less<>> failedSoFar_; // per path, for FailFirst
    // Null until SetDefaultRoute, which makes paths without a route 404.
    std::shared_ptr<const TScriptedRoute> defaultRoute_;
    std::vector<TRecordedRequest> requests_;
    std::set<int> connections_; // sockets being served
    bool stopping_ = false;
    // Only ever increase; a stall compares them against the values it saw on entry, so each
    // Release or Drop call affects only answers stalled at that moment.
    std::uint64_t releases_ = 0;
    std::uint64_t drops_ = 0;
    // Answers currently inside Stall; WaitForStalled waits on it through changed_.
    std::size_t stalled_ = 0;
    // Atomic because the listen thread sets it while the constructor polls it without the mutex.
    std::atomic<bool> listenEnded_ = false;
    std::thread thread_;

private:
    // Serves one connection. The library's own loop is not reachable from here; this one keeps
    // the socket registered while it is open, so that Stop can shut it down, and closes it
    // only after unregistering it (the number may be reused at once).
    bool process_and_close_socket(socket_t sock) override {
        // Checking stopping_ and registering under one lock means a socket accepted after Stop's
        // shutdown loop is closed at once instead of being served.
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            if (!stopping) {
                connections_.insert(sock);
            }
        }
        if (!stopping) {
            // Pool threads are reused across connections, so the thread-locals are reset for each
            // one.
            currentSocket = sock;
            closeAfterAnswer = false;
            TSocketStream stream(sock);
            for (std::size_t served = 0; served < kKeepAliveMaxCount; ++served) {
                // Waiting for the next request on a kept-alive connection; Stop's shutdown wakes it.
                if (served > 0 && !Readable(sock, kKeepAliveTimeout)) {
                    break;
                }
                bool closedByClient = false;
                // The second argument is true only for the last allowed request, telling the
                // library to close after answering.
                const bool ok = process_request(stream, served + 1 == kKeepAliveMaxCount, closedByClient,
                                                [](httplib::Request&) {});
                // closeAfterAnswer is set by a CloseDelimited answer, whose body only ends when
                // the connection closes.
                if (!ok || closedByClient || closeAfterAnswer) {
                    break;
                }
            }
            currentSocket = -1;
            std::lock_guard lock(mutex_);
            connections_.erase(sock);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    // Copies under no lock and takes the mutex only to append, keeping the critical section short.
    void Record(const httplib::Request& request) {
        TRecordedRequest record;
        record.Method = request.method;
        record.Path = request.path;
        record.Target = request.target;
        for (const auto& [key, value] : request.headers) {
            record.Headers.emplace_back(key, value);
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
    }

    // Returning the shared pointer keeps the route alive for a running provider even if SetRoute
    // replaces it meanwhile.
    std::shared_ptr<const TScriptedRoute> RouteFor(const std::string& path) {
        std::lock_guard lock(mutex_);
        const auto found = routes_.find(path);
        return found != routes_.end() ? found->second : defaultRoute_;
    }

    void Answer(const httplib::Request& request, httplib::Response& response) {
        // The library would cut the body to the requested range again after this handler;
        // this server decides about ranges itself. The request object is not const where the
        // library owns it, so clearing its parsed ranges is well defined.
        const_cast<httplib::Request&>(request).ranges.clear();

        const std::shared_ptr<const TScriptedRoute> route = RouteFor(request.path);
        // Failing comes before every script, including NotFound. With FailFirst 2, the first two
        // requests for the path get FailStatus and no body, and the third follows the script. The
        // count is per path, so under the default route each path fails separately.
        if (route && route->FailFirst > 0) {
            std::lock_guard lock(mutex_);
            if (int& failed = failedSoFar_[request.path]; failed < route->FailFirst) {
                ++failed;
                response.status = route->FailStatus;
                return;
            }
        }
        // Also covers a missing default route.
        if (!route || route->Script == THttpScript::NotFound) {
            response.status = 404;
            response.set_content("not found\n", "text/plain");
            return;
        }
        for (const std::string& cookie : route->SetCookies) {
            response.headers.emplace("Set-Cookie", cookie);
        }
        if (!route->ContentDisposition.empty()) {
            response.set_header("Content-Disposition", route->ContentDisposition);
        }
        // With a 10-byte body and ClaimedSize 100, lengths and ranges use 100, and bytes 10..99
        // are sent as zeros by the provider below.
        const std::uint64_t size = route->ClaimedSize != 0 ? route->ClaimedSize : route->Body.size();
        switch (route->Script) {
        // Redirects ignore Range and carry a short body.
        case THttpScript::Redirect:
            response.status = route->RedirectStatus;
            response.set_header("Location", route->Location);
            response.set_content("moved\n", "text/plain");
            return;
        case THttpScript::HeadNotAllowed:
            // GET falls through to the honest answer.
            if (request.method == "HEAD") {
                response.status = 405;
                response.set_header("Allow", "GET");
                return;
            }
            break;
        case THttpScript::Chunked:
            response.status = 200;
            // No length is given, so the library chunk-encodes; offset counts bytes sent so far,
            // and an empty body ends at the first call.
            response.set_chunked_content_provider(
                route->ContentType, [route](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= route->Body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t count = std::min(kWriteChunk, route->Body.size() - offset);
                    return sink.write(reinterpret_cast<const char*>(route->Body.data()) + offset, count);
                });
            return;
        case THttpScript::CloseDelimited:
            response.status = 200;
            response.set_header("Connection", "close");
            // A provider without a length makes the library send no Content-Length and no
            // chunking, so the keep-alive loop must close the connection to end the body.
            closeAfterAnswer = true;
            response.set_content_provider(
                route->ContentType, [route](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= route->Body.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t count = std::min(kWriteChunk, route->Body.size() - offset);
                    return sink.write(reinterpret_cast<const char*>(route->Body.data()) + offset, count);
                });
            return;
        default:
            break;
        }

        TByteRange range{0, size};
        TRangeKind kind = TRangeKind::None;
        // Scripts that ignore ranges never parse the header, so they never answer 206 or 416.
        if (!IgnoresRange(route->Script) && request.has_header("Range")) {
            kind = ParseRange(request.get_header_value("Range"), size, range);
        }
        if (kind == TRangeKind::Unsatisfiable) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        if (!IgnoresRange(route->Script)) {
            response.set_header("Accept-Ranges", "bytes");
        }
        if (kind == TRangeKind::Satisfiable) {
            response.status = 206;
            // For First 700, Length 300 and size 1000 this is "bytes 700-999/1000".
            response.set_header("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                                     std::to_string(range.First + range.Length - 1) + "/" +
                                                     std::to_string(size));
        } else {
            response.status = 200;
        }
        // An empty body or empty range needs no provider.
        if (range.Length == 0) {
            response.set_content("", route->ContentType);
            return;
        }
        // The provider runs after this handler returns, on the same worker thread.
        auto stalledOnce = std::make_shared<bool>(false);
        response.set_content_provider(
            range.Length, route->ContentType,
            [this, route, range, stalledOnce](std::size_t offset, std::size_t length,
                                              httplib::DataSink& sink) {
                // offset is relative to the range start and length is what remains of the range.
                std::size_t count = std::min(length, kWriteChunk);
                if (route->Script == THttpScript::DropAfter) {
                    // The threshold is counted from the range start. With DropAfterBytes 100, the
                    // first call sends 100 bytes and the next returns false, which makes the
                    // library abort and close the connection.
                    if (offset >= route->DropAfterBytes) {
                        return false;
                    }
                    count = std::min<std::uint64_t>(count, route->DropAfterBytes - offset);
                }
                // Before the threshold the piece is trimmed to end exactly at StallAfterBytes, so
                // the following call starts there and stalls.
                if (Stalls(route->Script) && !*stalledOnce) {
                    if (offset >= route->StallAfterBytes) {
                        *stalledOnce = true;
                        if (!Stall(route->StallLimit)) {
                            return false;
                        }
                    } else {
                        count = std::min<std::uint64_t>(count, route->StallAfterBytes - offset);
                    }
                }
                // at is the position in the body, where padding beyond Body begins.
                const std::uint64_t at = range.First + offset;
                if (at >= route->Body.size()) {
                    // Past the real body, zeros pad up to the claimed size; count never exceeds
                    // kWriteChunk, the size of this buffer.
                    static const std::vector<char> zeros(kWriteChunk);
                    return sink.write(zeros.data(), count);
                }
                // A piece that straddles the body's end is cut at it, and the next call pads.
                count = std::min<std::uint64_t>(count, route->Body.size() - at);
                return sink.write(reinterpret_cast<const char*>(route->Body.data()) + at, count);
            });
    }

    // True when released; false when dropped, the client left, the server stops or the limit passed.
    bool Stall(std::chrono::milliseconds limit) {
        // Measured on the steady clock, so wall-clock changes do not shorten or lengthen the
        // stall.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        // Snapshots taken under the lock, so a release issued before this stall began does not
        // release it.
        const std::uint64_t releases = releases_;
        const std::uint64_t drops = drops_;
        ++stalled_;
        // Wakes WaitForStalled callers.
        changed_.notify_all();
        bool released = false;
        while (true) {
            // A release is checked first, so it wins when a release and a drop both arrive during
            // the stall.
            if (releases_ != releases) {
                released = true;
                break;
            }
            if (drops_ != drops || stopping_ || std::chrono::steady_clock::now() >= deadline ||
                ClientLeft()) {
                break;
            }
            // Waits in 20 ms steps, because a client leaving and the deadline do not signal the
            // condition variable.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        --stalled_;
        changed_.notify_all();
        return released;
    }
};

TScriptedHttpServer::TScriptedHttpServer() : impl_(std::make_unique<TImpl>()) {
    // The kernel picks the port; the library reports failure as a non-positive value.
    const int port = impl_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("scripted HTTP server: cannot bind 127.0.0.1");
    }
    port_ = static_cast<std::uint16_t>(port);
    // Captures the raw pointer; impl_ outlives the thread because Stop, called from the
    // destructor, joins it.
    impl_->thread_ = std::thread([impl = impl_.get()] {
        impl->listen_after_bind();
        impl->listenEnded_ = true;
    });
    // stop() only works once the accept loop runs; until then it would be lost.
    while (!impl_->is_running()) {
        // If listening ended before the loop ever ran, the thread is joined before throwing, so no
        // joinable thread is left behind.
        if (impl_->listenEnded_) {
            impl_->thread_.join();
            throw std::runtime_error("scripted HTTP server: the accept loop did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TScriptedHttpServer::~TScriptedHttpServer() {
    Stop();
}

// The shared route is built outside the lock. Setting a route resets that path's FailFirst count.
void TScriptedHttpServer::SetRoute(const std::string& path, TScriptedRoute route) {
    auto shared = std::make_shared<const TScriptedRoute>(std::move(route));
    std::lock_guard lock(impl_->mutex_);
    impl_->failedSoFar_.erase(path);
    impl_->routes_[path] = std::move(shared);
}

// Leaves the per-path failure counts as they are.
void TScriptedHttpServer::SetDefaultRoute(TScriptedRoute route) {
    auto shared = std::make_shared<const TScriptedRoute>(std::move(route));
    std::lock_guard lock(impl_->mutex_);
    impl_->defaultRoute_ = std::move(shared);
}

std::string TScriptedHttpServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy taken under the lock, so callers may read it while workers keep recording.
std::vector<TRecordedRequest> TScriptedHttpServer::Requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

void TScriptedHttpServer::ClearRequests() {
    std::lock_guard lock(impl_->mutex_);
    impl_->requests_.clear();
}

// Stalls that begin after this call snapshot the new count and stall normally.
void TScriptedHttpServer::ReleaseStalls() {
    std::lock_guard lock(impl_->mutex_);
    ++impl_->releases_;
    impl_->changed_.notify_all();
}

// Dropped stalls make their provider return false, which ends the connection.
void TScriptedHttpServer::DropStalls() {
    std::lock_guard lock(impl_->mutex_);
    ++impl_->drops_;
    impl_->changed_.notify_all();
}

std::size_t TScriptedHttpServer::StalledCount() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->stalled_;
}

// Gives the predicate's value at the end, so it is true even if the count is reached right at the
// timeout.
bool TScriptedHttpServer::WaitForStalled(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex_);
    return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->stalled_ >= count; });
}

// Repeat calls, including the destructor's, return at once because the thread is already joined.
void TScriptedHttpServer::Stop() {
    if (!impl_->thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex_);
        impl_->stopping_ = true;
        // Wakes workers blocked reading or writing a connection; each then closes its socket.
        for (const int connection : impl_->connections_) {
            ::shutdown(connection, SHUT_RDWR);
        }
        impl_->changed_.notify_all();
    }
    // Runs after the shutdowns, outside the lock, because workers leaving their loops need the
    // mutex to unregister.
    impl_->stop();
    impl_->thread_.join();
}

} // namespace ravix::test
