#include "engine/DiskCacheClass.h"

#include "engine/TempFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    TWriteCacheMsg* owner = nullptr;
    {
        const std::lock_guard lock(nodeMutex_);
        if (detached_) {
            return false;
        }
        owner = owner_;
        // The timer is woken at the limit; should it fall behind, memory stays
        // bounded by refusing bytes at twice the limit (they are fetched again).
        if (owner != nullptr && owner->CachedBytes() + length > 2 * owner->MaxBytes()) {
            return false;
        }
        nodes_.push_back(TDataNode{{data.begin(), data.end()}, position, segment});
        cachedBytes_ += length;
        if (owner != nullptr) {
            owner->BytesAdded(length);
        }
    }
    return true;
}

TWriteCache::TTaken TWriteCache::Take(std::int32_t segment) {
    // Under the node lock.
    TTaken taken;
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

void TWriteCache::FinishWriteOut(const TTaken& taken) {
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
        WriteOut(taken.Nodes);
        FinishWriteOut(taken);
    }
    if (segment >= 0) {
        // Another thread may have taken some of this segment's nodes just
        // before: whoever hashes the segment next must find them on disk.
        std::unique_lock lock(nodeMutex_);
        writeOutsDone_.wait(lock, [&] { return !segmentsInFlight_.contains(segment); });
    }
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
        WriteOut(taken.Nodes);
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

void TWriteCache::WriteOut(std::vector<TDataNode>& nodes) {
    // Equal positions keep their arrival order, so the newest bytes land last.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const TDataNode& a, const TDataNode& b) { return a.Position < b.Position; });
    const std::lock_guard fileLock(fileMutex_);
    if (stream_ == nullptr) {
        return;
    }
    std::vector<std::byte> buffer;
    buffer.reserve(kWriteOutBufferSize);
    std::int64_t runStart = -1;
    auto writeBuffer = [&] {
        if (buffer.empty()) {
            return;
        }
        const int error = stream_->WriteAt(buffer, runStart);
        if (callback_) {
            callback_(*stream_, static_cast<std::int64_t>(buffer.size()), runStart, error);
        }
        buffer.clear();
        runStart = -1;
    };
    for (const TDataNode& node : nodes) {
        std::span<const std::byte> data(node.Data);
        const bool continues =
            runStart < 0 || node.Position == runStart + static_cast<std::int64_t>(buffer.size());
        if (!continues) {
            writeBuffer();
        }
        std::int64_t position = node.Position;
        while (!data.empty()) {
            if (buffer.size() == kWriteOutBufferSize) {
                writeBuffer();
            }
            if (runStart < 0) {
                runStart = position;
            }
            const std::size_t take = std::min(data.size(), kWriteOutBufferSize - buffer.size());
            buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            data = data.subspan(take);
            position += static_cast<std::int64_t>(take);
        }
    }
    writeBuffer();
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
    {
        const std::lock_guard lock(listMutex_);
        auto it = std::find_if(caches_.begin(), caches_.end(),
                               [stream](const auto& cache) { return cache->key_ == stream; });
        if (it == caches_.end()) {
            return;
        }
        removed = std::move(*it);
        caches_.erase(it);
    }
    removed->Detach();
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
