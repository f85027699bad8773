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
    {
        const std::lock_guard state(stateLock_);
        if (running_) {
            return;
        }
        running_ = true;
        competingUntil_ = {};
        lastSeen_ = {};
    }
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

void TUploadRequestQueue::Stop() {
    {
        const std::lock_guard state(stateLock_);
        running_ = false;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    queues_.Clear();
}

TUploadRequestQueue::TOffer TUploadRequestQueue::Offer(std::uint16_t code, std::uint32_t ip,
                                                       std::uint16_t port,
                                                       std::span<const std::byte> payload) {
    const std::lock_guard state(stateLock_);
    if (!running_) {
        return TOffer::Stopped;
    }
    const TClock::time_point now = TClock::now();
    if ((ip != lastIp_ || port != lastPort_) && now - lastSeen_ < kCompetition) {
        competingUntil_ = now + kCompetition;
    }
    lastIp_ = ip;
    lastPort_ = port;
    lastSeen_ = now;
    const bool alone = now >= competingUntil_;
    if (alone && !busy_ && queues_.Empty()) {
        busy_ = true;
        return TOffer::HandleHere;
    }
    // Pushed under the state lock: whoever is busy sees it before it lets go.
    // The code travels in front of the payload.
    std::vector<std::byte> message(payload.size() + 2);
    message[0] = static_cast<std::byte>(code & 0xFFU);
    message[1] = static_cast<std::byte>(code >> 8U);
    std::copy(payload.begin(), payload.end(), message.begin() + 2);
    const bool queued = queues_.Push(ip, port, message);
    if (alone && !busy_) {
        // What competing senders left behind goes first, on this thread too.
        busy_ = true;
        return TOffer::DrainHere;
    }
    if (queued && !busy_) {
        wake_.notify_one();
    }
    return TOffer::Queued;
}

void TUploadRequestQueue::Handled() {
    // A lone sender's messages that came meanwhile follow here, in order,
    // without a hand-over; competing senders' are left to the thread's turns.
    TOutboundFrame message;
    bool left = false;
    for (;;) {
        {
            const std::lock_guard state(stateLock_);
            if (TClock::now() < competingUntil_ || !queues_.Pop(message)) {
                busy_ = false;
                left = !queues_.Empty();
                break;
            }
        }
        HandleMessage(message);
    }
    // Woken only for what is left: a wake-up for nothing costs the lone
    // sender a switch to the thread and back for every message.
    if (left) {
        wake_.notify_one();
    }
}

void TUploadRequestQueue::HandleMessage(const TOutboundFrame& message) {
    const auto code = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(message.Bytes[0]) |
                                                 (std::to_integer<std::uint16_t>(message.Bytes[1]) << 8U));
    handler_(code, message.Port, message.Ip, std::span<const std::byte>(message.Bytes).subspan(2));
}

void TUploadRequestQueue::Run(const std::stop_token& stop) {
    TOutboundFrame message;
    while (!stop.stop_requested()) {
        {
            std::unique_lock state(stateLock_);
            // A caller handling a message of its own goes first: its sender's
            // next ones wait here.
            if (!wake_.wait(state, stop, [this] { return !busy_ && !queues_.Empty(); })) {
                return;
            }
            if (!queues_.Pop(message)) {
                continue;
            }
            busy_ = true;
        }
        HandleMessage(message);
        const std::lock_guard state(stateLock_);
        busy_ = false;
    }
}

} // namespace ravix
