#pragma once

// One upload of a local file to an FTP server of the cloud service: the record
// that describes it (also the whole content of its 1276-byte state file) and the
// task that runs it on a thread of its own, resuming where the server's copy ends.

#include "net/ProxyTypes.h"
#include "platform/DateTime.h"
#include "upload/UpStateFile.h"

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
    // The server holds other bytes under the name than the local file has: only
    // replacing it (StartUpTask with replace) uploads the file.
    DifferentRemoteFile = 6,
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
    // decides beforehand whether a slot is free. `replace`: the server's copy is
    // replaced from the first byte instead of resumed.
    void Start(bool replace = false);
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
    // The worker's own steps: false (and no change) once the task was told to stop.
    bool SetRunState(TUpTaskState state);
    void ClearError();
    void SetError(TUpErrorKind kind, std::string text);
    void Finish();
    void WorkerLoop(TThreadEvent& thread);
    // One upload attempt; true when the task reached an end (completed, stopped, refused).
    bool RunUpload(TThreadEvent& thread, bool& retryable);
    // Called by the manager's tick.
    void Tick(std::uint32_t now);
    // What this task sent of this version of the file: the first `position`
    // bytes, whose digest is `digest`. It goes to the state file as Uploaded and
    // FileHash, and lets a later run resume without comparing those bytes.
    void PublishSent(std::int64_t position, const TSHA1Digest& digest);
    // A socket libcurl closes; after a failed upload, the server's last reply
    // waiting on the control connection is kept.
    void CatchClosingReply(int fd);
    // State file I/O under the task's lock.
    bool WriteStateFile(const std::string& path, const std::string& storedPassword);

    TFTPUpFileManager& manager_;
    const std::string localPath_;
    const std::string serverLabel_;

    mutable std::mutex paramLock_; // guards param_ and errorText_
    TUpTaskParam param_;
    std::string errorText_;

    std::mutex stateFileLock_; // guards reading and writing the state file
    std::mutex runStateLock_;  // orders Stop against the worker's state changes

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
    std::atomic<bool> replace_{false};

    // The server's reply read from a control connection libcurl dropped.
    std::atomic<bool> catchReply_{false};
    std::atomic<int> controlPort_{0};
    std::mutex closingReplyLock_; // guards closingReply_
    std::string closingReply_;

    std::mutex workerLock_; // guards worker_ and curl_ (the handle of the running transfer)
    std::unique_ptr<TThreadEvent> worker_;
    TCurlEasy* curl_ = nullptr;
};

} // namespace ravix
