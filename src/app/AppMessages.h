#pragma once

// The program's own messages to the main window. Background code posts them
// here; the desktop program drains the queue on its main thread and ravix-get
// prints what matters. A text posted with a message belongs to the message.
// Every operation may run on any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ravix {

inline constexpr std::uint32_t WM_USER = 0x400;

inline constexpr std::uint32_t WM_SERVER_VERSIONS = WM_USER + 1;
inline constexpr std::uint32_t WM_UPDATE_READY = WM_USER + 6;
inline constexpr std::uint32_t WM_UPDATE_AVAILABLE = WM_USER + 7;
inline constexpr std::uint32_t WM_ACTIVATE_MAIN = WM_USER + 9;
inline constexpr std::uint32_t WM_LOGIN_STATE = WM_USER + 16;
inline constexpr std::uint32_t WM_NET_STATE = WM_USER + 17;
inline constexpr std::uint32_t WM_LOGGED_IN = WM_USER + 18;
inline constexpr std::uint32_t WM_SHOW_PAGE = WM_USER + 19;
inline constexpr std::uint32_t WM_SETTINGS_CHANGED = WM_USER + 21;
inline constexpr std::uint32_t WM_TASK_FINISHED = WM_USER + 22;
inline constexpr std::uint32_t WM_FLOW_DROP = WM_USER + 24;
// A log-in that did not succeed: WParam its result (TLoginResult), Text what
// the log-in dialog's box says.
inline constexpr std::uint32_t WM_LOGIN_FAILED = WM_USER + 25;
// The upload servers arrived or were refused: WParam the TFtpConfigResult,
// LParam the recommended server's index (-1: none), Text the service's reason
// for a refusal.
inline constexpr std::uint32_t WM_UPLOAD_SERVERS = WM_USER + 26;
inline constexpr std::uint32_t WM_BROWSER_MAIL = WM_USER + 252;
// A text handed over by another start (in place of the copy-data message).
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
// With WParam and LParam 10: end without any question.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;

struct TAppMessage {
    std::uint32_t Id = 0;
    std::int64_t WParam = 0;
    std::int64_t LParam = 0;
    // The string a message carries (a path, a link, a task's target path).
    std::string Text;
};

class TAppMessages {
public:
    // Messages beyond this many are dropped (the oldest stay): a window that
    // stopped draining must not make the engine grow without bound.
    static constexpr std::size_t kMaxQueued = 10000;

    TAppMessages() = default;
    TAppMessages(const TAppMessages&) = delete;
    TAppMessages& operator=(const TAppMessages&) = delete;

    // False when the queue is full and the message was dropped.
    bool Post(TAppMessage message);
    bool Post(std::uint32_t id, std::int64_t wParam, std::int64_t lParam, std::string text = {});
    // The oldest message, without waiting.
    std::optional<TAppMessage> TryTake();
    // The oldest message, waiting up to `timeout` for one.
    std::optional<TAppMessage> Take(std::chrono::milliseconds timeout);
    [[nodiscard]] std::size_t Count() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<TAppMessage> queue_;
};

// The queue of the process's main window.
TAppMessages& AppMessages();

} // namespace ravix
