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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

constexpr std::size_t kLongText = 255;
constexpr std::size_t kShortText = 50;

struct TFieldOffsets {
    static constexpr std::size_t LocalPath = 0;
    static constexpr std::size_t ServerLabel = 256;
    static constexpr std::size_t FileSize = 512;
    static constexpr std::size_t Host = 520;
    static constexpr std::size_t Port = 571;
    static constexpr std::size_t UserName = 575;
    static constexpr std::size_t Password = 626;
    static constexpr std::size_t RemoteDir = 677;
    static constexpr std::size_t RemoteName = 728;
    static constexpr std::size_t StatePath = 984;
    static constexpr std::size_t UpType = 1240;
    static constexpr std::size_t Uploaded = 1244;
    static constexpr std::size_t FileHash = 1252;
    static constexpr std::size_t AlreadyListed = 1272;
};
static_assert(TFieldOffsets::AlreadyListed + 4 == kUpTaskParamSize);

void PutText(std::span<std::byte> out, std::size_t offset, std::size_t capacity, std::string_view utf8) {
    const std::string ansi = Utf8ToAnsiCut(utf8, capacity);
    out[offset] = static_cast<std::byte>(ansi.size());
    std::memcpy(out.data() + offset + 1, ansi.data(), ansi.size());
}

bool GetText(std::span<const std::byte> in, std::size_t offset, std::size_t capacity, std::string& text) {
    const auto length = static_cast<std::size_t>(in[offset]);
    if (length > capacity) {
        return false;
    }
    text = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(in.data() + offset + 1), length));
    return true;
}

template <typename T>
void PutInt(std::span<std::byte> out, std::size_t offset, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<std::byte>(bits & 0xFFU);
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8U);
    }
}

template <typename T>
T GetInt(std::span<const std::byte> in, std::size_t offset) {
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8U) | static_cast<std::uint8_t>(in[offset + i]));
    }
    return static_cast<T>(bits);
}

std::string Trimmed(std::string_view s) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    std::string lower(text);
    std::string lowerPart(part);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
    std::transform(lowerPart.begin(), lowerPart.end(), lowerPart.begin(), LowerAscii);
    return lower.find(lowerPart) != std::string::npos;
}

bool HasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

// A host name or address as the web API gives it: nothing that could reach
// another part of the address.
bool IsPlainHost(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':' || c == '_';
    });
}

template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    static_cast<void>(curl_easy_setopt(easy, option, value));
}

// The local file while it uploads; a size other than the one it had when the
// task began stops the transfer.
class TLocalFile {
public:
    explicit TLocalFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~TLocalFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TLocalFile(const TLocalFile&) = delete;
    TLocalFile& operator=(const TLocalFile&) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    std::int64_t Size() const noexcept {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    }
    // Bytes read at `offset`; -1 on a read error.
    std::int64_t ReadAt(char* buffer, std::size_t size, std::int64_t offset) const noexcept {
        for (;;) {
            const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }

private:
    int fd_;
};

} // namespace

// What one request of the worker collects from libcurl.
struct TFTPUpTask::TTransferState {
    TFTPUpTask* Task = nullptr;
    TLocalFile* File = nullptr;
    std::int64_t Offset = 0;
    std::int64_t Sent = 0;
    bool LocalChanged = false;
    bool LocalReadError = false;
    std::string LastError{}; // last server reply of 400 and above
    std::array<char, CURL_ERROR_SIZE> ErrorBuffer{};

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

    static std::size_t OnDiscard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
        return size * count;
    }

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
        if (task.State() != TUpTaskState::Stopped) {
            task.sent_.store(self->Sent, std::memory_order_release);
            task.uploaded_.store(self->Offset + self->Sent, std::memory_order_release);
        }
        return static_cast<std::size_t>(got);
    }

    // The reply or libcurl's text for a failed step.
    std::string Message(CURLcode code) const {
        if (!LastError.empty()) {
            return LastError;
        }
        if (ErrorBuffer[0] != '\0') {
            return std::string(ErrorBuffer.data());
        }
        return curl_easy_strerror(code);
    }
};

void EncodeUpTaskParam(const TUpTaskParam& param, std::span<std::byte, kUpTaskParamSize> out) {
    std::fill(out.begin(), out.end(), std::byte{0});
    using O = TFieldOffsets;
    PutText(out, O::LocalPath, kLongText, param.LocalPath);
    PutText(out, O::ServerLabel, kLongText, param.ServerLabel);
    PutInt<std::int64_t>(out, O::FileSize, param.FileSize);
    PutText(out, O::Host, kShortText, param.Host);
    PutInt<std::int32_t>(out, O::Port, param.Port);
    PutText(out, O::UserName, kShortText, param.UserName);
    PutText(out, O::Password, kShortText, param.Password);
    PutText(out, O::RemoteDir, kShortText, param.RemoteDir);
    PutText(out, O::RemoteName, kLongText, param.RemoteName);
    PutText(out, O::StatePath, kLongText, param.StatePath);
    PutInt<std::int32_t>(out, O::UpType, param.UpType);
    PutInt<std::int64_t>(out, O::Uploaded, param.Uploaded);
    std::memcpy(out.data() + O::FileHash, param.FileHash.data(), param.FileHash.size());
    PutInt<std::int32_t>(out, O::AlreadyListed, param.AlreadyListed);
}

std::optional<TUpTaskParam> DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize> in) {
    using O = TFieldOffsets;
    TUpTaskParam param;
    if (!GetText(in, O::LocalPath, kLongText, param.LocalPath) ||
        !GetText(in, O::ServerLabel, kLongText, param.ServerLabel) ||
        !GetText(in, O::Host, kShortText, param.Host) ||
        !GetText(in, O::UserName, kShortText, param.UserName) ||
        !GetText(in, O::Password, kShortText, param.Password) ||
        !GetText(in, O::RemoteDir, kShortText, param.RemoteDir) ||
        !GetText(in, O::RemoteName, kLongText, param.RemoteName) ||
        !GetText(in, O::StatePath, kLongText, param.StatePath)) {
        return std::nullopt;
    }
    param.FileSize = GetInt<std::int64_t>(in, O::FileSize);
    param.Port = GetInt<std::int32_t>(in, O::Port);
    param.UpType = GetInt<std::int32_t>(in, O::UpType);
    param.Uploaded = GetInt<std::int64_t>(in, O::Uploaded);
    std::memcpy(param.FileHash.data(), in.data() + O::FileHash, param.FileHash.size());
    param.AlreadyListed = GetInt<std::int32_t>(in, O::AlreadyListed);
    if (param.FileSize < -1 || param.Uploaded < -1 || param.Port < 0 || param.Port > 65535) {
        return std::nullopt;
    }
    return param;
}

std::vector<std::string> ReadUpListLines(std::string_view fileBytes) {
    std::vector<std::string> lines;
    while (!fileBytes.empty()) {
        const std::size_t end = fileBytes.find('\n');
        std::string_view line = fileBytes.substr(0, end);
        fileBytes.remove_prefix(end == std::string_view::npos ? fileBytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!Trimmed(line).empty()) {
            lines.push_back(AnsiToUtf8(line));
        }
    }
    return lines;
}

std::string UpListStatePath(std::string_view line) {
    const std::size_t cut = line.rfind(';');
    return Trimmed(cut == std::string_view::npos ? line : line.substr(0, cut));
}

std::string DefaultUpStatePath(const std::string& localPath, const std::string& serverLabel) {
    return localPath + "_" + SanitizeFileName(Trimmed(serverLabel)) + ".cfg";
}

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
    return {};
}

std::string UpErrorKindText(TUpErrorKind kind) {
    switch (kind) {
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
    }
    return {};
}

TFTPUpTask::TFTPUpTask(TFTPUpFileManager& manager, const TUpTaskParam& param)
    : manager_(manager), localPath_(param.LocalPath), serverLabel_(param.ServerLabel), param_(param) {
    const std::int64_t size = localPath_.empty() ? -1 : GetFileSize64(localPath_);
    param_.FileSize = size;
    fileSize_.store(size);
    uploaded_.store(param.Uploaded);
}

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

void TFTPUpTask::Start() {
    if (Done()) {
        return;
    }
    std::unique_ptr<TThreadEvent> ended;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        if (worker_ && !worker_->Finished() && !worker_->StopFlag()) {
            return;
        }
        ended = std::move(worker_);
    }
    // A worker told to stop ends promptly: its transfer was woken.
    if (ended) {
        ended->Join();
    }
    const std::lock_guard<std::mutex> guard(workerLock_);
    stopFlag_.store(false, std::memory_order_release);
    startTime_.store(Now(), std::memory_order_release);
    SetState(TUpTaskState::Initializing);
    worker_ = std::make_unique<TThreadEvent>([this](TThreadEvent& thread) { WorkerLoop(thread); });
    worker_->Resume();
}

void TFTPUpTask::Stop() {
    if (State() == TUpTaskState::Stopped) {
        return;
    }
    stopFlag_.store(true, std::memory_order_release);
    if (State() != TUpTaskState::Completed) {
        SetState(TUpTaskState::Stopped);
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

TUpTaskParam TFTPUpTask::Param() const {
    const std::lock_guard<std::mutex> guard(paramLock_);
    TUpTaskParam param = param_;
    param.FileSize = FileSize();
    param.Uploaded = Uploaded();
    return param;
}

std::string TFTPUpTask::ErrorText() const {
    const std::lock_guard<std::mutex> guard(paramLock_);
    return errorText_;
}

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

void TFTPUpTask::SetError(TUpErrorKind kind, std::string text) {
    {
        const std::lock_guard<std::mutex> guard(paramLock_);
        errorText_ = kind == TUpErrorKind::None ? std::move(text) : std::string();
    }
    errorKind_.store(kind, std::memory_order_release);
}

void TFTPUpTask::Finish() {
    if (done_.exchange(true)) {
        return;
    }
    stopFlag_.store(true, std::memory_order_release);
    ClearError();
    uploaded_.store(FileSize(), std::memory_order_release);
    // The event comes before the state so that the tick cannot free the task
    // while a handler still reads it.
    if (manager_.OnUpTaskFinish) {
        manager_.OnUpTaskFinish(manager_, *this);
    }
    SetState(TUpTaskState::Completed);
}

void TFTPUpTask::WorkerLoop(TThreadEvent& thread) {
    TCurlEasy curl;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        curl_ = &curl;
    }
    int retries = 0;
    while (!stopFlag_.load(std::memory_order_acquire)) {
        bool retryable = false;
        if (RunUpload(thread, retryable)) {
            break;
        }
        if (!retryable || retries >= manager_.MaxRetries) {
            // Out of tries: stopped with the error that ended the last one.
            if (State() != TUpTaskState::Completed) {
                SetState(TUpTaskState::Stopped);
            }
            break;
        }
        const auto pause = manager_.RetryPause * (1 << std::min(retries, 16));
        ++retries;
        if (!thread.SleepFor(pause)) {
            break;
        }
    }
    const std::lock_guard<std::mutex> guard(workerLock_);
    curl_ = nullptr;
}

bool TFTPUpTask::RunUpload(TThreadEvent& thread, bool& retryable) {
    static_cast<void>(thread);
    retryable = false;
    const TUpTaskParam param = Param();
    const std::string remoteName = param.RemoteName.empty()
                                       ? std::filesystem::path(param.LocalPath).filename().string()
                                       : param.RemoteName;
    const auto stopWith = [this](TUpErrorKind kind, std::string text) {
        SetError(kind, std::move(text));
        if (State() != TUpTaskState::Completed) {
            SetState(TUpTaskState::Stopped);
        }
        return true;
    };
    if (!IsPlainHost(param.Host) || HasControlByte(param.UserName) || HasControlByte(param.Password) ||
        param.Port <= 0 || param.Port > 65535) {
        return stopWith(TUpErrorKind::None, "invalid upload server");
    }
    TFtpAddress address;
    address.Host = param.Host;
    address.Port = param.Port;
    const std::string url = CurlFtpUrl(address, param.RemoteDir, remoteName);
    if (url.empty()) {
        return stopWith(TUpErrorKind::None, "invalid remote name");
    }

    TCurlEasy* curl = nullptr;
    {
        const std::lock_guard<std::mutex> guard(workerLock_);
        curl = curl_;
    }
    CURL* easy = curl->Handle();
    TTransferState transfer;
    transfer.Task = this;
    const auto prepare = [&](bool upload) {
        curl_easy_reset(easy);
        // The shared options again (reset cleared them), then this upload's.
        SetOpt(easy, CURLOPT_NOSIGNAL, 1L);
        SetOpt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        SetOpt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        SetOpt(easy, CURLOPT_PROXY, "");
        SetOpt(easy, CURLOPT_FTP_USE_EPSV, 0L);
        SetOpt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        SetOpt(easy, CURLOPT_URL, url.c_str());
        SetOpt(easy, CURLOPT_USERNAME, param.UserName.c_str());
        SetOpt(easy, CURLOPT_PASSWORD, param.Password.c_str());
        SetOpt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        SetOpt(easy, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        SetOpt(easy, CURLOPT_HEADERFUNCTION, &TTransferState::OnHeader);
        SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        SetOpt(easy, CURLOPT_ERRORBUFFER, transfer.ErrorBuffer.data());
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
            SetOpt(easy, CURLOPT_APPEND, transfer.Offset > 0 ? 1L : 0L);
            SetOpt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(FileSize() - transfer.Offset));
            SetOpt(easy, CURLOPT_READFUNCTION, &TTransferState::OnRead);
            SetOpt(easy, CURLOPT_READDATA, static_cast<void*>(&transfer));
            SetOpt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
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

    SetState(TUpTaskState::Connecting);
    ClearError();
    std::int64_t size = -1;
    if (!serverSize(true, size)) {
        return stopped() || !retryable;
    }
    if (stopped()) {
        return true;
    }
    SetState(TUpTaskState::Transferring);
    ClearError();
    startOffset_.store(size);
    uploaded_.store(std::max<std::int64_t>(size, 0));
    const std::int64_t fileSize = FileSize();
    if (size == fileSize) {
        Finish();
        return true;
    }
    if (size > fileSize) {
        return stopWith(TUpErrorKind::None, "the server's copy is larger than the local file");
    }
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
    if (file.Size() != fileSize) {
        return stopWith(TUpErrorKind::LocalFileChanged, {});
    }
    transfer.File = &file;
    transfer.Offset = std::max<std::int64_t>(size, 0);
    prepare(true);
    const CURLcode code = curl->Perform(stopFlag_);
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
    SetError(TUpErrorKind::None, "the server holds " + std::to_string(size) + " bytes after the transfer");
    retryable = true;
    return false;
}

void TFTPUpTask::Tick(std::uint32_t now) {
    if (State() != TUpTaskState::Transferring) {
        curSpeed_.store(0);
        return;
    }
    const std::int64_t sent = sent_.load();
    const std::uint32_t seconds = TicksBetween(startTick_.load(), now) / 1000U;
    if (seconds >= 1) {
        avgSpeed_.store(sent / seconds);
    }
    const std::uint32_t sampleMs = TicksBetween(sampleTick_.load(), now);
    if (sampleMs >= 1000) {
        curSpeed_.store((sent - sampleSent_.load()) / (sampleMs / 1000U));
        sampleTick_.store(now);
        sampleSent_.store(sent);
    }
    const std::int64_t speed = curSpeed_.load();
    if (speed > 0) {
        const std::int64_t uploaded = std::min(Uploaded(), FileSize());
        remaining_.store(
            static_cast<std::uint32_t>(std::max<std::int64_t>(FileSize() - uploaded, 0) / speed));
    }
}

bool TFTPUpTask::WriteStateFile(const std::string& path, const std::string& storedPassword) {
    const std::lock_guard<std::mutex> guard(stateFileLock_);
    TUpTaskParam record = Param();
    record.Password = storedPassword;
    record.StatePath = path;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, static_cast<off_t>(kUpTaskParamSize)) == 0;
    if (ok) {
        void* view = ::mmap(nullptr, kUpTaskParamSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = view != MAP_FAILED;
        if (ok) {
            EncodeUpTaskParam(record, std::span<std::byte, kUpTaskParamSize>(static_cast<std::byte*>(view),
                                                                             kUpTaskParamSize));
            ok = ::msync(view, kUpTaskParamSize, MS_SYNC) == 0;
            ::munmap(view, kUpTaskParamSize);
        }
    }
    ::close(fd);
    return ok;
}

std::optional<TUpTaskParam> ReadUpStateFile(const std::string& path) {
    std::optional<TUpTaskParam> record;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= static_cast<off_t>(kUpTaskParamSize)) {
        void* view = ::mmap(nullptr, kUpTaskParamSize, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            record = DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize>(
                static_cast<const std::byte*>(view), kUpTaskParamSize));
            ::munmap(view, kUpTaskParamSize);
        }
    }
    ::close(fd);
    if (record) {
        record->Password = AnsiToUtf8(Utf8ToAnsiCut(UnscrambleText(record->Password), kShortText));
    }
    return record;
}

} // namespace ravix
