/*
 * Answers index messages that arrive over UDP through TSessionService: file announcements, peer
 * lists, relayed file queries, source lists, URL lookups, and download and segment hash reports.
 * Answer reads the 2-byte code at the start of each message and dispatches it. Each handler checks
 * sizes before reading its fixed offsets and returns the datagrams to send, which the
 * constructor's OnOtherMessage hook then sends. Announcements first wait in pending_ and
 * waitingOwners_ under pendingLock_; the flusher thread, Stop or a full queue writes them to the
 * store through Flush, which also refreshes the owner counts in owners_. When the store is
 * embedded, peer lists are cached per file in lists_ and kept current by RememberAnnouncers.
 */
#include "server/IndexService.h"

#include "core/CmdConstUnit.h"
#include "net/UDPClientClass.h"
#include "server/SessionKeys.h"
#include "server/SessionService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace ravix {

namespace {

// Little-endian fields of a message body.
template <typename T>
T Read(std::span<const std::byte> message, std::size_t offset) {
    // Byte i supplies bits 8i to 8i+7, so bytes 01 02 read as the uint16 0x0201. There is no
    // bounds check: callers make sure that offset + sizeof(T) fits the message.
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(
            value | (static_cast<T>(std::to_integer<std::uint8_t>(message[offset + i])) << (8 * i)));
    }
    return value;
}

TSHA1Digest ReadDigest(std::span<const std::byte> message, std::size_t offset) {
    TSHA1Digest digest{};
    // Copies digest.size() bytes; callers check beforehand that the message holds them.
    std::memcpy(digest.data(), message.data() + offset, digest.size());
    return digest;
}

class TWriter {
public:
    // Every outgoing message starts with the 2-byte code and 2 zero bytes, so its body begins at
    // offset 4, matching the offsets read from incoming messages.
    explicit TWriter(std::uint16_t code) {
        Put<std::uint16_t>(code);
        Put<std::uint16_t>(0);
    }
    template <typename T>
    void Put(T value) {
        using TUnsigned = std::make_unsigned_t<T>;
        // Shifting the unsigned form keeps the byte split defined for signed fields such as the
        // int64 sizes.
        const auto bits = static_cast<TUnsigned>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
        }
    }
    void Put(const TSHA1Digest& digest) {
        for (const auto b : digest) {
            bytes_.push_back(static_cast<std::byte>(b));
        }
    }
    void PutText(std::string_view text) {
        // The 2-byte little-endian length prefix is the form ReadText expects.
        Put<std::uint16_t>(static_cast<std::uint16_t>(text.size()));
        for (const char c : text) {
            bytes_.push_back(static_cast<std::byte>(c));
        }
    }
    [[nodiscard]] std::size_t Size() const { return bytes_.size(); }
    // Moves the bytes out and leaves the writer empty, so call it once, after the last Put.
    std::vector<std::byte> Take() { return std::move(bytes_); }

private:
    std::vector<std::byte> bytes_;
};

// A length-prefixed string (2-byte length); nothing when it runs past the end.
std::optional<std::string> ReadText(std::span<const std::byte> message, std::size_t& offset) {
    // offset advances past whatever was read, so two calls read two texts in a row, as
    // DownloadReport does for the URL and the referer. Example: in a 10-byte message with offset 6
    // and a length of 5, 8 + 5 > 10, so nothing is returned.
    if (offset + 2 > message.size()) {
        return std::nullopt;
    }
    const std::size_t length = Read<std::uint16_t>(message, offset);
    offset += 2;
    if (offset + length > message.size()) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(message.data() + offset), length);
    offset += length;
    return text;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This is the per-address allowance that DownloadReport and SegmentHashReport draw on before they
// write to the store.
TRateLimit ReportLimit() {
    TRateLimit limit;
    limit.Burst = 1000;
    limit.Refill = std::chrono::milliseconds(10);
    return limit;
}

// Announcement head: the 4-byte code and padding, the user ID at 4, the request number at 8, the
// flag at 12 and the session key at 13, ending at 17. The 20-byte digests follow.
constexpr std::size_t kAnnounceHead = 17;
constexpr std::size_t kPeerQuerySize = 33;
constexpr std::size_t kFileQueryExSize = 307;
constexpr std::size_t kSourceQuerySize = 24;
constexpr std::size_t kUrlLookupSize = 32;
constexpr std::size_t kReportHead = 73;
// Segment report head: the 4-byte head, the file digest at 4, the size at 24, then first, last and
// count at 32, 36 and 40, ending at 44. The hashes follow at 20 bytes each.
constexpr std::size_t kSegmentHead = 44;
// A segment query has the same fields up to last, so it ends at 40.
constexpr std::size_t kSegmentQuerySize = 40;
constexpr std::uint8_t kMaxNATType = 4;
// Owner counts remembered for answers at most.
constexpr std::size_t kMaxKnownOwnerCounts = 1 << 20;
// Files whose peer lists are kept in memory at most; beyond, they start again.
constexpr std::size_t kMaxListedFiles = 1 << 18;
// Announcements waiting for the store at most; beyond, they are written at once.
constexpr std::size_t kMaxPendingAnnouncements = 20000;

} // namespace

std::string CleanReportedUrl(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        })) {
        return {};
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return {};
    }
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return {};
    }
    const std::size_t hostStart = schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
    const auto at = authority.rfind('@');
    std::string clean(url.substr(0, hostStart));
    clean += at == std::string_view::npos ? authority : authority.substr(at + 1);
    clean += url.substr(authorityEnd);
    if (clean.size() == hostStart) {
        return {};
    }
    return clean;
}

TIndexService::TIndexService(TSessionService& service, std::chrono::milliseconds flushInterval)
    : service_(service), sessions_(service.Sessions()), store_(sessions_.Store()),
      reportsByAddress_(ReportLimit()), flushInterval_(flushInterval) {
    // The flusher thread runs FlushLoop until Stop requests its end.
    flusher_ = std::jthread([this](const std::stop_token& stop) { FlushLoop(stop); });
    TUDPClient& udp = service.UDP();
    // Marks only these codes as quick: file queries always, and announcements and peer list
    // queries only when the store is embedded. Every other code gets false.
    service.OnOtherMessageQuick = [this](std::uint16_t code) {
        // Announcements wait in memory, and an embedded store answers peer
        // lists at once; a shared one is a round trip away.
        return code == CMD_FILE_QUERY_EX || (!store_.SharedWithOtherInstances() &&
                                             (code == CMD_ANNOUNCE_HASHES || code == CMD_PEER_LIST_QUERY));
    };
    // Each datagram that Answer returns is sent in turn; an empty result sends nothing.
    service.OnOtherMessage = [this, &udp](TUDPWorkThread&, TRecvData& recvData) {
        const std::span<const std::byte> message(recvData.Data,
                                                 static_cast<std::size_t>(recvData.DataLength));
        for (const auto& out : Answer(message, recvData.PeerIP, recvData.PeerPort)) {
            udp.Send(out.IP, out.Port, out.Message);
        }
    };
}

TIndexService::~TIndexService() {
    Stop();
}

// Stops and joins the flusher, then flushes once more so that announcements still waiting reach
// the store. A second call finds the thread not joinable and the queue empty.
void TIndexService::Stop() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flushWake_.notify_all();
        flusher_.join();
    }
    Flush();
}

void TIndexService::FlushLoop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(flushLock_);
            // The predicate is always false, so this waits the whole interval unless a stop is
            // requested, which wakes it early. The loop then flushes one last time before its
            // check ends it.
            flushWake_.wait_for(lock, stop, flushInterval_, [] { return false; });
        }
        try {
            Flush();
        } catch (const std::exception&) {
            // The store is away; the batch is lost, and the clients announce again when unanswered.
        }
    }
}

void TIndexService::Flush() {
    // flushLock_ serializes whole flushes, since the flusher, Stop and Announce all call Flush, so
    // batches reach the store one at a time. pending_ is swapped out under its own lock, so
    // announcements keep queueing while the store is written.
    const std::lock_guard flushing(flushLock_);
    std::vector<TAnnouncement> batch;
    {
        const std::lock_guard lock(pendingLock_);
        batch.swap(pending_);
    }
    if (batch.empty()) {
        return;
    }
    // counts is read by index alongside batch, and the loop below stops at the shorter of the two.
    const auto counts = store_.Announce(batch);
    {
        // Written: the store lists them from now on.
        const std::lock_guard lock(pendingLock_);
        // waitingOwners_ got one entry per queued announcement, so one entry is removed for each
        // one written. A file is dropped once no user waits on it.
        for (const TAnnouncement& written : batch) {
            const auto found = waitingOwners_.find(written.File);
            if (found == waitingOwners_.end()) {
                continue;
            }
            auto& users = found->second;
            if (const auto user = std::find(users.begin(), users.end(), written.UserID);
                user != users.end()) {
                users.erase(user);
            }
            if (users.empty()) {
                waitingOwners_.erase(found);
            }
        }
    }
    const std::lock_guard lock(ownersLock_);
    // Past the cap the whole count cache is dropped; until a later flush, unknown files read as 1
    // in KnownOwners.
    if (owners_.size() > kMaxKnownOwnerCounts) {
        owners_.clear();
    }
    for (std::size_t i = 0; i < batch.size() && i < counts.size(); ++i) {
        owners_[batch[i].File] = counts[i];
    }
}

std::uint32_t TIndexService::KnownOwners(const TSHA1Digest& file) {
    const std::lock_guard lock(ownersLock_);
    const auto found = owners_.find(file);
    // Always at least 1, for the announcer itself: an unknown file and a stored count of 0 both
    // give 1.
    return found == owners_.end() ? 1 : std::max<std::uint32_t>(found->second, 1);
}

std::vector<std::uint32_t> TIndexService::ListedOwners(const TSHA1Digest& file) {
    // With a shared store nothing is cached here, so each query reads the store again.
    if (store_.SharedWithOtherInstances()) {
        return WaitingAndStoredOwners(file); // other instances add owners too
    }
    // Held across the store read, so that no announcement slips between the read and the list.
    const std::lock_guard lock(listsLock_);
    if (const auto found = lists_.find(file); found != lists_.end()) {
        return found->second;
    }
    // At the cap the cache is cleared whole rather than trimmed. Each list is rebuilt from waiting
    // and stored owners on its next query.
    if (lists_.size() >= kMaxListedFiles) {
        lists_.clear();
    }
    auto owners = WaitingAndStoredOwners(file);
    if (owners.size() > TStoreLimits::kOwnersPerFile) {
        owners.resize(TStoreLimits::kOwnersPerFile);
    }
    return lists_.emplace(file, std::move(owners)).first->second;
}

// Puts the announcer at the front of each cached list, moving it if it is already listed, and
// drops the last owner when the list passes kOwnersPerFile. Lists therefore hold the latest
// announcers first. Announce calls this only when the store is embedded.
void TIndexService::RememberAnnouncers(std::uint32_t userID, std::span<const TSHA1Digest> files) {
    const std::lock_guard lock(listsLock_);
    for (const auto& file : files) {
        const auto found = lists_.find(file);
        if (found == lists_.end()) {
            continue; // read from the store (with what waits) when first asked for
        }
        auto& owners = found->second;
        std::erase(owners, userID);
        owners.insert(owners.begin(), userID);
        if (owners.size() > TStoreLimits::kOwnersPerFile) {
            owners.pop_back();
        }
    }
}

// Waiting owners come first, newest first (the reverse of arrival), then stored owners, each user
// only once. Example: waiting [5, 7, 5] and stored [7, 9] give [5, 7, 9].
std::vector<std::uint32_t> TIndexService::WaitingAndStoredOwners(const TSHA1Digest& file) {
    std::vector<std::uint32_t> owners;
    const auto add = [&owners](std::uint32_t owner) {
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
            owners.push_back(owner);
        }
    };
    {
        const std::lock_guard lock(pendingLock_);
        if (const auto found = waitingOwners_.find(file); found != waitingOwners_.end()) {
            std::for_each(found->second.rbegin(), found->second.rend(), add);
        }
    }
    for (const auto owner : store_.Owners(file, TStoreLimits::kOwnersPerFile)) {
        add(owner);
    }
    return owners;
}

std::vector<TIndexService::TOutgoing> TIndexService::Answer(std::span<const std::byte> message,
                                                            std::uint32_t peerIP, std::uint16_t peerPort) {
    // A message shorter than the 4-byte head or longer than kMaxMessageSize is ignored without an
    // answer, as is an unknown code.
    if (message.size() < 4 || message.size() > kMaxMessageSize) {
        return {};
    }
    switch (Read<std::uint16_t>(message, 0)) {
    case CMD_ANNOUNCE_HASHES:
        return Announce(message, peerIP, peerPort);
    case CMD_FILE_QUERY_EX:
        return RelayFileQuery(message, peerIP, peerPort);
    case CMD_PEER_LIST_QUERY:
        return PeerList(message, peerIP, peerPort);
    case CMD_SOURCE_LIST_QUERY:
        return SourceList(message, peerIP, peerPort);
    case CMD_URL_LOOKUP:
        return UrlLookup(message, peerIP, peerPort);
    case CMD_DOWNLOAD_REPORT:
        DownloadReport(message, peerIP);
        return {};
    case CMD_SEGMENT_HASH_REPORT:
        SegmentHashReport(message, peerIP);
        return {};
    case CMD_SEGMENT_HASH_QUERY:
        return SegmentHashQuery(message, peerIP, peerPort);
    default:
        return {};
    }
}

std::vector<TIndexService::TOutgoing> TIndexService::Announce(std::span<const std::byte> message,
                                                              std::uint32_t peerIP, std::uint16_t peerPort) {
    // Needs at least one digest, a whole number of 20-byte digests and no more than kMaxAnnounced
    // of them. A 77-byte message carries 3 digests; a 78-byte one is refused.
    if (message.size() < kAnnounceHead + 20 || (message.size() - kAnnounceHead) % 20 != 0 ||
        (message.size() - kAnnounceHead) / 20 > kMaxAnnounced) {
        return {};
    }
    const auto userID = Read<std::uint32_t>(message, 4);
    const auto requestNumber = Read<std::uint32_t>(message, 8);
    const auto flag = std::to_integer<std::uint8_t>(message[12]);
    const auto sessionKey = Read<std::uint32_t>(message, 13);
    // Flag 1 asks for an answer with owner counts and 0 asks for none; any other value is refused.
    if (flag > 1) {
        return {};
    }
    // Only a logged-in client announces, and only for itself: the session key proves it.
    const auto session = sessions_.Find(userID);
    // A zero key never matches. The stored key is compared with what KeptSessionKey gives for this
    // user and the sent key, and the session must also be online now.
    if (!session || sessionKey == 0 || session->SessionKey != KeptSessionKey(userID, sessionKey) ||
        !TLiveSessions::Online(*session, UnixNow())) {
        return {};
    }
    const std::size_t count = (message.size() - kAnnounceHead) / 20;
    std::vector<std::uint32_t> values(count, 0);
    const auto now = UnixNow();
    bool full = false;
    std::vector<TSHA1Digest> files;
    files.reserve(count);
    {
        const std::lock_guard lock(pendingLock_);
        for (std::size_t i = 0; i < count; ++i) {
            const auto digest = ReadDigest(message, kAnnounceHead + i * 20);
            // Zero digests are skipped here but keep their slot in the answer, where they read 0.
            if (!IsZeroDigest(digest)) {
                pending_.push_back({userID, digest, now});
                waitingOwners_[digest].push_back(userID);
                files.push_back(digest);
            }
        }
        // Once kMaxPendingAnnouncements are waiting, this announcement is flushed right away
        // instead of waiting for the flusher.
        full = pending_.size() >= kMaxPendingAnnouncements;
    }
    if (!store_.SharedWithOtherInstances()) {
        RememberAnnouncers(userID, files);
    }
    // An answer tells the client its files can be found: with a shared store
    // what it answers for is written first, where every instance's peer
    // lists look (this instance's own include what waits).
    if (full || (flag == 1 && store_.SharedWithOtherInstances())) {
        Flush();
    }
    if (flag == 0) {
        return {};
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto digest = ReadDigest(message, kAnnounceHead + i * 20);
        // The counts come from owners_, as of the last flush. With an embedded store and no flush
        // here, a file announced for the first time reads as 1.
        values[i] = IsZeroDigest(digest) ? 0 : KnownOwners(digest);
    }
    // Answer: the code and padding, the request number, a byte of 1, then one 4-byte count per
    // announced digest, in the order sent.
    TWriter answer(CMD_ANNOUNCE_RESULT);
    answer.Put<std::uint32_t>(requestNumber);
    answer.Put<std::uint8_t>(1);
    for (const auto value : values) {
        answer.Put<std::uint32_t>(value);
    }
    return {{peerIP, peerPort, answer.Take()}};
}

std::vector<TIndexService::TOutgoing> TIndexService::PeerList(std::span<const std::byte> message,
                                                              std::uint32_t peerIP, std::uint16_t peerPort) {
    if (message.size() < kPeerQuerySize) {
        return {};
    }
    const auto asker = Read<std::uint32_t>(message, 4);
    const auto file = ReadDigest(message, 9);
    if (IsZeroDigest(file)) {
        return {};
    }
    TWriter answer(CMD_PEER_LIST);
    answer.Put(file);
    answer.Put<std::uint8_t>(0);
    std::size_t listed = 0;
    const auto now = UnixNow();
    for (const auto owner : ListedOwners(file)) {
        if (listed == kMaxPeers) {
            break;
        }
        // A zero user ID is never listed, and neither is the asker itself.
        if (owner == 0 || owner == asker) {
            continue;
        }
        const auto session = sessions_.Find(owner);
        // A record the client would take for the end of the list is never written.
        if (!session || !TLiveSessions::Online(*session, now) || session->SeenIP == 0 ||
            session->SeenPort == 0 || session->NATType > kMaxNATType) {
            continue;
        }
        // Each record is 29 bytes: the user, the seen IP and port, the local IP and port, 4 zero
        // bytes, the server IP and port, 2 zero bytes and the NAT type.
        answer.Put<std::uint32_t>(owner);
        answer.Put<std::uint32_t>(session->SeenIP);
        answer.Put<std::uint16_t>(session->SeenPort);
        answer.Put<std::uint32_t>(session->LocalIP);
        answer.Put<std::uint16_t>(session->LocalPort);
        answer.Put<std::uint32_t>(0);
        answer.Put<std::uint32_t>(session->ServerIP);
        answer.Put<std::uint16_t>(session->ServerPort);
        answer.Put<std::uint16_t>(0);
        answer.Put<std::uint8_t>(session->NATType);
        ++listed;
    }
    return {{peerIP, peerPort, answer.Take()}};
}

std::vector<TIndexService::TOutgoing> TIndexService::RelayFileQuery(std::span<const std::byte> message,
                                                                    std::uint32_t peerIP,
                                                                    std::uint16_t peerPort) {
    if (message.size() < kFileQueryExSize) {
        return {};
    }
    const auto target = Read<std::uint32_t>(message, 4);
    const auto asker = Read<std::uint32_t>(message, 8);
    // Zero IDs are dropped, and so is a query aimed at its own sender.
    if (target == 0 || asker == 0 || target == asker) {
        return {};
    }
    const auto session = sessions_.Find(target);
    // Only clients that keep alive here can be reached through this instance.
    if (!session || !TLiveSessions::Online(*session, UnixNow()) || session->ServerIP != service_.SelfIP() ||
        session->ServerPort != service_.Port() || session->SeenIP == 0 || session->SeenPort == 0) {
        return {};
    }
    // Only the fixed 307 bytes are relayed; anything after them is dropped.
    std::vector<std::byte> relayed(message.begin(), message.begin() + kFileQueryExSize);
    // The answer address is the one this instance saw, not one the body could make up.
    for (std::size_t i = 0; i < 4; ++i) {
        relayed[12 + i] = static_cast<std::byte>((peerIP >> (8 * i)) & 0xFF);
    }
    relayed[16] = static_cast<std::byte>(peerPort & 0xFF);
    relayed[17] = static_cast<std::byte>(peerPort >> 8);
    // The relay goes to the target's seen address. The asker gets no reply from here.
    return {{session->SeenIP, session->SeenPort, std::move(relayed)}};
}

std::vector<TIndexService::TOutgoing>
TIndexService::SourceList(std::span<const std::byte> message, std::uint32_t peerIP, std::uint16_t peerPort) {
    if (message.size() < kSourceQuerySize) {
        return {};
    }
    const auto file = ReadDigest(message, 4);
    if (IsZeroDigest(file)) {
        return {};
    }
    const auto sources = store_.Sources(file, TStoreLimits::kSourcesPerFile);
    // The head (the code and padding, the file digest and a zero byte) fills indices 0 to 24, so
    // the count byte pushed next lands at index 25.
    TWriter head(CMD_SOURCE_LIST);
    head.Put(file);
    head.Put<std::uint8_t>(0);
    auto bytes = head.Take();
    bytes.push_back(std::byte{0}); // the count, set below
    // Sources are added in store order until the next one would push the message past
    // kMaxMessageSize; the count says how many fit.
    std::uint8_t count = 0;
    for (const auto& source : sources) {
        TWriter entry(0);
        entry.PutText(source.Url);
        entry.PutText(source.Referer);
        auto entryBytes = entry.Take();
        // Without the 4-byte head the entry writer began with.
        if (bytes.size() + entryBytes.size() - 4 > kMaxMessageSize) {
            break;
        }
        bytes.insert(bytes.end(), entryBytes.begin() + 4, entryBytes.end());
        ++count;
    }
    bytes[25] = static_cast<std::byte>(count);
    return {{peerIP, peerPort, std::move(bytes)}};
}

std::vector<TIndexService::TOutgoing> TIndexService::UrlLookup(std::span<const std::byte> message,
                                                               std::uint32_t peerIP, std::uint16_t peerPort) {
    if (message.size() < kUrlLookupSize) {
        return {};
    }
    const auto urlHash = ReadDigest(message, 4);
    const auto facts = store_.FindUrl(urlHash);
    if (!facts) {
        return {};
    }
    TWriter answer(CMD_URL_LOOKUP_ANSWER);
    answer.Put(urlHash);
    answer.Put<std::int64_t>(facts->FileSize);
    answer.Put<std::uint8_t>(0);
    answer.Put(facts->FileHash);
    answer.Put(facts->SampleHash);
    return {{peerIP, peerPort, answer.Take()}};
}

void TIndexService::DownloadReport(std::span<const std::byte> message, std::uint32_t peerIP) {
    // kReportHead + 4 leaves room for two empty length prefixes, the smallest possible URL and
    // referer.
    if (message.size() < kReportHead + 4) {
        return;
    }
    TDownloadReport report;
    report.FileHash = ReadDigest(message, 4);
    report.SampleHash = ReadDigest(message, 24);
    report.FileSize = Read<std::int64_t>(message, 44);
    report.UrlHash = ReadDigest(message, 52);
    std::size_t offset = kReportHead;
    const auto url = ReadText(message, offset);
    const auto referer = ReadText(message, offset);
    if (!url || !referer || IsZeroDigest(report.FileHash) || IsZeroDigest(report.UrlHash) ||
        report.FileSize <= 0 || url->size() > kMaxUrlLength || referer->size() > kMaxUrlLength) {
        return;
    }
    report.Url = CleanReportedUrl(*url);
    // An empty referer is allowed. A non-empty one that CleanReportedUrl refuses drops the whole
    // report.
    report.Referer = referer->empty() ? std::string() : CleanReportedUrl(*referer);
    if (report.Url.empty() || (!referer->empty() && report.Referer.empty())) {
        return;
    }
    // The allowance is spent only after a report passes every check, so malformed reports cost the
    // address nothing. The key is the sender's 32-bit address written in decimal.
    if (!reportsByAddress_.Take(std::to_string(peerIP))) {
        return;
    }
    store_.AddDownloadReport(report, UnixNow());
}

void TIndexService::SegmentHashReport(std::span<const std::byte> message, std::uint32_t peerIP) {
    if (message.size() < kSegmentHead + 20) {
        return;
    }
    const auto file = ReadDigest(message, 4);
    const auto size = Read<std::int64_t>(message, 24);
    const auto first = Read<std::uint32_t>(message, 32);
    const auto last = Read<std::uint32_t>(message, 36);
    const auto count = Read<std::uint32_t>(message, 40);
    // Requires first ≤ last < count ≤ kMaxSegments, at most kMaxReportedSegments hashes and
    // exactly one 20-byte hash per segment. Example: first 2 and last 4 need 44 + 60 = 104 bytes.
    if (IsZeroDigest(file) || size <= 0 || first > last || last >= count ||
        count > TStoreLimits::kMaxSegments || last - first + 1 > kMaxReportedSegments ||
        message.size() != kSegmentHead + 20 * (last - first + 1)) {
        return;
    }
    std::vector<TSHA1Digest> hashes;
    for (std::uint32_t i = 0; i <= last - first; ++i) {
        hashes.push_back(ReadDigest(message, kSegmentHead + 20 * i));
    }
    if (!reportsByAddress_.Take(std::to_string(peerIP))) {
        return;
    }
    store_.PutSegmentHashes(file, size, count, first, hashes);
}

std::vector<TIndexService::TOutgoing> TIndexService::SegmentHashQuery(std::span<const std::byte> message,
                                                                      std::uint32_t peerIP,
                                                                      std::uint16_t peerPort) {
    if (message.size() < kSegmentQuerySize) {
        return {};
    }
    const auto file = ReadDigest(message, 4);
    const auto size = Read<std::int64_t>(message, 24);
    const auto first = Read<std::uint32_t>(message, 32);
    auto last = Read<std::uint32_t>(message, 36);
    if (IsZeroDigest(file) || size <= 0 || first > last || first >= TStoreLimits::kMaxSegments) {
        return {};
    }
    // last is cut to at most kMaxAnsweredSegments segments from first and to the last possible
    // segment. Since first < kMaxSegments was checked, the clamp never falls below first.
    last = std::min({last, first + kMaxAnsweredSegments - 1, TStoreLimits::kMaxSegments - 1});
    const auto known = store_.SegmentHashes(file, size, first, last);
    // Nothing is sent when the store has no hashes or when first lies past the file's segment
    // count.
    if (!known || known->Hashes.empty() || first >= known->SegmentCount) {
        return {};
    }
    // Only hashes inside the file are answered. Example: first 10, a SegmentCount of 12 and 5
    // known hashes give 2, and the last index sent is 11.
    const auto answered =
        static_cast<std::uint32_t>(std::min<std::size_t>(known->Hashes.size(), known->SegmentCount - first));
    TWriter answer(CMD_SEGMENT_HASHES);
    answer.Put(file);
    answer.Put<std::int64_t>(size);
    answer.Put<std::uint32_t>(first);
    answer.Put<std::uint32_t>(first + answered - 1);
    answer.Put<std::uint32_t>(known->SegmentCount);
    for (std::uint32_t i = 0; i < answered; ++i) {
        answer.Put(known->Hashes[i]);
    }
    return {{peerIP, peerPort, answer.Take()}};
}

} // namespace ravix
