#pragma once

// One file served to one downloading peer: a complete local file read through
// a read-ahead buffer, or the verified pieces of a running download of the
// same file. The task manager keeps the upload list, finds or creates the
// upload task for each piece request and removes it when the peer stops,
// when a request cannot be served, when it has been idle too long, or when
// the engine stops.
//
// Locks, outermost first: the manager's upload list lock, this task's serve
// lock, then (serving a running download) the task list lock and that task's
// lock. The counters are atomics, read without locks.

#include "core/IOFileDescriptor.h"
#include "core/SHA1.h"
#include "engine/SpeedInfo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravix {

class TTaskManager;
class TDownTask;

// Pieces one request may name; a request naming more is malformed.
inline constexpr std::size_t kMaxRequestPieces = 16;
inline constexpr std::size_t kPieceRequestHeadSize = 293;
inline constexpr std::size_t kFileQueryAnswerSize = 294;

// Answers of command 18.
inline constexpr std::uint8_t kAnswerComplete = 0;
inline constexpr std::uint8_t kAnswerNotFound = 1;
inline constexpr std::uint8_t kAnswerBusy = 2;
inline constexpr std::uint8_t kAnswerUploadClosed = 3;
inline constexpr std::uint8_t kAnswerPartial = 4;

// The requester kind that asks for a file by name.
inline constexpr std::uint8_t kKindByName = 2;

// A piece request (command 19) as read from its message.
struct TPieceRequest {
    TSHA1Digest FileHash{};
    std::uint32_t UserId = 0;
    std::uint32_t Value28 = 0;
    std::uint16_t Value32 = 0;
    std::uint8_t NatType = 0;
    std::uint8_t Kind = 0;
    std::string Tag;
    // In request order; an index the message is too short to hold reads as -1.
    std::vector<std::int32_t> Pieces;

    // Nothing when the message is shorter than its head or names more than
    // kMaxRequestPieces pieces.
    static std::optional<TPieceRequest> Parse(std::span<const std::byte> payload);
};

// The requester as its requests name it, with the address its last request came from.
struct TUpRequester {
    std::uint32_t UserId = 0;
    std::uint32_t Value28 = 0;
    std::uint16_t Value32 = 0;
    std::uint8_t NatType = 0;
    std::uint8_t Kind = 0;
    std::uint32_t Ip = 0; // network order
    std::uint16_t Port = 0;
};

// What a local file was when it was located: the file an upload task opens
// must still be that one (same inode, size and modification time).
struct TLocatedFile {
    std::string Path;
    std::int64_t Size = 0;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t MtimeSec = 0;
    std::int64_t MtimeNsec = 0;

    // Nothing unless `path` names a regular file of `size` bytes (above 0).
    static std::optional<TLocatedFile> Stat(const std::string& path, std::int64_t size);
};

// The upload list as the main window shows it.
struct TUpSpeedInfos {
    std::vector<TSpeedInfo> Infos;
    std::int32_t InfoCount = 0;
    std::int32_t TotalSpeed = 0; // bytes/s
    std::uint32_t Reserved = 0;

    void Clear() { *this = TUpSpeedInfos{}; }
};

class TUpTask {
public:
    // A complete-file task opens `located` (its stream stays closed when the
    // file is no longer the one located); a partial task (`located` empty)
    // reads through the download task of `digest`.
    TUpTask(TTaskManager& manager, std::int32_t id, const TUpRequester& requester, const TSHA1Digest& digest,
            std::int64_t size, std::string path, const std::optional<TLocatedFile>& located,
            std::uint32_t firstServeGrace);
    TUpTask(const TUpTask&) = delete;
    TUpTask& operator=(const TUpTask&) = delete;
    ~TUpTask() = default;

    // Serve one request's pieces, one data frame each, in request order.
    // False when an index lies outside the file or the file cannot be read:
    // the manager then closes the task.
    bool ServeFromFile(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port);
    bool ServeFromTask(TDownTask& task, const TPieceRequest& request, std::uint32_t ip, std::uint16_t port);

    // The main window's entry of this task at tick `now`.
    void FillSpeedInfo(TSpeedInfo& info, std::uint32_t now) const;
    // Tells the requester that the upload ended (answer 3).
    void SendCloseNotice();

    // Same requester (user id and address) and same file (digest, or by-name
    // path equal to the request's tag).
    [[nodiscard]] bool Matches(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port) const;
    [[nodiscard]] bool IdleAt(std::uint32_t now, std::uint32_t idleInterval) const;

    [[nodiscard]] std::int32_t Id() const { return id_; }
    [[nodiscard]] bool Partial() const { return partial_; }
    [[nodiscard]] bool HasStream() const { return stream_.IsOpen(); }
    [[nodiscard]] const TUpRequester& Requester() const { return requester_; }
    [[nodiscard]] const TSHA1Digest& FileHash() const { return fileHash_; }
    [[nodiscard]] const std::string& HashText() const { return hashText_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::int64_t FileSize() const { return fileSize_; }
    [[nodiscard]] std::int32_t PieceCount() const { return pieceCount_; }
    [[nodiscard]] std::int64_t BytesSent() const { return bytesSent_.load(); }
    [[nodiscard]] std::int32_t Progress() const { return progress_.load(); }
    void SetProgress(std::int32_t percent) { progress_ = percent; }

private:
    // Piece bytes through the read-ahead buffer; -1 when the file cannot be read.
    std::int32_t ReadAhead(std::int32_t piece, std::span<std::byte> out);
    bool StreamUnchanged() const;
    void CountServed(std::int64_t bytes);
    void Send(std::span<const std::span<const std::byte>> frames);

    TTaskManager& manager_;
    const std::int32_t id_;
    const bool partial_;
    const TUpRequester requester_;
    const TSHA1Digest fileHash_;
    const std::string hashText_;
    const std::string path_;
    const std::int64_t fileSize_;
    const std::int32_t pieceCount_;
    TSHA1Digest pathHash_{};
    std::optional<TLocatedFile> located_;
    TIOFileDescriptor stream_;

    std::atomic<std::int64_t> bytesSent_{0};
    const std::uint32_t startTick_;
    std::atomic<std::uint32_t> lastActivity_{0};
    std::atomic<bool> closed_{false};
    std::atomic<std::int32_t> progress_{0};

    std::mutex serveLock_; // held while a request is served: the buffer and the stream
    std::vector<std::byte> readAhead_;
    std::int64_t readAheadValid_ = 0;
    std::int64_t readAheadPiece_ = -1;
};

} // namespace ravix
