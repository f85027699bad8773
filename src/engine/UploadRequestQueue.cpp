#include "engine/UploadRequestQueue.h"

#include <algorithm>
#include <vector>

namespace ravix {

TUploadRequestQueue::TUploadRequestQueue(THandler handler, std::size_t maxMessages, std::size_t maxPerSender)
    : handler_(std::move(handler)), queues_(maxMessages, maxPerSender) {}

TUploadRequestQueue::~TUploadRequestQueue() {
    Stop();
}

void TUploadRequestQueue::Start() {
    if (running_.exchange(true)) {
        return;
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

void TUploadRequestQueue::Stop() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    queues_.Clear();
}

bool TUploadRequestQueue::Offer(std::uint16_t code, std::uint32_t ip, std::uint16_t port,
                                std::span<const std::byte> payload) {
    if (!running_.load()) {
        return false;
    }
    // The code travels in front of the payload.
    std::vector<std::byte> message(payload.size() + 2);
    message[0] = static_cast<std::byte>(code & 0xFFU);
    message[1] = static_cast<std::byte>(code >> 8U);
    std::copy(payload.begin(), payload.end(), message.begin() + 2);
    if (queues_.Push(ip, port, message)) {
        { const std::lock_guard wake(wakeLock_); }
        wake_.notify_one();
    }
    return true;
}

void TUploadRequestQueue::Run(const std::stop_token& stop) {
    TOutboundFrame message;
    while (!stop.stop_requested()) {
        if (!queues_.Pop(message)) {
            std::unique_lock lock(wakeLock_);
            wake_.wait(lock, stop, [this] { return !queues_.Empty(); });
            continue;
        }
        const auto code =
            static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(message.Bytes[0]) |
                                       (std::to_integer<std::uint16_t>(message.Bytes[1]) << 8U));
        handler_(code, message.Port, message.Ip, std::span<const std::byte>(message.Bytes).subspan(2));
    }
}

} // namespace ravix
