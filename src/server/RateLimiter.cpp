/*
 * Keeps one token bucket per key in a hash map, with a list ordering the keys by when they last
 * acted. Take finds or creates the key's bucket and moves the key to the back of the list. It adds
 * the tokens earned since the last update and spends one. When the table is full, a new key evicts
 * the list's front. Allows checks without spending and without adding a key. All of this runs
 * under one mutex.
 */
#include "server/RateLimiter.h"

#include <algorithm>
#include <iterator>

namespace ravix {

TRateLimiter::TRateLimiter(TRateLimit limit) : limit_(limit) {
    // These clamps keep Refill a non-zero divisor and give a full table at least one key to evict.
    limit_.Burst = std::max(limit_.Burst, 1);
    limit_.Refill = std::max(limit_.Refill, std::chrono::milliseconds(1));
    limit_.MaxKeys = std::max<std::size_t>(limit_.MaxKeys, 1);
}

// Tokens accrue fractionally: with Refill 60 s, 90 s after the last update a bucket at 2 tokens
// reaches 3.5, capped at Burst. A time not after Updated changes nothing.
void TRateLimiter::Refill(TBucket& bucket, TClock::time_point now) const {
    if (now > bucket.Updated) {
        const double gained = std::chrono::duration<double>(now - bucket.Updated) /
                              std::chrono::duration<double>(limit_.Refill);
        bucket.Tokens = std::min(static_cast<double>(limit_.Burst), bucket.Tokens + gained);
        bucket.Updated = now;
    }
}

bool TRateLimiter::Take(const std::string& key, TClock::time_point now) {
    const std::lock_guard lock(bucketsLock_);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= limit_.MaxKeys) {
            // The list front is the key that acted longest ago.
            buckets_.erase(byAge_.front());
            byAge_.pop_front();
        }
        byAge_.push_back(key);
        found =
            buckets_.emplace(key, TBucket{static_cast<double>(limit_.Burst), now, std::prev(byAge_.end())})
                .first;
    } else {
        // splice moves the node without invalidating iterators, so each bucket's Age keeps
        // pointing at its own key.
        byAge_.splice(byAge_.end(), byAge_, found->second.Age);
    }
    TBucket& bucket = found->second;
    Refill(bucket, now);
    if (bucket.Tokens < 1) {
        return false;
    }
    bucket.Tokens -= 1;
    return true;
}

bool TRateLimiter::Allows(const std::string& key, TClock::time_point now) {
    const std::lock_guard lock(bucketsLock_);
    const auto found = buckets_.find(key);
    // An unknown key is not added, so checking cannot evict anyone.
    if (found == buckets_.end()) {
        return true;
    }
    Refill(found->second, now);
    return found->second.Tokens >= 1;
}

std::size_t TRateLimiter::KeyCount() const {
    const std::lock_guard lock(bucketsLock_);
    return buckets_.size();
}

} // namespace ravix
