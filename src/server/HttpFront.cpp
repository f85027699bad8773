/*
 * Serves HTTP requests, plain or over TLS, with one watching thread and a pool of worker threads.
 * The watching thread alone owns the epoll set and every connection whose request is still
 * arriving: it accepts, runs the TLS handshake, feeds the head to THttpHeadReader, parses it with
 * ParseHttpHead and collects the body up to Content-Length. A finished or refused connection is
 * removed from epoll and queued as a job; a worker writes exactly one response (the handler's, or
 * a bare status) and closes the connection. TAddressTable caps open connections per client address
 * and in total, and a sweep every 100 ms ends requests past their deadline. UseTls and Listen come
 * before Start.
 */
#include "server/HttpFront.h"

#include "core/UniqueFd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix {

namespace {

using TClock = std::chrono::steady_clock;

// The size of one recv or SSL_read; reads go on until kReadPerWake bytes have arrived or the
// socket runs dry.
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes read from one connection per wake-up, so that one fast sender does not starve the rest.
constexpr std::size_t kReadPerWake = 64 * 1024;
// Both the epoll_wait timeout and the spacing of deadline sweeps, so a request can outlive its
// deadline by up to about 100 ms.
constexpr std::chrono::milliseconds kSweepInterval{100};
// Descriptors kept free of connections for the store, the log and the UDP services.
constexpr rlim_t kSpareFiles = 128;

struct TSslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct TSslContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

// Open connections by client address, and in all.
class TAddressTable {
public:
    // The total is checked first, so a full server refuses without touching the map. operator[]
    // creates a zero count for a new address, and a refusal that leaves it at zero erases it
    // again. Example: with perAddress 4, a fifth connection from one address is refused and its
    // count stays 4.
    bool Acquire(const std::string& address, std::size_t perAddress, std::size_t total) {
        const std::lock_guard lock(countsLock_);
        if (total_ >= total) {
            return false;
        }
        std::size_t& count = counts_[address];
        if (count >= perAddress) {
            if (count == 0) {
                counts_.erase(address);
            }
            return false;
        }
        ++count;
        ++total_;
        return true;
    }

    // Reached only from TSlot's destructor, once for each successful Acquire, so counts and total
    // stay in step.
    void Release(const std::string& address) {
        const std::lock_guard lock(countsLock_);
        const auto found = counts_.find(address);
        if (found != counts_.end() && --found->second == 0) {
            counts_.erase(found);
        }
        --total_;
    }

    std::size_t Total() const {
        const std::lock_guard lock(countsLock_);
        return total_;
    }

private:
    mutable std::mutex countsLock_; // guards counts_ and total_
    std::unordered_map<std::string, std::size_t> counts_;
    std::size_t total_ = 0;
};

// A place in the address table, given back when the connection ends.
class TSlot {
public:
    // Built inside TConnection only after Acquire has succeeded. The destructor gives the place
    // back whether the watcher drops the connection or a worker finishes it.
    TSlot(TAddressTable& table, std::string address) : table_(&table), address_(std::move(address)) {}
    ~TSlot() { table_->Release(address_); }
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    [[nodiscard]] const std::string& Address() const { return address_; }

private:
    TAddressTable* table_;
    std::string address_;
};

// Handshake occurs only with TLS. Head lasts until the header block is complete, and Body until
// ContentLength bytes have arrived.
enum class EPhase { Handshake, Head, Body };

// Members are destroyed in reverse order, so the SSL object is freed and the slot released before
// Fd closes the descriptor.
struct TConnection {
    TConnection(TUniqueFd fd, TAddressTable& table, std::string address, THttpHeadLimits limits)
        : Fd(std::move(fd)), Slot(table, std::move(address)), Reader(limits) {}

    TUniqueFd Fd;
    TSlot Slot;
    std::unique_ptr<SSL, TSslDeleter> Tls;
    EPhase Phase = EPhase::Head;
    // Set once at accept, so one RequestDeadline covers handshake, head and body together.
    TClock::time_point Deadline{};
    // The epoll mask last set, which lets WatchFor skip an EPOLL_CTL_MOD that would change
    // nothing.
    std::uint32_t Watching = 0;
    THttpHeadReader Reader;
    // Present once the head has parsed; Take appends the body to Request->Body.
    std::optional<THttpRequest> Request;
};

// A connection handed to a worker: its request, or the status it is refused with.
struct TJob {
    std::unique_ptr<TConnection> Connection;
    // 0 runs the handler. Any other value is the status sent with an empty body: 431, a parse
    // fault's status, 408 or 503.
    int Refusal = 0;
};

// Only TLS reads give WantWrite, when the TLS layer must send before it can read.
enum class EIo { Data, WouldBlock, WantWrite, Closed };

// Any family other than IPv4 and IPv6 gives an empty string, which still counts as one address in
// the table.
std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

// Waits until the socket can go on; false once the deadline has passed.
bool WaitFor(int fd, short events, TClock::time_point deadline) {
    // Waits in slices of at most one second. A poll that times out or is interrupted still returns
    // true, so the caller retries and the next call checks the deadline again; only a passed
    // deadline or another poll error gives false.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) >= 0 ||
           errno == EINTR;
}

// The whole text, before the deadline; false when it could not leave.
bool WriteAll(TConnection& connection, std::string_view text, TClock::time_point deadline) {
    while (!text.empty()) {
        if (connection.Tls) {
            ERR_clear_error();
            // The chunk is capped at 1 MiB because SSL_write takes an int length, and with partial
            // writes enabled n may be smaller still.
            const int n = SSL_write(connection.Tls.get(), text.data(),
                                    static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(connection.Tls.get(), n);
            // WANT_READ while writing means TLS needs the peer's data first, so the wait is for
            // POLLIN.
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                return false;
            }
            if (!WaitFor(connection.Fd.Get(), error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) {
                return false;
            }
            continue;
        }
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, and MSG_DONTWAIT together with
        // WaitFor keeps every wait bounded by the deadline.
        const ssize_t n = ::send(connection.Fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitFor(connection.Fd.Get(), POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Ends the sending side and reads away what the client already sent, so that closing with
// bytes unread does not reset the connection before the client has read the answer.
void CloseGently(TConnection& connection) {
    // One SSL_shutdown call sends the TLS close alert; its result is not awaited.
    if (connection.Tls) {
        ERR_clear_error();
        SSL_shutdown(connection.Tls.get());
    }
    ::shutdown(connection.Fd.Get(), SHUT_WR);
    std::array<char, 4096> sink{};
    // At most 16 non-blocking reads of 4 KiB each; the loop stops at the first read that gives
    // nothing, fails or would block. The descriptor itself closes when the connection object is
    // destroyed.
    for (int i = 0; i < 16; ++i) {
        if (::recv(connection.Fd.Get(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
            break;
        }
    }
}

} // namespace

class THttpFront::TImpl {
public:
    // Zero workers or a zero per-address limit are raised to 1, so the server still answers and
    // Acquire does not refuse every address.
    TImpl(THttpFront& owner, THttpFrontLimits limits, THandler handler)
        : owner_(owner), limits_(limits), handler_(std::move(handler)) {
        limits_.Workers = std::max<std::size_t>(limits_.Workers, 1);
        limits_.MaxConnectionsPerAddress = std::max<std::size_t>(limits_.MaxConnectionsPerAddress, 1);
    }

    ~TImpl() { Stop(); }

    // tls_ is replaced only on success, so a failed call keeps any earlier context. On failure
    // `error` receives the text of the first queued OpenSSL error. The certificate file may hold a
    // chain, the key must be PEM and must match the certificate, and TLS 1.2 is the lowest version
    // accepted.
    bool UseTls(const std::filesystem::path& cert, const std::filesystem::path& key, std::string& error) {
        std::unique_ptr<SSL_CTX, TSslContextDeleter> context(SSL_CTX_new(TLS_server_method()));
        if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context.get()) != 1) {
            std::array<char, 256> text{};
            ERR_error_string_n(ERR_get_error(), text.data(), text.size());
            error = text.data();
            ERR_clear_error();
            return false;
        }
        // Partial writes let SSL_write return after sending part of the text, which WriteAll's
        // loop expects. The moving-buffer mode allows a retry to pass a different pointer.
        SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        tls_ = std::move(context);
        return true;
    }

    // An empty host with AI_PASSIVE binds the wildcard address, and AI_NUMERICSERV skips any
    // service lookup. The first address that both binds and listens is kept; sockets that fail
    // close through TUniqueFd. Port 0 lets the kernel choose, which Port() reads back.
    bool Listen(const std::string& host, std::uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
            return false;
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            TUniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  entry->ai_protocol));
            if (fd.Get() < 0) {
                continue;
            }
            // No SO_REUSEPORT: a second service on the same port must fail to start, not share it.
            const int yes = 1;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd.Get(), entry->ai_addr, entry->ai_addrlen) == 0 &&
                ::listen(fd.Get(), SOMAXCONN) == 0) {
                listener_ = std::move(fd);
                return true;
            }
        }
        return false;
    }

    // 0 when nothing is listening or getsockname fails; otherwise the port is read from the
    // structure matching the bound family.
    std::uint16_t Port() const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (listener_.Get() < 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return 0;
        }
        return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }

    void Start() {
        // Writes to a client that has gone must fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        rlimit files{};
        // Connections are capped below the descriptor limit. Example: a soft limit of 1024 leaves
        // room for 896 connections, while a limit of 200 (not above 256) leaves 100.
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            const rlim_t room =
                files.rlim_cur > 2 * kSpareFiles ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
            limits_.MaxConnections = std::min<std::size_t>(limits_.MaxConnections, room);
        }
        // The listener and the eventfd are tagged with their members' addresses, which Watch tells
        // apart from TConnection pointers. No EPOLLET is set, so readiness is level-triggered.
        epoll_ = TUniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        wake_ = TUniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &listener_;
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener_.Get(), &event);
        event.data.ptr = &wake_;
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event);
        // Set before the threads start, since a previous Stop leaves it true.
        stopping_ = false;
        for (std::size_t i = 0; i < limits_.Workers; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
        watcher_ = std::thread([this] { Watch(); });
    }

    // The watcher is joined first because connections_ belongs to it alone. Queued jobs are then
    // dropped, so their connections close unanswered, and the workers are woken and joined; a
    // response already being written finishes first. Returns at once when Start never ran or Stop
    // already did, so the destructors' repeated calls do nothing.
    void Stop() {
        if (!watcher_.joinable()) {
            return;
        }
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)::write(wake_.Get(), &one, sizeof one);
        watcher_.join();
        connections_.clear();
        {
            const std::lock_guard lock(jobsLock_);
            jobs_.clear();
        }
        jobsReady_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        listener_.Reset();
        epoll_.Reset();
        wake_.Reset();
    }

    // Counts connections still arriving, queued and being answered, since each holds its slot
    // until its TConnection is destroyed.
    std::size_t OpenConnections() const { return table_.Total(); }

private:
    // OnLog is optional and is called both from the watching thread and from the workers.
    void Log(std::string_view kind, const std::string& line) const {
        if (owner_.OnLog) {
            owner_.OnLog(kind, line);
        }
    }

    // ------------------------------------------------------------ the watching thread

    void Watch() {
        std::array<epoll_event, 256> events{};
        auto nextSweep = TClock::now() + kSweepInterval;
        while (!stopping_) {
            const int count = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                                           static_cast<int>(kSweepInterval.count()));
            for (int i = 0; i < count && !stopping_; ++i) {
                void* const tag = events[static_cast<std::size_t>(i)].data.ptr;
                // Events on wake_ only break the wait, and stopping_ decides whether the loop
                // ends.
                if (tag == &listener_) {
                    AcceptAll();
                } else if (tag != &wake_) {
                    Progress(static_cast<TConnection*>(tag), events[static_cast<std::size_t>(i)].events);
                }
            }
            const auto now = TClock::now();
            if (now >= nextSweep) {
                nextSweep = now + kSweepInterval;
                Expire(now);
            }
        }
    }

    // Accepts until the queue runs dry. A refused or failed connection is closed as its TUniqueFd
    // or TConnection leaves scope, and that releases any slot it took.
    void AcceptAll() {
        for (;;) {
            sockaddr_storage address{};
            socklen_t size = sizeof address;
            TUniqueFd fd(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (fd.Get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return; // EAGAIN, or out of descriptors: the next wake-up tries again
            }
            std::string text = AddressText(address);
            if (!table_.Acquire(text, limits_.MaxConnectionsPerAddress, limits_.MaxConnections)) {
                Log("web connection refused", "web: connection from " + text + " refused: too many open");
                continue;
            }
            auto connection =
                std::make_unique<TConnection>(std::move(fd), table_, std::move(text), limits_.Head);
            connection->Deadline = TClock::now() + limits_.RequestDeadline;
            const int yes = 1;
            ::setsockopt(connection->Fd.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // The handshake runs later in Progress, step by step, so accepting never blocks on a
            // slow TLS client.
            if (tls_) {
                connection->Tls.reset(SSL_new(tls_.get()));
                if (!connection->Tls || SSL_set_fd(connection->Tls.get(), connection->Fd.Get()) != 1) {
                    continue;
                }
                SSL_set_accept_state(connection->Tls.get());
                connection->Phase = EPhase::Handshake;
            }
            TConnection* const raw = connection.get();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = raw;
            // The raw pointer tagged in epoll is also the key in connections_, which is how
            // Progress finds its owner. Ownership moves into the map only after registration
            // succeeds.
            if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, raw->Fd.Get(), &event) != 0) {
                continue;
            }
            raw->Watching = EPOLLIN;
            connections_.emplace(raw, std::move(connection));
        }
    }

    // EPOLL_CTL_MOD replaces the whole mask, so `events` is everything watched from now on.
    void WatchFor(TConnection& connection, std::uint32_t events) {
        if (connection.Watching == events) {
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, connection.Fd.Get(), &event);
        connection.Watching = events;
    }

    // recv returning 0 (the peer closed) and hard errors both map to Closed. EINTR counts as
    // WouldBlock because level-triggered epoll reports data that is still waiting.
    EIo ReadSome(TConnection& connection, std::array<char, kReadChunk>& buffer, std::size_t& got) {
        got = 0;
        if (connection.Tls) {
            ERR_clear_error();
            const int n = SSL_read(connection.Tls.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return EIo::Data;
            }
            switch (SSL_get_error(connection.Tls.get(), n)) {
            case SSL_ERROR_WANT_READ:
                return EIo::WouldBlock;
            case SSL_ERROR_WANT_WRITE:
                return EIo::WantWrite;
            default:
                return EIo::Closed;
            }
        }
        const ssize_t n = ::recv(connection.Fd.Get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return EIo::Data;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return EIo::WouldBlock;
        }
        return EIo::Closed;
    }

    void Progress(TConnection* connection, std::uint32_t events) {
        // Errors or hangups with nothing to read drop the connection at once. With EPOLLIN also
        // set, the last bytes are still read, and a complete request sent before a close is still
        // served.
        if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
            connections_.erase(connection);
            return;
        }
        // Resumed on each wake-up, waiting in whichever direction OpenSSL asks for. Once it
        // completes, control falls through to read application data already buffered.
        if (connection->Phase == EPhase::Handshake) {
            ERR_clear_error();
            const int done = SSL_do_handshake(connection->Tls.get());
            if (done != 1) {
                const int error = SSL_get_error(connection->Tls.get(), done);
                if (error == SSL_ERROR_WANT_READ) {
                    WatchFor(*connection, EPOLLIN);
                } else if (error == SSL_ERROR_WANT_WRITE) {
                    WatchFor(*connection, EPOLLOUT);
                } else {
                    connections_.erase(connection);
                }
                return;
            }
            connection->Phase = EPhase::Head;
        }
        std::array<char, kReadChunk> buffer{};
        // After 64 KiB the connection keeps its EPOLLIN watch and is served again on the next
        // round. Example: 100 KiB waiting gives four full reads now and the rest later.
        for (std::size_t total = 0; total < kReadPerWake;) {
            std::size_t got = 0;
            switch (ReadSome(*connection, buffer, got)) {
            case EIo::WouldBlock:
                WatchFor(*connection, EPOLLIN);
                return;
            case EIo::WantWrite:
                WatchFor(*connection, EPOLLOUT);
                return;
            case EIo::Closed:
                connections_.erase(connection);
                return;
            case EIo::Data:
                break;
            }
            total += got;
            // On true the connection now belongs to a queued job that a worker may already hold,
            // so it must not be touched again here.
            if (Take(*connection, std::string_view(buffer.data(), got))) {
                return; // handed on
            }
        }
    }

    // Whether the connection was handed to a worker.
    bool Take(TConnection& connection, std::string_view bytes) {
        if (connection.Phase == EPhase::Head) {
            switch (connection.Reader.Feed(bytes)) {
            case THttpHeadReader::EState::NeedMore:
                return false;
            case THttpHeadReader::EState::TooLarge:
                Log("web head too large", "web: request head from " + connection.Slot.Address() + " beyond " +
                                              std::to_string(limits_.Head.MaxBytes) + " bytes or " +
                                              std::to_string(limits_.Head.MaxLines) + " lines");
                HandOn(connection, 431);
                return true;
            case THttpHeadReader::EState::Complete:
                break;
            }
            // RemoteAddr comes from the slot, and Rest() holds the bytes read past the head, which
            // begin the body. The reader is replaced to free its buffer.
            auto [request, fault] = ParseHttpHead(connection.Reader.Head(), limits_.Head);
            if (!request) {
                Log("web bad request",
                    "web: bad request from " + connection.Slot.Address() + ": " + fault.Reason);
                HandOn(connection, fault.Status);
                return true;
            }
            request->RemoteAddr = connection.Slot.Address();
            request->Body = std::string(connection.Reader.Rest());
            connection.Request = std::move(request);
            connection.Reader = THttpHeadReader(); // its buffer is not needed any more
            connection.Phase = EPhase::Body;
            // With a deadline of now, WriteAll tries once without waiting. The interim answer goes
            // out only when part of the body is still missing.
            if (connection.Request->ExpectsContinue &&
                connection.Request->Body.size() < connection.Request->ContentLength) {
                // Small enough to go at once; a client that does not take it sends the body anyway.
                WriteAll(connection, "HTTP/1.1 100 Continue\r\n\r\n", TClock::now());
            }
        } else {
            connection.Request->Body.append(bytes);
        }
        THttpRequest& request = *connection.Request;
        if (request.Body.size() < request.ContentLength) {
            return false;
        }
        // Bytes beyond Content-Length are dropped. Example: with ContentLength 10 and 14 bytes
        // received, the last 4 are cut off.
        request.Body.resize(request.ContentLength);
        HandOn(connection, 0);
        return true;
    }

    // Late connections are collected first because HandOn and erase change connections_, which
    // must not happen while iterating it. A connection still in the TLS handshake cannot carry an
    // HTTP 408, so it is only closed.
    void Expire(TClock::time_point now) {
        std::vector<TConnection*> late;
        for (const auto& [raw, connection] : connections_) {
            if (connection->Deadline <= now) {
                late.push_back(raw);
            }
        }
        for (TConnection* connection : late) {
            Log("web request too slow", "web: request from " + connection->Slot.Address() +
                                            " not complete in time; connection closed");
            if (connection->Phase == EPhase::Handshake) {
                connections_.erase(connection);
            } else {
                HandOn(*connection, 408);
            }
        }
    }

    // Removing the descriptor from epoll first means the watcher gets no more events for it. When
    // the queue is full the job is still queued, but marked 503, so a worker answers it without
    // running the handler.
    void HandOn(TConnection& connection, int refusal) {
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, connection.Fd.Get(), nullptr);
        const auto found = connections_.find(&connection);
        if (found == connections_.end()) {
            return;
        }
        TJob job{std::move(found->second), refusal};
        connections_.erase(found);
        {
            const std::lock_guard lock(jobsLock_);
            if (jobs_.size() >= limits_.MaxQueued) {
                job.Refusal = 503;
            }
            jobs_.push_back(std::move(job));
        }
        jobsReady_.notify_one();
    }

    // ------------------------------------------------------------ the workers

    void Work() {
        // On stop a worker returns even if jobs remain; Stop has already cleared them.
        for (;;) {
            TJob job;
            {
                std::unique_lock lock(jobsLock_);
                jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Answer(job);
        }
    }

    // A refusal gets an empty text/plain body. A std::exception from the handler replaces any
    // partly built response with a fresh 500. Whether or not WriteAll succeeds, the connection is
    // closed, and its TConnection is destroyed when the job leaves scope in Work.
    void Answer(TJob& job) {
        TConnection& connection = *job.Connection;
        THttpResponse response;
        if (job.Refusal != 0) {
            response.Status = job.Refusal;
            response.SetContent("", "text/plain");
        } else {
            try {
                handler_(*connection.Request, response);
            } catch (const std::exception& error) {
                Log("web error", "web error on " + connection.Request->Path + ": " + error.what());
                response = THttpResponse{};
                response.Status = 500;
            }
        }
        WriteAll(connection, SerializeResponse(response), TClock::now() + limits_.WriteDeadline);
        CloseGently(connection);
    }

    THttpFront& owner_;
    THttpFrontLimits limits_;
    THandler handler_;
    std::unique_ptr<SSL_CTX, TSslContextDeleter> tls_;
    TUniqueFd listener_;
    TUniqueFd epoll_;
    TUniqueFd wake_;
    TAddressTable table_;
    // Read by the watching loop and by the workers' wait predicate, and written by Start and Stop.
    std::atomic<bool> stopping_{false};
    // Connections whose request is still arriving; the watching thread's alone.
    std::unordered_map<TConnection*, std::unique_ptr<TConnection>> connections_;
    std::mutex jobsLock_; // guards jobs_
    std::condition_variable jobsReady_;
    std::deque<TJob> jobs_;
    std::vector<std::thread> workers_;
    std::thread watcher_;
};

// The owner reference lets Log reach OnLog.
THttpFront::THttpFront(THttpFrontLimits limits, THandler handler)
    : impl_(std::make_unique<TImpl>(*this, limits, std::move(handler))) {}

// Stopping here ends the threads while every member they use is still alive; the TImpl
// destructor's own Stop then finds nothing to do.
THttpFront::~THttpFront() {
    impl_->Stop();
}

// Must come before Start, as the watching thread reads tls_ without a lock.
bool THttpFront::UseTls(const std::filesystem::path& cert, const std::filesystem::path& key,
                        std::string& error) {
    return impl_->UseTls(cert, key, error);
}

bool THttpFront::Listen(const std::string& host, std::uint16_t port) {
    return impl_->Listen(host, port);
}

std::uint16_t THttpFront::Port() const {
    return impl_->Port();
}

void THttpFront::Start() {
    impl_->Start();
}

void THttpFront::Stop() {
    impl_->Stop();
}

std::size_t THttpFront::OpenConnections() const {
    return impl_->OpenConnections();
}

} // namespace ravix
