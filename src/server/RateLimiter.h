#pragma once

// Token buckets by key (a source address, an account name): a key may act Burst times at once
// and once more every Refill. The table of keys is bounded: when it is full, buckets that have
// filled up again are forgotten (at most once a second, so that a flood of new keys costs no
// sweep each), and a new key that still finds no room is refused (Allows answers false too).
// A flood from ever new keys therefore neither grows the table nor slips through.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ravix {

struct TRateLimit {
    int Burst = 10;
    std::chrono::milliseconds Refill{std::chrono::seconds(60)};
    std::size_t MaxKeys = 4096;
};

class TRateLimiter {
public:
    using TClock = std::chrono::steady_clock;

    explicit TRateLimiter(TRateLimit limit);

    // Takes one of the key's tokens; false (and nothing taken) when none is left.
    bool Take(const std::string& key, TClock::time_point now = TClock::now());
    // Whether the key has a token left, taking none.
    [[nodiscard]] bool Allows(const std::string& key, TClock::time_point now = TClock::now());
    [[nodiscard]] std::size_t KeyCount() const;
    [[nodiscard]] const TRateLimit& Limit() const { return limit_; }

private:
    struct TBucket {
        double Tokens = 0;
        TClock::time_point Updated{};
    };

    // The key's bucket brought up to `now`; nullptr when the table has no room for a new key.
    TBucket* Find(const std::string& key, TClock::time_point now, bool create);
    void Refill(TBucket& bucket, TClock::time_point now) const;
    // Whether a new key fits, after forgetting the buckets that have filled up again.
    bool HasRoom(TClock::time_point now);

    TRateLimit limit_;
    mutable std::mutex bucketsLock_; // guards buckets_ and lastSweep_
    std::unordered_map<std::string, TBucket> buckets_;
    TClock::time_point lastSweep_{};
};

} // namespace ravix
