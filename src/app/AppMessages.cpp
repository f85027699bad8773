/*
 * A bounded first-in, first-out queue of app messages behind one mutex, shared through the
 * AppMessages() singleton. Any thread posts; a consumer either polls with TryTake or blocks in
 * Take. Each successful Post wakes one waiting Take.
 */
#include "app/AppMessages.h"

#include <utility>

namespace ravix {

bool TAppMessages::Post(TAppMessage message) {
    {
        const std::lock_guard lock(mutex_);
        // Once kMaxQueued messages are waiting, the new message is dropped and the caller gets
        // false.
        if (queue_.size() >= kMaxQueued) {
            return false;
        }
        queue_.push_back(std::move(message));
    }
    // The notify comes after the lock is released, so the woken taker can take the mutex at once.
    posted_.notify_one();
    return true;
}

bool TAppMessages::Post(std::uint32_t id, std::int64_t wParam, std::int64_t lParam, std::string text) {
    return Post(TAppMessage{id, wParam, lParam, std::move(text)});
}

std::optional<TAppMessage> TAppMessages::TryTake() {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    TAppMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::optional<TAppMessage> TAppMessages::Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and messages posted before the wait began. It returns
    // nullopt only if the queue is still empty when the timeout ends.
    if (!posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    TAppMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::size_t TAppMessages::Count() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void TAppMessages::Clear() {
    const std::lock_guard lock(mutex_);
    queue_.clear();
}

TAppMessages& AppMessages() {
    static TAppMessages messages;
    return messages;
}

} // namespace ravix
