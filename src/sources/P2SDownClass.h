#pragma once

// A server-source worker: one thread and one HTTP or FTP client that fetch the
// byte ranges a download task hands out and give the bytes back in pieces whose
// length is a multiple of 4096 (except the piece that ends a range or the file),
// each with its absolute file position.
//
// Threading contract for the owner (the download task):
// - OnRequestRange and OnReceiveData run on the worker's thread and may take the
//   task's lock. The destructor joins that thread, so the owner must never destroy
//   a worker while holding a lock those callbacks take: move dropped workers out
//   under the lock and destroy them after releasing it.
// - The destructor returns promptly even while the socket blocks or the server
//   stalls (the transfer is interrupted, not waited for); it waits only for a
//   callback that is running at that moment.
// - Stopped() may be polled from any thread; once true it stays true.

#include "net/ProxyTypes.h"
#include "net/ThreadEventClass.h"
#include "sources/SourceValidator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ravix {

class TCurlEasy;

// Write-only stream between the client and the worker. Bytes are handed on in
// pieces whose length is a multiple of 4096; a remainder of up to 4096 bytes
// waits for more bytes or the flush. Only the remainder is copied (into a
// 4096-byte buffer), so no write, whatever its size, can overflow it.
class TP2SStream {
public:
    static constexpr std::int64_t kUnit = 4096;

    // (buffer, count, offset of the piece within the current answer, final) -> true
    // to go on; false makes Write stop consuming.
    using TDataEvent =
        std::function<bool(const std::byte* data, std::int64_t count, std::int64_t offset, bool isFinal)>;

    TP2SStream();
    TDataEvent OnData;

    // Takes `count` bytes. Whenever more than 4096 bytes are waiting, all but the
    // remainder modulo 4096 are handed on; exactly 4096 waiting bytes stay. Returns
    // `count`, or 0 when OnData asked to stop.
    std::size_t Write(const std::byte* data, std::size_t count);
    // Hands on the waiting bytes as the final piece (true when OnData went on).
    bool Flush();
    // Forgets waiting bytes and counters (each request starts from zero).
    void Reset() noexcept;

    std::int64_t Buffered() const noexcept { return buffered_; }
    // Bytes written since the last Reset: the offset of the end of the data.
    std::int64_t ResponseBytes() const noexcept { return responseBytes_; }

private:
    std::unique_ptr<std::byte[]> buffer_;
    std::int64_t buffered_ = 0;
    std::int64_t responseBytes_ = 0;
};

class TP2SDownFile {
public:
    static constexpr int kKindHttp = 1;
    static constexpr int kKindFtp = 2;

    // (worker, start out, end out, end of the range just finished or -1) ; both
    // outputs 0 means nothing is left for this worker.
    using TRequestRangeEvent = std::function<void(TP2SDownFile& sender, std::int64_t& start,
                                                  std::int64_t& end, std::int64_t prevEnd)>;
    // (worker, bytes, absolute file position, count)
    using TReceiveDataEvent =
        std::function<void(TP2SDownFile& sender, const std::byte* data, std::int64_t position, int count)>;

    // `kind`: kKindHttp or kKindFtp; any other value ends the thread at once.
    // With VisitReferer, `referer` is the key URL. Throws ECurlError when no client
    // can be created.
    TP2SDownFile(std::string referer, std::string url, int kind, int sourceId);
    ~TP2SDownFile();
    TP2SDownFile(const TP2SDownFile&) = delete;
    TP2SDownFile& operator=(const TP2SDownFile&) = delete;

    // Set after construction, before Start.
    bool VisitReferer = false;
    // The version of the file the task holds bytes of (HTTP): ranged requests
    // carry it as If-Range, and an answer naming another version is refused
    // and ends the worker with SourceChanged() set.
    TSourceValidator Expected;
    TRequestRangeEvent OnRequestRange;
    TReceiveDataEvent OnReceiveData;
    TGetProxyEvent OnProxySettings;

    // Stores the file size (0: unknown) and starts the thread. Once.
    void Start(std::int64_t fileSize);
    // Asks the worker to end without waiting for it (any thread).
    void RequestStop() noexcept;
    bool Stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // The server answered with another version of the file than Expected.
    bool SourceChanged() const noexcept { return sourceChanged_.load(std::memory_order_acquire); }

    // Largest piece handed to OnReceiveData at once, so that a throttling receiver
    // gets small pieces (rounded down to 4096, at least 4096); also the client's
    // receive buffer from the next request on. May be called from OnReceiveData.
    void SetReadSize(int bytes) noexcept;
    int ReadSize() const noexcept { return readSize_.load(std::memory_order_relaxed); }

    const std::string& Referer() const noexcept { return referer_; }
    const std::string& Url() const noexcept { return url_; }
    int Kind() const noexcept { return kind_; }
    int SourceId() const noexcept { return sourceId_; }
    std::int64_t FileSize() const noexcept { return fileSize_; }
    // The range being fetched (worker thread; -1 until the first one is assigned).
    std::int64_t RangeStart() const noexcept { return rangeStart_; }
    std::int64_t RangeEnd() const noexcept { return rangeEnd_; }
    bool RangeArmed() const noexcept { return rangeArmed_; }

private:
    class TTransfer;

    void Execute();
    void RunHttp();
    void RunFtp();
    bool ArmRange();
    bool PerformRequest();
    bool AcceptAnswer() const;
    bool StreamData(const std::byte* data, std::int64_t count, std::int64_t offset);
    bool Deliver(const std::byte* data, std::int64_t position, std::int64_t count);
    void MarkStopped() noexcept;
    bool ShouldRun() const noexcept;

    std::string referer_;
    std::string url_;
    int kind_;
    int sourceId_;
    std::int64_t fileSize_ = 0;
    std::int64_t rangeStart_ = -1;
    std::int64_t rangeEnd_ = -1;
    std::int64_t requestStart_ = 0; // file position of the current answer's first byte
    bool rangeArmed_ = false;
    bool switchPending_ = false; // a non-adjacent range waits for a new request
    bool answerChecked_ = false;
    bool answerRejected_ = false; // the answer would put bytes at wrong positions
    bool inHead_ = false;         // the referer visit is under way
    std::int64_t contentRangeStart_ = -1;
    TSourceValidator answered_; // the current answer's validators
    std::atomic<bool> sourceChanged_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> readSize_{static_cast<int>(512 * 1024)};
    std::unique_ptr<TCurlEasy> client_;
    TP2SStream stream_;
    TThreadEvent thread_;
};

} // namespace ravix
