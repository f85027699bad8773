// The task manager's traffic with peers: data frames in (straight to their
// task or queued for the engine thread), command messages from peers, data
// frames out, and the download and upload budgets that pace them.

#include "core/CmdStreamClass.h"
#include "engine/TaskManager.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace ravix {

namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

// Copies the digest-sized run of bytes starting at offset; when the payload is too short to hold
// it, the value-initialized digest comes back untouched instead of reading past the end.
TSHA1Digest DigestAt(std::span<const std::byte> payload, std::size_t offset) {
    TSHA1Digest digest{};
    if (payload.size() >= offset + digest.size()) {
        std::memcpy(digest.data(), payload.data() + offset, digest.size());
    }
    return digest;
}

} // namespace

// ---------------------------------------------------------------- budgets

std::int32_t BudgetSlice(std::int32_t perSecond, std::uint32_t index) {
    // Spreads perSecond over kBudgetSlices so that the slices of one cycle add up to exactly
    // perSecond, with no rounding loss. Slice i gets floor(total*(i+1)/N) - floor(total*i/N). For
    // example, with total 10 and N 4 the slices are 2, 3, 2 and 3, which sum to 10. Values at or
    // above kUnlimitedBandwidth pass through unchanged, and a negative rate counts as 0.
    if (perSecond >= kUnlimitedBandwidth) {
        return kUnlimitedBandwidth;
    }
    const std::int64_t total = std::max(perSecond, 0);
    const std::int64_t slice = index % kBudgetSlices;
    return static_cast<std::int32_t>(total * (slice + 1) / kBudgetSlices - total * slice / kBudgetSlices);
}

// Adds this step's slice to the current budget and caps the result at twice the rounded-up
// per-slice share. With perSecond 10 and four slices, each slice gives 2 or 3 and the cap is 2*3 =
// 6. So an idle stretch never stores more than two slices' worth.
std::int32_t RefilledBudget(std::int32_t current, std::int32_t perSecond, std::uint32_t index) {
    const std::int32_t slice = BudgetSlice(perSecond, index);
    if (slice >= kUnlimitedBandwidth) {
        return kUnlimitedBandwidth;
    }
    // Two slices of the second's share, at least 1 KiB so that a tiny limit still moves.
    const std::int64_t cap =
        std::max<std::int64_t>(2 * ((std::int64_t{perSecond} + kBudgetSlices - 1) / kBudgetSlices), 1);
    // A budget left unlimited by an earlier setting starts afresh.
    const std::int64_t kept = current >= kUnlimitedBandwidth ? 0 : current;
    // The lower clamp bound is the int32 minimum, so a budget driven below zero by the fetch_sub
    // calls stays negative. That debt is repaid out of the slice before the budget turns positive
    // again.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(kept + slice, std::numeric_limits<std::int32_t>::min(), cap));
}

// Turns the ticks elapsed since the last call into whole upload units at up units per 1000 ticks.
// The remainder is kept in upRefillCarry_ so that fractions are not lost. For example, with up
// 300, a 5-tick gap gives 1500: 1 unit now and a carry of 500. Another 5 ticks make 2000: 2 units
// and a carry of 0. The tick is stored before the unlimited early return, so a later limit is not
// credited with the unlimited stretch.
void TTaskManager::RefillUpBudget() {
    const std::int32_t up = maxUpBandwide_.load();
    const std::uint32_t now = GetTickCount();
    const std::int64_t elapsed = TicksBetween(upRefillTick_, now);
    upRefillTick_ = now;
    if (up <= 0) {
        upBudget_ = kUnlimitedBandwidth;
        upRefillCarry_ = 0;
        return;
    }
    // A share of the second's budget every step, so that waiting frames leave
    // in turn all the time rather than in one burst a second that the fastest
    // requester takes whole.
    upRefillCarry_ += elapsed * up;
    const std::int64_t whole = upRefillCarry_ / 1000;
    upRefillCarry_ %= 1000;
    std::int32_t current = upBudget_.load();
    std::int32_t next = 0;
    // Caps the budget at one second's worth (up) and raises a negative budget to zero before
    // adding. Unlike the download side, overdraft is forgiven here. The compare-exchange retries
    // with the fresh value when TakeUpBudget changed it meanwhile.
    do {
        next =
            static_cast<std::int32_t>(std::min<std::int64_t>(up, std::max<std::int64_t>(current, 0) + whole));
    } while (!upBudget_.compare_exchange_weak(current, next));
}

// Takes as much of wanted as is available and returns the amount taken. For example, a budget of 3
// asked for 5 gives 3 and leaves 0. A budget of zero or less, or a wanted of zero or less, returns
// 0 without touching the atomic.
std::int32_t TTaskManager::TakeUpBudget(std::int32_t wanted) {
    std::int32_t current = upBudget_.load();
    std::int32_t taken = 0;
    do {
        taken = std::clamp(current, 0, wanted);
    } while (taken > 0 && !upBudget_.compare_exchange_weak(current, current - taken));
    return taken;
}

// Advances the slice index cyclically and refills the shared download budget with this index's
// slice; a non-positive limit means unlimited. It then refills each download task's own budget
// with the same index.
void TTaskManager::BudgetSliceTick() {
    const std::uint32_t index = sliceIndex_;
    sliceIndex_ = (sliceIndex_ + 1) % kBudgetSlices;
    const std::int32_t down = maxDownBandwide_.load();
    const std::int32_t perSecond = down > 0 ? down : kUnlimitedBandwidth;
    std::int32_t current = downBudget_.load();
    // Recomputes from the fresh value if a concurrent fetch_sub in the data paths changed the
    // budget first.
    while (!downBudget_.compare_exchange_weak(current, RefilledBudget(current, perSecond, index))) {
    }
    // The tasks are refilled under listLock_, the lock that ProcessPeerData's direct path only
    // tries and never waits for.
    const TListGuard guard(listLock_);
    for (TDownTask* task : Snapshot()) {
        task->RefillBudget(TaskBudgetFor(task->Param().SpeedLimit), index);
    }
}

// ---------------------------------------------------------------- data in and out

void TTaskManager::ProcessInboundData() {
    // Runs on the engine thread over the frames queued by ProcessPeerData. The buffer layout is ip
    // (4 bytes), port (2), body length (2), then the body at offset 8. The length is clamped to
    // kDataBodyMax so that a bad length cannot run past the body.
    std::byte* buffer = nullptr;
    while (!terminate_.load() && active_.load() && inbound_.Pop(buffer)) {
        // The count drops as soon as a frame leaves the queue; ProcessPeerData's direct path waits
        // for it to reach zero so that frames stay in order.
        --inboundCount_;
        TCmdStream stream;
        stream.InitRead(buffer, static_cast<std::int32_t>(kDataBufferSize));
        const std::uint32_t ip = stream.ReadCardinal();
        const std::uint16_t port = stream.ReadWord();
        const std::uint16_t length = std::min<std::uint16_t>(stream.ReadWord(), kDataBodyMax);
        const bool delivered = DeliverPeerData(std::span<const std::byte>(buffer + 8, length), ip, port);
        inbound_.FreeBuffer(buffer);
        // fetch_sub returns the old value, so old-1 <= 0 means this frame spent the last unit.
        // With a budget of 1, one frame is delivered and the loop stops. The remaining frames wait
        // for BudgetSliceTick. An undelivered frame is freed and also ends this pass.
        if (!delivered || downBudget_.fetch_sub(1) - 1 <= 0) {
            break;
        }
    }
}

// The body starts with a 20-byte digest, followed by the user id at 20 and a type byte at 24. A
// zero user id is rejected without being counted. Every other frame is added to downBytes_ and
// reports true, even when no task matches or the task is complete, so the caller charges it to the
// budget. Type 2 falls back to a lookup by tag hash.
bool TTaskManager::DeliverPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    TCmdStream head;
    head.InitRead(body);
    head.Seek(20, TCmdStream::soBeginning);
    const std::uint32_t userId = head.ReadCardinal();
    const std::uint8_t type = head.ReadByte();
    if (userId == 0) {
        return false;
    }
    downBytes_ += static_cast<std::int64_t>(body.size());
    const TSHA1Digest identity = DigestAt(body, 0);
    TDownTask* task = FindTaskByHash(identity);
    if (task == nullptr && type == 2) {
        task = FindTaskByTagHash(identity);
    }
    if (task != nullptr && !task->Complete()) {
        task->PeerData(body, ip, port);
    }
    return true;
}

// Sends queued frames one upload unit each until the budget or the queue runs out. If Pop fails
// after Empty reported frames, the unit just taken is put back. Frames of 28 bytes or fewer add
// nothing to upBytes_.
void TTaskManager::FlushOutbound() {
    RefillUpBudget();
    TOutboundFrame frame;
    while (!outbound_.Empty() && TakeUpBudget(1) == 1) {
        if (!outbound_.Pop(frame)) {
            upBudget_.fetch_add(1);
            break;
        }
        if (OnUDPSendBuffer) {
            OnUDPSendBuffer(*this, frame.Ip, frame.Port, frame.Bytes, false);
        }
        if (frame.Bytes.size() > 28) {
            upBytes_ += static_cast<std::int64_t>(frame.Bytes.size()) - 28;
        }
    }
}

// ---------------------------------------------------------------- peers

void TTaskManager::ProcessPeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    // The piece's declared length must be what the datagram holds.
    constexpr std::size_t kPieceHead = 31;
    // Bytes 29 and 30 hold the piece length low byte first, and it must equal body.size()-31. For
    // example, a 1031-byte body must carry 0xE8, 0x03 (1000) there; any other body is dropped.
    if (!active_.load() || body.size() > kDataBodyMax || body.size() < kPieceHead ||
        (std::to_integer<std::size_t>(body[29]) | (std::to_integer<std::size_t>(body[30]) << 8)) !=
            body.size() - kPieceHead) {
        return;
    }
    // Straight to its task when nothing queued is before it and the engine
    // thread is not at the list: no copy and no hand-over, and the next
    // request leaves from here. Otherwise queued for the engine thread,
    // which also keeps it while the download budget is spent.
    if (inboundCount_.load() == 0 && downBudget_.load() > 0) {
        const std::unique_lock list(listLock_, std::try_to_lock);
        if (list.owns_lock() && inboundCount_.load() == 0 && !terminate_.load()) {
            if (DeliverPeerData(body, ip, port)) {
                downBudget_.fetch_sub(1);
            }
            return;
        }
    }
    // If no buffer is free, the frame is dropped without notice.
    std::byte* buffer = nullptr;
    if (!inbound_.AllocBuffer(buffer)) {
        return;
    }
    TCmdStream stream;
    stream.InitWrite(buffer, static_cast<std::int32_t>(kDataBufferSize));
    stream.WriteCardinal(ip);
    stream.WriteWord(port);
    stream.WriteWord(static_cast<std::uint16_t>(body.size()));
    stream.WriteBuffer(body);
    // The count rises before Push so that a concurrent direct delivery cannot overtake a frame
    // about to enter the queue. It is undone if Push fails.
    ++inboundCount_;
    if (!inbound_.Push(buffer)) {
        --inboundCount_;
        inbound_.FreeBuffer(buffer);
        return;
    }
    // Only the false-to-true change of the flag wakes the engine, so a burst of frames costs one
    // notification.
    if (!inboundPending_.exchange(true)) {
        // The lock orders this against the engine's look at the flag.
        { const std::lock_guard wake(engineWakeLock_); }
        engineWake_.notify_one();
    }
}

// Piece requests, file queries and progress reports go through uploadCommands_. HandleHere handles
// the command on this thread and marks it handled on every exit. DrainHere marks it handled
// without processing this payload here. Stopped processes it without the queue. Queued leaves it
// to the queue.
void TTaskManager::ProcessPeerCommand(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                                      std::span<const std::byte> payload) {
    if (!active_.load()) {
        return;
    }
    if (code == CMD_FILE_QUERY_EX || code == CMD_FILE_QUERY || code == CMD_PIECE_REQUEST ||
        code == CMD_PROGRESS_REPORT) {
        // In turn with other senders' (a relay of a server's comes at once);
        // outside the task list lock: the upload list lock comes first.
        if (code == CMD_FILE_QUERY_EX && IsServerAddress(ip, port)) {
            ProcessUploadCommand(code, port, ip, payload);
            return;
        }
        switch (uploadCommands_.Offer(code, ip, port, payload)) {
        case TUploadRequestQueue::TOffer::Queued:
            return;
        case TUploadRequestQueue::TOffer::HandleHere: {
            // The destructor calls Handled even if ProcessUploadCommand throws.
            struct THandled {
                TUploadRequestQueue& Queue;
                ~THandled() { Queue.Handled(); }
            } handled{uploadCommands_};
            ProcessUploadCommand(code, port, ip, payload);
            return;
        }
        case TUploadRequestQueue::TOffer::DrainHere:
            uploadCommands_.Handled();
            return;
        case TUploadRequestQueue::TOffer::Stopped:
            ProcessUploadCommand(code, port, ip, payload);
            return;
        }
        return;
    }
    const std::size_t size = payload.size();
    // A bitmap is larger than its request: only an address that asked for the
    // file gets one, so nobody can aim the answers at someone else. Asked
    // before the task list lock, which comes after the upload list lock.
    if (code == CMD_BITMAP_REQUEST && (size < 28 || !BitmapWanted(ip, port, DigestAt(payload, 8)))) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    // With no OnIsServerAddress callback, every sender counts as a server.
    auto fromServer = [&] { return !OnIsServerAddress || OnIsServerAddress(*this, ip, port); };
    const TListGuard guard(listLock_);
    switch (code) {
    case CMD_FILE_QUERY_ANSWER:
        // The answer carries the digest at 4, the user id at 32, the kind at 36 and a short-string
        // tag field at 38. Kind 2 falls back to a lookup by that tag when the digest finds no
        // task.
        if (size >= 294) {
            stream.Seek(32, TCmdStream::soBeginning);
            const std::uint32_t userId = stream.ReadCardinal();
            const std::uint8_t kind = stream.ReadByte();
            if (userId == 0) {
                break;
            }
            TDownTask* task = FindTaskByHash(DigestAt(payload, 4));
            if (task == nullptr && kind == 2) {
                std::array<std::byte, kShortStringFieldSize> field{};
                std::copy_n(payload.begin() + 38, field.size(), field.begin());
                task = FindTaskByTag(ReadShortString(field));
            }
            if (task != nullptr) {
                task->PeerAnswer(payload, ip, port);
            }
        }
        break;
    case CMD_PEER_LIST:
        if (size >= 25 && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->PeerListReceived(payload);
            }
        }
        break;
    case CMD_SOURCE_LIST:
        if (size >= 26 && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->ServerSourceListReceived(payload);
            }
        }
        break;
    case CMD_URL_LOOKUP_ANSWER:
        if (size >= 73 && fromServer()) {
            if (TDownTask* task = FindTaskByUrlHash(DigestAt(payload, 4))) {
                task->UrlLookupAnswer(payload);
            }
        }
        break;
    case CMD_BITMAP_REQUEST:
        if (size >= 28) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 8))) {
                std::vector<std::uint8_t> bitmap;
                TSHA1Digest hash{};
                {
                    const std::lock_guard taskLock(task->TaskLock());
                    bitmap = task->FileManager().SegmentBitmap();
                    hash = task->FileManager().Param().FileHash;
                }
                // The reply is laid out as code, zero word, own user id, 20-byte file hash, zero
                // cardinal, then the bitmap length and the bitmap: 36 bytes of header. The bitmap
                // and hash are copied under the task lock, and the send happens after that lock is
                // released.
                std::vector<std::byte> reply(36 + bitmap.size());
                TCmdStream out;
                out.InitWrite(reply);
                out.WriteWord(CMD_BITMAP);
                out.WriteWord(0);
                out.WriteCardinal(SelfInfo().UserId);
                out.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
                out.WriteCardinal(0);
                out.WriteInteger(static_cast<std::int32_t>(bitmap.size()));
                out.WriteBuffer(bitmap.data(), static_cast<std::int32_t>(bitmap.size()));
                SendCommand(ip, port, out.Bytes());
            }
        }
        break;
    case CMD_BITMAP:
        if (size >= 32) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 8))) {
                task->PeerBitmap(payload);
            }
        }
        break;
    case CMD_SEGMENT_HASHES:
        if (size >= 44 && SegmentHashCheck.load() && fromServer()) {
            if (TDownTask* task = FindTaskByHash(DigestAt(payload, 4))) {
                task->SegmentHashesReceived(payload);
            }
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- used by tasks

bool TTaskManager::SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    // Returns false when no callback is set. The true flag marks a command, while data frames pass
    // false.
    return OnUDPSendBuffer && OnUDPSendBuffer(*this, ip, port, buffer, true);
}

// Reads the first two bytes as a little-endian command code; payloads shorter than 2 bytes never
// match.
bool TTaskManager::HandledWithoutWaiting(std::span<const std::byte> payload) {
    return payload.size() >= 2 && (std::to_integer<std::uint16_t>(payload[0]) |
                                   (std::to_integer<std::uint16_t>(payload[1]) << 8U)) == CMD_PIECE_REQUEST;
}

// A one-frame batch, so the budget and queue ordering apply alike.
bool TTaskManager::SendData(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    const std::array<std::span<const std::byte>, 1> frames{buffer};
    return SendDataBatch(ip, port, frames);
}

// A batch to our own first address is sent whole, though it still draws on the budget. Otherwise
// budget is drawn only while the queue is empty, and frames past it queue in order. For example, 5
// frames with an empty queue and budget 3 send 3 now and queue 2. The result is true only if every
// frame was handed over or queued.
bool TTaskManager::SendDataBatch(std::uint32_t ip, std::uint16_t port,
                                 std::span<const std::span<const std::byte>> frames) {
    const auto count = static_cast<std::int32_t>(frames.size());
    // Each frame takes one unit of the upload budget. While frames wait, new
    // ones queue behind them: only the queues' turns hand out the budget then.
    const bool ownAddress = ip == SelfInfo().FirstIp;
    const auto inBudget =
        ownAddress || outbound_.Empty() ? static_cast<std::size_t>(TakeUpBudget(count)) : std::size_t{0};
    const std::size_t now = ownAddress ? frames.size() : inBudget;
    for (std::size_t i = 0; i < inBudget; ++i) {
        if (frames[i].size() > 28) {
            upBytes_ += static_cast<std::int64_t>(frames[i].size()) - 28;
        }
    }
    bool handed = true;
    if (now > 0) {
        const auto direct = frames.first(now);
        if (OnUDPSendBatch) {
            handed = OnUDPSendBatch(*this, ip, port, direct) == direct.size();
        } else {
            for (const auto frame : direct) {
                // The send is called before the && with handed, so an earlier failure does not
                // skip later frames.
                handed = OnUDPSendBuffer && OnUDPSendBuffer(*this, ip, port, frame, false) && handed;
            }
        }
    }
    for (const auto frame : frames.subspan(now)) {
        // Each frame is queued even after a failure, for the same reason.
        handed = QueueOutbound(ip, port, frame) && handed;
    }
    return handed;
}

bool TTaskManager::QueueOutbound(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> buffer) {
    // Frames longer than kDataBodyMax are refused rather than queued.
    return buffer.size() <= kDataBodyMax && outbound_.Push(ip, port, buffer);
}

// True when this address got a complete or partial answer for the digest lately, or already has an
// upload of that file. The first check uses the raw digest, so a by-name query counts here only
// through the upload list.
bool TTaskManager::BitmapWanted(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& digest) {
    if (QueriedRecently(ip, port, digest)) {
        return true;
    }
    const TListGuard guard(upListLock_);
    return std::any_of(upTasks_.begin(), upTasks_.end(), [&](const auto& task) {
        const TUpRequester& requester = task->Requester();
        return requester.Ip == ip && requester.Port == port && SameDigest(task->FileHash(), digest);
    });
}

} // namespace ravix
