#include "engine/DiskCacheClass.h"

namespace ravix {
TWriteCache::TWriteCache(TTempFile* stream, TWriteOutEvent callback, TWriteCacheMsg* owner)
    : owner_(owner), stream_(stream), callback_(std::move(callback)) {}
TWriteCache::~TWriteCache() = default;
bool TWriteCache::Add(std::span<const std::byte>, std::int32_t, std::int64_t) {
    return false;
}
void TWriteCache::Flush(std::int32_t) {}
void TWriteCache::Detach() {}
std::chrono::steady_clock::time_point TWriteCache::LastWriteOut() const {
    return lastWriteOut_;
}
TTempFile* TWriteCache::Stream() const {
    return stream_;
}
TWriteCacheMsg::TWriteCacheMsg() = default;
TWriteCacheMsg::~TWriteCacheMsg() = default;
std::shared_ptr<TWriteCache> TWriteCacheMsg::GetCache(TTempFile*, TWriteOutEvent) {
    return nullptr;
}
void TWriteCacheMsg::RemoveCache(TTempFile*) {}
void TWriteCacheMsg::SetMaxSize(std::int32_t) {}
void TWriteCacheMsg::SetEnabled(bool) {}
std::size_t TWriteCacheMsg::CacheCount() const {
    return 0;
}
void TWriteCacheMsg::CheckCaches(std::chrono::steady_clock::time_point) {}
} // namespace ravix
