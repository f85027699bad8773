#pragma once

// The disk write cache: pieces arrive from many threads and are written to the
// temp file later, sorted by position and joined into writes of up to 64 KiB.
// A piece counts as on disk only when the write-out callback reports its bytes
// written.
//
// Lock order (outermost first): task lock, file manager lock, a cache's
// node-list lock, that cache's file lock, then the file manager's leaf locks
// taken inside the write-out callback; the owner's spare-buffer lock is a leaf
// too. The owner's cache-list lock is never held while another lock is taken,
// so flushing never happens under it.

#include "engine/ThreadTimer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace ravix {

class TTempFile;
class TWriteCacheMsg;

// One cached write.
struct TDataNode {
    std::vector<std::byte> Data;
    std::int64_t Position = 0;
    std::int32_t Segment = 0;
};

// Called after every physical write with the file, the byte count, the start
// position and 0 or the errno value of a failed write (the bytes are lost).
// It runs on the flushing thread under the cache's file lock and must take
// no lock but its own leaf locks.
using TWriteOutEvent =
    std::function<void(TTempFile& stream, std::int64_t count, std::int64_t position, int error)>;

inline constexpr std::size_t kWriteOutBufferSize = 65536;

class TWriteCache {
public:
    // `owner` may be null (a cache on its own, never flushed by a timer).
    TWriteCache(TTempFile* stream, TWriteOutEvent callback, TWriteCacheMsg* owner);
    // Writes everything out (as Detach).
    ~TWriteCache();
    TWriteCache(const TWriteCache&) = delete;
    TWriteCache& operator=(const TWriteCache&) = delete;

    // Keeps a copy of the bytes. False when nothing was taken: the cache is
    // detached, or the owner's memory is already twice its size limit (the
    // caller then treats the bytes as not received).
    bool Add(std::span<const std::byte> data, std::int32_t segment, std::int64_t position);
    // -1 writes out everything, otherwise only the nodes of `segment`; then
    // also waits until write-outs other threads began with nodes of that
    // segment are done, so that the segment's bytes are all on disk.
    void Flush(std::int32_t segment = -1);
    // Waits until no write-out of this cache runs on any thread.
    void WaitForWriteOuts();
    // Writes out everything, waits for write-outs running on other threads
    // and forgets the file and the callback: later Adds are refused and later
    // flushes do nothing. Call before the file closes.
    void Detach();

    [[nodiscard]] std::int64_t CachedBytes() const { return cachedBytes_.load(); }
    [[nodiscard]] std::chrono::steady_clock::time_point LastWriteOut() const;
    [[nodiscard]] TTempFile* Stream() const;

private:
    friend class TWriteCacheMsg;
    struct TTaken {
        std::vector<TDataNode> Nodes;
        std::vector<std::int32_t> Segments; // distinct, ascending
        TWriteCacheMsg* Owner = nullptr;    // gets the nodes' memory back
    };
    TTaken Take(std::int32_t segment);
    void WriteOut(TTaken& taken);
    void FinishWriteOut(TTaken& taken);

    mutable std::mutex nodeMutex_; // the list, the counts, the detached flag
    std::vector<TDataNode> nodes_;
    std::atomic<std::int64_t> cachedBytes_{0};
    std::chrono::steady_clock::time_point lastWriteOut_;
    bool detached_ = false;
    int writeOutsRunning_ = 0;
    std::map<std::int32_t, int> segmentsInFlight_; // segment -> write-outs holding its nodes
    std::condition_variable writeOutsDone_;
    TWriteCacheMsg* owner_;
    TTempFile* const key_; // the file it was made for: the owner's lookup key

    mutable std::mutex fileMutex_; // physical writes of this file
    TTempFile* stream_;
    TWriteOutEvent callback_;
};

class TWriteCacheMsg {
public:
    static constexpr std::int32_t kMinSizeMiB = 8;
    static constexpr std::int32_t kMaxSizeMiB = 64;
    static constexpr std::int32_t kDefaultSizeMiB = 32;
    static constexpr std::chrono::seconds kAgeLimit{300};
    static constexpr std::chrono::milliseconds kCheckInterval{120000};

    TWriteCacheMsg();
    // Stops the timer and writes out every cache.
    ~TWriteCacheMsg();
    TWriteCacheMsg(const TWriteCacheMsg&) = delete;
    TWriteCacheMsg& operator=(const TWriteCacheMsg&) = delete;

    // The cache of `stream`, made with `callback` when there is none yet.
    std::shared_ptr<TWriteCache> GetCache(TTempFile* stream, TWriteOutEvent callback);
    // Takes the cache of `stream` out of the list and detaches it (which
    // writes everything out). Its holders keep a detached object.
    void RemoveCache(TTempFile* stream);

    // Bytes held by all caches.
    [[nodiscard]] std::int64_t CachedBytes() const { return totalBytes_.load(); }
    // Clamped to 8..64.
    void SetMaxSize(std::int32_t mebibytes);
    [[nodiscard]] std::int32_t MaxSize() const { return maxSizeMiB_.load(); }
    [[nodiscard]] std::int64_t MaxBytes() const {
        return static_cast<std::int64_t>(maxSizeMiB_.load()) << 20;
    }
    void SetEnabled(bool enabled);
    [[nodiscard]] bool Enabled() const { return timer_.Enabled(); }
    [[nodiscard]] std::size_t CacheCount() const;

    // The timer's check: while the caches hold at least the size limit, write
    // out the largest one; then write out every cache idle for longer than
    // the age limit. Public so that it can run at a chosen time.
    void CheckCaches(std::chrono::steady_clock::time_point now);

private:
    friend class TWriteCache;
    void BytesAdded(std::int64_t count);
    void BytesRemoved(std::int64_t count);
    // Node memory is handed out again instead of being freed and allocated
    // anew for every delivery: fresh memory costs a page fault per page.
    // An empty buffer with room for `size` bytes, a spare one when there is.
    std::vector<std::byte> TakeBuffer(std::size_t size);
    void ReturnBuffers(std::span<TDataNode> nodes);

    mutable std::mutex listMutex_;
    std::vector<std::shared_ptr<TWriteCache>> caches_;
    std::atomic<std::int64_t> totalBytes_{0};
    std::atomic<std::int32_t> maxSizeMiB_{kDefaultSizeMiB};
    std::mutex spareMutex_;                           // a leaf: the spare buffers below
    static constexpr std::size_t kSpareClasses = 128; // buffers of 4 KiB .. 512 KiB
    std::array<std::vector<std::vector<std::byte>>, kSpareClasses> spares_;
    std::int64_t spareBytes_ = 0; // capacity held in spares_, at most the size limit
    // Declared last: its thread calls CheckCaches and must end first.
    TThreadTimer timer_;
};

} // namespace ravix
