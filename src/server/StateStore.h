#pragma once

// ravixd's durable facts behind one interface: registered users, log-in
// sessions (written behind in batches by TLiveSessions), announcements of
// shared files, download reports and segment hashes. Two back-ends: SQLite,
// embedded, the default; Redis, which several ravixd instances can share.
//
// Every method may be called from any thread; a back-end serialises its own
// access. Bounds on what is kept per file and per client are the back-end's
// duty, with the limits below, so that every back-end keeps the same amount.

#include "core/SHA1.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravix {

struct TUserRecord {
    std::uint32_t UserID = 0;
    TSHA1Digest MachineID{};
    std::uint32_t PID = 0;
    std::uint16_t RegVersion = 0;
};

// Addresses in network order, ports in host order. The server is the
// instance holding the session, where file queries for the client are relayed.
struct TSessionRecord {
    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;
    std::uint32_t SeenIP = 0;
    std::uint16_t SeenPort = 0;
    std::uint32_t LocalIP = 0;
    std::uint16_t LocalPort = 0;
    std::uint8_t NATType = 0;
    std::int64_t LastSeen = 0; // seconds since 1970-01-01
    std::uint32_t ServerIP = 0;
    std::uint16_t ServerPort = 0;
    // In memory only (stores keep 0): the store's LossCount when the session was last confirmed.
    std::uint64_t StoreLosses = 0;

    bool operator==(const TSessionRecord&) const = default;
};

struct TSessionRemoval {
    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;
};

// What a download report says about a URL.
struct TUrlFacts {
    TSHA1Digest FileHash{};
    TSHA1Digest SampleHash{};
    std::int64_t FileSize = 0;
};

struct TDownloadReport {
    TSHA1Digest FileHash{};
    TSHA1Digest SampleHash{};
    std::int64_t FileSize = 0;
    TSHA1Digest UrlHash{};
    std::string Url;
    std::string Referer;
};

struct TSourceEntry {
    std::string Url;
    std::string Referer;

    bool operator==(const TSourceEntry&) const = default;
};

struct TAnnouncement {
    std::uint32_t UserID = 0;
    TSHA1Digest File{};
    std::int64_t Time = 0; // seconds since 1970-01-01
};

struct TStoreLimits {
    // Announcers kept per file (the oldest go first); peer lists are cut from these.
    static constexpr std::size_t kOwnersPerFile = 200;
    // Files kept per announcing client (the oldest go first).
    static constexpr std::size_t kFilesPerClient = 50000;
    // URL and referer pairs kept per file (the oldest go first).
    static constexpr std::size_t kSourcesPerFile = 100;
    // Segments of one file whose hashes are kept.
    static constexpr std::uint32_t kMaxSegments = 1U << 20;
};

class TStateStore {
public:
    // The first user id handed out.
    static constexpr std::uint32_t kFirstUserID = 100001;

    virtual ~TStateStore() = default;

    // The user id of this machine identity; registered now (with the next
    // free id) when it has none. The registration version is recorded. Kept
    // before it returns: a user id once handed out is never handed out again.
    virtual std::uint32_t RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                                       std::uint16_t regVersion) = 0;
    virtual std::optional<TUserRecord> FindUser(std::uint32_t userID) = 0;
    // Ids handed out from now on are above `userID`: a client holds it, whether or not the
    // store still knows.
    virtual void KeepUserIDsAbove(std::uint32_t userID) = 0;
    // Puts back the record of a user the store lost, under its own id; nothing happens when the
    // id or the machine identity is known already.
    virtual void RestoreUser(const TUserRecord& user) = 0;
    // Grows each time the store finds that it lost what it held (a shared server that came back
    // empty); a store that cannot lose it keeps 0.
    [[nodiscard]] virtual std::uint64_t LossCount() const { return 0; }

    // One session per user: a later one replaces it. Removals happen only
    // when the stored session carries the removal's key. One transaction.
    virtual void WriteSessions(std::span<const TSessionRecord> sessions,
                               std::span<const TSessionRemoval> removals) = 0;
    virtual std::optional<TSessionRecord> FindSession(std::uint32_t userID) = 0;

    // Records that the users share the files, in one transaction, and
    // answers, per announcement, how many users share its file.
    virtual std::vector<std::uint32_t> Announce(std::span<const TAnnouncement> announcements) = 0;
    std::vector<std::uint32_t> Announce(std::uint32_t userID, std::span<const TSHA1Digest> files,
                                        std::int64_t now) {
        std::vector<TAnnouncement> announcements;
        for (const auto& file : files) {
            announcements.push_back({userID, file, now});
        }
        return Announce(announcements);
    }
    // Whether other ravixd instances read and write this state too.
    [[nodiscard]] virtual bool SharedWithOtherInstances() const { return false; }
    // The users sharing the file, the latest announcers first, at most `limit`.
    virtual std::vector<std::uint32_t> Owners(const TSHA1Digest& file, std::size_t limit) = 0;

    virtual void AddDownloadReport(const TDownloadReport& report, std::int64_t now) = 0;
    // The latest report for the URL digest.
    virtual std::optional<TUrlFacts> FindUrl(const TSHA1Digest& urlHash) = 0;
    // The file's reported sources, the latest first, at most `limit`.
    virtual std::vector<TSourceEntry> Sources(const TSHA1Digest& file, std::size_t limit) = 0;

    // Keeps the hashes of segments first, first + 1, ... of the file with this
    // size and segment count; hashes already known stay as they are, and a
    // report naming another segment count than the one known is dropped.
    virtual void PutSegmentHashes(const TSHA1Digest& file, std::int64_t size, std::uint32_t segmentCount,
                                  std::uint32_t first, std::span<const TSHA1Digest> hashes) = 0;
    // The segment count and the known hashes of segments first to last in a
    // row from first (stopping at the first unknown one); nothing when the
    // file of this size is unknown.
    struct TSegmentHashes {
        std::uint32_t SegmentCount = 0;
        std::vector<TSHA1Digest> Hashes;
    };
    virtual std::optional<TSegmentHashes> SegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                                        std::uint32_t first, std::uint32_t last) = 0;
};

} // namespace ravix
