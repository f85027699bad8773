#include "engine/DiskCacheClass.h"

#include "engine/TempFile.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace ravix {

TWriteCache::TWriteCache(TTempFile* stream, TWriteOutEvent callback, TWriteCacheMsg* owner)
    : lastWriteOut_(std::chrono::steady_clock::now()), owner_(owner), key_(stream), stream_(stream),
      callback_(std::move(callback)) {}

TWriteCache::~TWriteCache() {
    Detach();
}

bool TWriteCache::Add(std::span<const std::byte> data, std::int32_t segment, std::int64_t position) {
    if (data.empty() || position < 0) {
        return false;
    }
    const auto length = static_cast<std::int64_t>(data.size());
    TDataNode node{{}, position, segment};
    TWriteCacheMsg* owner = nullptr;
    {
        const std::lock_guard lock(nodeMutex_);
        if (detached_) {
            return false;
        }
        // Under the node lock: a detach (which the owner's destructor makes)
        // cannot have forgotten the owner yet.
        owner = owner_;
        if (owner != nullptr) {
            node.Data = owner->TakeBuffer(data.size());
        }
    }
    // The copy is made outside the node lock, so that the workers of one file
    // do not wait for each other's copies.
    if (owner == nullptr) {
        node.Data.reserve(data.size());
    }
    node.Data.assign(data.begin(), data.end());
    const std::lock_guard lock(nodeMutex_);
    if (detached_ || owner_ != owner) {
        return false;
    }
    // The timer is woken at the limit; should it fall behind, memory stays
    // bounded by refusing bytes at twice the limit (they are fetched again).
    if (owner != nullptr && owner->CachedBytes() + length > 2 * owner->MaxBytes()) {
        std::vector<TDataNode> back;
        back.push_back(std::move(node));
        owner->ReturnBuffers(back);
        return false;
    }
    nodes_.push_back(std::move(node));
    cachedBytes_ += length;
    if (owner != nullptr) {
        owner->BytesAdded(length);
    }
    return true;
}

TWriteCache::TTaken TWriteCache::Take(std::int32_t segment) {
    // Under the node lock.
    TTaken taken;
    taken.Owner = owner_;
    lastWriteOut_ = std::chrono::steady_clock::now();
    if (segment < 0) {
        taken.Nodes.swap(nodes_);
    } else {
        auto keep = std::stable_partition(nodes_.begin(), nodes_.end(), [segment](const TDataNode& node) {
            return node.Segment != segment;
        });
        taken.Nodes.assign(std::make_move_iterator(keep), std::make_move_iterator(nodes_.end()));
        nodes_.erase(keep, nodes_.end());
    }
    std::int64_t bytes = 0;
    for (const TDataNode& node : taken.Nodes) {
        bytes += static_cast<std::int64_t>(node.Data.size());
        if (taken.Segments.empty() || taken.Segments.back() != node.Segment) {
            taken.Segments.push_back(node.Segment);
        }
    }
    std::sort(taken.Segments.begin(), taken.Segments.end());
    taken.Segments.erase(std::unique(taken.Segments.begin(), taken.Segments.end()), taken.Segments.end());
    cachedBytes_ -= bytes;
    if (owner_ != nullptr) {
        owner_->BytesRemoved(bytes);
    }
    if (!taken.Nodes.empty()) {
        ++writeOutsRunning_;
        for (const std::int32_t s : taken.Segments) {
            ++segmentsInFlight_[s];
        }
    }
    return taken;
}

void TWriteCache::FinishWriteOut(TTaken& taken) {
    // While this write-out counts as running, a detach (and so the owner's
    // destructor) waits: the owner is still there.
    if (taken.Owner != nullptr) {
        taken.Owner->ReturnBuffers(taken.Nodes);
    }
    {
        const std::lock_guard lock(nodeMutex_);
        --writeOutsRunning_;
        for (const std::int32_t s : taken.Segments) {
            auto it = segmentsInFlight_.find(s);
            if (it != segmentsInFlight_.end() && --it->second == 0) {
                segmentsInFlight_.erase(it);
            }
        }
    }
    writeOutsDone_.notify_all();
}

void TWriteCache::Flush(std::int32_t segment) {
    TTaken taken;
    {
        const std::lock_guard lock(nodeMutex_);
        taken = Take(segment);
    }
    if (!taken.Nodes.empty()) {
        WriteOut(taken);
        FinishWriteOut(taken);
    }
    if (segment >= 0) {
        // Another thread may have taken some of this segment's nodes just
        // before: whoever hashes the segment next must find them on disk.
        std::unique_lock lock(nodeMutex_);
        writeOutsDone_.wait(lock, [&] { return !segmentsInFlight_.contains(segment); });
    }
}

void TWriteCache::WaitForWriteOuts() {
    std::unique_lock lock(nodeMutex_);
    writeOutsDone_.wait(lock, [this] { return writeOutsRunning_ == 0; });
}

void TWriteCache::Detach() {
    TTaken taken;
    {
        const std::lock_guard lock(nodeMutex_);
        if (detached_) {
            return;
        }
        detached_ = true;
        taken = Take(-1);
    }
    if (!taken.Nodes.empty()) {
        WriteOut(taken);
        FinishWriteOut(taken);
    }
    {
        // Nodes other threads took before the detach are still theirs to write
        // and report; the file must stay until they have.
        std::unique_lock lock(nodeMutex_);
        writeOutsDone_.wait(lock, [this] { return writeOutsRunning_ == 0; });
        owner_ = nullptr;
    }
    const std::lock_guard fileLock(fileMutex_);
    stream_ = nullptr;
    callback_ = nullptr;
}

std::chrono::steady_clock::time_point TWriteCache::LastWriteOut() const {
    const std::lock_guard lock(nodeMutex_);
    return lastWriteOut_;
}

TTempFile* TWriteCache::Stream() const {
    const std::lock_guard lock(fileMutex_);
    return stream_;
}

void TWriteCache::WriteOut(TTaken& taken) {
    std::vector<TDataNode>& nodes = taken.Nodes;
    // Equal positions keep their arrival order, so the newest bytes land last.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const TDataNode& a, const TDataNode& b) { return a.Position < b.Position; });
    const std::lock_guard fileLock(fileMutex_);
    if (stream_ == nullptr) {
        return;
    }
    // Runs of adjacent bytes, up to kWriteOutBufferSize each, are written
    // straight from the nodes' memory in one gathered write. The memory of
    // nodes written whole goes back at once: the workers filling the cache
    // meanwhile take it instead of fresh memory.
    std::vector<std::span<const std::byte>> run;
    std::int64_t runStart = -1;
    std::int64_t runLength = 0;
    std::size_t returned = 0; // nodes before this one have given their memory back
    auto writeRun = [&](std::size_t writtenWhole) {
        if (runLength > 0) {
            const int error = stream_->WriteAt(run, runStart);
            if (callback_) {
                callback_(*stream_, runLength, runStart, error);
            }
            run.clear();
            runStart = -1;
            runLength = 0;
        }
        if (taken.Owner != nullptr && writtenWhole > returned) {
            taken.Owner->ReturnBuffers(std::span(nodes).subspan(returned, writtenWhole - returned));
            returned = writtenWhole;
        }
    };
    constexpr auto kRunLimit = static_cast<std::int64_t>(kWriteOutBufferSize);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const TDataNode& node = nodes[i];
        std::span<const std::byte> data(node.Data);
        if (runStart >= 0 && node.Position != runStart + runLength) {
            writeRun(i);
        }
        std::int64_t position = node.Position;
        while (!data.empty()) {
            if (runLength == kRunLimit) {
                writeRun(i);
            }
            if (runStart < 0) {
                runStart = position;
            }
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), kRunLimit - runLength));
            run.push_back(data.first(take));
            data = data.subspan(take);
            position += static_cast<std::int64_t>(take);
            runLength += static_cast<std::int64_t>(take);
        }
    }
    writeRun(nodes.size());
}

TWriteCacheMsg::TWriteCacheMsg() {
    timer_.SetInterval(kCheckInterval);
    timer_.SetCallback([this] { CheckCaches(std::chrono::steady_clock::now()); });
}

TWriteCacheMsg::~TWriteCacheMsg() {
    timer_.SetEnabled(false);
    std::vector<std::shared_ptr<TWriteCache>> caches;
    {
        const std::lock_guard lock(listMutex_);
        caches.swap(caches_);
    }
    for (const auto& cache : caches) {
        cache->Detach();
    }
}

std::shared_ptr<TWriteCache> TWriteCacheMsg::GetCache(TTempFile* stream, TWriteOutEvent callback) {
    const std::lock_guard lock(listMutex_);
    for (const auto& cache : caches_) {
        if (cache->key_ == stream) {
            return cache;
        }
    }
    auto cache = std::make_shared<TWriteCache>(stream, std::move(callback), this);
    caches_.push_back(cache);
    return cache;
}

void TWriteCacheMsg::RemoveCache(TTempFile* stream) {
    std::shared_ptr<TWriteCache> removed;
    bool last = false;
    {
        const std::lock_guard lock(listMutex_);
        auto it = std::find_if(caches_.begin(), caches_.end(),
                               [stream](const auto& cache) { return cache->key_ == stream; });
        if (it == caches_.end()) {
            return;
        }
        removed = std::move(*it);
        caches_.erase(it);
        last = caches_.empty();
    }
    removed->Detach();
    if (last) {
        // No download is running: the spare memory goes back to the system.
        std::vector<std::vector<std::byte>> spares;
        const std::lock_guard lock(spareMutex_);
        for (auto& spareClass : spares_) {
            std::move(spareClass.begin(), spareClass.end(), std::back_inserter(spares));
            spareClass.clear();
        }
        spareBytes_ = 0;
    }
}

namespace {

// Spare buffers are kept by capacity in whole 4 KiB units, so that a buffer
// handed out is never much larger than the bytes it takes.
constexpr std::size_t kSpareUnit = 4096;

} // namespace

std::vector<std::byte> TWriteCacheMsg::TakeBuffer(std::size_t size) {
    const std::size_t units = (size + kSpareUnit - 1) / kSpareUnit;
    if (units >= 1 && units <= kSpareClasses) {
        const std::lock_guard lock(spareMutex_);
        auto& spares = spares_[units - 1];
        if (!spares.empty()) {
            std::vector<std::byte> buffer = std::move(spares.back());
            spares.pop_back();
            spareBytes_ -= static_cast<std::int64_t>(buffer.capacity());
            return buffer;
        }
    }
    std::vector<std::byte> buffer;
    buffer.reserve(units * kSpareUnit);
    return buffer;
}

void TWriteCacheMsg::ReturnBuffers(std::span<TDataNode> nodes) {
    // What the cache may hold anyway: a write-out of a full cache gives back
    // about as much as the workers fill in while it runs.
    const std::int64_t limit = MaxBytes();
    const std::lock_guard lock(spareMutex_);
    for (TDataNode& node : nodes) {
        const std::size_t capacity = node.Data.capacity();
        const std::size_t units = capacity / kSpareUnit;
        if (units == 0 || units > kSpareClasses || capacity % kSpareUnit != 0 ||
            spareBytes_ + static_cast<std::int64_t>(capacity) > limit) {
            continue; // freed with the node
        }
        node.Data.clear();
        spareBytes_ += static_cast<std::int64_t>(capacity);
        spares_[units - 1].push_back(std::move(node.Data));
    }
}

void TWriteCacheMsg::SetMaxSize(std::int32_t mebibytes) {
    maxSizeMiB_ = std::clamp(mebibytes, kMinSizeMiB, kMaxSizeMiB);
}

void TWriteCacheMsg::SetEnabled(bool enabled) {
    timer_.SetEnabled(enabled);
}

std::size_t TWriteCacheMsg::CacheCount() const {
    const std::lock_guard lock(listMutex_);
    return caches_.size();
}

void TWriteCacheMsg::BytesAdded(std::int64_t count) {
    if (totalBytes_.fetch_add(count) + count >= MaxBytes()) {
        timer_.Trigger();
    }
}

void TWriteCacheMsg::BytesRemoved(std::int64_t count) {
    totalBytes_ -= count;
}

void TWriteCacheMsg::CheckCaches(std::chrono::steady_clock::time_point now) {
    // The list lock only picks the caches; writing happens outside it so that
    // a task closing its file (which takes the list lock) never waits for disk.
    std::vector<std::shared_ptr<TWriteCache>> caches;
    {
        const std::lock_guard lock(listMutex_);
        caches = caches_;
    }
    while (totalBytes_.load() >= MaxBytes()) {
        std::shared_ptr<TWriteCache> largest;
        for (const auto& cache : caches) {
            if (largest == nullptr || cache->CachedBytes() > largest->CachedBytes()) {
                largest = cache;
            }
        }
        if (largest == nullptr || largest->CachedBytes() == 0) {
            break;
        }
        largest->Flush(-1);
    }
    for (const auto& cache : caches) {
        if (now - cache->LastWriteOut() > kAgeLimit) {
            cache->Flush(-1);
        }
    }
}

} // namespace ravix
