/*
 * Runs one FTP upload on a worker thread through libcurl. Start creates a worker whose loop calls
 * RunUpload, pausing longer after each retryable failure. RunUpload asks the server for its copy's
 * size, compares any existing copy with the local bytes, appends or replaces the rest, then asks
 * for the size again before calling Finish. TTransferState carries one request's data into the
 * libcurl callbacks; OnRead hashes each byte it sends and publishes the position and digest into
 * param_, which WriteStateFile saves so a later run can vouch for those bytes. Stop sets stopFlag_
 * under runStateLock_ and wakes the transfer, and SetRunState then refuses any further state, so
 * the worker cannot overwrite Stopped. Tick turns sent_ and tick samples into the speeds and the
 * remaining time.
 */
#include "upload/FtpUpTaskClass.h"

#include "core/AsciiText.h"
#include "core/Encrypt.h"
#include "net/ThreadEventClass.h"
#include "platform/TextCodec.h"
#include "platform/Ticks.h"
#include "sources/CurlEasy.h"
#include "sources/FileFunc.h"
#include "sources/FtpClass.h"
#include "sources/TextFunc.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/UpLocalFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

// Bytes of a copy this task vouches for are compared again this far back from
// their end: a copy replaced on the server since then differs there.
constexpr std::int64_t kCompareTail = 64 * 1024;

// Compares lowered copies of both strings. An empty `part` always matches.
bool ContainsNoCase(std::string_view text, std::string_view part) {
    std::string lower(text);
    std::string lowerPart(part);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
    std::transform(lowerPart.begin(), lowerPart.end(), lowerPart.begin(), LowerAscii);
    return lower.find(lowerPart) != std::string::npos;
}

// FTP commands are lines ended by CR LF, so a user name or password holding these bytes would
// split the command sent to the server.
bool HasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

// A host name or address as the web API gives it: nothing that could reach
// another part of the address.
bool IsPlainHost(std::string_view host) {
    // Only letters, digits, '.', '-', '_' and ':' (as in IPv6 addresses) pass; an empty host
    // fails.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':' || c == '_';
    });
}

// A reply in which the server says it could not store what it was sent; trying
// again at once only fills its log.
bool IsStorageRefusal(std::string_view reply) {
    // 452 and 552 count as refusals whatever their text. A 451 counts only when its text mentions
    // writing, space, disk, storage or quota: "451 Write error" stops the task, while "451
    // Transfer aborted" does not.
    if (reply.starts_with("452") || reply.starts_with("552")) {
        return true;
    }
    return reply.starts_with("451") && (ContainsNoCase(reply, "writ") || ContainsNoCase(reply, "space") ||
                                        ContainsNoCase(reply, "disk") || ContainsNoCase(reply, "storage") ||
                                        ContainsNoCase(reply, "quota"));
}

// Three digits, the first from 1 to 5, then a space (last line of a reply) or '-' (a multi-line
// reply going on). "226 Transfer complete" matches, "22 ok" does not.
bool IsReplyLine(std::string_view line) {
    return line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-');
}

// The setopt result is dropped; a refused option shows up as a failure of the request.
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    static_cast<void>(curl_easy_setopt(easy, option, value));
}

} // namespace

// What one request of the worker collects from libcurl.
struct TFTPUpTask::TTransferState {
    // The task whose file size, state and progress counters OnRead reads and updates.
    TFTPUpTask* Task = nullptr;
    TLocalFile* File = nullptr;
    // The digest of the local bytes up to Offset + Sent.
    TSHA1Context* Hash = nullptr;
    // Where this request starts in the local file: the server's size when appending, 0 when
    // replacing.
    std::int64_t Offset = 0;
    // Bytes handed to libcurl by this request alone.
    std::int64_t Sent = 0;
    // Set by OnRead when the local file's size no longer matches or it ends early; RunUpload stops
    // the task with LocalFileChanged after Perform.
    bool LocalChanged = false;
    // Set when a local read fails; the task stops with a read error text.
    bool LocalReadError = false;
    std::string LastError{}; // last server reply of 400 and above
    // libcurl writes its own error text here while the request runs; Message uses it when no
    // server reply was kept.
    std::array<char, CURL_ERROR_SIZE> ErrorBuffer{};

    // libcurl passes each control-connection reply line here. Trailing CR LF are trimmed, and the
    // line is kept only if it starts with three digits whose first is 4 or 5, so a later success
    // line does not erase an earlier error. Returning the full count tells libcurl the data was
    // taken; any other count would fail the request.
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TTransferState*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        if (line.size() >= 3 && line[0] >= '4' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
            line[2] >= '0' && line[2] <= '9') {
            self->LastError = std::string(line);
        }
        return size * count;
    }

    // Swallows downloaded bytes; returning the full count keeps libcurl going.
    static std::size_t OnDiscard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
        return size * count;
    }

    // Rechecks the local size on every call, so a file growing or shrinking mid-upload aborts the
    // request. With a 10,000-byte file, Offset 4,000, Sent 5,000 and 16,384 bytes asked for, want
    // is min(16,384, 1,000) = 1,000. Returning 0 tells libcurl the upload is complete.
    static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TTransferState*>(user);
        TFTPUpTask& task = *self->Task;
        const std::int64_t expected = task.FileSize();
        if (self->File->Size() != expected) {
            self->LocalChanged = true;
            return CURL_READFUNC_ABORT;
        }
        const std::int64_t position = self->Offset + self->Sent;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(size * count), expected - position));
        if (want == 0) {
            return 0;
        }
        const std::int64_t got = self->File->ReadAt(buffer, want, position);
        if (got <= 0) {
            // A file that ends before its size shrank under us.
            (got == 0 ? self->LocalChanged : self->LocalReadError) = true;
            return CURL_READFUNC_ABORT;
        }
        self->Sent += got;
        self->Hash->Update(buffer, static_cast<std::size_t>(got));
        // The digest of bytes up to the new position is published on every read, even after a
        // stop, so the saved record always names bytes the server was sent.
        task.PublishSent(position + got, self->Hash->Peek());
        // Once stopped, the shown counters stay where they were, while param_ still follows the
        // bytes libcurl took.
        if (task.State() != TUpTaskState::Stopped) {
            task.sent_.store(self->Sent, std::memory_order_release);
            task.uploaded_.store(self->Offset + self->Sent, std::memory_order_release);
        }
        return static_cast<std::size_t>(got);
    }

    // libcurl calls this to close each of its sockets; a pending error reply is read first, and
    // close's result is passed back.
    static int OnCloseSocket(void* user, curl_socket_t fd) {
        static_cast<TFTPUpTask*>(user)->CatchClosingReply(fd);
        return ::close(fd);
    }

    // The reply or libcurl's text for a failed step.
    std::string Message(CURLcode code) const {
        // A kept server reply wins, then libcurl's own error text, then the generic text for the
        // code.
        if (!LastError.empty()) {
            return LastError;
        }
        if (ErrorBuffer[0] != '\0') {
            return std::string(ErrorBuffer.data());
        }
        return curl_easy_strerror(code);
    }
};

std::string UpTaskStateText(TUpTaskState state) {
    switch (state) {
    case TUpTaskState::Initializing:
        return "初始化";
    case TUpTaskState::Waiting:
        return "等待";
    case TUpTaskState::Connecting:
        return "连接";
    case TUpTaskState::Transferring:
        return "传输";
    case TUpTaskState::Stopped:
        return "停止";
    case TUpTaskState::Completed:
        return "完成";
    }
    // A value outside the enumerators gives an empty text.
    return {};
}

std::string UpErrorKindText(TUpErrorKind kind) {
    switch (kind) {
    // None has no text; the other kinds name their own message.
    case TUpErrorKind::None:
        return {};
    case TUpErrorKind::TooManyConnections:
        return "服务器连接数已满，请稍后重试";
    case TUpErrorKind::UploadDirFull:
        return "您的FTP空间已满，请清理后重传";
    case TUpErrorKind::ServerClosed:
        return "FTP服务器维护中，请稍后重试";
    case TUpErrorKind::Unknown:
        return "未知错误";
    case TUpErrorKind::LocalFileChanged:
        return "本地文件在上传时被修改，请重新上传";
    case TUpErrorKind::DifferentRemoteFile:
        return "服务器上已有另一个同名文件";
    }
    return {};
}

// The local size is measured once, here: an empty path gives -1. FileSize keeps this value, and
// RunUpload compares the file against it to notice changes. uploaded_ starts from the mark a saved
// record carried.
TFTPUpTask::TFTPUpTask(TFTPUpFileManager& manager, const TUpTaskParam& param)
    : manager_(manager), localPath_(param.LocalPath), serverLabel_(TrimControls(param.ServerLabel)),
      param_(param) {
    // Trimmed as the dialog trims it, also when an older state file kept the blanks.
    param_.ServerLabel = serverLabel_;
    const std::int64_t size = localPath_.empty() ? -1 : GetFileSize64(localPath_);
    param_.FileSize = size;
    fileSize_.store(size);
    uploaded_.store(param.Uploaded);
}

// The worker is taken out under workerLock_ and joined outside it, because the worker's loop takes
// that lock on its way out to clear curl_; joining while holding the lock would never return.
TFTPUpTask::~TFTPUpTask() {
    Stop();
    std::unique_ptr<TThreadEvent> worker;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        worker = std::move(worker_);
    }
    if (worker) {
        worker->Join();
    }
}

// A finished task is never started again. A replace request stays set until RunUpload has sent a
// byte of the new copy.
void TFTPUpTask::Start(bool replace) {
    if (Done()) {
        return;
    }
    if (replace) {
        replace_.store(true, std::memory_order_release);
    }
    std::unique_ptr<TThreadEvent> ended;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        // A live worker that was not told to stop is already uploading, so nothing is started. A
        // finished or stopping worker is moved out and joined outside the lock, for the same
        // reason as in the destructor.
        if (worker_ && !worker_->Finished() && !worker_->StopFlag()) {
            return;
        }
        ended = std::move(worker_);
    }
    // A worker told to stop ends promptly: its transfer was woken.
    if (ended) {
        ended->Join();
    }
    // The lock is held while the new worker is made, so the worker's own setting of curl_ waits
    // until worker_ is assigned.
    const std::lock_guard<std::mutex> guard(workerLock_);
    {
        // Clearing the flag and setting the state under runStateLock_, which Stop and SetRunState
        // also take, keeps the two changing together.
        const std::lock_guard<std::mutex> stateGuard(runStateLock_);
        stopFlag_.store(false, std::memory_order_release);
        SetState(TUpTaskState::Initializing);
    }
    startTime_.store(Now(), std::memory_order_release);
    worker_ = std::make_unique<TThreadEvent>([this](TThreadEvent& thread) { WorkerLoop(thread); });
    worker_->Resume();
}

// A Completed task keeps its state but still gets the stop flag. The worker is flagged, and Wakeup
// interrupts a Perform in progress. curl_ is read under workerLock_ because the worker clears it
// under the same lock before its handle is destroyed.
void TFTPUpTask::Stop() {
    if (State() == TUpTaskState::Stopped) {
        return;
    }
    {
        const std::lock_guard<std::mutex> stateGuard(runStateLock_);
        stopFlag_.store(true, std::memory_order_release);
        if (State() != TUpTaskState::Completed) {
            SetState(TUpTaskState::Stopped);
        }
    }
    failedConnects_.store(0);
    const std::lock_guard<std::mutex> guard(workerLock_);
    if (worker_) {
        worker_->SetStopFlag();
    }
    if (curl_ != nullptr) {
        curl_->Wakeup();
    }
}

// Returns false once the stop flag is set, by Stop or by Finish, so the worker cannot move a
// stopped or finished task back to an active state.
bool TFTPUpTask::SetRunState(TUpTaskState state) {
    const std::lock_guard<std::mutex> guard(runStateLock_);
    if (stopFlag_.load(std::memory_order_acquire)) {
        return false;
    }
    SetState(state);
    return true;
}

// The copy is made under paramLock_, so Uploaded and FileHash come as the pair PublishSent wrote.
TUpTaskParam TFTPUpTask::Param() const {
    const std::lock_guard<std::mutex> guard(paramLock_);
    TUpTaskParam param = param_;
    param.FileSize = FileSize();
    return param;
}

std::string TFTPUpTask::ErrorText() const {
    const std::lock_guard<std::mutex> guard(paramLock_);
    return errorText_;
}

// Each field is read on its own, so the fields may come from slightly different moments of a
// running upload.
TUpTaskInfo TFTPUpTask::Info() const {
    TUpTaskInfo info;
    info.Param = Param();
    info.State = State();
    info.ErrorKind = ErrorKind();
    info.ErrorText = ErrorText();
    info.StartOffset = startOffset_.load();
    info.Sent = sent_.load();
    info.AvgSpeed = AvgSpeed();
    info.CurSpeed = CurSpeed();
    info.Remaining = remaining_.load();
    info.StartTime = StartTime();
    info.Done = Done();
    return info;
}

void TFTPUpTask::ClearError() {
    errorKind_.store(TUpErrorKind::None, std::memory_order_release);
    const std::lock_guard<std::mutex> guard(paramLock_);
    errorText_.clear();
}

// The text is kept only for None; any named kind clears it, and the shown message comes from the
// kind.
void TFTPUpTask::SetError(TUpErrorKind kind, std::string text) {
    {
        const std::lock_guard<std::mutex> guard(paramLock_);
        errorText_ = kind == TUpErrorKind::None ? std::move(text) : std::string();
    }
    errorKind_.store(kind, std::memory_order_release);
}

// The exchange lets only the first caller finish the task. Setting the stop flag ends the worker's
// loop and makes SetRunState refuse from now on.
void TFTPUpTask::Finish() {
    if (done_.exchange(true)) {
        return;
    }
    stopFlag_.store(true, std::memory_order_release);
    ClearError();
    uploaded_.store(FileSize(), std::memory_order_release);
    {
        const std::lock_guard<std::mutex> guard(paramLock_);
        param_.Uploaded = FileSize();
    }
    // The history row wants the speed of a transfer shorter than a tick too.
    const std::uint32_t elapsedMs = TicksSince(startTick_.load());
    // Tick fills avgSpeed_ only after a whole second, so it is worked out here too: 500,000 bytes
    // in 250 ms gives 500,000 × 1000 / 250 = 2,000,000 bytes per second.
    if (sent_.load() > 0 && elapsedMs > 0) {
        avgSpeed_.store(sent_.load() * 1000 / elapsedMs);
    }
    // The event comes before the state so that the tick cannot free the task
    // while a handler still reads it.
    if (manager_.OnUpTaskFinish) {
        manager_.OnUpTaskFinish(manager_, *this);
    }
    SetState(TUpTaskState::Completed);
}

// The libcurl handle lives on this thread's stack; curl_ exposes it to Stop and is cleared, under
// workerLock_, before the handle is destroyed.
void TFTPUpTask::WorkerLoop(TThreadEvent& thread) {
    TCurlEasy curl;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        curl_ = &curl;
    }
    // Up to MaxRetries + 1 attempts are made: with MaxRetries 3, the fourth failure stops the
    // task.
    int retries = 0;
    while (!stopFlag_.load(std::memory_order_acquire)) {
        bool retryable = false;
        if (RunUpload(thread, retryable)) {
            break;
        }
        if (!retryable || retries >= manager_.MaxRetries) {
            // Out of tries: stopped with the error that ended the last one.
            static_cast<void>(SetRunState(TUpTaskState::Stopped));
            break;
        }
        // The pause doubles with each retry: RetryPause, then twice, then four times that, with
        // the shift capped at 16 so it cannot overflow.
        const auto pause = manager_.RetryPause * (1 << std::min(retries, 16));
        ++retries;
        if (!thread.SleepFor(pause)) {
            break;
        }
    }
    const std::lock_guard<std::mutex> guard(workerLock_);
    curl_ = nullptr;
}

// Returns true when the worker should stop trying: finished, stopped or refused. It returns false
// only with `retryable` set.
bool TFTPUpTask::RunUpload(TThreadEvent& thread, bool& retryable) {
    static_cast<void>(thread);
    retryable = false;
    const TUpTaskParam param = Param();
    // Without a remote name, the local file's name is used.
    const std::string remoteName = param.RemoteName.empty()
                                       ? std::filesystem::path(param.LocalPath).filename().string()
                                       : param.RemoteName;
    // Records the error and moves to Stopped unless a stop is already under way. It always returns
    // true, so callers can return its result.
    const auto stopWith = [this](TUpErrorKind kind, std::string text) {
        SetError(kind, std::move(text));
        if (!stopFlag_.load(std::memory_order_acquire)) {
            static_cast<void>(SetRunState(TUpTaskState::Stopped));
        }
        return true;
    };
    // The server details are checked before any of them reach libcurl.
    if (!IsPlainHost(param.Host) || HasControlByte(param.UserName) || HasControlByte(param.Password) ||
        param.Port <= 0 || param.Port > 65535) {
        return stopWith(TUpErrorKind::None, "invalid upload server");
    }
    TFtpAddress address;
    address.Host = param.Host;
    address.Port = param.Port;
    const std::string url = CurlFtpUrl(address, param.RemoteDir, remoteName);
    // CurlFtpUrl gives an empty string for a folder or name it will not build a URL from.
    if (url.empty()) {
        return stopWith(TUpErrorKind::None, "invalid remote name");
    }

    // Slashes at both ends are trimmed first, so "/a/" counts as one level and "a/b" as nested.
    std::string_view folder = param.RemoteDir;
    while (!folder.empty() && folder.front() == '/') {
        folder.remove_prefix(1);
    }
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    const bool nested = folder.find('/') != std::string_view::npos;

    TCurlEasy* curl = nullptr;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        curl = curl_;
    }
    // WorkerLoop sets curl_ before it calls this, so the handle is present.
    CURL* easy = curl->Handle();
    TTransferState transfer;
    transfer.Task = this;
    // Every request starts from a reset handle, so options of an earlier request, such as NOBODY,
    // RESUME_FROM or the write callback, do not carry over.
    const auto prepare = [&](bool upload) {
        curl_easy_reset(easy);
        // The shared options again (reset cleared them), then this upload's.
        SetOpt(easy, CURLOPT_NOSIGNAL, 1L);
        ApplyConnectionDefaults(easy);
        SetOpt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        SetOpt(easy, CURLOPT_PROXY, "");
        SetOpt(easy, CURLOPT_FTP_USE_EPSV, 0L);
        // libcurl uses TLS when the server offers it and goes on in plain text otherwise.
        SetOpt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        SetOpt(easy, CURLOPT_URL, url.c_str());
        SetOpt(easy, CURLOPT_USERNAME, param.UserName.c_str());
        SetOpt(easy, CURLOPT_PASSWORD, param.Password.c_str());
        // One CWD reaches the folder; one of several levels is walked a level at
        // a time instead, so that each missing level is made.
        SetOpt(easy, CURLOPT_FTP_FILEMETHOD,
               static_cast<long>(nested ? CURLFTPMETHOD_MULTICWD : CURLFTPMETHOD_SINGLECWD));
        // libcurl makes each missing folder on the way and tries the CWD again.
        SetOpt(easy, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        SetOpt(easy, CURLOPT_HEADERFUNCTION, &TTransferState::OnHeader);
        SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        SetOpt(easy, CURLOPT_ERRORBUFFER, transfer.ErrorBuffer.data());
        // Connections keep this callback after the request: its data is the task, which outlives them.
        SetOpt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TTransferState::OnCloseSocket);
        SetOpt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
        // What a size request "downloads" is a made-up header block.
        SetOpt(easy, CURLOPT_WRITEFUNCTION, &TTransferState::OnDiscard);
        // A server that stops taking data for a minute counts as a cut transfer.
        SetOpt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        SetOpt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
        curl->ApplyProxy(OnProxySettings, kProxyKindFtp);
        transfer.LastError.clear();
        transfer.ErrorBuffer[0] = '\0';
        if (upload) {
            SetOpt(easy, CURLOPT_UPLOAD, 1L);
            // From the first byte the server's copy is replaced (STOR), else appended to.
            SetOpt(easy, CURLOPT_APPEND, transfer.Offset > 0 ? 1L : 0L);
            SetOpt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(FileSize() - transfer.Offset));
            SetOpt(easy, CURLOPT_READFUNCTION, &TTransferState::OnRead);
            SetOpt(easy, CURLOPT_READDATA, static_cast<void*>(&transfer));
            // libcurl's default, stated: larger buffers measured slower against vsftpd.
            SetOpt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024L);
            // The limit is read afresh for each request.
            SetOpt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(manager_.MaxSendSpeed.load()));
        } else {
            SetOpt(easy, CURLOPT_NOBODY, 1L);
        }
    };
    // A failed step: refusals stop the task, everything else may be tried again.
    const auto fail = [&](CURLcode code, bool connecting) {
        const std::string message = transfer.Message(code);
        const bool serverClosed = ContainsNoCase(message, "closed");
        if (ContainsNoCase(message, "No more connection") ||
            ContainsNoCase(message, "Too many connections")) {
            return stopWith(TUpErrorKind::TooManyConnections, {});
        }
        if (ContainsNoCase(message, "Upload directory is full")) {
            return stopWith(TUpErrorKind::UploadDirFull, {});
        }
        if (IsStorageRefusal(transfer.LastError)) {
            return stopWith(TUpErrorKind::None,
                            "the upload server could not store the file: " + transfer.LastError);
        }
        if (connecting) {
            failedConnects_.fetch_add(1);
        }
        const bool transient = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
                               code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                               code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING ||
                               code == CURLE_FTP_ACCEPT_TIMEOUT || code == CURLE_FTP_CANT_GET_HOST ||
                               code == CURLE_FTP_WEIRD_PASV_REPLY ||
                               (!transfer.LastError.empty() && transfer.LastError[0] == '4') || serverClosed;
        SetError(serverClosed ? TUpErrorKind::ServerClosed : TUpErrorKind::None, message);
        if (!transient) {
            return stopWith(serverClosed ? TUpErrorKind::ServerClosed : TUpErrorKind::None, message);
        }
        retryable = true;
        return false;
    };
    // The server's size of the file: -1 for none, nothing when the step failed.
    const auto serverSize = [&](bool connecting, std::int64_t& size) {
        prepare(false);
        const CURLcode code = curl->Perform(stopFlag_);
        if (code == CURLE_OK) {
            curl_off_t length = -1;
            static_cast<void>(curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length));
            size = length;
            return true;
        }
        if (code == CURLE_REMOTE_FILE_NOT_FOUND) {
            size = -1;
            return true;
        }
        if (code != CURLE_ABORTED_BY_CALLBACK) {
            static_cast<void>(fail(code, connecting));
        }
        return false;
    };
    const auto stopped = [this] { return stopFlag_.load(std::memory_order_acquire); };

    // A refused state change means the task was stopped.
    if (!SetRunState(TUpTaskState::Connecting)) {
        return true;
    }
    ClearError();
    std::int64_t size = -1;
    if (!serverSize(true, size)) {
        // A failure that set no retry, such as an abort by callback, ends the worker.
        return stopped() || !retryable;
    }
    if (!SetRunState(TUpTaskState::Transferring)) {
        return true;
    }
    ClearError();
    // startOffset_ keeps -1 for no server copy, while uploaded_ shows it as 0.
    startOffset_.store(size);
    uploaded_.store(std::max<std::int64_t>(size, 0));
    const std::int64_t fileSize = FileSize();
    sent_.store(0);
    startTick_.store(GetTickCount());
    sampleTick_.store(startTick_.load());
    sampleSent_.store(0);
    avgSpeed_.store(0);
    curSpeed_.store(0);
    TLocalFile file(param.LocalPath);
    if (!file.IsOpen()) {
        return stopWith(TUpErrorKind::None,
                        std::string("cannot open the local file: ") + std::strerror(errno));
    }
    // The file is compared with the size measured when the task was made.
    if (file.Size() != fileSize) {
        return stopWith(TUpErrorKind::LocalFileChanged, {});
    }
    const auto localUnreadable = [&] {
        return stopped() || stopWith(TUpErrorKind::None, "cannot read the local file");
    };
    const bool replacing = replace_.load(std::memory_order_acquire);
    TSHA1Context hash;
    std::int64_t offset = 0;
    // Replacing starts at byte 0, so the published record is reset to no bytes and no digest.
    if (replacing) {
        PublishSent(0, {});
    } else if (size > 0) {
        // A server copy longer than the local file cannot be a prefix of it.
        if (size > fileSize) {
            return stopWith(TUpErrorKind::DifferentRemoteFile, {});
        }
        // The record vouches for the bytes this task sent of this very file: the
        // local bytes up to its mark must still give its digest.
        const std::int64_t mark = param.Uploaded;
        // A mark beyond the file, or of 0, vouches for nothing.
        const bool hasMark = mark > 0 && mark <= fileSize;
        TSHA1Context markHash;
        // One pass over the local file gives both the digest up to the server's size and the
        // digest up to the saved mark.
        const std::array<THashUpTo, 2> hashes{{{&hash, size}, {&markHash, hasMark ? mark : 0}}};
        if (!HashLocal(file, hashes, stopFlag_)) {
            return localUnreadable();
        }
        // Only a mark whose digest still matches vouches for bytes. For example, with a server
        // copy of 8 MiB and a matching mark at 6 MiB, the comparison runs from 6 MiB − 64 KiB to 8
        // MiB; without a matching mark it runs from 0.
        const std::int64_t vouched = hasMark && markHash.Final() == param.FileHash ? std::min(size, mark) : 0;
        // The rest of the server's copy is compared byte for byte, as well as the
        // end of the vouched part, which a copy replaced since would not match.
        TCompareState compare;
        compare.File = &file;
        compare.Position = std::max<std::int64_t>(vouched - kCompareTail, 0);
        compare.End = size;
        prepare(false);
        // The body is downloaded this time, starting from compare.Position.
        SetOpt(easy, CURLOPT_NOBODY, 0L);
        SetOpt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(compare.Position));
        SetOpt(easy, CURLOPT_WRITEFUNCTION, &TCompareState::OnWrite);
        SetOpt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&compare));
        const CURLcode code = curl->Perform(stopFlag_);
        if (stopped()) {
            return true;
        }
        // A clean end before compare.End means the server sent fewer bytes than the size it gave.
        if (compare.Differs || (code == CURLE_OK && compare.Position != compare.End)) {
            return stopWith(TUpErrorKind::DifferentRemoteFile, {});
        }
        if (code != CURLE_OK) {
            // These codes mean the existing copy cannot be read, so the task stops with an
            // explaining text instead of retrying.
            if (code == CURLE_REMOTE_FILE_NOT_FOUND || code == CURLE_REMOTE_ACCESS_DENIED ||
                code == CURLE_FTP_COULDNT_RETR_FILE) {
                return stopWith(TUpErrorKind::None, "a file of that name is already on the server, and it "
                                                    "cannot be read to compare it with this one: " +
                                                        transfer.Message(code));
            }
            return fail(code, false);
        }
        offset = size;
        // The hash already covers the local bytes up to the server's size, so appending continues
        // from there with a matching record.
        PublishSent(offset, hash.Peek());
    }
    // With nothing left to send, the task completes without a transfer. An empty local file with
    // no server copy (size -1) still goes on, to STOR an empty file.
    if (offset == fileSize && size >= 0 && !replacing) {
        Finish();
        return true;
    }
    transfer.File = &file;
    transfer.Hash = &hash;
    transfer.Offset = offset;
    prepare(true);
    // CatchClosingReply recognises the control socket by this port, and catchReply_ limits it to
    // this Perform alone.
    controlPort_.store(param.Port);
    {
        const std::lock_guard<std::mutex> guard(closingReplyLock_);
        closingReply_.clear();
    }
    catchReply_.store(true, std::memory_order_release);
    const CURLcode code = curl->Perform(stopFlag_);
    catchReply_.store(false, std::memory_order_release);
    // Once a byte of the new copy is sent, the server's file is this task's, so a retry appends
    // instead of replacing again.
    if (replacing && transfer.Sent > 0) {
        // The copy on the server is this task's now: a retry resumes it.
        replace_.store(false, std::memory_order_release);
    }
    if (stopped()) {
        return true;
    }
    if (transfer.LocalChanged) {
        return stopWith(TUpErrorKind::LocalFileChanged, {});
    }
    if (transfer.LocalReadError) {
        return stopWith(TUpErrorKind::None, "cannot read the local file");
    }
    if (code != CURLE_OK) {
        // When libcurl kept no error reply, the one read from a closing socket is used.
        if (transfer.LastError.empty()) {
            const std::lock_guard<std::mutex> guard(closingReplyLock_);
            transfer.LastError = closingReply_;
        }
        return fail(code, false);
    }
    // Complete only when the server took the transfer and now holds every byte.
    if (!serverSize(false, size)) {
        return stopped() || !retryable;
    }
    if (size == fileSize && file.Size() == fileSize) {
        Finish();
        return true;
    }
    if (file.Size() != fileSize) {
        return stopWith(TUpErrorKind::LocalFileChanged, {});
    }
    // A short server copy is retried, for example after "the server holds 4096 bytes after the
    // transfer".
    SetError(TUpErrorKind::None, "the server holds " + std::to_string(size) + " bytes after the transfer");
    retryable = true;
    return false;
}

void TFTPUpTask::PublishSent(std::int64_t position, const TSHA1Digest& digest) {
    // Done under paramLock_, so Param and WriteStateFile always copy a matching position and
    // digest.
    const std::lock_guard<std::mutex> guard(paramLock_);
    param_.Uploaded = position;
    param_.FileHash = digest;
}

// Only during an upload's Perform. The socket's peer port tells the control connection from data
// connections. The control socket is waited on for up to 2 s (none once stopping), while others
// are only checked for data already waiting.
void TFTPUpTask::CatchClosingReply(int fd) {
    if (!catchReply_.load(std::memory_order_acquire)) {
        return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
    }
    // The control connection's reply follows the closed data connection closely;
    // other sockets are only looked at.
    const bool control = port != 0 && port == controlPort_.load();
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, control && !stopFlag_.load() ? 2000 : 0) <= 0) {
        return;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
        return;
    }
    std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The last 4xx or 5xx line wins; a "552 Quota exceeded" caught here later makes fail stop
        // the task as a storage refusal.
        if (IsReplyLine(line) && (line[0] == '4' || line[0] == '5')) {
            const std::lock_guard<std::mutex> guard(closingReplyLock_);
            closingReply_ = std::string(line);
        }
    }
}

// Outside Transferring the current speed reads 0.
void TFTPUpTask::Tick(std::uint32_t now) {
    if (State() != TUpTaskState::Transferring) {
        curSpeed_.store(0);
        return;
    }
    const std::int64_t sent = sent_.load();
    const std::uint32_t seconds = TicksBetween(startTick_.load(), now) / 1000U;
    if (seconds >= 1) {
        // The average divides by whole seconds: 3,500,000 bytes after 3.9 s gives 3,500,000 / 3 =
        // 1,166,666 bytes per second.
        avgSpeed_.store(sent / seconds);
    }
    const std::uint32_t sampleMs = TicksBetween(sampleTick_.load(), now);
    if (sampleMs >= 1000) {
        // A sample runs for at least a second and divides by whole seconds: 500,000 bytes over
        // 2,500 ms gives 500,000 / 2 = 250,000 bytes per second.
        curSpeed_.store((sent - sampleSent_.load()) / (sampleMs / 1000U));
        sampleTick_.store(now);
        sampleSent_.store(sent);
    }
    const std::int64_t speed = curSpeed_.load();
    // With no current speed, the last remaining time is kept. For example, 1,000,000 bytes left at
    // 250,000 bytes per second gives 4 seconds.
    if (speed > 0) {
        const std::int64_t uploaded = std::min(Uploaded(), FileSize());
        remaining_.store(
            static_cast<std::uint32_t>(std::max<std::int64_t>(FileSize() - uploaded, 0) / speed));
    }
}

bool TFTPUpTask::WriteStateFile(const std::string& path, const std::string& storedPassword) {
    // stateFileLock_ lets one writer at a time fill the file.
    const std::lock_guard<std::mutex> guard(stateFileLock_);
    TUpTaskParam record = Param();
    // The record carries the password form the caller gives, not the one the task connects with.
    record.Password = storedPassword;
    record.StatePath = path;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and fchmod sets 0600 on a
    // file that already existed with another mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // The file is sized to exactly kUpTaskParamSize before it is mapped, so the view covers real
    // file bytes.
    bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, static_cast<off_t>(kUpTaskParamSize)) == 0;
    if (ok) {
        void* view = ::mmap(nullptr, kUpTaskParamSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = view != MAP_FAILED;
        if (ok) {
            EncodeUpTaskParam(record, std::span<std::byte, kUpTaskParamSize>(static_cast<std::byte*>(view),
                                                                             kUpTaskParamSize));
            // Success requires msync to have written the bytes to the file.
            ok = ::msync(view, kUpTaskParamSize, MS_SYNC) == 0;
            ::munmap(view, kUpTaskParamSize);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace ravix
