// Peer sources of a download: file queries (16 through the peer's server,
// 17 directly), piece requests from two request windows, peer data and
// bitmaps, and the index servers' answers (peer lists, source lists, URL
// look-ups, segment hashes); the queries themselves are in
// DownTaskQueries.cpp. Every message goes through OnGetCmdAddr and
// OnUDPSendBuffer, which do nothing while unset.

#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Milliseconds against GetTickCount: how long a peer has to answer before the timer pass sends
// again and counts a retry.
constexpr std::uint32_t kPeerRetryInterval = 3000;
// A query or request is sent this often without an answer before the peer goes.
constexpr std::int32_t kPeerAttempts = 4;
// Bytes of a piece request before its list of 4-byte piece numbers; a stop request is this head
// alone with its count left at zero.
constexpr std::size_t kPieceRequestHead = 293;
// DownType 3 plays the file while it arrives: its end is fetched first.
constexpr std::int64_t kSequentialTailPieces = 11;

// The second address is used when PeerSourcePass found that the peer's first address equals this
// client's own first address.
std::uint32_t PeerIp(const TPeerSource& peer) {
    return peer.UseSecond ? peer.Peer.SecondIp : peer.Peer.FirstIp;
}

std::uint16_t PeerPort(const TPeerSource& peer) {
    return peer.UseSecond ? peer.Peer.SecondPort : peer.Peer.FirstPort;
}

// The addresses a peer's pieces may come from: the one its requests go to,
// or the one its answer came from.
bool FromPeer(const TPeerSource& peer, std::uint32_t ip, std::uint16_t port) {
    // PeerAnswer may move the first address to where the answer came from, so the two checks can
    // name different addresses.
    return (ip == PeerIp(peer) && port == PeerPort(peer)) ||
           (ip == peer.Peer.FirstIp && port == peer.Peer.FirstPort);
}

// Only entries still marked 1 count; ProcessPeerPiece marks a received entry 255, so a piece
// counts as asked of this peer only until it arrives.
bool RequestedFrom(const TPeerSource& peer, std::int64_t piece) {
    for (const TRequestWindow& window : peer.Windows) {
        for (std::int32_t i = 0; i < window.Count; ++i) {
            const auto& entry = window.Entries[static_cast<std::size_t>(i)];
            if (entry.Piece == piece && entry.Mark == 1) {
                return true;
            }
        }
    }
    return false;
}

bool HasSegment(const TPeerSource& peer, std::int32_t segment) {
    // A peer with no bitmap, or flagged as holding all, has every segment. Otherwise segment 10 is
    // bit 2 of byte 1, and a segment past the bitmap's end counts as missing.
    if (peer.HasAll || peer.Bitmap.empty()) {
        return true;
    }
    const auto byte = static_cast<std::size_t>(segment / 8);
    return byte < peer.Bitmap.size() && ((peer.Bitmap[byte] >> (segment % 8)) & 1U) != 0;
}

void WriteTag(TCmdStream& stream, const std::string& tag) {
    // The tag is written into a zero-filled field of fixed size, so the fields after it keep their
    // offsets whatever the tag's length.
    std::array<std::byte, kShortStringFieldSize> field{};
    WriteShortString(field, tag);
    stream.WriteBuffer(field.data(), static_cast<std::int32_t>(field.size()));
}

TSHA1Digest ReadDigest(TCmdStream& stream) {
    TSHA1Digest digest{};
    stream.ReadBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
    return digest;
}

bool StateTakesPeers(TTaskState state) {
    // Peers are taken on, answered and fed only in these three states.
    return state == TTaskState::Waiting || state == TTaskState::Connecting ||
           state == TTaskState::Downloading;
}

} // namespace

// ---------------------------------------------------------------- peer sources

void TDownTask::ReleasePeerPieces(const TPeerSource& peer) {
    // A piece goes back to free only while it is still marked requested and no other peer's window
    // holds it; finished or reset pieces are left as they are.
    for (const TRequestWindow& window : peer.Windows) {
        for (std::int32_t i = 0; i < window.Count; ++i) {
            const auto& entry = window.Entries[static_cast<std::size_t>(i)];
            if (entry.Mark != 1 || fileManager_->PieceState(entry.Piece) != kPieceRequested) {
                continue;
            }
            // In aggressive mode another peer may have been asked for it too.
            const bool elsewhere =
                std::any_of(peerSources_.begin(), peerSources_.end(), [&](const auto& other) {
                    return &other != &peer && RequestedFrom(other, entry.Piece);
                });
            if (!elsewhere) {
                fileManager_->MarkPiece(entry.Piece, kPieceFree);
            }
        }
    }
}

void TDownTask::DropPeerSources() {
    while (!peerSources_.empty()) {
        // Removing from the back keeps the remaining indexes valid, and each peer still gets its
        // stop request and piece release.
        RemovePeerSource(peerSources_.size() - 1);
    }
}

void TDownTask::RemovePeerSource(std::size_t index) {
    // The peer is moved out before erasing, so its windows can still be released once it is no
    // longer among peerSources_.
    TPeerSource peer = std::move(peerSources_[index]);
    peerSources_.erase(peerSources_.begin() + static_cast<std::ptrdiff_t>(index));
    // Only a peer in state 3, being asked for pieces, gets the empty request, and not while the
    // task shuts down.
    if (peer.State == 3 && !shuttingDown_.load()) {
        SendStopRequest(peer); // the peer frees its upload at once
    }
    ReleasePeerPieces(peer);
}

bool TDownTask::PeersTakeResetSegments() const {
    // Reset segments are left to server sources while any exist, are waiting as candidates, or a
    // resolve runs; only without them may peers take them.
    return serverSources_.empty() && serverCandidates_.empty() && !resolving_.load();
}

// ---------------------------------------------------------------- peer messages

void TDownTask::SendFileQuery(const TPeerSource& peer) {
    const TDownTaskParam& param = fileManager_->Param();
    const TSelfInfo self = manager_.SelfInfo();
    // State 0 is a peer reached on its first address with NatType 2 or more: it gets the extended
    // query, which names the peer and carries this client's own address.
    if (peer.State == 0) {
        std::array<std::byte, 307> message{};
        TCmdStream stream;
        stream.InitWrite(message);
        stream.WriteWord(CMD_FILE_QUERY_EX);
        stream.WriteWord(0);
        stream.WriteCardinal(peer.Peer.UserId);
        stream.WriteCardinal(self.UserId);
        stream.WriteCardinal(self.FirstIp);
        stream.WriteWord(self.FirstPort);
        stream.WriteWord(self.ClientBuild);
        stream.WriteByte(self.NatType);
        stream.WriteByte(0);
        stream.WriteBuffer(param.FileHash.data(), static_cast<std::int32_t>(param.FileHash.size()));
        stream.WriteInt64(param.FileSize);
        stream.WriteByte(param.DownType);
        WriteTag(stream, tag_);
        manager_.SendCommand(PeerIp(peer), PeerPort(peer), message);
        // The peer's server relays it: the peer answers to the address inside.
        if (peer.Peer.ServerIp != 0 && peer.Peer.ServerPort != 0) {
            manager_.SendCommand(peer.Peer.ServerIp, peer.Peer.ServerPort, message);
        }
        return;
    }
    // Peers in other states get the plain query, sent only to their chosen address.
    std::array<std::byte, 296> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_FILE_QUERY);
    stream.WriteWord(0);
    stream.WriteBuffer(param.FileHash.data(), static_cast<std::int32_t>(param.FileHash.size()));
    stream.WriteInt64(param.FileSize);
    stream.WriteCardinal(self.UserId);
    stream.WriteWord(self.ClientBuild);
    stream.WriteByte(self.NatType);
    stream.WriteByte(param.DownType);
    WriteTag(stream, tag_);
    manager_.SendCommand(PeerIp(peer), PeerPort(peer), message);
}

std::int32_t TDownTask::SendPieceRequest(TPeerSource& peer, int which) {
    // The window size follows the peer's current speed. FillWindow first drops entries no longer
    // requested, then tops the window up to that size.
    peer.Window = PeerWindowSize(peer.CurSpeed);
    TRequestWindow& window = peer.Windows[static_cast<std::size_t>(which)];
    FillWindow(peer, window, peer.Window);
    // Complete: the scheduling pass begins the verification.
    if (fileManager_->AllFinished()) {
        return 0;
    }
    const auto begin = window.Entries.begin();
    // Entries are sent in ascending piece order.
    std::sort(begin, begin + window.Count, [](const auto& a, const auto& b) { return a.Piece < b.Piece; });
    std::array<std::byte, kPieceRequestHead + 4 * TRequestWindow::kEntries> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    WritePieceRequestHead(stream);
    std::uint8_t count = 0;
    for (std::int32_t i = 0; i < window.Count; ++i) {
        const auto& entry = window.Entries[static_cast<std::size_t>(i)];
        if (entry.Mark == 1) {
            stream.WriteInteger(entry.Piece);
            ++count;
        }
    }
    if (count == 0) {
        return 0; // a request without pieces would end the peer's upload
    }
    // The count byte sits at offset 36 of the head and is filled in once known. Only the head and
    // the count entries go out: five pieces send 293 + 20 = 313 bytes.
    message[36] = static_cast<std::byte>(count);
    manager_.SendCommand(PeerIp(peer), PeerPort(peer),
                         std::span<const std::byte>(message).first(kPieceRequestHead + 4U * count));
    // Counts pieces asked for, including repeats of the same piece.
    piecesRequested_ += count;
    return count;
}

void TDownTask::WritePieceRequestHead(TCmdStream& stream) const {
    const TDownTaskParam& param = fileManager_->Param();
    stream.WriteWord(CMD_PIECE_REQUEST);
    stream.WriteWord(0);
    stream.WriteBuffer(param.FileHash.data(), static_cast<std::int32_t>(param.FileHash.size()));
    stream.WriteCardinal(manager_.SelfInfo().UserId);
    stream.WriteCardinal(0);
    stream.WriteWord(0);
    stream.WriteByte(manager_.SelfInfo().NatType);
    stream.WriteByte(param.DownType);
    stream.WriteByte(0); // the count, written once the entries are
    WriteTag(stream, tag_);
}

void TDownTask::SendStopRequest(const TPeerSource& peer) {
    // A stop request is the bare head with its count left at zero.
    std::array<std::byte, kPieceRequestHead> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    WritePieceRequestHead(stream);
    manager_.SendCommand(PeerIp(peer), PeerPort(peer), message);
}

void TDownTask::SendBitmapRequest(const TPeerSource& peer) {
    const TSHA1Digest& hash = fileManager_->Param().FileHash;
    // 28 bytes: command, zero word, this client's user id and the file digest.
    std::array<std::byte, 28> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_BITMAP_REQUEST);
    stream.WriteWord(0);
    stream.WriteCardinal(manager_.SelfInfo().UserId);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    manager_.SendCommand(PeerIp(peer), PeerPort(peer), message);
}

// ---------------------------------------------------------------- request windows

bool TDownTask::AddWindowPiece(TPeerSource& peer, TRequestWindow& window, std::int64_t piece,
                               bool aggressive) {
    // A piece is skipped when finished, already in one of this peer's windows, or requested
    // elsewhere outside aggressive mode. In aggressive mode a requested piece may be asked again
    // of this peer.
    const std::uint8_t state = fileManager_->PieceState(piece);
    if (state == kPieceFinished || (state == kPieceRequested && !aggressive) || RequestedFrom(peer, piece)) {
        return false;
    }
    // Only a free piece changes state; a piece taken in aggressive mode stays requested.
    if (state == kPieceFree) {
        fileManager_->MarkPiece(piece, kPieceRequested);
    }
    // The entry holds the piece as a 32-bit number with mark 1 for asked. Each addition puts the
    // peer in state 3 and restarts its deadline and retry count.
    window.Entries[static_cast<std::size_t>(window.Count)] = {static_cast<std::int32_t>(piece), 1};
    ++window.Count;
    peer.State = 3;
    peer.Deadline = GetTickCount() + kPeerRetryInterval;
    peer.Retries = 0;
    return true;
}

bool TDownTask::WalkPeerSegment(TPeerSource& peer, TRequestWindow& window, std::int64_t size,
                                std::int32_t segment, bool aggressive, std::int32_t& added) {
    TFileManager& fm = *fileManager_;
    const TSegment& s = fm.Segment(segment);
    // A segment's pieces are numbered from segment * PiecesPerSegment, and the walk starts at
    // LeadingRun. Segment 2 with 16 pieces per segment and LeadingRun 5 begins at piece 37.
    const std::int64_t base = static_cast<std::int64_t>(segment) * fm.PiecesPerSegment();
    for (std::int32_t local = s.LeadingRun; local < s.PieceCount && window.Count < size; ++local) {
        if (AddWindowPiece(peer, window, base + local, aggressive)) {
            ++added;
        }
    }
    // True lets the caller go on to another segment: the window still has room and the file is not
    // complete.
    return window.Count < size && !fm.AllFinished();
}

void TDownTask::FillWindow(TPeerSource& peer, TRequestWindow& window, std::int64_t size) {
    TFileManager& fm = *fileManager_;
    // The window holds at least 1 and at most kEntries pieces.
    size = std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(TRequestWindow::kEntries));
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < window.Count; ++i) {
        const auto entry = window.Entries[static_cast<std::size_t>(i)];
        // A piece whose segment was reset meanwhile is free again: not ours any more.
        if (entry.Mark == 1 && fm.PieceState(entry.Piece) == kPieceRequested) {
            window.Entries[static_cast<std::size_t>(kept++)] = entry;
        }
    }
    window.Count = kept;
    // Received restarts because the window is about to be sent as a new request.
    window.Received = 0;
    // Nothing is added while the window is already full or the block map is not there yet.
    if (window.Count >= size || !fm.HasBlockMap()) {
        return;
    }
    const bool takeReset = PeersTakeResetSegments();
    const int mode = SchedulingMode();
    std::int32_t added = 0;
    // First pass takes only free pieces; if the window is still short, a second, aggressive pass
    // may repeat pieces already requested from other peers. The loop leaves only through the
    // returns inside.
    for (bool aggressive = false;; aggressive = true) {
        if (fm.Param().DownType == 3) {
            const std::int64_t pieces = fm.PieceCount();
            // The last kSequentialTailPieces pieces are tried from the end backwards: with 100
            // pieces, pieces 99 down to 89.
            for (std::int64_t piece = pieces - 1;
                 piece >= std::max<std::int64_t>(0, pieces - kSequentialTailPieces) && window.Count < size;
                 --piece) {
                if (AddWindowPiece(peer, window, piece, aggressive)) {
                    ++added;
                }
            }
        }
        std::int32_t examined = 0;
        // Segment numbers past the current count are dropped before any is used as an index, so a
        // shrunk segment table is never read past its end.
        std::erase_if(peerSegments_, [&](std::int32_t segment) { return segment >= fm.SegmentCount(); });
        const std::vector<std::int32_t> inWork = peerSegments_;
        for (const std::int32_t segment : inWork) {
            const TSegment& s = fm.Segment(segment);
            // Segments already in work are tried first. It skips finished ones, reset ones peers
            // may not take, and those the peer's bitmap lacks.
            if (s.Finished() || (s.ResetMark && !takeReset) || !HasSegment(peer, segment)) {
                continue;
            }
            ++examined;
            if (!WalkPeerSegment(peer, window, size, segment, aggressive, added)) {
                break;
            }
        }
        // Finished segments leave the in-work list.
        std::erase_if(peerSegments_, [&](std::int32_t segment) { return fm.Segment(segment).Finished(); });
        if (window.Count >= size || fm.AllFinished()) {
            return;
        }
        // A peer without the whole file gets no new segment once more than three in-work segments
        // it holds were examined. If nothing was added for it, it goes to state 4.
        if (examined > 3 && !peer.HasAll) {
            if (added == 0) {
                peer.State = 4;
            }
            return;
        }
        for (;;) {
            // New segments come from the file manager. In the aggressive pass, when none is left,
            // a second call with true as its second argument is tried. A picked segment joins
            // peerSegments_ even when this peer lacks it.
            std::int32_t segment = fm.PickPeerSegment(mode, false, takeReset);
            if (segment < 0 && aggressive) {
                segment = fm.PickPeerSegment(mode, true);
            }
            if (segment < 0) {
                break;
            }
            peerSegments_.push_back(segment);
            // The walk ends once a segment leaves the window full or the file complete.
            if (HasSegment(peer, segment) &&
                !WalkPeerSegment(peer, window, size, segment, aggressive, added)) {
                return;
            }
        }
        // After the aggressive pass nothing more is tried.
        if (aggressive) {
            return;
        }
    }
}

// Takes candidates on as peer sources up to MaxSourceCount and returns how many there are. A
// peer-list query goes out only when due, below the limit and with no candidates waiting.
std::int32_t TDownTask::PeerSourcePass() {
    const std::uint32_t now = GetTickCount();
    const auto limit = static_cast<std::size_t>(std::max(0, manager_.MaxSourceCount.load()));
    PeerListTimeoutStep(now);
    if (TickDeadlineReached(peerQuery_.NextDue, now)) {
        // Queries space out as more are sent: with Total 2 the next is (2 + 1) * 300000 ms, 15
        // minutes, away.
        peerQuery_.NextDue = now + static_cast<std::uint32_t>(peerQuery_.Total + 1) * 300000U;
        if (peerSources_.size() < limit && peerCandidates_.empty()) {
            QueryPeerList();
        }
    }
    const TTaskState state = State();
    if (StateTakesPeers(state) && peerSources_.size() < limit) {
        if (!peerCandidates_.empty()) {
            // Candidates come off the back, where PeerListReceived appends peers with NatType 2 or
            // more. A user id already among the sources is skipped.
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
                // State 1 peers get the plain file query, state 0 peers the extended, relayed one.
                peer.State = peer.UseSecond || record.NatType < 2 ? 1 : 0;
                peerSources_.push_back(std::move(peer));
            }
        } else if (peerSources_.empty()) {
            // With no sources or candidates the task shows Connecting while more lists may come:
            // none asked yet, or the last full and under the query limit, or an answer awaited.
            // Otherwise the next query waits 5 minutes.
            if ((peerQuery_.Total < manager_.MaxSeaFileCount.load() &&
                 (peerQuery_.Total == 0 || peerQuery_.LastFull)) ||
                peerQuery_.Waiting) {
                if (state != TTaskState::Connecting && state != TTaskState::Downloading) {
                    SetState(TTaskState::Connecting);
                }
            } else {
                peerQuery_.NextDue = now + 300000;
                // The task falls back to Waiting only once the server side has also answered and
                // left nothing to try.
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
    // Peers in state 3 are counted so that at most MaxSourceCount are asked for pieces at once.
    auto downloading = static_cast<std::int32_t>(
        std::count_if(peerSources_.begin(), peerSources_.end(), [](const auto& p) { return p.State == 3; }));
    // Walked from the end so that removing a peer does not shift the ones still to visit; the
    // index check covers a list that has shrunk below it.
    for (std::size_t i = peerSources_.size(); i-- > 0;) {
        if (i >= peerSources_.size() || complete_.load()) {
            continue;
        }
        TPeerSource& peer = peerSources_[i];
        if (!TickDeadlineReached(peer.Deadline, now)) {
            continue;
        }
        // State 2 is a peer that answered the file query. It starts downloading once a slot is
        // free; otherwise it waits another interval without counting a retry.
        if (peer.State == 2) {
            peer.Deadline = now + kPeerRetryInterval;
            peer.Retries = 0;
            if (downloading < limit) {
                peer.State = 3;
                ++downloading;
                // StartTick is made nonzero, since zero marks a peer that has not started.
                peer.StartTick = now | 1U;
                SendPieceRequest(peer, peer.Current);
            }
            continue;
        }
        // States above 4 are dropped at once; others are dropped on the fifth expiry without an
        // answer, as answers reset Retries.
        if (peer.State > 4 || ++peer.Retries > kPeerAttempts) {
            RemovePeerSource(i);
            continue;
        }
        switch (peer.State) {
        case 0:
        case 1:
            SendFileQuery(peer);
            break;
        case 3:
            if (peer.StartTick == 0) {
                peer.StartTick = now | 1U;
            }
            SendPieceRequest(peer, peer.Current);
            break;
        default:
            // When no piece can be requested, the peer's bitmap is asked for again.
            if (SendPieceRequest(peer, peer.Current) == 0) {
                SendBitmapRequest(peer);
            }
            break;
        }
        peer.Deadline = now + kPeerRetryInterval;
    }
}

// ---------------------------------------------------------------- handlers

void TDownTask::PeerAnswer(std::span<const std::byte> payload, std::uint32_t ip, std::uint16_t port) {
    const TGuard guard(lock_);
    // Answers shorter than the 294-byte fixed part are ignored; an optional segment bitmap follows
    // that part.
    if (payload.size() < 294 || !StateTakesPeers(State()) || complete_.load()) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(payload);
    // The size is at offset 24 with the answering user id after it; the answer code is at 37 and
    // the name field starts at 38.
    stream.Seek(24, TCmdStream::soBeginning);
    const std::int64_t size = stream.ReadInt64();
    const std::uint32_t userId = stream.ReadCardinal();
    stream.Seek(37, TCmdStream::soBeginning);
    const std::uint8_t answer = stream.ReadByte();
    TDownTaskParam& param = fileManager_->Param();
    // A size sizes the block map only when it is sound and agrees with what is known.
    if (param.FileSize == 0 && AcceptableRemoteSize(size, 0)) {
        param.FileSize = size;
    }
    // A first usable size opens the file, unless an open was already tried; a failed open ends the
    // handling.
    if (!fileOpened_.load() && param.FileSize > 0 && !openTried_ && !OpenFile()) {
        return;
    }
    std::array<std::byte, kShortStringFieldSize> nameField{};
    std::copy_n(payload.begin() + 38, nameField.size(), nameField.begin());
    // Only the file part of the peer's name reaches the vote, so no directory in it is used.
    const std::string name = SplitPath(ReadShortString(nameField)).File;
    // Program updates keep their name.
    if (manager_.AutoGetBestName.load() && param.DownType != 1) {
        VoteFileName(name);
    }
    const auto it = std::find_if(peerSources_.begin(), peerSources_.end(),
                                 [&](const auto& p) { return p.Peer.UserId == userId; });
    if (it == peerSources_.end()) {
        return;
    }
    // Once a peer has answered, only its own address speaks for it: an answer in its
    // name from elsewhere would move where its requests, and so the pieces taken, go.
    if (it->State >= 2 && !FromPeer(*it, ip, port)) {
        return;
    }
    if ((answer == 0 || answer == 4) && !AcceptableRemoteSize(size, param.FileSize)) {
        return; // another file under the same digest: nothing of it is taken
    }
    // Answers 0 and 4 are usable, 4 marking a partial copy; any other answer removes the peer.
    if (answer == 0 || answer == 4) {
        it->Deadline = 0;
        it->Retries = 0;
        it->State = 2;
        it->Partial = answer == 4;
        // The first address follows the answer's source only when the port differs, so later
        // requests go where the answer came from.
        if (port != it->Peer.FirstPort) {
            it->Peer.FirstIp = ip;
            it->Peer.FirstPort = port;
        }
        const std::size_t bitmapBytes = static_cast<std::size_t>(fileManager_->SegmentCount() + 7) / 8;
        // A bitmap is kept only when the bytes after the fixed part give exactly one bit per
        // segment: 20 segments need 3 bytes. Otherwise the peer counts as holding everything.
        if (payload.size() - 294 == bitmapBytes && bitmapBytes > 0) {
            it->Bitmap.assign(reinterpret_cast<const std::uint8_t*>(payload.data()) + 294,
                              reinterpret_cast<const std::uint8_t*>(payload.data()) + payload.size());
            // A partial copy serves only the segments its bitmap names.
            it->HasAll = !it->Partial;
        } else {
            it->HasAll = true;
        }
        return;
    }
    RemovePeerSource(static_cast<std::size_t>(it - peerSources_.begin()));
}

void TDownTask::PeerListReceived(std::span<const std::byte> payload) {
    const TGuard guard(lock_);
    // A list shorter than its 25-byte head is not counted as an answer.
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
        // The first invalid record, one naming this client included, ends the list.
        if (r.UserId == 0 || r.UserId == manager_.SelfInfo().UserId || r.NatType > 4 || r.FirstPort == 0 ||
            r.FirstIp == 0) {
            break;
        }
        ++records;
        // Peers with NatType below 2 go to the front and others to the back; PeerSourcePass takes
        // candidates from the back.
        if (r.NatType < 2) {
            peerCandidates_.insert(peerCandidates_.begin(), r);
        } else {
            peerCandidates_.push_back(r);
        }
        const TTaskState state = State();
        // Each accepted record can wake a waiting or initialising task when a slot is free.
        if ((state == TTaskState::Waiting || state == TTaskState::Initializing) && SlotFree()) {
            SetState(TTaskState::Connecting);
        }
    }
    // A list of 40 or more records counts as full and lets PeerSourcePass ask again. A shorter
    // one, or the query limit, puts the next query 5 minutes away.
    peerQuery_.LastFull = records >= 40;
    lastPeerListEmpty_ = records == 0;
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
    // A count over 100 discards the whole list, and an empty URL ends it early.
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
        // Index sources skip the resolve step and are taken to accept ranges.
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
    // An answer is taken only when its size is acceptable against the known one; it then sets the
    // digests and size and starts the peer-list and segment-hash queries.
    if (complete_.load() || !AcceptableRemoteSize(size, param.FileSize) || IsZeroDigest(fileHash)) {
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
    // Ignored unless segment hash checking is on.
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
    // The payload must be exactly the 44-byte head plus 20 bytes per segment from first to last:
    // segments 3 to 7 need 44 + 100 = 144 bytes.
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
    // The length at offset 32 must give exactly one bit per segment and fit after the 36-byte
    // head.
    if (length != bitmapBytes ||
        static_cast<std::int64_t>(payload.size()) < 36 + static_cast<std::int64_t>(length)) {
        return;
    }
    for (TPeerSource& peer : peerSources_) {
        // Only peers that already keep a bitmap get it replaced; a peer taken to hold everything
        // stays so.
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
    // While the task's budget lasts a piece is handled at once; otherwise it is copied into a
    // queued buffer for ProcessQueuedData.
    if (taskBudget_.load() > 0) {
        taskBudget_.fetch_sub(1);
        ProcessPeerPiece(body, ip, port);
        return;
    }
    // Bodies longer than kDataBodyMax are dropped rather than queued.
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
    // A queued buffer holds the sender's address, port and body length in an 8-byte head, then the
    // body; ProcessQueuedData reads them back in that order.
    stream.InitWrite(buffer, static_cast<std::int32_t>(kDataBufferSize));
    stream.WriteCardinal(ip);
    stream.WriteWord(port);
    stream.WriteWord(static_cast<std::uint16_t>(body.size()));
    stream.WriteBuffer(body);
    // A buffer the queue refuses is freed, and the piece is dropped while its window entry stays
    // asked.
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
    // Each queued piece uses one unit of budget; pieces whose task has left the peer states or
    // completed are freed unwritten.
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
    // The 31-byte head has the user id at 20, the piece number at 25 and the data length at 29;
    // the body must be exactly head plus length.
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
    if (kHead + length != body.size()) {
        return;
    }
    const auto it = std::find_if(peerSources_.begin(), peerSources_.end(),
                                 [&](const auto& p) { return p.Peer.UserId == userId; });
    // Only the peer's own address speaks for it: a third one could write
    // anything into the file under its user id.
    if (it == peerSources_.end() || !FromPeer(*it, ip, port)) {
        return;
    }
    TFileManager& fm = *fileManager_;
    const std::int64_t fileSize = fm.Param().FileSize;
    const std::int64_t pieceCount = fm.PieceCount();
    // A piece number outside the file, or an empty piece, removes the peer.
    if (piece < 0 || piece >= pieceCount || length < 1) {
        RemovePeerSource(static_cast<std::size_t>(it - peerSources_.begin()));
        return;
    }
    // A piece not asked of this peer is ignored without penalty.
    if (!RequestedFrom(*it, piece)) {
        return;
    }
    const std::int64_t tail = fileSize % kPieceSize;
    // Every piece is kPieceSize bytes except the last, which holds the remainder of the file size
    // when that is not zero.
    const std::int64_t pieceLength = piece == pieceCount - 1 && tail != 0 ? tail : kPieceSize;
    // A piece that is not whole would be marked finished with bytes missing.
    if (length != pieceLength) {
        RemovePeerSource(static_cast<std::size_t>(it - peerSources_.begin()));
        return;
    }
    const std::uint32_t now = GetTickCount();
    lastDataTick_ = now;
    ++piecesReceived_;
    if (State() != TTaskState::Downloading) {
        SetState(TTaskState::Downloading);
    }
    TPeerSource& peer = *it;
    peer.Deadline = now + kPeerRetryInterval;
    peer.Retries = 0;
    peer.State = 3;
    // A duplicate is counted but not written again. Only a piece both written and marked finished
    // adds to the byte totals, while the peer's own total counts every whole piece.
    if (fm.PieceState(piece) == kPieceFinished) {
        ++duplicatePieces_;
    } else if (fm.WriteData(body.subspan(kHead, length), static_cast<std::int64_t>(piece) * kPieceSize) &&
               fm.MarkPiece(piece, kPieceFinished)) {
        downloadedBytes_ += length;
        sessionBytes_ += length;
        peerBytes_ += length;
    }
    peer.ReceivedBytes += length;
    int firstIn = -1;
    for (std::size_t w = 0; w < peer.Windows.size(); ++w) {
        TRequestWindow& window = peer.Windows[w];
        for (std::int32_t i = 0; i < window.Count; ++i) {
            auto& entry = window.Entries[static_cast<std::size_t>(i)];
            if (entry.Piece == piece && entry.Mark == 1) {
                // Mark 255 stops the entry counting as asked; the window whose first piece this is
                // gets noted.
                entry.Mark = 255;
                if (++window.Received == 1) {
                    firstIn = static_cast<int>(w);
                }
            }
        }
    }
    // When the last piece completes, verification starts and no more requests go out.
    if (RecomputeComplete()) {
        BeginVerification();
        return;
    }
    // Two requests stay in flight: the next leaves as the previous one starts to arrive.
    if (firstIn == peer.Current) {
        // When the current window starts arriving, the other one is refilled and sent. When the
        // other starts first, the current one is resent and the other becomes current.
        SendPieceRequest(peer, 1 - peer.Current);
    } else if (firstIn >= 0) {
        SendPieceRequest(peer, peer.Current);
        peer.Current = firstIn;
    }
}

} // namespace ravix
