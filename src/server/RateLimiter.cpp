#include "server/RateLimiter.h"

#include <algorithm>
#include <iterator>

namespace ravix {

namespace {

constexpr std::chrono::seconds kSweepInterval{1};

} // namespace

TRateLimiter::TRateLimiter(TRateLimit limit) : limit_(limit) {
    limit_.Burst = std::max(limit_.Burst, 1);
    limit_.Refill = std::max(limit_.Refill, std::chrono::milliseconds(1));
    limit_.MaxKeys = std::max<std::size_t>(limit_.MaxKeys, 1);
}

void TRateLimiter::Refill(TBucket& bucket, TClock::time_point now) const {
    if (now > bucket.Updated) {
        const double gained = std::chrono::duration<double>(now - bucket.Updated) /
                              std::chrono::duration<double>(limit_.Refill);
        bucket.Tokens = std::min(static_cast<double>(limit_.Burst), bucket.Tokens + gained);
        bucket.Updated = now;
    }
}

TRateLimiter::TBucket* TRateLimiter::Find(const std::string& key, TClock::time_point now, bool create) {
    if (const auto found = buckets_.find(key); found != buckets_.end()) {
        Refill(found->second, now);
        return &found->second;
    }
    if (!create || !HasRoom(now)) {
        return nullptr;
    }
    return &buckets_.emplace(key, TBucket{static_cast<double>(limit_.Burst), now}).first->second;
}

bool TRateLimiter::HasRoom(TClock::time_point now) {
    if (buckets_.size() >= limit_.MaxKeys && now - lastSweep_ >= kSweepInterval) {
        lastSweep_ = now;
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            Refill(it->second, now);
            it = it->second.Tokens >= limit_.Burst ? buckets_.erase(it) : std::next(it);
        }
    }
    return buckets_.size() < limit_.MaxKeys;
}

bool TRateLimiter::Take(const std::string& key, TClock::time_point now) {
    const std::lock_guard lock(bucketsLock_);
    TBucket* bucket = Find(key, now, true);
    if (bucket == nullptr || bucket->Tokens < 1) {
        return false;
    }
    bucket->Tokens -= 1;
    return true;
}

bool TRateLimiter::Allows(const std::string& key, TClock::time_point now) {
    const std::lock_guard lock(bucketsLock_);
    const TBucket* bucket = Find(key, now, false);
    // An unknown key has its full bucket still to come, if the table has room for it.
    return bucket != nullptr ? bucket->Tokens >= 1 : HasRoom(now);
}

std::size_t TRateLimiter::KeyCount() const {
    const std::lock_guard lock(bucketsLock_);
    return buckets_.size();
}

} // namespace ravix
