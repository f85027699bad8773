#pragma once

// Server groups 1 to 5 of ravixd, beside group 0 on the same UDP port:
// announcements of shared files and their results (13 → 14), peer lists
// built from announcements (20 → 21), the relay of file queries to the
// client named in them (16), URL look-ups (24 → 25) and source lists
// (22 → 23) built from download reports (26), segment-hash reports (33) and
// queries (35 → 36).
//
// Answers go to the datagram's sender, never to an address read from a body;
// the one exception is the relay of 16, which goes to the named client's
// session address. Malformed messages are dropped without a word.

#include "server/LiveSessions.h"
#include "server/RateLimiter.h"
#include "server/StateStore.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ravix {

class TSessionService;
class TUDPWorkThread;
struct TRecvData;

class TIndexService {
public:
    // Peer records in one list at most; a full list holds 40 or more.
    static constexpr std::size_t kMaxPeers = 60;
    // Segment hashes in one answer at most (the answer stays one message).
    static constexpr std::uint32_t kMaxAnsweredSegments = 500;
    // Segments in one report at most.
    static constexpr std::uint32_t kMaxReportedSegments = 60;
    // Digests in one announcement at most.
    static constexpr std::size_t kMaxAnnounced = 60;
    // Longest URL or referer kept from a download report.
    static constexpr std::size_t kMaxUrlLength = 2048;

    struct TOutgoing {
        std::uint32_t IP = 0;
        std::uint16_t Port = 0;
        std::vector<std::byte> Message;
    };

    // Works with the session service's sessions and answers through its UDP
    // client, taking the messages of other codes (before the service starts).
    // A file query is relayed only to clients whose session that service holds.
    // That service is stopped before this one ends.
    explicit TIndexService(TSessionService& service,
                           std::chrono::milliseconds flushInterval = std::chrono::milliseconds(200));
    ~TIndexService();
    TIndexService(const TIndexService&) = delete;
    TIndexService& operator=(const TIndexService&) = delete;

    // Announcements reach the store in batches, one transaction each, from a
    // thread of this service; this instance's peer lists include the ones
    // still waiting. With a store other instances share, one that asks for an
    // answer is written (with all waiting) before it is answered, so that the
    // files it was answered for are in every instance's peer lists. This
    // writes the waiting ones now; Stop writes the last batch.
    void Flush();
    void Stop();

    // What one received message makes this service send; empty when it is dropped
    // or needs no answer. Exposed for tests and fuzzing.
    std::vector<TOutgoing> Answer(std::span<const std::byte> message, std::uint32_t peerIP,
                                  std::uint16_t peerPort);

private:
    std::vector<TOutgoing> Announce(std::span<const std::byte> message, std::uint32_t peerIP,
                                    std::uint16_t peerPort);
    std::vector<TOutgoing> PeerList(std::span<const std::byte> message, std::uint32_t peerIP,
                                    std::uint16_t peerPort);
    std::vector<TOutgoing> RelayFileQuery(std::span<const std::byte> message, std::uint32_t peerIP,
                                          std::uint16_t peerPort);
    std::vector<TOutgoing> SourceList(std::span<const std::byte> message, std::uint32_t peerIP,
                                      std::uint16_t peerPort);
    std::vector<TOutgoing> UrlLookup(std::span<const std::byte> message, std::uint32_t peerIP,
                                     std::uint16_t peerPort);
    void DownloadReport(std::span<const std::byte> message, std::uint32_t peerIP);
    void SegmentHashReport(std::span<const std::byte> message, std::uint32_t peerIP);
    std::vector<TOutgoing> SegmentHashQuery(std::span<const std::byte> message, std::uint32_t peerIP,
                                            std::uint16_t peerPort);

    void FlushLoop(const std::stop_token& stop);
    std::uint32_t KnownOwners(const TSHA1Digest& file);
    // The file's owners for a peer list, newest first: with an embedded store
    // from memory once asked for, else those waiting for the store, then the store's.
    std::vector<std::uint32_t> ListedOwners(const TSHA1Digest& file);
    std::vector<std::uint32_t> WaitingAndStoredOwners(const TSHA1Digest& file);
    void RememberAnnouncers(std::uint32_t userID, std::span<const TSHA1Digest> files);

    TSessionService& service_;
    TLiveSessions& sessions_;
    TStateStore& store_;
    // Reports cost the store a write each; a source address sends only so many.
    TRateLimiter reportsByAddress_;

    std::mutex pendingLock_; // guards pending_ and waitingOwners_
    std::vector<TAnnouncement> pending_;
    // The announcers of each file among pending_ and the batch being written.
    std::map<TSHA1Digest, std::vector<std::uint32_t>> waitingOwners_;
    // Digests are uniform: their first bytes are hash enough.
    struct TDigestHash {
        std::size_t operator()(const TSHA1Digest& digest) const noexcept {
            std::size_t value = 0;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };
    // Taken before pendingLock_ when both are held.
    std::mutex listsLock_; // guards lists_
    // The peer lists of an embedded store that were asked for, kept up to
    // date by announcements: no store read per query.
    std::unordered_map<TSHA1Digest, std::vector<std::uint32_t>, TDigestHash> lists_;
    std::mutex ownersLock_; // guards owners_
    std::map<TSHA1Digest, std::uint32_t> owners_;
    std::chrono::milliseconds flushInterval_;
    std::mutex flushLock_; // serialises flushes; with flushWake_, ends the thread's waits
    std::condition_variable_any flushWake_;
    std::jthread flusher_;
};

// A URL as a report may keep it: without user name and password, and only
// for http, https and ftp; empty when it is none of these or holds control
// characters.
std::string CleanReportedUrl(std::string_view url);

} // namespace ravix
