/*
 * Builds each log line with a local-time stamp to the millisecond, turns line breaks into spaces
 * and writes the line whole to stderr under one static mutex. TLogThrottle keeps a counter pair
 * per kind in kinds_, guarded by kindsLock_. Line first lets Flush close the intervals that are
 * over, then writes the text or holds it. Flush sums up the held lines through the same sink while
 * the lock is still taken.
 */
#include "server/ServerLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace ravix {

void ServerLog(std::string_view text) {
    static std::mutex mutex;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part below a second is kept: 1700000000123 ms since the epoch gives 123, so the
    // stamp ends ".123 ".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp, length);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d ", static_cast<int>(millis));
    line += fraction;
    // One event, one line: a line break inside the text would forge another event.
    for (char c : text) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// An interval under one second becomes one second and a burst under 1 becomes 1, so each kind
// writes at least its first line.
TLogThrottle::TLogThrottle(TSink sink, std::chrono::seconds interval, int burst)
    : sink_(std::move(sink)), interval_(std::max(interval, std::chrono::seconds(1))),
      burst_(std::max(burst, 1)) {}

void TLogThrottle::Line(std::string_view kind, std::string_view text, TClock::time_point now) {
    Flush(now);
    const std::lock_guard lock(kindsLock_);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        found = kinds_.emplace(std::string(kind), TKind{now, 0, 0}).first;
    }
    TKind& entry = found->second;
    if (entry.Written < burst_) {
        ++entry.Written;
        sink_(text);
    } else {
        ++entry.Held;
    }
}

void TLogThrottle::Flush(TClock::time_point now, bool all) {
    const std::lock_guard lock(kindsLock_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        const auto age = now - it->second.Start;
        if (!all && age < interval_) {
            ++it;
            continue;
        }
        if (it->second.Held > 0) {
            const auto seconds =
                std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 1);
            sink_(it->first + ": ... " + std::to_string(it->second.Held) + " more like this in the last " +
                  std::to_string(seconds) + " s");
        }
        // Erasing the entry means the kind's next Line starts a fresh interval at its own time.
        it = kinds_.erase(it);
    }
}

} // namespace ravix
