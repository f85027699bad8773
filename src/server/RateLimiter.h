#pragma once

// Token buckets by key (a source address, an account name): a key may act Burst times at once
// and once more every Refill. The table of keys is bounded: when it is full, a new key takes the
// place of the key that acted longest ago. A key that is not in the table has its whole burst, so
// a flood of ever new keys can cost the flooder's oldest buckets but never refuses a key that has
// not acted: nobody is locked out by others filling the table.

#include <chrono>
#include <cstddef>
#include <list>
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
        std::list<std::string>::iterator Age;
    };

    void Refill(TBucket& bucket, TClock::time_point now) const;

    TRateLimit limit_;
    mutable std::mutex bucketsLock_; // guards buckets_ and byAge_
    std::unordered_map<std::string, TBucket> buckets_;
    // The keys, the one that acted longest ago first.
    std::list<std::string> byAge_;
};

} // namespace ravix
