// Server-source workers against real HTTP, FTP and proxy servers on loopback. A small
// range book plays the download task: it hands out ranges, checks every delivery
// against the source bytes and the range it belongs to, and counts coverage.

#include "net/ProxyTypes.h"
#include "sources/P2SDownClass.h"
#include "support/DanteServer.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/SilentTcpServer.h"
#include "support/TempDir.h"
#include "support/TinyProxyServer.h"
#include "support/VsftpdServer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
using TRange = std::pair<std::int64_t, std::int64_t>;

// Default segment length, 262144 bytes, used by Segments when a test does not pick its own.
constexpr std::int64_t kSegment = 256 * 1024;
// 3 MiB is exactly twelve 256 KiB segments, so the extra 123 bytes make a thirteenth, short last
// range that is neither a whole segment nor a multiple of 4096.
constexpr std::int64_t kBig = 3 * 1024 * 1024 + 123;

// Splits [0, size) into consecutive half-open ranges of `segment` bytes, clipping the last one to
// size; for example, size 1025 with segment 1024 gives {0,1024} and {1024,1025}, and size 0 gives
// no range at all. The loop only advances when segment is positive.
std::vector<TRange> Segments(std::int64_t size, std::int64_t segment) {
    std::vector<TRange> ranges;
    for (std::int64_t start = 0; start < size; start += segment) {
        ranges.emplace_back(start, std::min(size, start + segment));
    }
    return ranges;
}

// One OnReceiveData call as the book saw it: which worker, where, and how many bytes. The bytes
// themselves are compared on arrival and not kept.
struct TDelivery {
    const TP2SDownFile* Worker;
    std::int64_t Position;
    int Count;
};

// The task's side of the workers: ranges out, bytes in, every rule checked.
class TRangeBook {
public:
    // The ranges are handed out front-first from a deque, and coverage_ starts with one zero
    // counter per source byte.
    TRangeBook(std::vector<std::byte> source, std::vector<TRange> ranges)
        : source_(std::move(source)), ranges_(ranges.begin(), ranges.end()), coverage_(source_.size(), 0) {}

    // Throttles like the task does: the read size it sets on every delivery.
    std::optional<int> ReadSize{};

    // Both callbacks capture this and run on the workers' own threads, so every book member they
    // touch is guarded by mutex_. The book has to outlive each worker it is attached to.
    void Attach(TP2SDownFile& worker) {
        worker.OnRequestRange = [this](TP2SDownFile& sender, std::int64_t& start, std::int64_t& end,
                                       std::int64_t prevEnd) { RequestRange(sender, start, end, prevEnd); };
        worker.OnReceiveData = [this](TP2SDownFile& sender, const std::byte* data, std::int64_t position,
                                      int count) { ReceiveData(sender, data, position, count); };
    }

    // Each getter returns a copy made under the lock, so it can be read while workers are still
    // delivering.
    std::vector<std::string> Faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    std::vector<TDelivery> Deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    int RangeCalls() const {
        std::lock_guard lock(mutex_);
        return rangeCalls_;
    }
    // Bytes delivered exactly once each over [0, size of the source).
    bool CompleteOnce() const {
        std::lock_guard lock(mutex_);
        return std::all_of(coverage_.begin(), coverage_.end(), [](int n) { return n == 1; });
    }
    // Includes deliveries that were flagged as faults, because ReceiveData records each call
    // before checking it.
    std::int64_t DeliveredBytes() const {
        std::lock_guard lock(mutex_);
        std::int64_t total = 0;
        for (const TDelivery& d : deliveries_) {
            total += d.Count;
        }
        return total;
    }

private:
    // Checks the calling rules a worker must keep: start and end are zero on entry, and prevEnd is
    // the end of the range this book last gave that worker, or -1 on its first call. When no range
    // is left, start and end are left at zero, which tells the worker to stop.
    void RequestRange(TP2SDownFile& sender, std::int64_t& start, std::int64_t& end, std::int64_t prevEnd) {
        std::lock_guard lock(mutex_);
        ++rangeCalls_;
        if (start != 0 || end != 0) {
            faults_.push_back("outputs not cleared before the call");
        }
        const auto current = current_.find(&sender);
        // A worker with no entry in current_ has never been given a range, so its first call must
        // pass -1.
        const std::int64_t expectedPrev = current == current_.end() ? -1 : current->second.second;
        if (prevEnd != expectedPrev) {
            faults_.push_back("prevEnd " + std::to_string(prevEnd) + " instead of " +
                              std::to_string(expectedPrev));
        }
        // Forgetting the worker here means any later delivery from it is reported as "delivery
        // without a range".
        if (ranges_.empty()) {
            current_.erase(&sender);
            return;
        }
        // The handed-out range is remembered per worker, both to check its deliveries and to know
        // its expected prevEnd next time.
        std::tie(start, end) = ranges_.front();
        ranges_.pop_front();
        current_[&sender] = {start, end};
    }

    // Validates one piece against the range the sender holds and against the source bytes, then
    // counts coverage.
    void ReceiveData(TP2SDownFile& sender, const std::byte* data, std::int64_t position, int count) {
        // Throttling is applied on every delivery, before the book's lock is taken.
        if (ReadSize) {
            sender.SetReadSize(*ReadSize);
        }
        std::lock_guard lock(mutex_);
        // Recorded before any check, so Deliveries and DeliveredBytes also see pieces that are
        // reported as faults.
        deliveries_.push_back({&sender, position, count});
        const auto size = static_cast<std::int64_t>(source_.size());
        const auto current = current_.find(&sender);
        const std::string where = " at " + std::to_string(position) + "+" + std::to_string(count);
        if (current == current_.end()) {
            faults_.push_back("delivery without a range" + where);
            return;
        }
        const auto [first, last] = current->second;
        // A piece must be non-empty, must lie inside the sender's current [first, last), and must
        // not run past the end of the source.
        if (count <= 0 || position < first || position + count > last || position + count > size) {
            faults_.push_back("delivery outside its range [" + std::to_string(first) + "," +
                              std::to_string(last) + ")" + where);
            return;
        }
        // Pieces come in whole 4096-byte units unless they close the range or the file; for
        // example, a 4196-byte file arrives as 4096 and then 100, where the 100 ends the file.
        if (count % 4096 != 0 && position + count != last && position + count != size) {
            faults_.push_back("short piece that ends neither range nor file" + where);
        }
        // The first delivery comes before the receiver had a chance to throttle.
        if (ReadSize && !throttled_.insert(&sender).second &&
            count > std::max(4096, *ReadSize / 4096 * 4096)) {
            // The set insert fails from a worker's second delivery on. The limit is the read size
            // rounded down to whole 4096-byte units but never below 4096, so a read size of 1024
            // still allows pieces of up to 4096 bytes.
            faults_.push_back("piece larger than the read size" + where);
        }
        // Compares the delivered bytes with the source at the same offset.
        if (!std::equal(data, data + count, source_.begin() + position)) {
            faults_.push_back("wrong bytes" + where);
        }
        // Each byte's counter goes up once per delivery of that byte, so CompleteOnce fails on
        // both a missing byte (0) and a duplicated one (2).
        for (std::int64_t i = position; i < position + count; ++i) {
            ++coverage_[static_cast<std::size_t>(i)];
        }
    }

    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::byte> source_;
    std::deque<TRange> ranges_;
    // For each worker, the range it currently holds, keyed by the worker's address.
    std::map<const TP2SDownFile*, TRange> current_;
    // Workers that have already made their first delivery; the read-size limit only applies after
    // that.
    std::set<const TP2SDownFile*> throttled_;
    std::vector<int> coverage_;
    std::vector<TDelivery> deliveries_;
    std::vector<std::string> faults_;
    // Counts every range request, including the final one that gets no range.
    int rangeCalls_ = 0;
};

// Bounded wait for every worker to stop by itself.
bool WaitStopped(const std::vector<std::unique_ptr<TP2SDownFile>>& workers,
                 std::chrono::milliseconds limit = 120s) {
    // Polls every 5 ms until each worker reports Stopped or the limit runs out. An empty worker
    // list counts as stopped at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->Stopped(); })) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Keeps at most the first 20 lines, each ending in a newline, and returns "" when there are none.
// That lets tests compare with "" and still show the faults on failure.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
        text += lines[i] + "\n";
    }
    return text;
}

struct TRunOptions {
    int Workers = 1;
    std::int64_t Segment = kSegment;
    // Copied into the book, which applies it to the sending worker on each delivery.
    std::optional<int> ReadSize{};
    std::string Referer{};
    bool VisitReferer = false;
    // Handed to each worker as its OnProxySettings callback.
    TGetProxyEvent Proxy{};
    std::int64_t FileSize = -1; // -1: the source's size
};

// Downloads `url` with the given workers over `ranges` into a book.
std::unique_ptr<TRangeBook> Download(const std::string& url, int kind, const std::vector<std::byte>& source,
                                     std::vector<TRange> ranges, const TRunOptions& options) {
    // The book gets its own copy of the source bytes to check against.
    auto book = std::make_unique<TRangeBook>(source, std::move(ranges));
    book->ReadSize = options.ReadSize;
    std::vector<std::unique_ptr<TP2SDownFile>> workers;
    for (int i = 0; i < options.Workers; ++i) {
        // Workers get source ids 1, 2, ... in creation order, and all of them share the one book.
        auto worker = std::make_unique<TP2SDownFile>(options.Referer, url, kind, i + 1);
        worker->VisitReferer = options.VisitReferer;
        worker->OnProxySettings = options.Proxy;
        book->Attach(*worker);
        workers.push_back(std::move(worker));
    }
    // FileSize 0 is passed as given; the dropped-connection test uses it for a file whose size is
    // not known.
    const std::int64_t size =
        options.FileSize >= 0 ? options.FileSize : static_cast<std::int64_t>(source.size());
    for (auto& worker : workers) {
        worker->Start(size);
    }
    // Runs on even if the workers did not stop in time. The workers are destroyed here, before the
    // book is returned, so none of them still holds the book's callbacks when the caller reads it.
    EXPECT_TRUE(WaitStopped(workers)) << "workers did not end";
    workers.clear();
    return book;
}

TProxyCredentials NoCredentials() {
    return {};
}

// Builds a proxy callback that answers only for the given proxy kind, filling in the loopback
// address, the port and the credentials. Every request is recorded in `asked`, which must outlive
// the workers. The mutex sits behind a shared_ptr so that all copies of the lambda lock the same
// one.
TGetProxyEvent ProxyAt(std::uint16_t port, int kind, TProxyCredentials credentials, std::vector<int>* asked) {
    // Every worker asks on its own thread.
    auto askedLock = std::make_shared<std::mutex>();
    return [=](std::string& host, int& proxyPort, std::string& user, std::string& password, int askedKind) {
        if (asked != nullptr) {
            const std::lock_guard lock(*askedLock);
            asked->push_back(askedKind);
        }
        if (askedKind != kind) {
            return false;
        }
        host = "127.0.0.1";
        proxyPort = port;
        user = credentials.User;
        password = credentials.Password;
        return true;
    };
}

// ---------------------------------------------------------------- whole files from real servers

class P2SDownServersTest : public testing::Test {
protected:
    // Writes one pattern file per size into the HTTP root, seeded with its size, and copies it for
    // the FTP account and the anonymous root. The anonymous copies are set to mode 0644. vsftpd is
    // only created when Unavailable() gives no reason, and the reason is kept so a skip can be
    // reported.
    static void SetUpTestSuite() {
        files_ = new std::map<std::int64_t, std::vector<std::byte>>();
        httpRoot_ = new TTempDir();
        ftpHome_ = new TTempDir();
        anonRoot_ = new TTempDir();
        for (std::int64_t size : kSizes) {
            const std::string name = Name(size);
            (*files_)[size] =
                MakePatternFile(httpRoot_->Path() / name, static_cast<std::uint64_t>(size), size);
            std::filesystem::copy_file(httpRoot_->Path() / name, ftpHome_->Path() / name);
            std::filesystem::copy_file(httpRoot_->Path() / name, anonRoot_->Path() / name);
            std::filesystem::permissions(anonRoot_->Path() / name, std::filesystem::perms(0644));
        }
        // The big file is also placed under a name with spaces and a literal ";type=a", which the
        // FTP address test reaches through a percent-encoded URL.
        std::filesystem::create_directories(ftpHome_->Path() / "my dir");
        std::filesystem::copy_file(httpRoot_->Path() / Name(kBig),
                                   ftpHome_->Path() / "my dir" / "a b;type=a.bin");
        nginx_ = new TNginxServer(httpRoot_->Path());
        pyftp_ = new TPyFtpServer({.Accounts = {Alice()}});
        vsftpdReason_ = new std::string(TVsftpdServer::Unavailable());
        if (vsftpdReason_->empty()) {
            vsftpd_ = new TVsftpdServer(anonRoot_->Path());
        }
    }
    // Servers are deleted before the directories they serve.
    static void TearDownTestSuite() {
        delete vsftpd_;
        delete pyftp_;
        delete nginx_;
        delete vsftpdReason_;
        delete anonRoot_;
        delete ftpHome_;
        delete httpRoot_;
        delete files_;
        vsftpd_ = nullptr;
    }
    // Restarts any server that is no longer running when a test begins.
    void SetUp() override {
        if (!nginx_->IsRunning()) {
            ASSERT_TRUE(nginx_->Start());
        }
        if (!pyftp_->IsRunning()) {
            ASSERT_TRUE(pyftp_->Start());
        }
        if (vsftpd_ != nullptr && !vsftpd_->IsRunning()) {
            ASSERT_TRUE(vsftpd_->Start());
        }
    }

    static TFtpAccount Alice() { return {.Name = "alice", .Password = "s3cret", .Home = ftpHome_->Path()}; }
    // For example, size 4097 gives "f4097.bin".
    static std::string Name(std::int64_t size) { return "f" + std::to_string(size) + ".bin"; }

    // Sizes sit around 1024 and 4096 (just below, exactly on, just above) plus one large file, to
    // exercise partial last pieces.
    static constexpr std::array<std::int64_t, 8> kSizes = {1, 1023, 1024, 1025, 4095, 4096, 4097, kBig};
    static inline std::map<std::int64_t, std::vector<std::byte>>* files_ = nullptr;
    static inline TTempDir* httpRoot_ = nullptr;
    static inline TTempDir* ftpHome_ = nullptr;
    static inline TTempDir* anonRoot_ = nullptr;
    static inline TNginxServer* nginx_ = nullptr;
    static inline TPyFtpServer* pyftp_ = nullptr;
    static inline TVsftpdServer* vsftpd_ = nullptr;
    static inline std::string* vsftpdReason_ = nullptr;
};

// Every server, every size, and one or two workers must yield each byte exactly once with no
// protocol fault.
TEST_F(P2SDownServersTest, WholeFilesByteForByteFromOneAndTwoWorkers) {
    struct TServer {
        const char* Name;
        int Kind;
        std::function<std::string(const std::string&)> Url;
    };
    const TFtpAccount alice = Alice();
    std::vector<TServer> servers = {
        {"nginx", TP2SDownFile::kKindHttp, [](const std::string& p) { return nginx_->Url(p); }},
        {"pyftpdlib account", TP2SDownFile::kKindFtp,
         [&alice](const std::string& p) { return pyftp_->Url(p, &alice); }},
    };
    // The anonymous vsftpd case only runs where that server could be set up.
    if (vsftpd_ != nullptr) {
        servers.push_back({"vsftpd anonymous", TP2SDownFile::kKindFtp,
                           [](const std::string& p) { return vsftpd_->Url(p); }});
    } else {
        std::cout << "vsftpd skipped: " << *vsftpdReason_ << "\n";
    }
    for (const TServer& server : servers) {
        for (std::int64_t size : kSizes) {
            for (int workers : {1, 2}) {
                SCOPED_TRACE(std::string(server.Name) + " size " + std::to_string(size) + " workers " +
                             std::to_string(workers));
                const std::vector<std::byte>& source = files_->at(size);
                // Small segments on the big file make the workers switch ranges often.
                const std::int64_t segment = size == kBig ? 64 * 1024 : kSegment;
                const auto book = Download(server.Url("/" + Name(size)), server.Kind, source,
                                           Segments(size, segment), {.Workers = workers, .Segment = segment});
                EXPECT_EQ(Join(book->Faults()), "");
                EXPECT_TRUE(book->CompleteOnce());
            }
        }
    }
}

// %20 and %3b must become a space and a semicolon in the path sent to the server, or the file is
// not found.
TEST_F(P2SDownServersTest, FtpAddressIsDecodedForTheServer) {
    const TFtpAccount alice = Alice();
    const auto book = Download(pyftp_->Url("/my%20dir/a%20b%3btype=a.bin", &alice), TP2SDownFile::kKindFtp,
                               files_->at(kBig), Segments(kBig, kSegment), {.Workers = 2});
    EXPECT_EQ(Join(book->Faults()), "");
    EXPECT_TRUE(book->CompleteOnce());
}

TEST_F(P2SDownServersTest, ThrottledWorkerHandsOnSmallPiecesAndStillCompletes) {
    struct TCase {
        const char* Name;
        int Kind;
        std::string Url;
    };
    const TFtpAccount alice = Alice();
    const std::array<TCase, 2> cases = {{
        {"http", TP2SDownFile::kKindHttp, nginx_->Url("/" + Name(kBig))},
        {"ftp", TP2SDownFile::kKindFtp, pyftp_->Url("/" + Name(kBig), &alice)},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A read size of 1024 makes the book check that every piece after a worker's first stays
        // within 4096 bytes.
        const auto book =
            Download(c.Url, c.Kind, files_->at(kBig), Segments(kBig, kSegment), {.ReadSize = 1024});
        EXPECT_EQ(Join(book->Faults()), "");
        EXPECT_TRUE(book->CompleteOnce());
    }
}

TEST_F(P2SDownServersTest, MissingFileOrWrongLoginEndsTheWorkerWithoutData) {
    struct TCase {
        const char* Name;
        int Kind;
        std::string Url;
    };
    // The right account name with the wrong password, so the FTP login is refused.
    const TFtpAccount intruder{.Name = "alice", .Password = "wrong", .Home = ftpHome_->Path()};
    const std::array<TCase, 4> cases = {{
        {"http 404", TP2SDownFile::kKindHttp, nginx_->Url("/missing.bin")},
        {"ftp missing file", TP2SDownFile::kKindFtp, pyftp_->Url("/missing.bin", &intruder)},
        {"ftp wrong password", TP2SDownFile::kKindFtp, pyftp_->Url("/" + Name(4097), &intruder)},
        {"unknown kind", 0, nginx_->Url("/" + Name(4097))},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A refused source must deliver nothing and still keep the range-request rules.
        const auto book = Download(c.Url, c.Kind, files_->at(4097), Segments(4097, kSegment), {});
        EXPECT_EQ(book->DeliveredBytes(), 0);
        EXPECT_EQ(Join(book->Faults()), "");
    }
}

// A worker asks for the proxy once, when its thread starts; a worker whose
// partner took every range before it ran may end without ever starting.
void ExpectAskedOncePerStartedWorker(const std::vector<int>& asked, std::size_t workers, int kind) {
    // Between one request and one per worker, and every request must be for the expected proxy
    // kind.
    EXPECT_GE(asked.size(), 1U);
    EXPECT_LE(asked.size(), workers);
    for (const int k : asked) {
        EXPECT_EQ(k, kind);
    }
}

// One proxy is open and one requires basic auth. Wrong or missing credentials must end the workers
// without a single byte.
TEST_F(P2SDownServersTest, HttpThroughTinyproxyWithAndWithoutBasicAuth) {
    TTinyProxyServer open;
    ASSERT_TRUE(open.Start());
    TTinyProxyServer guarded(TProxyCredentials{"bob", "pa55"});
    ASSERT_TRUE(guarded.Start());
    struct TCase {
        const char* Name;
        const TTinyProxyServer* Proxy;
        TProxyCredentials Credentials;
        bool Completes;
    };
    const std::array<TCase, 4> cases = {{
        {"open proxy", &open, NoCredentials(), true},
        {"guarded, right credentials", &guarded, {"bob", "pa55"}, true},
        {"guarded, no credentials", &guarded, NoCredentials(), false},
        {"guarded, wrong password", &guarded, {"bob", "nope"}, false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<int> asked;
        const auto book = Download(
            nginx_->Url("/" + Name(kBig)), TP2SDownFile::kKindHttp, files_->at(kBig),
            Segments(kBig, kSegment),
            {.Workers = 2, .Proxy = ProxyAt(c.Proxy->Port(), kProxyKindHttp, c.Credentials, &asked)});
        EXPECT_EQ(Join(book->Faults()), "");
        EXPECT_EQ(book->CompleteOnce(), c.Completes) << c.Proxy->LogText();
        if (!c.Completes) {
            EXPECT_EQ(book->DeliveredBytes(), 0) << "a refused proxy must not look like a server";
        }
        ExpectAskedOncePerStartedWorker(asked, 2, kProxyKindHttp);
    }
}

// FTP through a SOCKS5 proxy without credentials; the proxy's log must name the FTP server's port.
TEST_F(P2SDownServersTest, FtpThroughDanteSocks5) {
    TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    const TFtpAccount alice = Alice();
    std::vector<int> asked;
    const auto book = Download(pyftp_->Url("/" + Name(kBig), &alice), TP2SDownFile::kKindFtp,
                               files_->at(kBig), Segments(kBig, kSegment),
                               {.Workers = 2, .Proxy = ProxyAt(dante.Port(), kProxyKindFtp, {}, &asked)});
    EXPECT_EQ(Join(book->Faults()), "");
    EXPECT_TRUE(book->CompleteOnce()) << dante.Diagnostics();
    ExpectAskedOncePerStartedWorker(asked, 2, kProxyKindFtp);
    EXPECT_NE(dante.LogText().find(std::to_string(pyftp_->Port())), std::string::npos)
        << "the control connection went through the proxy\n"
        << dante.LogText();
}

// ---------------------------------------------------------------- scripted answers

class P2SDownScriptedTest : public testing::Test {
protected:
    // A route running the given script over the full test content.
    TScriptedRoute Route(THttpScript script) const {
        TScriptedRoute route;
        route.Script = script;
        route.Body = content_;
        return route;
    }
    // Keeps only the GET requests for `path`, in the order the server recorded them.
    std::vector<TRecordedRequest> Gets(const std::string& path) const {
        std::vector<TRecordedRequest> gets;
        for (TRecordedRequest& request : server_.Requests()) {
            if (request.Method == "GET" && request.Path == path) {
                gets.push_back(std::move(request));
            }
        }
        return gets;
    }

    // 2 MiB plus 1000 bytes, so the last 1000 bytes are not a whole 4096-byte unit.
    static constexpr std::int64_t kSize = 2 * 1024 * 1024 + 1000;
    std::vector<std::byte> content_ = PatternBytes(0, kSize, 21);
    TScriptedHttpServer server_;
};

// Range headers are open-ended ("bytes=N-") and only sent for a start above 0. Following ranges
// that are adjacent keep reading the same answer. A jump opens a new request: with s = 262144, the
// ranges {0,s}, {2s,3s}, {s,2s} give no header, then bytes=524288-, then bytes=262144-.
TEST_F(P2SDownScriptedTest, RangeHeaderAndRequestsFollowTheRanges) {
    server_.SetRoute("/f", Route(THttpScript::Honest));
    struct TCase {
        const char* Name;
        std::vector<TRange> Ranges;
        std::vector<std::string> RangeHeaders; // one per GET; "" for none
    };
    const std::int64_t s = kSegment;
    const std::array<TCase, 5> cases = {{
        {"start at 0 sends no Range", {{0, s}}, {""}},
        {"start at 1 MiB", {{1048576, 1048576 + s}}, {"bytes=1048576-"}},
        {"adjacent ranges keep one answer flowing",
         {{0, s}, {s, 2 * s}, {2 * s, 3 * s}, {3 * s, kSize}},
         {""}},
        {"a jump makes a new request",
         {{0, s}, {2 * s, 3 * s}, {s, 2 * s}},
         {"", "bytes=524288-", "bytes=262144-"}},
        {"odd piece-aligned start, then adjacent up to the end",
         {{1025 * 1024, 2 * 1024 * 1024}, {2 * 1024 * 1024, kSize}},
         {"bytes=1049600-"}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        server_.ClearRequests();
        // The bytes expected are the sum of the range lengths, since every range is read in full.
        std::int64_t expected = 0;
        for (const TRange& r : c.Ranges) {
            expected += r.second - r.first;
        }
        const auto book = Download(server_.Url("/f"), TP2SDownFile::kKindHttp, content_, c.Ranges, {});
        EXPECT_EQ(Join(book->Faults()), "");
        EXPECT_EQ(book->DeliveredBytes(), expected);
        const std::vector<TRecordedRequest> gets = Gets("/f");
        ASSERT_EQ(gets.size(), c.RangeHeaders.size());
        for (std::size_t i = 0; i < gets.size(); ++i) {
            EXPECT_EQ(gets[i].Header("Range"), c.RangeHeaders[i]) << "request " << i;
            // The same fixed User-Agent goes out on every GET.
            EXPECT_EQ(gets[i].Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.3)");
        }
    }
}

// A whole-file 200 answer is only accepted when the request started at 0. In the third case, the
// first range takes 8192 bytes from a 200, but the jump to 65536 gets a 200 and is refused, so
// 8192 is the total. Redirects are not followed, and a chunked 200 from offset 0 is accepted.
TEST_F(P2SDownScriptedTest, AnswersThatWouldMisplaceBytesAreRefused) {
    server_.SetRoute("/ignore", Route(THttpScript::IgnoreRange));
    TScriptedRoute toElsewhere = Route(THttpScript::Redirect);
    toElsewhere.Location = "/ignore";
    server_.SetRoute("/moved", toElsewhere);
    server_.SetRoute("/chunked", Route(THttpScript::Chunked));
    struct TCase {
        const char* Name;
        std::string Path;
        std::vector<TRange> Ranges;
        std::int64_t Delivered;
    };
    const std::array<TCase, 5> cases = {{
        {"200 to a ranged request", "/ignore", {{1048576, kSize}}, 0},
        {"200 when the range starts at 0 is the answer asked for", "/ignore", {{0, kSize}}, kSize},
        {"200 to the second, non-adjacent range", "/ignore", {{0, 8192}, {65536, 69632}}, 8192},
        {"redirect is not followed", "/moved", {{0, kSize}}, 0},
        {"chunked 200 from offset 0", "/chunked", {{0, kSize}}, kSize},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto book = Download(server_.Url(c.Path), TP2SDownFile::kKindHttp, content_, c.Ranges, {});
        EXPECT_EQ(Join(book->Faults()), "");
        EXPECT_EQ(book->DeliveredBytes(), c.Delivered);
    }
}

// Only whole 4096-byte units before the drop are delivered, unless the tail ends a file of known
// size. For example, 100000 bytes sent gives 24 units, which is 98304 bytes. With size 0, 10000
// bytes give 2 units, which is 8192. The worker makes exactly one GET.
TEST_F(P2SDownScriptedTest, DroppedConnectionEndsTheWorkerWithCorrectBytesOnly) {
    struct TCase {
        const char* Name;
        std::uint64_t DropAfter;
        std::int64_t FileSize;
        std::int64_t Delivered;
    };
    const std::array<TCase, 4> cases = {{
        {"mid-range", 100'000, kSize, 98'304},
        // 100 bytes beyond a unit that do not end the file stay missing.
        {"short tail dropped", 4196, kSize, 4096},
        {"exact unit boundary", 8192, kSize, 8192},
        // Without a known size only whole units go on.
        {"unknown size", 10'000, 0, 8192},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedRoute drop = Route(THttpScript::DropAfter);
        drop.DropAfterBytes = c.DropAfter;
        server_.SetRoute("/drop", drop);
        server_.ClearRequests();
        const auto book = Download(server_.Url("/drop"), TP2SDownFile::kKindHttp, content_, {{0, kSize}},
                                   {.FileSize = c.FileSize});
        EXPECT_EQ(Join(book->Faults()), "");
        EXPECT_EQ(book->DeliveredBytes(), c.Delivered);
        EXPECT_EQ(Gets("/drop").size(), 1U) << "a failed request is not repeated";
    }
}

// A 4196-byte file arrives as two pieces: 4096 bytes at 0, then the last 100 bytes at 4096.
TEST_F(P2SDownScriptedTest, LastPieceOfAFileIsDeliveredWhateverItsLength) {
    const std::vector<std::byte> small = PatternBytes(0, 4196, 3);
    TScriptedRoute route;
    route.Body = small;
    server_.SetRoute("/small", route);
    const auto book = Download(server_.Url("/small"), TP2SDownFile::kKindHttp, small, {{0, 4196}}, {});
    EXPECT_EQ(Join(book->Faults()), "");
    EXPECT_TRUE(book->CompleteOnce());
    const std::vector<TDelivery> deliveries = book->Deliveries();
    ASSERT_EQ(deliveries.size(), 2U);
    EXPECT_EQ(deliveries[1].Position, 4096);
    EXPECT_EQ(deliveries[1].Count, 100);
}

// A first range of {0,0} must stop the worker with no request at all, keeping the source id it was
// built with.
TEST_F(P2SDownScriptedTest, EmptyFirstRangeStopsBeforeAnyRequest) {
    server_.SetRoute("/f", Route(THttpScript::Honest));
    TP2SDownFile worker("", server_.Url("/f"), TP2SDownFile::kKindHttp, 7);
    // Writes zeros regardless of prevEnd, so the worker gets no range on its very first call.
    worker.OnRequestRange = [](TP2SDownFile&, std::int64_t& start, std::int64_t& end, std::int64_t) {
        start = 0;
        end = 0;
    };
    worker.Start(kSize);
    // Polls for up to 30 s for the worker to stop by itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!worker.Stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(worker.Stopped());
    EXPECT_EQ(worker.RangeStart(), 0);
    EXPECT_EQ(worker.RangeEnd(), 0);
    EXPECT_EQ(worker.SourceId(), 7);
    EXPECT_TRUE(server_.Requests().empty());
}

// With VisitReferer, a HEAD to the referer page comes before each GET, no Referer header is sent,
// and the cookie set by that page is sent back. A visit that fails, or that has no page to visit,
// still lets the GETs through. CR and LF are taken out of a plain referer.
TEST_F(P2SDownScriptedTest, VisitRefererSendsHeadFirstAndNoRefererHeader) {
    server_.SetRoute("/f", Route(THttpScript::Honest));
    TScriptedRoute key;
    key.Body = PatternBytes(0, 10, 1);
    key.SetCookies = {"visit=yes; Path=/"};
    server_.SetRoute("/key", key);
    struct TCase {
        const char* Name;
        std::string Referer;
        bool Visit;
        std::vector<std::string> Expected; // "METHOD path" in order
        std::string RefererHeader;
        std::string Cookie;
    };
    const std::array<TCase, 6> cases = {{
        {"visit", server_.Url("/key"), true, {"HEAD /key", "GET /f", "HEAD /key", "GET /f"}, "", "visit=yes"},
        // The visits below fail before they reach a server, which once cost the worker its life.
        {"no key page to visit", "", true, {"GET /f", "GET /f"}, "", ""},
        {"key page on a host that does not resolve",
         "http://no-such-host.invalid/key",
         true,
         {"GET /f", "GET /f"},
         "",
         ""},
        {"failing visit does not stop the download",
         server_.Url("/gone"),
         true,
         {"HEAD /gone", "GET /f", "HEAD /gone", "GET /f"},
         "",
         ""},
        {"plain referer",
         "http://pages.example/list.html",
         false,
         {"GET /f", "GET /f"},
         "http://pages.example/list.html",
         ""},
        {"line break in the referer starts no header",
         "http://pages.example/\r\nX-Injected: 1",
         false,
         {"GET /f", "GET /f"},
         "http://pages.example/X-Injected: 1",
         ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        server_.ClearRequests();
        // A jump between the two ranges makes two GETs.
        const auto book =
            Download(server_.Url("/f"), TP2SDownFile::kKindHttp, content_, {{0, 8192}, {65536, 69632}},
                     {.Referer = c.Referer, .VisitReferer = c.Visit});
        EXPECT_EQ(Join(book->Faults()), "");
        // The two ranges give 8192 and 4096 bytes, read with two GETs because of the jump between
        // them.
        EXPECT_EQ(book->DeliveredBytes(), 8192 + 4096);
        std::vector<std::string> seen;
        for (const TRecordedRequest& request : server_.Requests()) {
            seen.push_back(request.Method + " " + request.Path);
            // Checked on every request, HEADs included.
            EXPECT_EQ(request.Header("Referer"), c.RefererHeader) << seen.back();
            EXPECT_FALSE(request.HasHeader("X-Injected"));
            if (request.Method == "GET") {
                EXPECT_EQ(request.Header("Cookie"), c.Cookie) << "cookie from the visit";
            }
        }
        EXPECT_EQ(seen, c.Expected);
    }
}

// Cookies from the first answer must be sent with every later GET. The ranges jump forward and
// then back, so there are three GETs.
TEST_F(P2SDownScriptedTest, CookiesSetByAnAnswerComeBackOnTheNextRequest) {
    TScriptedRoute route = Route(THttpScript::Honest);
    route.SetCookies = {"sid=abc123; Path=/", "lang=zh; Path=/"};
    server_.SetRoute("/f", route);
    const auto book = Download(server_.Url("/f"), TP2SDownFile::kKindHttp, content_,
                               {{0, 8192}, {65536, 69632}, {16384, 20480}}, {});
    EXPECT_EQ(Join(book->Faults()), "");
    const std::vector<TRecordedRequest> gets = Gets("/f");
    ASSERT_EQ(gets.size(), 3U);
    EXPECT_FALSE(gets[0].HasHeader("Cookie"));
    for (std::size_t i = 1; i < gets.size(); ++i) {
        const std::string cookie = gets[i].Header("Cookie");
        EXPECT_NE(cookie.find("sid=abc123"), std::string::npos) << cookie;
        EXPECT_NE(cookie.find("lang=zh"), std::string::npos) << cookie;
    }
}

// Covers a body that stalls after 64 KiB, an HTTP server that never answers, and an FTP server
// that never greets. In each case the worker is still running when destroyed, and destroying it
// must return without waiting for the connection.
TEST_F(P2SDownScriptedTest, DestroyingAStalledOrSilentWorkerReturns) {
    TScriptedRoute stall = Route(THttpScript::Stall);
    stall.StallAfterBytes = 65536;
    stall.StallLimit = 120s;
    server_.SetRoute("/stall", stall);
    TSilentTcpServer silent;
    struct TCase {
        const char* Name;
        std::string Url;
        int Kind;
        bool WaitForStall;
    };
    const std::array<TCase, 3> cases = {{
        {"stalled body", server_.Url("/stall"), TP2SDownFile::kKindHttp, true},
        {"http server that never answers", silent.Url("/f"), TP2SDownFile::kKindHttp, false},
        {"ftp server without a greeting", silent.Url("/f", "ftp"), TP2SDownFile::kKindFtp, false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRangeBook book(content_, {{0, kSize}});
        auto worker = std::make_unique<TP2SDownFile>("", c.Url, c.Kind, 1);
        book.Attach(*worker);
        worker->Start(kSize);
        if (c.WaitForStall) {
            // Waits until the server reports one connection stalled, so the worker is blocked
            // mid-body when it is destroyed.
            ASSERT_TRUE(server_.WaitForStalled(1, 30s));
        } else {
            std::this_thread::sleep_for(200ms);
        }
        // The worker must still be running here, or the reset below would not test a blocked
        // worker.
        EXPECT_FALSE(worker->Stopped());
        worker.reset(); // must come back although the connection blocks
        EXPECT_EQ(Join(book.Faults()), "");
    }
}

} // namespace
} // namespace ravix::test
