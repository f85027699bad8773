#pragma once

// ravixd's log: one line per event on stderr, "YYYY-MM-DD hh:mm:ss.mmm <text>". Lines from
// several threads never mix. Secrets (passwords, session cookies) never go into a line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ravix {

void ServerLog(std::string_view text);

// Keeps a flood of like lines out of the log. Lines are grouped by kind (a fixed text such as
// "log-in refused"); of each kind the first Burst lines of an interval are written, the others
// are counted and summed up in one line once the interval is over:
// "<kind>: ... N more like this in the last M s".
class TLogThrottle {
public:
    using TClock = std::chrono::steady_clock;
    using TSink = std::function<void(std::string_view line)>;

    explicit TLogThrottle(TSink sink, std::chrono::seconds interval = std::chrono::seconds(10),
                          int burst = 20);

    void Line(std::string_view kind, std::string_view text, TClock::time_point now = TClock::now());
    // Writes the summaries of the intervals that are over; of every interval with `all`.
    void Flush(TClock::time_point now = TClock::now(), bool all = false);

private:
    struct TKind {
        TClock::time_point Start{};
        int Written = 0;
        std::uint64_t Held = 0;
    };

    TSink sink_;
    std::chrono::seconds interval_;
    int burst_;
    std::mutex kindsLock_; // guards kinds_; held while writing, so that lines keep their order
    std::map<std::string, TKind, std::less<>> kinds_;
};

} // namespace ravix
