/*
 * Holds partly received multi-fragment messages in a fixed set of slots, each owning one
 * kMessageCapacity region of a single storage vector allocated at construction. Add finds the slot
 * for a fragment's key, or takes a free slot or the oldest one, records the fragment in a bitmask
 * and copies its bytes to the offset its index fixes. When the mask is full the message is copied
 * out and the slot freed. Expiry is applied lazily, only as Add scans the slots.
 */
#include "net/FrameAssembler.h"

#include <algorithm>

namespace ravix {

// At least one slot is kept so that Add always has a slot to take, even for maxPartials 0.
TFrameAssembler::TFrameAssembler(std::size_t maxPartials, std::chrono::milliseconds expiry)
    : expiry_(expiry), slots_(std::max<std::size_t>(maxPartials, 1)),
      storage_(slots_.size() * kMessageCapacity) {}

// Slot i's bytes start at i * kMessageCapacity; fragment j of that message lands j *
// kMaxFragmentPayload bytes into them.
std::span<std::byte> TFrameAssembler::SlotData(std::size_t slot) {
    return std::span(storage_).subspan(slot * kMessageCapacity, kMessageCapacity);
}

void TFrameAssembler::SetExpiry(std::chrono::milliseconds expiry) {
    const std::lock_guard<std::mutex> guard(partialLock_);
    expiry_ = expiry;
}

std::size_t TFrameAssembler::PartialCount() const {
    const std::lock_guard<std::mutex> guard(partialLock_);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const TPartial& p) { return p.InUse; }));
}

std::size_t TFrameAssembler::Add(const TFragmentKey& key, std::uint8_t fragmentCount,
                                 std::uint8_t fragmentIndex, std::span<const std::byte> payload,
                                 TClock::time_point now, std::span<std::byte> message) {
    // A count of 1 is not assembled here, and a count above kMaxFragmentCount could not fit the
    // 8-bit mask.
    if (fragmentCount < 2 || fragmentCount > kMaxFragmentCount || fragmentIndex >= fragmentCount ||
        payload.empty() || payload.size() > kMaxFragmentPayload || message.size() < kMessageCapacity) {
        return 0;
    }
    const bool last = fragmentIndex + 1 == fragmentCount;
    // Every fragment but the last must be full so that each index maps to a fixed offset; with
    // count 3 and a last fragment of 100 bytes the message is 2 * kMaxFragmentPayload + 100 bytes.
    if (!last && payload.size() != kMaxFragmentPayload) {
        return 0;
    }

    const std::lock_guard<std::mutex> guard(partialLock_);
    std::size_t found = slots_.size();
    std::size_t freeSlot = slots_.size();
    std::size_t oldest = 0;
    // One pass frees expired slots and notes the lowest free slot, the slot matching key, and the
    // in-use slot with the smallest Born.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        TPartial& partial = slots_[i];
        if (partial.InUse && partial.Expiry <= now) {
            partial.InUse = false;
        }
        if (!partial.InUse) {
            freeSlot = std::min(freeSlot, i);
            continue;
        }
        if (partial.Key == key) {
            found = i;
        }
        // oldest starts at 0, which may be a free slot; the second test lets the first in-use slot
        // replace it.
        if (partial.Born < slots_[oldest].Born || !slots_[oldest].InUse) {
            oldest = i;
        }
    }
    if (found == slots_.size()) {
        found = freeSlot < slots_.size() ? freeSlot : oldest;
        // A new message takes its count from this first fragment; reusing the oldest slot silently
        // drops the message it held, and births_ keeps Born unique and rising.
        slots_[found] = TPartial{key, now + expiry_, ++births_, 0, fragmentCount, 0, true};
    }
    TPartial& partial = slots_[found];
    const auto bit = static_cast<std::uint8_t>(1U << fragmentIndex);
    // A fragment whose count disagrees with the recorded one, or whose index already arrived, is
    // dropped without changing the slot.
    if (partial.Count != fragmentCount || (partial.Mask & bit) != 0) {
        return 0;
    }
    const std::span<std::byte> data = SlotData(found);
    std::copy(payload.begin(), payload.end(), data.begin() + fragmentIndex * kMaxFragmentPayload);
    partial.Mask = static_cast<std::uint8_t>(partial.Mask | bit);
    if (last) {
        partial.LastLength = static_cast<std::uint16_t>(payload.size());
    }
    // For a count of 3, all is 0b111: the message is handed out only once all three bits are set.
    const auto all = static_cast<std::uint8_t>((1U << fragmentCount) - 1U);
    if (partial.Mask != all) {
        return 0;
    }
    const std::size_t length = (fragmentCount - 1U) * kMaxFragmentPayload + partial.LastLength;
    std::copy_n(data.begin(), length, message.begin());
    // The slot is freed only after the copy, since its bytes are the ones copied.
    partial.InUse = false;
    return length;
}

} // namespace ravix
