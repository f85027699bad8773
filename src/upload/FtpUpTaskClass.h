#pragma once

// One upload of a local file to an FTP server of the cloud service: the record
// that describes it (also the whole content of its 1276-byte state file) and the
// task that runs it on a thread of its own, resuming where the server's copy ends.

#include "core/SHA1.h"
#include "net/ProxyTypes.h"
#include "platform/DateTime.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

class TFTPUpFileManager;
class TThreadEvent;
class TCurlEasy;

// Size of the record and of a state file.
inline constexpr std::size_t kUpTaskParamSize = 1276;

// The record of one upload. Texts are UTF-8 in memory; they are cut to their
// field on a character boundary when stored.
struct TUpTaskParam {
    std::string LocalPath{};   // at most 255 bytes stored
    std::string ServerLabel{}; // at most 255
    std::int64_t FileSize = 0;
    std::string Host{}; // at most 50
    std::int32_t Port = 21;
    std::string UserName{};   // at most 50
    std::string Password{};   // at most 50; plain in memory
    std::string RemoteDir{};  // at most 50; "upload" from the dialogs
    std::string RemoteName{}; // at most 255; the local file's name when empty
    std::string StatePath{};  // at most 255
    std::int32_t UpType = 1;
    std::int64_t Uploaded = 0;
    TSHA1Digest FileHash{};
    std::int32_t AlreadyListed = 0;
};

using TUpTaskParamArray = std::vector<TUpTaskParam>;

// The record laid out byte for byte; Password is written as given (the caller
// scrambles it or leaves it empty).
void EncodeUpTaskParam(const TUpTaskParam& param, std::span<std::byte, kUpTaskParamSize> out);
// Nothing when a length byte exceeds its field or a number is out of its range
// (negative size or offset, port outside 0..65535).
std::optional<TUpTaskParam> DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize> in);

// The lines of `UpList.dat` (code page 936 bytes, CRLF or LF) as UTF-8, empty ones left out.
std::vector<std::string> ReadUpListLines(std::string_view fileBytes);
// The state file a list line names: the trimmed text before its last ';' (the
// whole trimmed line when it has none).
std::string UpListStatePath(std::string_view line);

// A state file read through a mapping of its first 1276 bytes, the Password
// field turned back into the plain password (cut to 50 bytes); nothing when the
// file is missing, shorter or does not decode.
std::optional<TUpTaskParam> ReadUpStateFile(const std::string& path);

// The usual state file name: beside the local file, named after the server.
std::string DefaultUpStatePath(const std::string& localPath, const std::string& serverLabel);

enum class TUpTaskState : std::uint8_t {
    Initializing = 0,
    Waiting = 1,
    Connecting = 2,
    Transferring = 3,
    Stopped = 4,
    Completed = 5,
};

enum class TUpErrorKind : std::uint8_t {
    None = 0,
    TooManyConnections = 1, // the server refused: no more connections
    UploadDirFull = 2,      // the server refused: upload directory full
    ServerClosed = 3,       // the server closed the connection (maintenance)
    Unknown = 4,
    // Beyond the shown kinds: the local file changed size while it uploaded.
    LocalFileChanged = 5,
};

// The texts the upload list shows.
std::string UpTaskStateText(TUpTaskState state);
std::string UpErrorKindText(TUpErrorKind kind);

// What the window thread and `ravix-get` read of a task, taken in one go.
struct TUpTaskInfo {
    TUpTaskParam Param{};
    TUpTaskState State = TUpTaskState::Initializing;
    TUpErrorKind ErrorKind = TUpErrorKind::None;
    std::string ErrorText{};
    std::int64_t StartOffset = -1;
    std::int64_t Sent = 0;
    std::int64_t AvgSpeed = 0;
    std::int64_t CurSpeed = 0;
    std::uint32_t Remaining = 0;
    TDateTime StartTime = 0.0;
    bool Done = false;
};

class TFTPUpTask {
public:
    // Copies the record; FileSize becomes the local file's size (-1 when missing).
    TFTPUpTask(TFTPUpFileManager& manager, const TUpTaskParam& param);
    // Stops the task and waits for its worker.
    ~TFTPUpTask();
    TFTPUpTask(const TFTPUpTask&) = delete;
    TFTPUpTask& operator=(const TFTPUpTask&) = delete;

    // Runs the upload on a new worker unless one runs already. The manager
    // decides beforehand whether a slot is free.
    void Start();
    // Ends the transfer at once; state 4 unless completed.
    void Stop();

    TFTPUpFileManager& Manager() const noexcept { return manager_; }

    [[nodiscard]] TUpTaskInfo Info() const;
    [[nodiscard]] TUpTaskParam Param() const;
    [[nodiscard]] TUpTaskState State() const noexcept { return state_.load(std::memory_order_acquire); }
    [[nodiscard]] TUpErrorKind ErrorKind() const noexcept {
        return errorKind_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::string ErrorText() const;
    [[nodiscard]] std::int64_t FileSize() const noexcept { return fileSize_.load(std::memory_order_acquire); }
    [[nodiscard]] std::int64_t Uploaded() const noexcept { return uploaded_.load(std::memory_order_acquire); }
    [[nodiscard]] std::int64_t AvgSpeed() const noexcept { return avgSpeed_.load(std::memory_order_acquire); }
    [[nodiscard]] std::int64_t CurSpeed() const noexcept { return curSpeed_.load(std::memory_order_acquire); }
    [[nodiscard]] TDateTime StartTime() const noexcept { return startTime_.load(std::memory_order_acquire); }
    [[nodiscard]] bool Done() const noexcept { return done_.load(std::memory_order_acquire); }
    // The local file and server label, which never change.
    [[nodiscard]] const std::string& LocalPath() const noexcept { return localPath_; }
    [[nodiscard]] const std::string& ServerLabel() const noexcept { return serverLabel_; }

    TGetProxyEvent OnProxySettings;

private:
    friend class TFTPUpFileManager;
    struct TTransferState;

    void SetState(TUpTaskState state) noexcept { state_.store(state, std::memory_order_release); }
    void ClearError();
    void SetError(TUpErrorKind kind, std::string text);
    void Finish();
    void WorkerLoop(TThreadEvent& thread);
    // One upload attempt; true when the task reached an end (completed, stopped, refused).
    bool RunUpload(TThreadEvent& thread, bool& retryable);
    // Called by the manager's tick.
    void Tick(std::uint32_t now);
    // State file I/O under the task's lock.
    bool WriteStateFile(const std::string& path, const std::string& storedPassword);

    TFTPUpFileManager& manager_;
    const std::string localPath_;
    const std::string serverLabel_;

    mutable std::mutex paramLock_; // guards param_ and errorText_
    TUpTaskParam param_;
    std::string errorText_;

    std::mutex stateFileLock_; // guards reading and writing the state file

    std::atomic<TUpTaskState> state_{TUpTaskState::Initializing};
    std::atomic<TUpErrorKind> errorKind_{TUpErrorKind::None};
    std::atomic<std::int64_t> fileSize_{0};
    std::atomic<std::int64_t> uploaded_{0};
    std::atomic<std::int64_t> startOffset_{-1};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> avgSpeed_{0};
    std::atomic<std::int64_t> curSpeed_{0};
    std::atomic<std::uint32_t> remaining_{0};
    std::atomic<std::uint32_t> startTick_{0};
    std::atomic<std::uint32_t> sampleTick_{0};
    std::atomic<std::int64_t> sampleSent_{0};
    std::atomic<TDateTime> startTime_{0.0};
    std::atomic<bool> done_{false};
    std::atomic<bool> stopFlag_{false};
    std::atomic<int> failedConnects_{0};

    std::mutex workerLock_; // guards worker_ and curl_ (the handle of the running transfer)
    std::unique_ptr<TThreadEvent> worker_;
    TCurlEasy* curl_ = nullptr;
};

} // namespace ravix
