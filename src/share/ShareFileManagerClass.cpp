/*
 * Keeps a TDBFileServer share table in step with the files on disk: files are hashed on a
 * background thread and their digests announced to share servers. Each batch sent stays in
 * pending_ until the server answers or the batch times out. Public calls such as AddShareFile,
 * AnnounceAgain and RequestReannounce edit records under the table lock, set Dirty and call Wake.
 * The worker in Run then calls RunPass, which verifies once, expires one timed-out batch, hashes,
 * and announces once hashing is done. Hashing, stat-free sends and callbacks run outside the table
 * lock. Where the table lock and pendingMutex_ are both held, the table lock is taken first.
 */
#include "share/ShareFileManagerClass.h"

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"
#include "sources/FileFunc.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace ravix {

namespace {

// A name that does not survive the trip to code page 936 and back, or does
// not fit the record, would name another file once stored.
bool FitsShareRecord(const std::string& fileName) {
    // Rejects an empty name, a name whose converted form is longer than kShortStringMax bytes, and
    // one that does not convert back to exactly the same UTF-8 text.
    const std::string ansi = Utf8ToAnsi(fileName);
    return !fileName.empty() && ansi.size() <= kShortStringMax && AnsiToUtf8(ansi) == fileName;
}

// Size and last-write time of a file as one comparable value.
struct TStamp {
    std::int64_t Size = -1;
    TDateTime Time = 0;
    bool operator==(const TStamp&) const = default;
};

// nullopt when the path is not a regular file or its size or time cannot be read.
std::optional<TStamp> StampOf(const std::string& fileName) {
    TStamp stamp;
    if (!ShareFileStamp(fileName, stamp.Size, stamp.Time)) {
        return std::nullopt;
    }
    return stamp;
}

bool Unchanged(const TShareRecord& record, const std::optional<TStamp>& stamp) {
    // Exact comparison of the stored size and write time. A missing stamp always counts as
    // changed.
    return stamp && stamp->Size == record.FileSize && stamp->Time == record.FileTime;
}

bool Hashed(const TShareRecord& record) {
    // True only for a non-zero digest in a state after hashing: sfsUpServer, sfsUping or sfsOK.
    return !IsZeroDigest(record.FileHash) &&
           (record.State == sfsUpServer || record.State == sfsUping || record.State == sfsOK);
}

// kIdleWait is the longest an idle worker sleeps before it rechecks its conditions. kPause spaces
// passes, hashed files and sent messages. kFilesPerSave makes HashPending save and return after
// every third hashed file.
constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::chrono::milliseconds kPause{2};
constexpr int kFilesPerSave = 3;

} // namespace

std::vector<std::byte> BuildAnnounceHashes(std::uint32_t userId, std::uint32_t request, std::uint8_t flag,
                                           std::uint32_t sessionKey, std::span<const TSHA1Digest> digests) {
    // Digests beyond kAnnounceBatchMax are dropped. kAnnounceHeadSize must equal the bytes written
    // before the digests, or the buffer would not match the stream.
    const std::size_t count = std::min(digests.size(), kAnnounceBatchMax);
    std::vector<std::byte> message(kAnnounceHeadSize + count * kSHA1DigestSize);
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_ANNOUNCE_HASHES);
    // The flag is 0 for a single UpBTSource announcement and 1 for Announce batches.
    stream.WriteWord(0);
    stream.WriteCardinal(userId);
    stream.WriteCardinal(request);
    stream.WriteByte(flag);
    stream.WriteCardinal(sessionKey);
    for (std::size_t i = 0; i < count; ++i) {
        stream.WriteBuffer(digests[i].data(), static_cast<std::int32_t>(kSHA1DigestSize));
    }
    return message;
}

// `size` and `writeTime` are assigned only on success; on any failure they keep the caller's
// values. is_regular_file follows symbolic links.
bool ShareFileStamp(const std::string& fileName, std::int64_t& size, TDateTime& writeTime) {
    std::error_code error;
    const std::filesystem::path path(fileName);
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto bytes = std::filesystem::file_size(path, error);
    if (error) {
        return false;
    }
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return false;
    }
    size = static_cast<std::int64_t>(bytes);
    writeTime = FileTimeToLocalDateTime(time);
    return true;
}

TShareFilesManager::TShareFilesManager(std::filesystem::path databaseFile)
    : database_(std::move(databaseFile)) {}

// Stops and joins the worker before the members it uses are destroyed.
TShareFilesManager::~TShareFilesManager() {
    SetActive(false);
}

bool TShareFilesManager::AddShareFile(const std::string& fileName, const TSHA1Digest* digest,
                                      std::int64_t size) {
    std::int64_t actualSize = 0;
    TDateTime writeTime = 0;
    // Nothing is added for a name that cannot be stored or a path that is not a readable regular
    // file.
    if (!FitsShareRecord(fileName) || !ShareFileStamp(fileName, actualSize, writeTime)) {
        return false;
    }
    const bool hasDigest = digest != nullptr && !IsZeroDigest(*digest);
    {
        TShareTable table = database_.LockTable();
        const int index = table.FindByName(fileName);
        if (index >= 0) {
            TShareRecord& record = table.At(index);
            // An existing record changes only when a non-zero digest different from the stored one
            // is given. Otherwise the call returns false without saving or notifying.
            if (!hasDigest || record.FileHash == *digest) {
                return false;
            }
            // The record takes the size passed in and the write time read now. With a new digest
            // it goes straight to sfsUpServer with its announce time cleared.
            record.FileSize = size;
            record.FileHash = *digest;
            record.FileTime = writeTime;
            record.AnnounceTime = 0;
            record.State = sfsUpServer;
            table.MarkChanged();
        } else {
            TShareRecord record;
            record.FileSize = size;
            record.FileName = fileName;
            record.OwnerCount = 1;
            record.FileTime = writeTime;
            if (hasDigest) {
                record.FileHash = *digest;
                record.State = sfsUpServer;
            } else {
                record.State = sfsCalcHash;
            }
            // Cannot fail: FindByName has just shown the name is absent.
            table.Add(std::move(record), false);
        }
    }
    Dirty = true;
    // The table lock is released at the closing brace before SaveToFile, as the table requires.
    // Clearing hashingDone_ makes Run pass again.
    hashingDone_ = false;
    database_.SaveToFile(false);
    Wake();
    if (OnShareChanged) {
        OnShareChanged(*this, fileName);
    }
    return true;
}

bool TShareFilesManager::AddShareFileAutoSize(const std::string& fileName, const TSHA1Digest* digest) {
    return AddShareFile(fileName, digest, GetFileSize64(fileName));
}

bool TShareFilesManager::RemoveShareFile(std::string_view fileName) {
    // Always reports true, whether or not the name was shared.
    database_.DeleteByName(fileName);
    database_.SaveToFile(false);
    return true;
}

bool TShareFilesManager::GetShareFileInfo(std::string_view fileName, TSHA1Digest& digest,
                                          std::int64_t& size) const {
    TShareRecord record;
    // The digest may still be zero for a record not yet hashed.
    if (database_.FindByName(fileName, &record) < 0) {
        return false;
    }
    digest = record.FileHash;
    size = record.FileSize;
    return true;
}

bool TShareFilesManager::LocateFile(const TSHA1Digest& digest, std::string& fileName, std::int64_t& size) {
    if (IsZeroDigest(digest)) {
        return false;
    }
    // The file is checked under the table lock so that a record removed or
    // re-hashed meanwhile is never handed out.
    TShareTable table = database_.LockTable();
    // Searches newest first and skips states whose digest is missing or stale. The first record
    // whose file still has its stored size and time is returned.
    for (int i = table.Count() - 1; i >= 0; --i) {
        const TShareRecord& record = table.At(i);
        if (record.FileHash != digest || record.State == sfsCalcHash || record.State == sfsCalcing ||
            record.State == sfsDelete || record.FileSize <= 0) {
            continue;
        }
        std::int64_t currentSize = 0;
        TDateTime currentTime = 0;
        if (ShareFileStamp(record.FileName, currentSize, currentTime) && currentSize == record.FileSize &&
            currentTime == record.FileTime) {
            fileName = record.FileName;
            size = record.FileSize;
            return true;
        }
    }
    return false;
}

void TShareFilesManager::RequestReannounce(bool resetTimer) {
    FullReannounce = true;
    // A LastFullAnnounce of 0 makes the full re-announce due at once in Announce, ignoring
    // FullReannounceMinMs.
    if (resetTimer) {
        LastFullAnnounce = 0;
    }
    Dirty = true;
    Wake();
}

bool TShareFilesManager::AnnounceAgain(std::string_view fileName) {
    {
        TShareTable table = database_.LockTable();
        const int index = table.FindByName(fileName);
        if (index < 0) {
            return false;
        }
        TShareRecord& record = table.At(index);
        // Without an announce time the start-up verify pass keeps it due as well.
        record.AnnounceTime = 0;
        // Only sfsOK is moved back. sfsUping still waits for its answer, and unhashed states are
        // announced after hashing anyway.
        if (record.State == sfsOK) {
            record.State = sfsUpServer;
        }
        table.MarkChanged();
    }
    Dirty = true;
    Wake();
    return true;
}

bool TShareFilesManager::IsSharedFile(const std::string& fileName, std::int64_t& size) {
    TShareTable table = database_.LockTable();
    const int index = table.FindByName(fileName);
    if (index < 0) {
        return false;
    }
    const TShareRecord& record = table.At(index);
    // The file is stat-ed under the table lock, so a record that changes meanwhile cannot be
    // reported with a stale size.
    if (!Hashed(record) || record.FileSize <= 0 || !Unchanged(record, StampOf(record.FileName))) {
        return false;
    }
    size = record.FileSize;
    return true;
}

bool TShareFilesManager::UpBTSource(const TSHA1Digest& digest) {
    if (IsZeroDigest(digest) || !OnGetServerAddr || !OnSendBuffer) {
        return false;
    }
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    // The digest's byte sum is passed as the server selector. A zero address or port means no
    // server and nothing is sent.
    if (!OnGetServerAddr(*this, DigestByteSum(digest), kShareServerGroup, ip, port) || ip == 0 || port == 0) {
        return false;
    }
    // One generator per thread, seeded once, so calls from different threads do not share state.
    thread_local std::minstd_rand random(std::random_device{}());
    const auto request = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 998)(random));
    // This request is not recorded in pending_, so no record changes state and nothing times out.
    const std::vector<std::byte> message =
        BuildAnnounceHashes(UserId(), request, 0, SessionKey(), std::span(&digest, 1));
    return OnSendBuffer(*this, ip, port, true, message);
}

void TShareFilesManager::HandleAnnounceResult(std::span<const std::byte> message) {
    if (message.size() < kAnnounceResultHeadSize) {
        return;
    }
    TCmdStream stream;
    stream.InitRead(message);
    // Skips the command word and the zero word; the request number and status follow.
    stream.Seek(4, TCmdStream::soBeginning);
    const std::uint32_t request = stream.ReadCardinal();
    const std::uint8_t status = stream.ReadByte();
    TUpHashInfo info;
    {
        const std::lock_guard lock(pendingMutex_);
        const auto found = std::find_if(pending_.begin(), pending_.end(), [request](const TUpHashInfo& item) {
            return item.Request == request;
        });
        // An unknown request, such as a batch already expired by ExpireOne, is ignored.
        if (found == pending_.end()) {
            return;
        }
        info = std::move(*found);
        pending_.erase(found);
    }
    if (status != 1) {
        // Refused: not repeated in this run.
        return;
    }
    const TDateTime now = ServerTime();
    std::vector<std::pair<std::string, std::uint32_t>> accepted;
    {
        TShareTable table = database_.LockTable();
        for (const TAnnounced& file : info.Files) {
            // The owner count is read before the record is looked up, so the stream stays aligned
            // with info.Files even when a record is skipped.
            const std::uint32_t owners = stream.ReadCardinal(0);
            const int index = table.FindByName(file.Name);
            if (index < 0) {
                continue;
            }
            TShareRecord& record = table.At(index);
            // A record given another digest since is not what the server accepted.
            if (record.FileHash != file.Digest) {
                continue;
            }
            // A record marked for deletion while its batch was out is removed now that the answer
            // is in.
            if (record.State == sfsDelete) {
                table.DeleteAt(index);
                continue;
            }
            // Only records still sfsUping are accepted. A record re-hashed or reset meanwhile
            // keeps its newer state.
            if (record.State != sfsUping) {
                continue;
            }
            record.AnnounceTime = now;
            record.OwnerCount = owners;
            record.State = sfsOK;
            table.MarkChanged();
            accepted.emplace_back(record.FileName, owners);
        }
    }
    // Forced, and the table lock is already released, as SaveToFile requires. The callbacks run
    // after the save, outside every lock.
    database_.SaveToFile(true);
    if (OnFileAnnounced) {
        for (const auto& [name, owners] : accepted) {
            OnFileAnnounced(*this, name, owners);
        }
    }
}

std::size_t TShareFilesManager::PendingCount() const {
    const std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

void TShareFilesManager::SetActive(bool active) {
    if (active) {
        // Starting is idempotent. cancelHash_ is cleared so that a new worker's hashing is not
        // cancelled at once.
        if (worker_.joinable()) {
            return;
        }
        cancelHash_ = false;
        worker_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
        return;
    }
    if (!worker_.joinable()) {
        return;
    }
    // cancelHash_ also aborts a running SHA1File. request_stop and Wake end the idle wait, and
    // join waits for the pass in progress to return.
    cancelHash_ = true;
    worker_.request_stop();
    Wake();
    worker_.join();
    worker_ = std::jthread();
}

bool TShareFilesManager::Stopping() const {
    // Covers both this manager being deactivated and the program-wide shutdown flag, when one is
    // linked.
    return cancelHash_.load() || (links_.ShutdownFlag != nullptr && links_.ShutdownFlag->load());
}

void TShareFilesManager::Wake() {
    { const std::lock_guard lock(wakeMutex_); }
    wake_.notify_all();
}

std::uint32_t TShareFilesManager::UserId() const {
    // 0 when no user id source is linked; Announce treats 0 as not logged in.
    return links_.UserId ? links_.UserId() : 0;
}

std::uint32_t TShareFilesManager::SessionKey() const {
    return links_.SessionKey ? links_.SessionKey() : 0;
}

TDateTime TShareFilesManager::ServerTime() {
    // Local time, which the OnGetServerTime callback may replace with the server's clock.
    TDateTime now = Now();
    if (OnGetServerTime) {
        OnGetServerTime(*this, now);
    }
    return now;
}

void TShareFilesManager::Run(const std::stop_token& stop) {
    // Below normal priority: hashing must not slow the downloads down.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    const auto canAnnounce = [this] {
        return links_.OnlineFlag != nullptr && links_.OnlineFlag->load() && UserId() != 0 &&
               OnGetServerCount && OnGetServerCount(*this, kShareServerGroup) > 0;
    };
    // Starts at now, so the first iteration runs a pass at once, and that pass calls Verify.
    auto nextPass = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && !Stopping()) {
        // Dirty waits for a moment the files can be announced: passes that
        // cannot announce would otherwise follow each other without pause.
        if (std::chrono::steady_clock::now() >= nextPass || !hashingDone_.load() ||
            (Dirty.load() && canAnnounce())) {
            RunPass();
            std::this_thread::sleep_for(kPause);
            nextPass = std::chrono::steady_clock::now() + timings_.PassInterval;
            continue;
        }
        std::unique_lock lock(wakeMutex_);
        // Wakes early only on stop or when hashing has been reopened. Otherwise the loop rechecks
        // its conditions every kIdleWait.
        wake_.wait_for(lock, stop, kIdleWait, [this] { return Stopping() || !hashingDone_.load(); });
    }
}

void TShareFilesManager::RunPass() {
    // exchange clears the flag, so Verify runs on the first pass only.
    if (firstPass_.exchange(false)) {
        Verify();
    }
    ExpireOne();
    if (!Stopping()) {
        HashPending();
    }
    // Announcing waits until no file is left to hash. A HashPending that returned after
    // kFilesPerSave leaves hashingDone_ false.
    if (!Stopping() && hashingDone_.load()) {
        Announce();
    }
}

void TShareFilesManager::Verify() {
    const TDateTime now = ServerTime();
    {
        TShareTable table = database_.LockTable();
        // Walking down from the newest index means DeleteAt(i) shifts only records already
        // visited.
        for (int i = table.Count() - 1; i >= 0 && !Stopping(); --i) {
            TShareRecord& record = table.At(i);
            const std::optional<TStamp> stamp = StampOf(record.FileName);
            if (!stamp || record.State == sfsDelete) {
                table.DeleteAt(i);
                continue;
            }
            TShareFileState state = sfsCalcHash;
            // A record with a digest whose file is unchanged keeps it. Any other record, including
            // an interrupted sfsCalcing one, is hashed again. sfsUping becomes sfsOK or
            // sfsUpServer here, since no batch is pending at start.
            if (!IsZeroDigest(record.FileHash) && Unchanged(record, stamp) && record.State != sfsCalcing) {
                // TDateTime counts days. An announcement 1.5 days old gives floor(1.5 × 24) = 36
                // hours, so it is due again whenever ReannounceHours is below 36. A zero announce
                // time is always due.
                const double hours = std::floor((now - record.AnnounceTime) * 24.0);
                state = hours > ReannounceHours ? sfsUpServer : sfsOK;
            }
            if (record.State != state) {
                record.State = state;
                table.MarkChanged();
            }
        }
    }
    database_.SaveToFile(false);
}

void TShareFilesManager::ExpireOne() {
    TUpHashInfo expired;
    {
        const std::lock_guard lock(pendingMutex_);
        // Unsigned tick subtraction still gives the right age after the counter wraps.
        const std::uint32_t now = GetTickCount();
        // Searches from the back, so the newest timed-out batch is expired. Only one batch is
        // expired per pass.
        const auto found = std::find_if(pending_.rbegin(), pending_.rend(), [&](const TUpHashInfo& info) {
            return now - info.SentTick > timings_.AnnounceTimeoutMs;
        });
        if (found == pending_.rend()) {
            return;
        }
        expired = std::move(*found);
        // std::next(found).base() is the forward iterator to the element that the reverse iterator
        // points to.
        pending_.erase(std::next(found).base());
    }
    TShareTable table = database_.LockTable();
    for (const TAnnounced& file : expired.Files) {
        const int index = table.FindByName(file.Name);
        // A record removed or given another digest since the batch was sent is left alone.
        if (index < 0 || table.At(index).FileHash != file.Digest) {
            continue;
        }
        TShareRecord& record = table.At(index);
        if (record.State == sfsDelete) {
            table.DeleteAt(index);
        } else if (record.State == sfsUping) {
            // Back to sfsUpServer, so the next Announce sends it again.
            record.State = sfsUpServer;
            table.MarkChanged();
        }
    }
}

void TShareFilesManager::HashPending() {
    hashingDone_ = false;
    // Files that changed while they were hashed wait for the next pass.
    std::set<std::string> changing;
    int hashed = 0;
    while (!Stopping()) {
        std::string name;
        {
            TShareTable table = database_.LockTable();
            // Takes the newest record waiting for a digest, and marks it sfsCalcing before the
            // lock is released so that no other scan claims it.
            for (int i = table.Count() - 1; i >= 0; --i) {
                TShareRecord& record = table.At(i);
                if (record.FileName.empty() || record.State == sfsDelete) {
                    table.DeleteAt(i);
                    continue;
                }
                if (record.State == sfsCalcHash && !changing.contains(record.FileName)) {
                    record.State = sfsCalcing;
                    table.MarkChanged();
                    name = record.FileName;
                    break;
                }
            }
        }
        // No candidate left means hashing is done, even when files in `changing` still wait.
        if (name.empty()) {
            hashingDone_ = true;
            break;
        }
        TStamp before;
        TStamp after;
        TSHA1Digest digest{};
        // A vanished file, or one that cannot be read, stays in sfsCalcing
        // until the next start.
        const bool ok = ShareFileStamp(name, before.Size, before.Time) &&
                        SHA1File(name, digest, nullptr, false, &cancelHash_);
        // The digest is trusted only when size and write time are the same before and after
        // reading the file.
        const bool settled = ok && ShareFileStamp(name, after.Size, after.Time) && after == before;
        bool done = false;
        {
            TShareTable table = database_.LockTable();
            const int index = table.FindByName(name);
            // The result is dropped if the record was removed, re-added or reset while hashing ran
            // without the lock.
            if (index >= 0 && table.At(index).State == sfsCalcing) {
                TShareRecord& record = table.At(index);
                if (settled) {
                    record.AnnounceTime = 0;
                    record.FileHash = digest;
                    record.State = sfsUpServer;
                    record.FileSize = after.Size;
                    record.FileTime = after.Time;
                    done = true;
                } else if (ok || cancelHash_.load()) {
                    // Written to while read: the digest may be of no state the
                    // file ever had. Hashed again once it settles.
                    record.State = sfsCalcHash;
                    changing.insert(name);
                }
                // Counted even when neither branch applied, so the record's sfsCalcing state from
                // the scan is saved.
                table.MarkChanged();
            }
        }
        if (done) {
            Dirty = true;
            if (OnFileHashed) {
                OnFileHashed(*this, name, digest);
            }
            if (++hashed % kFilesPerSave == 0) {
                database_.SaveToFile(false);
                // Returning with hashingDone_ false makes Run start another pass at once, which
                // expires batches and checks for stop in between.
                return;
            }
        }
        std::this_thread::sleep_for(kPause);
    }
    database_.SaveToFile(false);
}

void TShareFilesManager::Announce() {
    const std::uint32_t userId = UserId();
    // Without a connection, a user id or the server callbacks, nothing is marked sfsUping and
    // Dirty stays set.
    if (links_.OnlineFlag == nullptr || !links_.OnlineFlag->load() || userId == 0 || !OnGetServerCount ||
        !OnGetServerAddr || !OnSendBuffer) {
        return;
    }
    const int count = OnGetServerCount(*this, kShareServerGroup);
    if (count <= 0) {
        return;
    }
    struct TBatch {
        std::uint32_t Ip = 0;
        std::uint16_t Port = 0;
        std::vector<TAnnounced> Files;
    };
    std::vector<TBatch> batches(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TBatch& batch = batches[static_cast<std::size_t>(i)];
        // A server whose address cannot be read keeps IP 0; its batch is still built and recorded.
        if (!OnGetServerAddr(*this, static_cast<std::uint32_t>(i), kShareServerGroup, batch.Ip, batch.Port)) {
            batch.Ip = 0;
        }
    }
    const std::uint32_t sessionKey = SessionKey();
    const std::uint32_t tick = GetTickCount();
    const std::uint32_t lastFull = LastFullAnnounce.load();
    // Unsigned tick difference, so the minimum interval is measured correctly across a counter
    // wrap.
    const bool fullDue =
        FullReannounce.load() && (lastFull == 0 || tick - lastFull > timings_.FullReannounceMinMs);
    std::vector<TOutgoing> outgoing;
    const auto flush = [&](TBatch& batch) {
        if (batch.Files.empty()) {
            return;
        }
        TUpHashInfo info;
        info.SentTick = GetTickCount();
        std::vector<TSHA1Digest> digests;
        digests.reserve(batch.Files.size());
        for (const TAnnounced& file : batch.Files) {
            digests.push_back(file.Digest);
        }
        info.Files = std::move(batch.Files);
        batch.Files.clear();
        {
            const std::lock_guard lock(pendingMutex_);
            // Numbering happens under pendingMutex_, and the entry is stored before any message is
            // sent, so a fast answer always finds its batch. A counter that wraps below
            // kFirstAnnounceRequest restarts there.
            info.Request = nextRequest_++;
            if (nextRequest_ < kFirstAnnounceRequest) {
                nextRequest_ = kFirstAnnounceRequest;
            }
            outgoing.push_back(
                {batch.Ip, batch.Port, BuildAnnounceHashes(userId, info.Request, 1, sessionKey, digests)});
            pending_.push_back(std::move(info));
        }
    };
    bool interrupted = false;
    {
        TShareTable table = database_.LockTable();
        for (int i = table.Count() - 1; i >= 0; --i) {
            if (Stopping()) {
                interrupted = true;
                break;
            }
            TShareRecord& record = table.At(i);
            if (record.State == sfsDelete) {
                table.DeleteAt(i);
                continue;
            }
            // sfsOK records go out again only when a full re-announce is due.
            const bool take = record.State == sfsUpServer || (record.State == sfsOK && fullDue);
            if (!take || IsZeroDigest(record.FileHash)) {
                continue;
            }
            // A file changed since it was hashed is hashed again rather than
            // announced with a digest it no longer has.
            const std::optional<TStamp> stamp = StampOf(record.FileName);
            if (!stamp) {
                table.DeleteAt(i);
                continue;
            }
            if (!Unchanged(record, stamp)) {
                record.State = sfsCalcHash;
                record.AnnounceTime = 0;
                table.MarkChanged();
                hashingDone_ = false;
                continue;
            }
            record.State = sfsUping;
            table.MarkChanged();
            // Servers are chosen by digest byte sum modulo the server count. A sum of 1000 with 3
            // servers goes to batch 1.
            TBatch& batch = batches[DigestByteSum(record.FileHash) % static_cast<std::uint32_t>(count)];
            batch.Files.push_back({record.FileName, record.FileHash});
            // A full batch is flushed at once, so a server may receive several messages in one
            // pass.
            if (batch.Files.size() >= kAnnounceBatchMax) {
                flush(batch);
            }
        }
        if (!interrupted) {
            for (TBatch& batch : batches) {
                flush(batch);
            }
        }
    }
    // Messages are sent after the table lock is released, so slow sends do not block table users.
    for (const TOutgoing& message : outgoing) {
        // A server without address gets nothing; its files come back after the time-out.
        if (message.Ip != 0 && message.Port != 0) {
            OnSendBuffer(*this, message.Ip, message.Port, true, message.Message);
        }
        std::this_thread::sleep_for(kPause);
    }
    // After an interruption the unflushed batches are not sent, and Dirty and FullReannounce stay
    // set.
    if (!interrupted) {
        if (fullDue) {
            FullReannounce = false;
            // At least 1, because 0 means no full announcement has been made yet.
            LastFullAnnounce = std::max<std::uint32_t>(tick, 1);
        }
        Dirty = false;
    }
    database_.SaveToFile(false);
}

} // namespace ravix
