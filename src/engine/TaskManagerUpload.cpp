// The task manager's upload side: answering file queries (16, 17), the
// upload list, serving piece requests (19), progress reports (27), idle
// removal and the close notices.
//
// A peer only ever obtains bytes of a file that the application located for
// it (OnLocateFile, or OnIMLocalFile for a by-name request) or verified
// pieces of a running download, and only at an address whose file query was
// answered lately: a forged source address gains nothing but what the
// address it names asked for.

#include "core/CmdStreamClass.h"
#include "engine/TaskManager.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace ravix {

namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

// Partial copies are offered only for files at least this large.
constexpr std::int64_t kPartialAnswerMinSize = 10485760;
// Bound on recentQueries_; past it, RememberQuery overwrites the oldest entry.
constexpr std::size_t kMaxRecentQueries = 256;
// Least sizes for answering a query or accepting a report. A shorter extended query still reports
// its requester from 21 bytes on.
constexpr std::size_t kFileQueryExSize = 307;
constexpr std::size_t kFileQuerySize = 296;
constexpr std::size_t kProgressReportSize = 32;

// Reads digest.size() bytes and advances the stream by that much.
TSHA1Digest ReadDigest(TCmdStream& stream) {
    TSHA1Digest digest{};
    stream.ReadBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
    return digest;
}

// Takes a fixed-size field at offset and relies on the callers' minimum-size checks to keep it
// inside the payload.
std::string TagAt(std::span<const std::byte> payload, std::size_t offset) {
    return ReadShortString(payload.subspan(offset).first<kShortStringFieldSize>());
}

// The file a query or a request is about: its name for kind 2, else its digest.
TSHA1Digest QueryKey(std::uint8_t kind, const TSHA1Digest& digest, const std::string& tag) {
    // RememberQuery and QueriedRecently must build the key the same way, so a by-name answer is
    // what permits a later by-name piece request.
    return kind == kKindByName ? SHA1String(tag) : digest;
}

} // namespace

// The report lambda swallows anything the callback throws, so a failing application handler cannot
// stop the command from being answered.
void TTaskManager::ProcessUploadCommand(std::uint16_t code, std::uint16_t port, std::uint32_t ip,
                                        std::span<const std::byte> payload) {
    const std::size_t size = payload.size();
    TCmdStream stream;
    stream.InitRead(payload);
    auto report = [&](std::int32_t userId, std::uint32_t peerIp, std::uint16_t peerPort, std::uint8_t nat) {
        if (OnRecvProxyUserInfo) {
            try {
                OnRecvProxyUserInfo(*this, userId, peerIp, peerPort, nat);
            } catch (...) {
            }
        }
    };
    switch (code) {
    case CMD_FILE_QUERY_EX: {
        // The requester fields are the user id at 8, ip at 12, port at 16 and NAT byte at 20. The
        // query proper is the digest at 22, size at 42, kind at 50 and tag at 51.
        if (size < 21) { // the least the requester's fields need
            break;
        }
        stream.Seek(8, TCmdStream::soBeginning);
        const auto userId = static_cast<std::int32_t>(stream.ReadCardinal());
        const std::uint32_t peerIp = stream.ReadCardinal();
        const std::uint16_t peerPort = stream.ReadWord();
        stream.Seek(20, TCmdStream::soBeginning);
        report(userId, peerIp, peerPort, stream.ReadByte());
        if (size < kFileQueryExSize) {
            break;
        }
        stream.Seek(22, TCmdStream::soBeginning);
        const TSHA1Digest digest = ReadDigest(stream);
        const std::int64_t fileSize = stream.ReadInt64();
        const std::uint8_t kind = stream.ReadByte();
        // Only a server of the address book relays a query for another
        // address; a query straight from a peer is answered to its sender.
        std::uint32_t replyIp = ip;
        std::uint16_t replyPort = port;
        // IsServerAddress is true when no callback is set, so the reply then goes to the address
        // carried in the message. A zero ip or port there means no answer.
        if (IsServerAddress(ip, port)) {
            replyIp = peerIp;
            replyPort = peerPort;
        }
        if (replyIp != 0 && replyPort != 0) {
            AnswerFileQuery(kind, digest, fileSize, TagAt(payload, 51), replyIp, replyPort);
        }
        break;
    }
    case CMD_FILE_QUERY: {
        if (size < kFileQuerySize) {
            break;
        }
        // The layout is digest at 4, size at 24, user id at 32, NAT byte at 38 and kind at 39,
        // with the tag at 40. The requester is reported only for NAT values 0 and 1, and the
        // answer always goes to the sender.
        stream.Seek(4, TCmdStream::soBeginning);
        const TSHA1Digest digest = ReadDigest(stream);
        const std::int64_t fileSize = stream.ReadInt64();
        const auto userId = static_cast<std::int32_t>(stream.ReadCardinal());
        stream.Seek(38, TCmdStream::soBeginning);
        const std::uint8_t nat = stream.ReadByte();
        const std::uint8_t kind = stream.ReadByte();
        if (nat <= 1) {
            report(userId, ip, port, nat);
        }
        AnswerFileQuery(kind, digest, fileSize, TagAt(payload, 40), ip, port);
        break;
    }
    case CMD_PIECE_REQUEST:
        // A malformed request (nullopt) or one with a zero user id is ignored.
        if (const std::optional<TPieceRequest> request = TPieceRequest::Parse(payload);
            request.has_value() && request->UserId != 0) {
            HandlePieceRequest(*request, ip, port);
        }
        break;
    case CMD_PROGRESS_REPORT: {
        if (size < kProgressReportSize) {
            break;
        }
        // The user id is at 4, the digest at 8 and the percent at 28, which ends at 32 bytes.
        // Every matching upload is updated, not only the first.
        stream.Seek(4, TCmdStream::soBeginning);
        const std::uint32_t userId = stream.ReadCardinal();
        const TSHA1Digest digest = ReadDigest(stream);
        const std::int32_t percent = stream.ReadInteger();
        const TListGuard guard(upListLock_);
        for (const auto& task : upTasks_) {
            const TUpRequester& requester = task->Requester();
            if (requester.UserId == userId && requester.Ip == ip && requester.Port == port &&
                SameDigest(task->FileHash(), digest)) {
                task->SetProgress(percent);
            }
        }
        break;
    }
    default:
        break;
    }
}

bool TTaskManager::IsServerAddress(std::uint32_t ip, std::uint16_t port) {
    return !OnIsServerAddress || OnIsServerAddress(*this, ip, port);
}

// Gives no file without a callback or for an all-zero digest, and none if the callback throws.
// Otherwise the result is whatever TLocatedFile::Stat makes of the returned name and size.
std::optional<TLocatedFile> TTaskManager::LocateFile(const TSHA1Digest& digest) {
    if (!OnLocateFile || IsZeroDigest(digest)) {
        return std::nullopt;
    }
    std::string name;
    std::int64_t size = 0;
    try {
        OnLocateFile(*this, digest, name, size);
    } catch (...) {
        return std::nullopt;
    }
    return TLocatedFile::Stat(name, size);
}

// Tries a file located by digest first, then a by-name file the application shares, then a partial
// copy from a running download. The last needs EnableBTType and a queried size of at least 10 MiB.
// Only complete answers become busy; a partial answer is never marked busy.
void TTaskManager::AnswerFileQuery(std::uint8_t kind, const TSHA1Digest& digest, std::int64_t size,
                                   const std::string& tag, std::uint32_t ip, std::uint16_t port) {
    std::uint8_t answer = kAnswerNotFound;
    std::int64_t replySize = size;
    std::string name;
    std::int64_t locatedSize = 0;
    std::vector<std::uint8_t> bitmap;
    const bool busy = UpTaskCount() >= MaxUpFileCount.load();
    if (const std::optional<TLocatedFile> located = LocateFile(digest)) {
        name = located->Path;
        locatedSize = located->Size;
        answer = busy ? kAnswerBusy : kAnswerComplete;
    }
    // By name only for a path the application vouches for; a complete file
    // named so is a better answer than a partial copy.
    if (answer == kAnswerNotFound && kind == kKindByName && !tag.empty() && OnIMLocalFile) {
        std::int64_t tagSize = 0;
        bool shared = false;
        try {
            shared = OnIMLocalFile(*this, tag, tagSize);
        } catch (...) {
        }
        if (shared && TLocatedFile::Stat(tag, tagSize).has_value()) {
            name = tag;
            locatedSize = tagSize;
            answer = busy ? kAnswerBusy : kAnswerComplete;
        }
    }
    if (answer == kAnswerNotFound && EnableBTType.load() && size >= kPartialAnswerMinSize) {
        const TListGuard guard(listLock_);
        if (TDownTask* task = FindTaskByHash(digest)) {
            const std::lock_guard taskLock(task->TaskLock());
            name = task->FileManager().Param().FileName;
            locatedSize = task->FileManager().Param().FileSize;
            bitmap = task->FileManager().SegmentBitmap();
            answer = kAnswerPartial;
        }
    }
    // A size mismatch turns the answer into not-found. When the query gave size 0, the reply
    // carries the real size instead. For example, query size 0 and located size 5000 give
    // not-found with size 5000.
    if ((answer == kAnswerComplete || answer == kAnswerPartial) && locatedSize != size) {
        answer = kAnswerNotFound;
        if (size == 0) {
            replySize = locatedSize;
        }
    }
    if (answer != kAnswerPartial) {
        bitmap.clear();
    }

    // The answer holds the digest at 4, size at 24, own user id at 32, kind at 36, answer byte at
    // 37 and the name at 38, with the bitmap after kFileQueryAnswerSize. ProcessPeerCommand parses
    // the same offsets.
    std::vector<std::byte> message(kFileQueryAnswerSize + bitmap.size());
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_FILE_QUERY_ANSWER);
    stream.WriteWord(0);
    stream.WriteBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
    stream.WriteInt64(replySize);
    stream.WriteCardinal(SelfInfo().UserId);
    stream.WriteByte(kind);
    stream.WriteByte(answer);
    // The name only: where this client keeps its files is nobody's business.
    WriteShortString(std::span(message).subspan(38).first<kShortStringFieldSize>(),
                     std::filesystem::path(name).filename().string());
    std::copy(reinterpret_cast<const std::byte*>(bitmap.data()),
              reinterpret_cast<const std::byte*>(bitmap.data()) + bitmap.size(),
              message.begin() + static_cast<std::ptrdiff_t>(kFileQueryAnswerSize));
    // Only complete or partial answers are remembered; busy or not-found answers do not open the
    // way to piece requests.
    if (answer == kAnswerComplete || answer == kAnswerPartial) {
        RememberQuery(ip, port, QueryKey(kind, digest, tag));
    }
    SendCommand(ip, port, message);
}

// A repeated address and key only refreshes its tick. At capacity, the entry with the largest age
// since now is overwritten. Expiry happens in QueriedRecently, not here.
void TTaskManager::RememberQuery(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& key) {
    const std::lock_guard lock(recentQueriesMutex_);
    const std::uint32_t now = GetTickCount();
    for (TRecentQuery& entry : recentQueries_) {
        if (entry.Ip == ip && entry.Port == port && SameDigest(entry.Key, key)) {
            entry.Tick = now;
            return;
        }
    }
    if (recentQueries_.size() >= kMaxRecentQueries) {
        // The oldest entry makes room.
        auto oldest = std::max_element(recentQueries_.begin(), recentQueries_.end(),
                                       [now](const TRecentQuery& a, const TRecentQuery& b) {
                                           return TicksBetween(a.Tick, now) < TicksBetween(b.Tick, now);
                                       });
        *oldest = TRecentQuery{ip, port, key, now};
        return;
    }
    recentQueries_.push_back(TRecentQuery{ip, port, key, now});
}

bool TTaskManager::QueriedRecently(std::uint32_t ip, std::uint16_t port, const TSHA1Digest& key) {
    const std::lock_guard lock(recentQueriesMutex_);
    const std::uint32_t now = GetTickCount();
    // Every check first drops entries older than UpQueryExpiry, so the list only shrinks when
    // someone asks.
    std::erase_if(recentQueries_, [&](const TRecentQuery& entry) {
        return TicksBetween(entry.Tick, now) > Tuning.UpQueryExpiry;
    });
    return std::any_of(recentQueries_.begin(), recentQueries_.end(), [&](const TRecentQuery& entry) {
        return entry.Ip == ip && entry.Port == port && SameDigest(entry.Key, key);
    });
}

// Called with upListLock_ held from HandlePieceRequest. It tries the same sources as
// AnswerFileQuery, but with no size or busy check. The id wraps below 2147483646, so it stays a
// non-negative int32. An exception from OnAddUpTask is ignored and the task stays listed.
TUpTask* TTaskManager::CreateUpTask(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port) {
    std::optional<TLocatedFile> located = LocateFile(request.FileHash);
    if (!located.has_value() && request.Kind == kKindByName && !request.Tag.empty() && OnIMLocalFile) {
        std::int64_t size = 0;
        bool shared = false;
        try {
            shared = OnIMLocalFile(*this, request.Tag, size);
        } catch (...) {
        }
        if (shared) {
            located = TLocatedFile::Stat(request.Tag, size);
        }
    }
    std::string path;
    std::int64_t size = 0;
    if (located.has_value()) {
        path = located->Path;
        size = located->Size;
    } else if (EnableBTType.load()) {
        const TListGuard guard(listLock_);
        TDownTask* task = FindTaskByHash(request.FileHash);
        if (task == nullptr) {
            return nullptr;
        }
        const std::lock_guard taskLock(task->TaskLock());
        path = task->FileManager().Param().FileName;
        size = task->FileManager().Param().FileSize;
    } else {
        return nullptr;
    }
    const auto id =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(upTaskId_.fetch_add(1)) % 2147483646U);
    TUpRequester requester;
    requester.UserId = request.UserId;
    requester.Value28 = request.Value28;
    requester.Value32 = request.Value32;
    requester.NatType = request.NatType;
    requester.Kind = request.Kind;
    requester.Ip = ip;
    requester.Port = port;
    upTasks_.push_back(std::make_unique<TUpTask>(*this, id, requester, request.FileHash, size,
                                                 std::move(path), located, Tuning.UpTaskFirstServeGrace));
    TUpTask* task = upTasks_.back().get();
    if (OnAddUpTask) {
        try {
            OnAddUpTask(*this, *task);
        } catch (...) {
        }
    }
    return task;
}

// Removed tasks are collected under upListLock_, and their delete callbacks run after it is
// released. A partial upload takes listLock_ inside upListLock_, the order the peer side keeps
// too.
void TTaskManager::HandlePieceRequest(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port) {
    std::vector<std::unique_ptr<TUpTask>> removed;
    {
        const TListGuard guard(upListLock_);
        if (!active_.load()) {
            return;
        }
        // A requester whose answers still wait for the budget gets nothing more
        // until they left: a flood of requests costs its sender, not the others.
        if (!request.Pieces.empty() &&
            outbound_.Waiting(ip, port) + request.Pieces.size() > outbound_.MaxPerRequester()) {
            return;
        }
        // The search runs from the newest upload back, so the most recent match wins.
        auto found = std::find_if(upTasks_.rbegin(), upTasks_.rend(),
                                  [&](const auto& task) { return task->Matches(request, ip, port); });
        TUpTask* task = found == upTasks_.rend() ? nullptr : found->get();
        if (task == nullptr) {
            // A new upload only for an address that asked for this file lately:
            // pieces never go to an address that did not ask for them.
            if (request.Pieces.empty() || static_cast<int>(upTasks_.size()) >= MaxUpFileCount.load() ||
                !QueriedRecently(ip, port, QueryKey(request.Kind, request.FileHash, request.Tag))) {
                return;
            }
            task = CreateUpTask(request, ip, port);
            if (task == nullptr) {
                return;
            }
        }
        // A request without pieces: the downloader dropped this source.
        bool served = false;
        if (!request.Pieces.empty() && !task->Partial()) {
            served = task->ServeFromFile(request, ip, port);
        } else if (!request.Pieces.empty()) {
            const TListGuard listGuard(listLock_);
            if (TDownTask* download = FindTaskByHash(task->FileHash())) {
                served = task->ServeFromTask(*download, request, ip, port);
            }
        }
        // Every failed or empty request removes the task it matched or created.
        if (!served) {
            auto it = std::find_if(upTasks_.begin(), upTasks_.end(),
                                   [task](const auto& each) { return each.get() == task; });
            removed.push_back(std::move(*it));
            upTasks_.erase(it);
        }
    }
    RaiseDeleteUpTasks(removed);
}

// Idle tasks leave the list under the lock, and their callbacks run afterwards.
void TTaskManager::RemoveIdleUpTasks() {
    std::vector<std::unique_ptr<TUpTask>> removed;
    {
        const TListGuard guard(upListLock_);
        const std::uint32_t now = GetTickCount();
        for (auto it = upTasks_.begin(); it != upTasks_.end();) {
            if ((*it)->IdleAt(now, Tuning.UpTaskIdleInterval)) {
                removed.push_back(std::move(*it));
                it = upTasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    RaiseDeleteUpTasks(removed);
}

// Each task sends its close notice while still listed; the swap then empties the list in one step.
void TTaskManager::CloseAllUpTasks() {
    std::vector<std::unique_ptr<TUpTask>> removed;
    {
        const TListGuard guard(upListLock_);
        for (const auto& task : upTasks_) {
            task->SendCloseNotice();
        }
        removed.swap(upTasks_);
    }
    RaiseDeleteUpTasks(removed);
}

// Each task is destroyed right after its callback, so the callback must not keep a reference to
// it. Exceptions are swallowed so that every task is destroyed.
void TTaskManager::RaiseDeleteUpTasks(std::vector<std::unique_ptr<TUpTask>>& removed) {
    for (auto& task : removed) {
        if (OnDeleteUpTask) {
            try {
                OnDeleteUpTask(*this, *task);
            } catch (...) {
            }
        }
        task.reset();
    }
}

} // namespace ravix
