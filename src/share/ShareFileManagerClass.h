#pragma once

// The shared files: adds, replaces and removes share records, tells the
// download engine which local file holds a digest, and runs the work thread
// that verifies the table at start, hashes new or changed files and announces
// their digests to the share servers (group 1 of the address book).
//
// Lock order: the table lock, then pendingMutex_; wakeMutex_ is a leaf. No
// event is raised while the table lock is held.

#include "core/SHA1.h"
#include "share/DBFileManagerClass.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravix {

// Size and last-write time of a regular file as a share record keeps them;
// false when there is no such file.
bool ShareFileStamp(const std::string& fileName, std::int64_t& size, TDateTime& writeTime);

inline constexpr std::uint16_t kShareServerGroup = 1;
inline constexpr std::size_t kAnnounceBatchMax = 60;
inline constexpr std::size_t kAnnounceHeadSize = 17;
inline constexpr std::size_t kAnnounceResultHeadSize = 9;
// Announcements are numbered from here: UpBTSource's random numbers (0 to 998)
// can then never be taken for an announcement's answer.
inline constexpr std::uint32_t kFirstAnnounceRequest = 1000;

// CMD_ANNOUNCE_HASHES: flag 1 asks for CMD_ANNOUNCE_RESULT, 0 does not.
std::vector<std::byte> BuildAnnounceHashes(std::uint32_t userId, std::uint32_t request, std::uint8_t flag,
                                           std::uint32_t sessionKey, std::span<const TSHA1Digest> digests);

// The work thread's intervals; tests shorten them.
struct TShareTimings {
    std::chrono::milliseconds PassInterval{120000};
    // An announcement without answer after this long gives its files back.
    std::uint32_t AnnounceTimeoutMs = 10000;
    // A full re-announce happens at most this often.
    std::uint32_t FullReannounceMinMs = 1200000;
};

// What the manager reads of the session; absent links read as offline, user 0.
struct TShareSessionLinks {
    std::function<std::uint32_t()> UserId;
    std::function<std::uint32_t()> SessionKey;
    const std::atomic<bool>* OnlineFlag = nullptr;
    const std::atomic<bool>* ShutdownFlag = nullptr;
};

class TShareFilesManager {
public:
    explicit TShareFilesManager(std::filesystem::path databaseFile);
    // Stops the work thread; the table saves itself when it changed.
    ~TShareFilesManager();
    TShareFilesManager(const TShareFilesManager&) = delete;
    TShareFilesManager& operator=(const TShareFilesManager&) = delete;

    // True when the table changed. `digest` may be null or zero: the file is
    // then hashed before it is announced.
    bool AddShareFile(const std::string& fileName, const TSHA1Digest* digest, std::int64_t size);
    // The size is taken from the file system.
    bool AddShareFileAutoSize(const std::string& fileName, const TSHA1Digest* digest);
    bool RemoveShareFile(std::string_view fileName);
    bool GetShareFileInfo(std::string_view fileName, TSHA1Digest& digest, std::int64_t& size) const;
    // The newest file with the digest that is still as it was when hashed;
    // a file changed since then is never offered.
    bool LocateFile(const TSHA1Digest& digest, std::string& fileName, std::int64_t& size);
    // Whether `fileName` is a hashed share record whose file is still as it
    // was hashed (size and last-write time); `size` is then its size.
    bool IsSharedFile(const std::string& fileName, std::int64_t& size);
    // The session asks for every accepted file to be announced again.
    void RequestReannounce(bool resetTimer);
    // A record of the table is announced again at the next chance, as if it
    // had never been; false when the table holds no such record.
    bool AnnounceAgain(std::string_view fileName);
    // Tells a share server that this client holds (part of) the file.
    bool UpBTSource(const TSHA1Digest& digest);
    // CMD_ANNOUNCE_RESULT from a share server (the caller checked the sender).
    void HandleAnnounceResult(std::span<const std::byte> message);

    // True starts the work thread, false stops and joins it.
    void SetActive(bool active);
    [[nodiscard]] bool Active() const { return worker_.joinable(); }
    void SetSessionLinks(TShareSessionLinks links) { links_ = std::move(links); }
    void SetTimingsForTest(const TShareTimings& timings) { timings_ = timings; }
    // Announcements waiting for their answer.
    [[nodiscard]] std::size_t PendingCount() const;

    TDBFileServer& Database() { return database_; }

    // Set when something should be announced soon; the work thread clears it.
    std::atomic<bool> Dirty{false};
    std::atomic<bool> FullReannounce{false};
    // Tick count of the last full re-announce; 0 = none yet.
    std::atomic<std::uint32_t> LastFullAnnounce{0};
    int ReannounceHours = 8;

    // Called after a record was added or given a new digest, with its name,
    // outside the table lock: the work thread's wake-up.
    std::function<void(TShareFilesManager&, const std::string&)> OnShareChanged;

    // Set before SetActive(true).
    // The server's clock now (date-time); the result is the online seconds.
    std::function<std::int64_t(TShareFilesManager&, TDateTime& now)> OnGetServerTime;
    std::function<bool(TShareFilesManager&, std::uint32_t key, std::uint16_t group, std::uint32_t& ip,
                       std::uint16_t& port)>
        OnGetServerAddr;
    std::function<int(TShareFilesManager&, int group)> OnGetServerCount;
    std::function<bool(TShareFilesManager&, std::uint32_t ip, std::uint16_t port, bool encrypt,
                       std::span<const std::byte> buffer)>
        OnSendBuffer;
    // A file was hashed (on the work thread); a server accepted a file (on
    // the thread that handled the answer), with the owners it counts.
    std::function<void(TShareFilesManager&, const std::string& name, const TSHA1Digest& digest)> OnFileHashed;
    std::function<void(TShareFilesManager&, const std::string& name, std::uint32_t owners)> OnFileAnnounced;

private:
    // One record of an announcement, found again by its name.
    struct TAnnounced {
        std::string Name;
        TSHA1Digest Digest{};
    };
    struct TUpHashInfo {
        std::uint32_t Request = 0;
        std::uint32_t SentTick = 0;
        std::vector<TAnnounced> Files;
    };
    struct TOutgoing {
        std::uint32_t Ip = 0;
        std::uint16_t Port = 0;
        std::vector<std::byte> Message;
    };

    void Run(const std::stop_token& stop);
    [[nodiscard]] bool Stopping() const;
    void Wake();
    void RunPass();
    void Verify();
    void ExpireOne();
    void HashPending();
    void Announce();
    [[nodiscard]] TDateTime ServerTime();
    [[nodiscard]] std::uint32_t UserId() const;
    [[nodiscard]] std::uint32_t SessionKey() const;

    TDBFileServer database_;
    TShareSessionLinks links_;
    TShareTimings timings_;

    mutable std::mutex pendingMutex_; // guards pending_ and nextRequest_
    std::vector<TUpHashInfo> pending_;
    std::uint32_t nextRequest_ = kFirstAnnounceRequest;

    std::mutex wakeMutex_; // guards nothing but the wake-up's wait
    std::condition_variable_any wake_;
    std::atomic<bool> firstPass_{true};
    std::atomic<bool> hashingDone_{false};
    // Hashing is cancelled through this when the thread stops.
    std::atomic<bool> cancelHash_{false};
    std::jthread worker_;
};

} // namespace ravix
