// Peer sources of a download and the index-server queries. The peer protocol
// (queries 16 and 17, piece requests) arrives with the UDP session; until then
// the data model, the bookkeeping and the handlers are here, and every message
// to a server goes through OnGetCmdAddr and OnUDPSendBuffer, which do nothing
// while unset.

#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

constexpr std::uint32_t kPeerRetryInterval = 3000;

TSHA1Digest ReadDigest(TCmdStream& stream) {
    TSHA1Digest digest{};
    stream.ReadBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
    return digest;
}

bool StateTakesPeers(TTaskState state) {
    return state == TTaskState::Waiting || state == TTaskState::Connecting ||
           state == TTaskState::Downloading;
}

} // namespace

bool TDownTask::SendToServer(std::uint32_t key, std::uint16_t group, std::span<const std::byte> message) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    return manager_.GetCmdAddr(key, group, ip, port) && manager_.SendCommand(ip, port, message);
}

// ---------------------------------------------------------------- queries

void TDownTask::QueryPeerList() {
    if (complete_.load() || peerQuery_.Waiting) {
        return;
    }
    peerQuery_.Waiting = true;
    const TSHA1Digest hash = fileManager_->Param().FileHash;
    if (IsZeroDigest(hash)) {
        return; // the flag times out after 10 s
    }
    ++peerQuery_.Total;
    std::array<std::byte, 33> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_PEER_LIST_QUERY);
    stream.WriteWord(0);
    const TSelfInfo self = manager_.SelfInfo();
    stream.WriteCardinal(self.UserId);
    stream.WriteByte(self.NatType);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    stream.WriteInteger(manager_.SourceHint);
    SendToServer(DigestByteSum(hash), kGroupPeerList, stream.Bytes());
    peerQuery_.SentTick = GetTickCount();
}

void TDownTask::QueryServerSources() {
    const TSHA1Digest hash = fileManager_->Param().FileHash;
    if (complete_.load() || IsZeroDigest(hash) || serverQuery_.Waiting) {
        return;
    }
    serverQuery_.Waiting = true;
    ++serverQuery_.Total;
    std::array<std::byte, 24> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_SOURCE_LIST_QUERY);
    stream.WriteWord(0);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    SendToServer(DigestByteSum(hash), kGroupServerSources, stream.Bytes());
    serverQuery_.SentTick = GetTickCount();
}

void TDownTask::QueryUrlLookup() {
    const TDownTaskParam& param = fileManager_->Param();
    if (!IsZeroDigest(param.FileHash) || urlQuery_.Answered || param.SourceUrl.empty() || urlQuery_.Waiting) {
        return;
    }
    const TSHA1Digest urlHash = UrlHash();
    urlQuery_.Waiting = true;
    ++urlQuery_.Count;
    std::array<std::byte, 32> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_URL_LOOKUP);
    stream.WriteWord(0);
    stream.WriteBuffer(urlHash.data(), static_cast<std::int32_t>(urlHash.size()));
    stream.WriteInt64(param.FileSize);
    SendToServer(DigestByteSum(urlHash), kGroupUrlLookup, stream.Bytes());
    urlQuery_.SentTick = GetTickCount();
}

void TDownTask::QuerySegmentHashes() {
    TFileManager& fm = *fileManager_;
    const TDownTaskParam& param = fm.Param();
    constexpr std::int32_t kMaxQueries = 6;
    if (!manager_.SegmentHashCheck.load() || !fm.HasBlockMap() || IsZeroDigest(param.FileHash) ||
        fm.AllSegHashesKnown() || segHashCount_ >= kMaxQueries ||
        (segHashAsked_ && TicksSince(segHashTick_) < 10000)) {
        return;
    }
    const std::int32_t count = fm.SegmentCount();
    std::int32_t first = 0;
    while (first < count && !IsZeroDigest(fm.Segment(first).ExpectedHash)) {
        ++first;
    }
    if (first >= count) {
        return;
    }
    std::int32_t last = first;
    while (last + 1 < count && IsZeroDigest(fm.Segment(last + 1).ExpectedHash)) {
        ++last;
    }
    segHashAsked_ = true;
    segHashTick_ = GetTickCount();
    ++segHashCount_;
    std::array<std::byte, 40> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_SEGMENT_HASH_QUERY);
    stream.WriteWord(0);
    stream.WriteBuffer(param.FileHash.data(), static_cast<std::int32_t>(param.FileHash.size()));
    stream.WriteInt64(param.FileSize);
    stream.WriteInteger(first);
    stream.WriteInteger(last);
    SendToServer(DigestByteSum(param.FileHash), kGroupSegmentHashes, stream.Bytes());
}

// ---------------------------------------------------------------- peer sources

void TDownTask::DropPeerSources() {
    for (TPeerSource& peer : peerSources_) {
        for (const TRequestWindow& window : peer.Windows) {
            for (std::int32_t i = 0; i < window.Count; ++i) {
                const auto& entry = window.Entries[static_cast<std::size_t>(i)];
                if (entry.Mark == 1 && fileManager_->PieceState(entry.Piece) == kPieceRequested) {
                    fileManager_->MarkPiece(entry.Piece, kPieceFree);
                }
            }
        }
    }
    peerSources_.clear();
}

std::int32_t TDownTask::PeerSourcePass() {
    const std::uint32_t now = GetTickCount();
    const auto limit = static_cast<std::size_t>(std::max(0, manager_.MaxSourceCount.load()));
    if (peerQuery_.Waiting && TicksBetween(peerQuery_.SentTick, now) > 10000) {
        ++peerQuery_.Unanswered;
        peerQuery_.Waiting = false;
        if (peerQuery_.Unanswered > 3) {
            peerQuery_.NextDue = now + 120000;
        } else {
            QueryPeerList();
        }
    }
    if (TickDeadlineReached(peerQuery_.NextDue, now)) {
        peerQuery_.NextDue = now + static_cast<std::uint32_t>(peerQuery_.Total + 1) * 300000U;
        if (peerSources_.size() < limit && peerCandidates_.empty()) {
            QueryPeerList();
        }
    }
    const TTaskState state = State();
    if (StateTakesPeers(state) && peerSources_.size() < limit) {
        if (!peerCandidates_.empty()) {
            while (peerSources_.size() < limit && !peerCandidates_.empty()) {
                const TPeerRecord record = peerCandidates_.back();
                peerCandidates_.pop_back();
                const bool known = std::any_of(peerSources_.begin(), peerSources_.end(),
                                               [&](const auto& p) { return p.Peer.UserId == record.UserId; });
                if (known) {
                    continue;
                }
                TPeerSource peer;
                peer.Peer = record;
                peer.UseSecond = record.FirstIp == manager_.SelfInfo().FirstIp;
                peer.State = peer.UseSecond || record.NatType < 2 ? 1 : 0;
                peerSources_.push_back(std::move(peer));
            }
        } else if (peerSources_.empty()) {
            if ((peerQuery_.Total < manager_.MaxSeaFileCount.load() &&
                 (peerQuery_.Total == 0 || peerQuery_.LastFull)) ||
                peerQuery_.Waiting) {
                if (state != TTaskState::Connecting && state != TTaskState::Downloading) {
                    SetState(TTaskState::Connecting);
                }
            } else {
                peerQuery_.NextDue = now + 300000;
                if (serverQuery_.Answered && !serverQuery_.Waiting && serverCandidates_.empty() &&
                    peerCandidates_.empty() && serverSources_.empty() && state != TTaskState::Downloading) {
                    SetState(TTaskState::Waiting);
                }
            }
        }
    }
    return static_cast<std::int32_t>(peerSources_.size());
}

void TDownTask::PeerTimerStep() {
    const std::uint32_t now = GetTickCount();
    const std::int32_t limit = manager_.MaxSourceCount.load();
    const auto downloading = static_cast<std::int32_t>(
        std::count_if(peerSources_.begin(), peerSources_.end(), [](const auto& p) { return p.State == 3; }));
    for (std::size_t i = peerSources_.size(); i-- > 0;) {
        TPeerSource& peer = peerSources_[i];
        if (!TickDeadlineReached(peer.Deadline, now)) {
            continue;
        }
        bool drop = false;
        switch (peer.State) {
        case 2:
            peer.Deadline = now + kPeerRetryInterval;
            peer.Retries = 0;
            if (downloading < limit) {
                peer.State = 3; // its first piece request goes out with the peer protocol
            }
            continue;
        case 3:
            if (peer.StartTick == 0) {
                peer.StartTick = now | 1U;
            }
            [[fallthrough]];
        default:
            ++peer.Retries;
            drop = peer.Retries > 3;
            break;
        }
        if (drop) {
            std::vector<TPeerSource> dropped;
            dropped.push_back(std::move(peer));
            peerSources_.erase(peerSources_.begin() + static_cast<std::ptrdiff_t>(i));
            std::swap(dropped, peerSources_);
            DropPeerSources(); // releases the dropped peer's requested pieces
            std::swap(dropped, peerSources_);
            continue;
        }
        peer.Deadline = now + kPeerRetryInterval;
    }
}

// ---------------------------------------------------------------- handlers

void TDownTask::PeerAnswer(std::span<const std::byte> payload, std::uint32_t ip, std::uint16_t port) {
    const TGuard guard(lock_);
    if (payload.size() < 294 || !StateTakesPeers(State()) || complete_.load()) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(32, TCmdStream::soBeginning);
    const std::uint32_t userId = stream.ReadCardinal();
    stream.Seek(37, TCmdStream::soBeginning);
    const std::uint8_t answer = stream.ReadByte();
    std::array<std::byte, kShortStringFieldSize> nameField{};
    std::copy_n(payload.begin() + 38, nameField.size(), nameField.begin());
    const std::string name = SplitPath(ReadShortString(nameField)).File;
    if (manager_.AutoGetBestName.load() && fileManager_->Param().DownType != 1) {
        VoteFileName(name);
    }
    const auto it = std::find_if(peerSources_.begin(), peerSources_.end(),
                                 [&](const auto& p) { return p.Peer.UserId == userId; });
    if (it == peerSources_.end()) {
        return;
    }
    if (answer == 0 || answer == 4) {
        it->Deadline = 0;
        it->Retries = 0;
        it->State = 2;
        it->Partial = answer == 4;
        if (port != it->Peer.FirstPort) {
            it->Peer.FirstIp = ip;
            it->Peer.FirstPort = port;
        }
        const std::size_t bitmapBytes = static_cast<std::size_t>(fileManager_->SegmentCount() + 7) / 8;
        if (payload.size() - 294 == bitmapBytes && bitmapBytes > 0) {
            it->Bitmap.assign(reinterpret_cast<const std::uint8_t*>(payload.data()) + 294,
                              reinterpret_cast<const std::uint8_t*>(payload.data()) + payload.size());
        } else {
            it->HasAll = true;
        }
        return;
    }
    std::vector<TPeerSource> dropped;
    dropped.push_back(std::move(*it));
    peerSources_.erase(it);
    std::swap(dropped, peerSources_);
    DropPeerSources();
    std::swap(dropped, peerSources_);
}

void TDownTask::PeerListReceived(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    if (payload.size() < 25) {
        return;
    }
    ++peerListsReceived_;
    peerQuery_.Unanswered = 0;
    peerQuery_.Waiting = false;
    if (complete_.load()) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(25, TCmdStream::soBeginning);
    std::int32_t records = 0;
    while (stream.Size() - stream.Position() >= static_cast<std::int32_t>(TPeerRecord::kSize)) {
        TPeerRecord r;
        r.UserId = stream.ReadCardinal();
        r.FirstIp = stream.ReadCardinal();
        r.FirstPort = stream.ReadWord();
        r.SecondIp = stream.ReadCardinal();
        r.SecondPort = stream.ReadWord();
        r.Unused1 = stream.ReadCardinal();
        r.ServerIp = stream.ReadCardinal();
        r.ServerPort = stream.ReadWord();
        r.Unused2 = stream.ReadWord();
        r.NatType = stream.ReadByte();
        if (r.UserId == 0 || r.UserId == manager_.SelfInfo().UserId || r.NatType > 4 || r.FirstPort == 0 ||
            r.FirstIp == 0) {
            break;
        }
        ++records;
        if (r.NatType < 2) {
            peerCandidates_.insert(peerCandidates_.begin(), r);
        } else {
            peerCandidates_.push_back(r);
        }
        const TTaskState state = State();
        if ((state == TTaskState::Waiting || state == TTaskState::Initializing) && SlotFree()) {
            SetState(TTaskState::Connecting);
        }
    }
    peerQuery_.LastFull = records >= 40;
    if (peerQuery_.Total >= manager_.MaxSeaFileCount.load() || records < 40) {
        peerQuery_.NextDue = GetTickCount() + 300000;
    }
}

void TDownTask::ServerSourceListReceived(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    if (payload.size() < 26) {
        return;
    }
    ++serverListsReceived_;
    serverQuery_.Answered = true;
    serverQuery_.Waiting = false;
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(25, TCmdStream::soBeginning);
    const std::uint8_t count = stream.ReadByte();
    if (count > 100) {
        return;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        TP2SSourceInfo info;
        info.Url = stream.ReadString();
        info.Referer = stream.ReadString();
        if (info.Url.empty()) {
            break;
        }
        info.ResolvedUrl = info.Url;
        info.RangeOk = true;
        AddServerSource(info, false);
    }
}

void TDownTask::UrlLookupAnswer(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    if (payload.size() < 73) {
        return;
    }
    urlQuery_.Waiting = false;
    urlQuery_.Count = 0;
    urlQuery_.Answered = true;
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(24, TCmdStream::soBeginning);
    const std::int64_t size = stream.ReadInt64();
    stream.Seek(33, TCmdStream::soBeginning);
    const TSHA1Digest fileHash = ReadDigest(stream);
    const TSHA1Digest sampleHash = ReadDigest(stream);
    TDownTaskParam& param = fileManager_->Param();
    if (complete_.load() || (param.FileSize != 0 && param.FileSize != size) || IsZeroDigest(fileHash) ||
        size == 0) {
        return;
    }
    param.FileHash = fileHash;
    param.SampleHash = sampleHash;
    param.FileSize = size;
    QueryPeerList();
    QuerySegmentHashes();
}

void TDownTask::SegmentHashesReceived(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    if (payload.size() < 44 || !manager_.SegmentHashCheck.load()) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(24, TCmdStream::soBeginning);
    const std::int64_t size = stream.ReadInt64();
    const std::int32_t first = stream.ReadInteger();
    const std::int32_t last = stream.ReadInteger();
    const std::int32_t count = stream.ReadInteger();
    if (size != fileManager_->Param().FileSize || first < 0 || last < first) {
        return;
    }
    const std::int64_t expected = 44 + 20 * (static_cast<std::int64_t>(last) - first + 1);
    if (static_cast<std::int64_t>(payload.size()) != expected) {
        return;
    }
    fileManager_->SetExpectedHashes(first, last, count, stream);
}

void TDownTask::PeerBitmap(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    if (payload.size() < 36 || !StateTakesPeers(State())) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    stream.Seek(4, TCmdStream::soBeginning);
    const std::uint32_t userId = stream.ReadCardinal();
    stream.Seek(32, TCmdStream::soBeginning);
    const std::int32_t length = stream.ReadInteger();
    const auto bitmapBytes = static_cast<std::int32_t>((fileManager_->SegmentCount() + 7) / 8);
    if (length != bitmapBytes ||
        static_cast<std::int64_t>(payload.size()) < 36 + static_cast<std::int64_t>(length)) {
        return;
    }
    for (TPeerSource& peer : peerSources_) {
        if (peer.Peer.UserId == userId && !peer.Bitmap.empty()) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data()) + 36;
            peer.Bitmap.assign(bytes, bytes + length);
        }
    }
}

void TDownTask::PeerData(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    const TGuard guard(lock_);
    if (!StateTakesPeers(State()) || complete_.load()) {
        return;
    }
    if (taskBudget_.load() > 0) {
        taskBudget_.fetch_sub(1);
        ProcessPeerPiece(body, ip, port);
        return;
    }
    if (body.size() > kDataBodyMax) {
        return;
    }
    if (peerQueue_ == nullptr) {
        peerQueue_ = std::make_unique<TStaticBufferQueue>(kDataBufferSize, 256);
    }
    std::byte* buffer = nullptr;
    if (!peerQueue_->AllocBuffer(buffer)) {
        return;
    }
    TCmdStream stream;
    stream.InitWrite(buffer, static_cast<std::int32_t>(kDataBufferSize));
    stream.WriteCardinal(ip);
    stream.WriteWord(port);
    stream.WriteWord(static_cast<std::uint16_t>(body.size()));
    stream.WriteBuffer(body);
    if (!peerQueue_->Push(buffer)) {
        peerQueue_->FreeBuffer(buffer);
    }
}

void TDownTask::ProcessQueuedData() {
    const TGuard guard(lock_);
    if (peerQueue_ == nullptr) {
        return;
    }
    std::byte* buffer = nullptr;
    while (taskBudget_.load() > 0 && peerQueue_->Pop(buffer)) {
        TCmdStream stream;
        stream.InitRead(buffer, static_cast<std::int32_t>(kDataBufferSize));
        const std::uint32_t ip = stream.ReadCardinal();
        const std::uint16_t port = stream.ReadWord();
        const std::uint16_t length = std::min<std::uint16_t>(stream.ReadWord(), kDataBodyMax);
        taskBudget_.fetch_sub(1);
        if (StateTakesPeers(State()) && !complete_.load()) {
            ProcessPeerPiece(std::span<const std::byte>(buffer + 8, length), ip, port);
        }
        peerQueue_->FreeBuffer(buffer);
    }
}

void TDownTask::ProcessPeerPiece(std::span<const std::byte> body, std::uint32_t ip, std::uint16_t port) {
    constexpr std::size_t kHead = 31;
    if (body.size() < kHead) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(body);
    stream.Seek(20, TCmdStream::soBeginning);
    const std::uint32_t userId = stream.ReadCardinal();
    stream.Seek(25, TCmdStream::soBeginning);
    const std::int32_t piece = stream.ReadInteger();
    const std::uint16_t length = stream.ReadWord();
    const auto it = std::find_if(peerSources_.begin(), peerSources_.end(),
                                 [&](const auto& p) { return p.Peer.UserId == userId; });
    if (it == peerSources_.end()) {
        return;
    }
    TFileManager& fm = *fileManager_;
    const std::int64_t fileSize = fm.Param().FileSize;
    const std::int64_t pieceCount = fm.PieceCount();
    const std::int64_t tail = fileSize % kPieceSize;
    const std::int64_t pieceLength = piece == pieceCount - 1 && tail != 0 ? tail : kPieceSize;
    // A piece that is not whole would be marked finished with bytes missing.
    if (piece < 0 || piece >= pieceCount || length < 1 || length != pieceLength ||
        kHead + length > body.size()) {
        std::vector<TPeerSource> dropped;
        dropped.push_back(std::move(*it));
        peerSources_.erase(it);
        std::swap(dropped, peerSources_);
        DropPeerSources();
        std::swap(dropped, peerSources_);
        return;
    }
    const std::uint32_t now = GetTickCount();
    lastDataTick_ = now;
    ++piecesReceived_;
    if (State() != TTaskState::Downloading) {
        SetState(TTaskState::Downloading);
    }
    TPeerSource& peer = *it;
    if (port != peer.Peer.FirstPort) {
        peer.Peer.FirstIp = ip;
        peer.Peer.FirstPort = port;
    }
    peer.Deadline = now + kPeerRetryInterval;
    peer.Retries = 0;
    peer.State = 3;
    if (fm.PieceState(piece) == kPieceFinished) {
        ++duplicatePieces_;
    } else if (fm.WriteData(body.subspan(kHead, length), static_cast<std::int64_t>(piece) * kPieceSize) &&
               fm.MarkPiece(piece, kPieceFinished)) {
        downloadedBytes_ += length;
        sessionBytes_ += length;
        peerBytes_ += length;
    }
    peer.ReceivedBytes += length;
    for (TRequestWindow& window : peer.Windows) {
        for (std::int32_t i = 0; i < window.Count; ++i) {
            auto& entry = window.Entries[static_cast<std::size_t>(i)];
            if (entry.Piece == piece && entry.Mark == 1) {
                entry.Mark = 255;
                ++window.Received;
            }
        }
    }
    if (RecomputeComplete()) {
        BeginVerification();
    }
}

} // namespace ravix
