/*
 * Serves a peer's piece requests for one file. The data comes from a located complete file,
 * checked against its stat snapshot, or from a download task's verified pieces.
 * TPieceRequest::Parse decodes a request, and TPieceFrames builds one sealed data frame per
 * requested piece. Send hands the whole answer to the manager in one batch. CountServed feeds
 * IdleAt and FillSpeedInfo. SendCloseNotice tells the requester the upload is closed and marks the
 * task idle.
 */
#include "engine/UpTaskClass.h"

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "engine/BlockGeometry.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "net/CmdFrame.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

// The head is 31 bytes: 20 of identity digest, 4 of user id and 1 of kind make 25, then 4 of piece
// index and 2 of length.
constexpr std::size_t kFrameHeadSize = 31; // body bytes before the piece's data

// The data frames answering one request: the body laid out once, the piece
// index, length and bytes filled per piece, each frame sealed with its
// checksum and kept, so that the whole answer leaves in one batch.
class TPieceFrames {
public:
    // The shared head, bytes 0 to 24, is written once here; Seal changes only what follows.
    TPieceFrames(const TSHA1Digest& identity, std::uint32_t userId, std::uint8_t kind) {
        TCmdStream stream;
        stream.InitWrite(body_);
        stream.WriteBuffer(identity.data(), static_cast<std::int32_t>(identity.size()));
        stream.WriteCardinal(userId);
        stream.WriteByte(kind);
    }

    // ReadAhead and ReadPiece write the piece's bytes straight into this region, so no extra copy
    // is made before sealing.
    std::span<std::byte> Data() { return std::span(body_).subspan(kFrameHeadSize, kPieceSize); }

    // Seals the frame for `piece` with `length` bytes of Data() (none and
    // index -1 when length is below 1). At most kMaxRequestPieces per answer.
    void Seal(std::int32_t piece, std::int32_t length) {
        // Once kMaxRequestPieces frames are kept, further pieces get no frame.
        if (count_ == frames_.size()) {
            return;
        }
        if (length < 1) {
            piece = -1;
            length = 0;
        }
        TCmdStream stream;
        // Only the 6 bytes of index and length at offset 25 change per piece.
        stream.InitWrite(std::span(body_).subspan(25, 6));
        stream.WriteInteger(piece);
        stream.WriteWord(static_cast<std::uint16_t>(length));
        auto& frame = frames_[count_];
        // The frame takes the body's first 31 + length bytes. A returned size of 0 leaves the
        // frame out, and count_ is not advanced.
        const std::size_t size =
            SealDataFrame(frame, std::span(body_).first(kFrameHeadSize + static_cast<std::size_t>(length)));
        if (size != 0) {
            sealed_[count_++] = std::span(frame).first(size);
        }
    }

    [[nodiscard]] std::span<const std::span<const std::byte>> Sealed() const {
        return std::span(sealed_).first(count_);
    }

private:
    std::array<std::byte, kFrameHeadSize + kPieceSize> body_{};
    std::array<std::array<std::byte, kDataFrameHeaderSize + kPieceSize>, kMaxRequestPieces> frames_{};
    // The spans point into frames_, so Sealed is valid only while this object lives.
    std::array<std::span<const std::byte>, kMaxRequestPieces> sealed_{};
    std::size_t count_ = 0;
};

std::int64_t PieceLength(std::int64_t fileSize, std::int64_t piece) {
    // With a file 2.5 pieces long, piece 2 gives half a piece. Piece 3 gives 0, clamped up from a
    // negative value.
    return std::clamp<std::int64_t>(fileSize - piece * kPieceSize, 0, kPieceSize);
}

} // namespace

// ---------------------------------------------------------------- request

std::optional<TPieceRequest> TPieceRequest::Parse(std::span<const std::byte> payload) {
    if (payload.size() < kPieceRequestHeadSize) {
        return std::nullopt;
    }
    TPieceRequest request;
    TCmdStream stream;
    stream.InitRead(payload);
    // Field reading starts at offset 4. The tag at 37 follows 4 + 20 hash + 4 + 4 + 2 + 1 + 1 + 1
    // count bytes.
    stream.Seek(4, TCmdStream::soBeginning);
    stream.ReadBuffer(request.FileHash.data(), static_cast<std::int32_t>(request.FileHash.size()));
    request.UserId = stream.ReadCardinal();
    request.Value28 = stream.ReadCardinal();
    request.Value32 = stream.ReadWord();
    request.NatType = stream.ReadByte();
    request.Kind = stream.ReadByte();
    const std::size_t count = stream.ReadByte();
    // A count above kMaxRequestPieces rejects the whole request rather than truncating it.
    if (count > kMaxRequestPieces) {
        return std::nullopt;
    }
    request.Tag = ReadShortString(payload.subspan(37).first<kShortStringFieldSize>());
    stream.Seek(static_cast<std::int32_t>(kPieceRequestHeadSize), TCmdStream::soBeginning);
    request.Pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // An index of -1 fails the range check in both Serve methods.
        request.Pieces.push_back(stream.ReadInteger(-1));
    }
    return request;
}

std::optional<TLocatedFile> TLocatedFile::Stat(const std::string& path, std::int64_t size) {
    struct stat info {};
    // The device, inode and mtime recorded here are what StreamUnchanged compares against later.
    if (path.empty() || size <= 0 || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != size) {
        return std::nullopt;
    }
    TLocatedFile located;
    located.Path = path;
    located.Size = size;
    located.Device = info.st_dev;
    located.Inode = info.st_ino;
    located.MtimeSec = info.st_mtim.tv_sec;
    located.MtimeNsec = info.st_mtim.tv_nsec;
    return located;
}

// ---------------------------------------------------------------- task

TUpTask::TUpTask(TTaskManager& manager, std::int32_t id, const TUpRequester& requester,
                 const TSHA1Digest& digest, std::int64_t size, std::string path,
                 const std::optional<TLocatedFile>& located, std::uint32_t firstServeGrace)
    : manager_(manager), id_(id), partial_(!located.has_value()), requester_(requester), fileHash_(digest),
      hashText_(DigestToHex(digest)), path_(std::move(path)), fileSize_(size),
      pieceCount_(static_cast<std::int32_t>(std::clamp<std::int64_t>((size + kPieceSize - 1) / kPieceSize, 0,
                                                                     kMaxBlockMapFileSize / kPieceSize))),
      located_(located), startTick_(GetTickCount()) {
    // Activity starts firstServeGrace ticks ahead, so a new task is not idle before its first
    // request can arrive.
    lastActivity_ = startTick_ + firstServeGrace;
    // The read-ahead buffer is ReadyReadBlockSize KiB, and never less than 1 KiB.
    readAhead_.resize(static_cast<std::size_t>(std::max(manager.ReadyReadBlockSize.load(), 1)) * 1024);
    if (located_.has_value()) {
        // pathHash_ identifies the frames of by-name requests in ServeFromFile.
        pathHash_ = SHA1String(path_);
        const int fd = ::open(located_->Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            stream_.Reset(fd);
            // The located file might have been swapped since it was found:
            // serve only the very file that was located, unchanged.
            if (!StreamUnchanged()) {
                // With the stream closed, ServeFromFile refuses every request.
                stream_.Reset();
            }
        }
    }
}

bool TUpTask::StreamUnchanged() const {
    struct stat info {};
    // Any change in size, device, inode or mtime since Stat stops serving from this descriptor.
    return stream_.IsOpen() && located_.has_value() && ::fstat(stream_.Get(), &info) == 0 &&
           S_ISREG(info.st_mode) && info.st_size == located_->Size &&
           static_cast<std::uint64_t>(info.st_dev) == located_->Device &&
           static_cast<std::uint64_t>(info.st_ino) == located_->Inode &&
           info.st_mtim.tv_sec == located_->MtimeSec && info.st_mtim.tv_nsec == located_->MtimeNsec;
}

bool TUpTask::Matches(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port) const {
    // The user id, address and port must all match before the file is compared.
    if (requester_.UserId != request.UserId || requester_.Ip != ip || requester_.Port != port) {
        return false;
    }
    // Paths compare exactly: on Linux two names that differ in case are two files.
    return SameDigest(fileHash_, request.FileHash) || (!request.Tag.empty() && request.Tag == path_);
}

bool TUpTask::IdleAt(std::uint32_t now, std::uint32_t idleInterval) const {
    // A task that has sent its close notice counts as idle at once.
    return closed_.load() || TickDeadlineReached(lastActivity_.load() + idleInterval, now);
}

void TUpTask::CountServed(std::int64_t bytes) {
    lastActivity_ = GetTickCount();
    bytesSent_ += bytes;
}

void TUpTask::Send(std::span<const std::span<const std::byte>> frames) {
    if (!frames.empty()) {
        manager_.SendDataBatch(requester_.Ip, requester_.Port, frames);
    }
}

std::int32_t TUpTask::ReadAhead(std::int32_t piece, std::span<std::byte> out) {
    const std::int64_t position = static_cast<std::int64_t>(piece) * kPieceSize;
    const std::int64_t start = readAheadPiece_ * kPieceSize;
    // The buffer holds readAheadValid_ bytes starting at piece readAheadPiece_. If it holds pieces
    // 10 onward, a request for piece 12 is copied from offset 2 × kPieceSize without a read; any
    // piece outside that range causes a refill that starts at the requested piece.
    if (readAheadPiece_ < 0 || readAheadValid_ <= 0 || position < start ||
        position >= start + readAheadValid_) {
        // Every refill makes sure the file is still the one located.
        if (!StreamUnchanged()) {
            return -1;
        }
        readAheadPiece_ = piece;
        readAheadValid_ = 0;
        // Filling stops when the buffer is full, at end of file or on an error, so the data can be
        // short.
        while (readAheadValid_ < static_cast<std::int64_t>(readAhead_.size())) {
            const ssize_t got = ::pread(stream_.Get(), readAhead_.data() + readAheadValid_,
                                        readAhead_.size() - static_cast<std::size_t>(readAheadValid_),
                                        static_cast<off_t>(position + readAheadValid_));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            readAheadValid_ += got;
        }
    }
    const std::int64_t offset = position - readAheadPiece_ * kPieceSize;
    // The last piece of the file comes out shorter than kPieceSize.
    const std::int64_t length = std::min<std::int64_t>(kPieceSize, readAheadValid_ - offset);
    // This is reached only after a refill found no bytes. It returns 0, which yields an empty
    // frame; -1 means the file changed.
    if (length < 1) {
        return 0;
    }
    std::copy_n(readAhead_.begin() + offset, length, out.begin());
    return static_cast<std::int32_t>(length);
}

bool TUpTask::ServeFromFile(const TPieceRequest& request, std::uint32_t ip, std::uint16_t port) {
    const std::lock_guard lock(serveLock_);
    // Requests from any address other than the requester's are refused whole.
    if (!stream_.IsOpen() || ip != requester_.Ip || port != requester_.Port) {
        return false;
    }
    // By-name requests get frames identified by the path's hash, and all others by the file's
    // digest.
    TPieceFrames frames(requester_.Kind == kKindByName ? pathHash_ : fileHash_, manager_.SelfInfo().UserId,
                        requester_.Kind);
    bool served = true;
    for (const std::int32_t piece : request.Pieces) {
        // An out-of-range index ends the loop, but the frames sealed so far are still sent.
        if (piece < 0 || piece >= pieceCount_) {
            served = false;
            break;
        }
        const std::int32_t length = ReadAhead(piece, frames.Data());
        if (length < 0) {
            served = false;
            break;
        }
        if (length > 0) {
            CountServed(length);
        }
        frames.Seal(piece, length);
    }
    Send(frames.Sealed());
    return served;
}

bool TUpTask::ServeFromTask(TDownTask& task, const TPieceRequest& request, std::uint32_t ip,
                            std::uint16_t port) {
    const std::lock_guard lock(serveLock_);
    if (ip != requester_.Ip || port != requester_.Port) {
        return false;
    }
    // The order is serveLock_ first, then the task's lock, held while the task's pieces are read.
    const std::lock_guard taskLock(task.TaskLock());
    TFileManager& file = task.FileManager();
    const std::int64_t fileSize = file.Param().FileSize;
    TPieceFrames frames(file.Param().FileHash, manager_.SelfInfo().UserId, requester_.Kind);
    bool served = true;
    for (const std::int32_t piece : request.Pieces) {
        if (piece < 0 || piece >= file.PieceCount()) {
            served = false;
            break;
        }
        // Only bytes that passed their segment's check leave this client.
        std::int32_t length = 0;
        const std::int64_t expected = PieceLength(fileSize, piece);
        // A piece failing any of these conditions, or reading short, is answered with an empty
        // frame of index -1.
        if (file.PieceState(piece) == kPieceFinished &&
            file.IsSegmentVerified(file.Geometry().SegmentOfPiece(piece)) && file.PieceOnDisk(piece) &&
            file.ReadPiece(frames.Data().first(static_cast<std::size_t>(expected)), piece * kPieceSize) ==
                expected) {
            length = static_cast<std::int32_t>(expected);
            CountServed(length);
        }
        frames.Seal(piece, length);
    }
    Send(frames.Sealed());
    return served;
}

void TUpTask::FillSpeedInfo(TSpeedInfo& info, std::uint32_t now) const {
    info = TSpeedInfo{};
    info.FileName = std::filesystem::path(path_).filename().string();
    info.FileSize = fileSize_;
    info.UserId = static_cast<std::int32_t>(requester_.UserId);
    info.NatType = requester_.NatType;
    const std::int64_t sent = bytesSent_.load();
    info.Bytes = sent;
    // Example: 1000 bytes over 20 tenths gives 1000 × 10 / 20 = 500 bytes a second.
    const std::int64_t elapsed = TicksBetween(startTick_, now) / 100; // tenths of a second
    std::int64_t speed = 0;
    if (elapsed != 0) {
        // From 214748364 bytes on, it divides before multiplying, so up to 9 bytes a second are
        // lost.
        speed = sent >= 214748364 ? sent / elapsed * 10 : sent * 10 / elapsed;
    }
    // The cap keeps the speed within the int32 fields.
    speed = std::min<std::int64_t>(speed, kUnlimitedBandwidth);
    info.AvgSpeed = static_cast<std::int32_t>(speed);
    info.CurSpeed = static_cast<std::int32_t>(speed);
    if (speed > 0) {
        // The remaining time stays at 0 while no speed is measured.
        info.RemainSeconds = static_cast<std::int32_t>(std::max<std::int64_t>(fileSize_ - sent, 0) / speed);
    }
    info.State = requester_.Kind;
}

void TUpTask::SendCloseNotice() {
    std::array<std::byte, kFileQueryAnswerSize> message{};
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_FILE_QUERY_ANSWER);
    stream.WriteWord(0);
    stream.WriteBuffer(fileHash_.data(), static_cast<std::int32_t>(fileHash_.size()));
    stream.WriteInt64(fileSize_);
    stream.WriteCardinal(manager_.SelfInfo().UserId);
    stream.WriteByte(requester_.Kind);
    // The answer's status kAnswerUploadClosed, sent for this file's digest and size, is the
    // notice.
    stream.WriteByte(kAnswerUploadClosed);
    manager_.SendCommand(requester_.Ip, requester_.Port, message);
    // Setting closed_ makes IdleAt true from now on.
    closed_ = true;
}

} // namespace ravix
