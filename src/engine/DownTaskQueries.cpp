// A download's queries to the index servers: peer lists, server source
// lists, URL look-ups and segment hashes, each asked again when unanswered.
// Every message goes through OnGetCmdAddr and OnUDPSendBuffer, which do
// nothing while unset.

#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>

namespace ravix {

namespace {

// A query that found no index server (the session not online yet) is tried
// again this soon, so that it goes out once the session knows the server.
constexpr std::uint32_t kUnsentQueryRetry = 250;

} // namespace

bool TDownTask::SendToServer(std::uint32_t key, std::uint16_t group, std::span<const std::byte> message) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    return manager_.GetCmdAddr(key, group, ip, port) && manager_.SendCommand(ip, port, message);
}

// A list query that did not go out: nothing waits for an answer, and it is
// asked again soon. For the rule that gives up on a silent service, every
// answer wait spent so counts as one query unanswered.
void TDownTask::NoteUnsentQuery(TListQuery& query) {
    const std::uint32_t now = GetTickCount();
    if (query.UnsentSince == 0) {
        query.UnsentSince = now | 1U;
    } else if (TicksBetween(query.UnsentSince, now) >= manager_.Tuning.IndexAnswerWait) {
        ++query.Unanswered;
        query.UnsentSince = now | 1U;
    }
    query.NextDue = now + kUnsentQueryRetry;
}

// ---------------------------------------------------------------- queries

void TDownTask::QueryPeerList() {
    if (complete_.load() || peerQuery_.Waiting) {
        return;
    }
    const TSHA1Digest hash = fileManager_->Param().FileHash;
    if (IsZeroDigest(hash)) {
        peerQuery_.Waiting = true;
        return; // the flag times out like an unanswered query
    }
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
    if (!SendToServer(DigestByteSum(hash), kGroupPeerList, stream.Bytes())) {
        NoteUnsentQuery(peerQuery_);
        return;
    }
    peerQuery_.Waiting = true;
    peerQuery_.UnsentSince = 0;
    ++peerQuery_.Total;
    peerQuery_.SentTick = GetTickCount();
}

void TDownTask::PeerListTimeoutStep(std::uint32_t now) {
    if (peerQuery_.Waiting && TicksBetween(peerQuery_.SentTick, now) > manager_.Tuning.IndexAnswerWait) {
        ++peerQuery_.Unanswered;
        peerQuery_.Waiting = false;
        if (peerQuery_.Unanswered > 3) {
            peerQuery_.NextDue = now + 120000;
        } else {
            QueryPeerList();
        }
    }
}

void TDownTask::QueryServerSources() {
    const TSHA1Digest hash = fileManager_->Param().FileHash;
    if (complete_.load() || IsZeroDigest(hash) || serverQuery_.Waiting) {
        return;
    }
    std::array<std::byte, 24> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_SOURCE_LIST_QUERY);
    stream.WriteWord(0);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    if (!SendToServer(DigestByteSum(hash), kGroupServerSources, stream.Bytes())) {
        NoteUnsentQuery(serverQuery_);
        return;
    }
    serverQuery_.Waiting = true;
    serverQuery_.UnsentSince = 0;
    ++serverQuery_.Total;
    serverQuery_.SentTick = GetTickCount();
}

void TDownTask::QueryUrlLookup() {
    const TDownTaskParam& param = fileManager_->Param();
    if (!IsZeroDigest(param.FileHash) || urlQuery_.Answered || param.SourceUrl.empty() || urlQuery_.Waiting) {
        return;
    }
    if (urlQuery_.Count >= kUrlLookupAttempts) {
        return;
    }
    const TSHA1Digest urlHash = UrlHash();
    std::array<std::byte, 32> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_URL_LOOKUP);
    stream.WriteWord(0);
    stream.WriteBuffer(urlHash.data(), static_cast<std::int32_t>(urlHash.size()));
    stream.WriteInt64(param.FileSize);
    // Before the session knows its index servers nothing goes out; a later pass
    // asks. Such tries settle the look-up for the failure rule only: its own
    // tries are kept for when the session comes online.
    if (!SendToServer(DigestByteSum(urlHash), kGroupUrlLookup, stream.Bytes())) {
        if (urlQuery_.OfflineTries == 0) {
            urlQuery_.OfflineTries = 1;
            urlQuery_.OfflineTick = GetTickCount();
        } else if (TicksSince(urlQuery_.OfflineTick) >=
                   static_cast<std::uint64_t>(urlQuery_.OfflineTries) * manager_.Tuning.IndexAnswerWait) {
            ++urlQuery_.OfflineTries;
        }
        return;
    }
    urlQuery_.OfflineTries = 0;
    urlQuery_.Waiting = true;
    ++urlQuery_.Count;
    urlQuery_.SentTick = GetTickCount();
}

void TDownTask::UrlLookupPass() {
    // The index answers only URLs it knows: silence is asked again a few times.
    if (urlQuery_.Waiting && TicksSince(urlQuery_.SentTick) > manager_.Tuning.IndexAnswerWait) {
        urlQuery_.Waiting = false;
    }
    QueryUrlLookup();
}

bool TDownTask::UrlLookupSettled() const {
    if (urlQuery_.Answered) {
        return true;
    }
    if (urlQuery_.Waiting) {
        return false;
    }
    const bool offlineSpent =
        urlQuery_.OfflineTries >= kUrlLookupAttempts &&
        TicksSince(urlQuery_.OfflineTick) >=
            static_cast<std::uint64_t>(kUrlLookupAttempts) * manager_.Tuning.IndexAnswerWait;
    return urlQuery_.Count >= kUrlLookupAttempts || offlineSpent;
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

} // namespace ravix
