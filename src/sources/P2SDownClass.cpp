#include "sources/P2SDownClass.h"

#include "sources/CurlEasy.h"
#include "sources/FtpClass.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace ravix {

namespace {

constexpr int kMinReadSize = 1024;
constexpr int kMaxReadSize = static_cast<int>(kLargeReceiveBuffer);

template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw ECurlError("libcurl refused an option");
    }
}

bool StartsWithNoCase(std::string_view s, std::string_view lowerHead) {
    if (s.size() < lowerHead.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lowerHead.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lowerHead[i]) {
            return false;
        }
    }
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// A header value as the resolver keeps it: trimmed, without control bytes.
std::string ValidatorText(std::string_view value) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= ' ') {
        value.remove_prefix(1);
    }
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= ' ') {
        value.remove_suffix(1);
    }
    return HeaderSafeText(value);
}

// First byte of "Content-Range: bytes A-B/T"; -1 when the value has another form.
std::int64_t ContentRangeStart(std::string_view value) {
    value = TrimBlanks(value);
    if (!StartsWithNoCase(value, "bytes")) {
        return -1;
    }
    value = TrimBlanks(value.substr(5));
    std::int64_t start = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (error != std::errc() || end == value.data() + value.size() || *end != '-') {
        return -1;
    }
    return start;
}

} // namespace

// libcurl's callbacks, with access to the worker's private members.
class TP2SDownFile::TTransfer {
public:
    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TP2SDownFile*>(user);
        const std::size_t bytes = size * count;
        if (self->inHead_) {
            return bytes;
        }
        if (!self->answerChecked_) {
            self->answerChecked_ = true;
            if (self->kind_ == kKindHttp && ValidatorsDisagree(self->Expected, self->answered_)) {
                // Another version of the file: none of its bytes may join the ones held.
                self->sourceChanged_.store(true, std::memory_order_release);
                self->answerRejected_ = true;
                return 0;
            }
            if (!self->AcceptAnswer()) {
                self->answerRejected_ = true;
                return 0;
            }
        }
        if (!self->ShouldRun()) {
            return 0;
        }
        return self->stream_.Write(reinterpret_cast<const std::byte*>(data), bytes);
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TP2SDownFile*>(user);
        const std::size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (StartsWithNoCase(line, "http/")) {
            // A new answer (after a proxy's CONNECT or an interim one): forget the last.
            self->contentRangeStart_ = -1;
            self->answered_ = TSourceValidator{};
        } else if (StartsWithNoCase(line, "content-range:")) {
            self->contentRangeStart_ = ContentRangeStart(line.substr(14));
        } else if (StartsWithNoCase(line, "etag:")) {
            self->answered_.ETag = ValidatorText(line.substr(5));
        } else if (StartsWithNoCase(line, "last-modified:")) {
            self->answered_.LastModified = ValidatorText(line.substr(14));
        }
        return bytes;
    }
};

TP2SStream::TP2SStream() : buffer_(std::make_unique<std::byte[]>(kUnit)) {}

std::size_t TP2SStream::Write(const std::byte* data, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    const auto incoming = static_cast<std::int64_t>(count);
    const std::int64_t total = buffered_ + incoming;
    if (total <= kUnit) {
        std::memcpy(buffer_.get() + buffered_, data, count);
        buffered_ = total;
        responseBytes_ += incoming;
        return count;
    }
    // All but total mod 4096 leave now: first the waiting bytes topped up to a
    // unit, then whole units straight from the caller's bytes (no copy).
    const std::int64_t keep = total % kUnit;
    std::int64_t used = 0;
    if (buffered_ > 0) {
        used = kUnit - buffered_;
        std::memcpy(buffer_.get() + buffered_, data, static_cast<std::size_t>(used));
        buffered_ = 0;
        responseBytes_ += used;
        if (!OnData || !OnData(buffer_.get(), kUnit, responseBytes_ - kUnit, false)) {
            return 0;
        }
    }
    const std::int64_t direct = incoming - used - keep;
    if (direct > 0) {
        const std::int64_t offset = responseBytes_;
        responseBytes_ += direct;
        if (!OnData || !OnData(data + used, direct, offset, false)) {
            return 0;
        }
    }
    std::memcpy(buffer_.get(), data + (incoming - keep), static_cast<std::size_t>(keep));
    buffered_ = keep;
    responseBytes_ += keep;
    return count;
}

bool TP2SStream::Flush() {
    if (buffered_ == 0) {
        return true;
    }
    const std::int64_t count = buffered_;
    buffered_ = 0;
    return !OnData || OnData(buffer_.get(), count, responseBytes_ - count, true);
}

void TP2SStream::Reset() noexcept {
    buffered_ = 0;
    responseBytes_ = 0;
}

TP2SDownFile::TP2SDownFile(std::string referer, std::string url, int kind, int sourceId)
    : referer_(std::move(referer)), url_(std::move(url)), kind_(kind), sourceId_(sourceId),
      client_(std::make_unique<TCurlEasy>()) {
    stream_.OnData = [this](const std::byte* data, std::int64_t count, std::int64_t offset,
                            bool /*isFinal*/) { return StreamData(data, count, offset); };
    thread_.OnExecute = [this](TThreadEvent& /*thread*/) { Execute(); };
}

TP2SDownFile::~TP2SDownFile() {
    RequestStop();
    thread_.Join();
}

void TP2SDownFile::Start(std::int64_t fileSize) {
    if (thread_.Started()) {
        return;
    }
    fileSize_ = std::max<std::int64_t>(fileSize, 0);
    thread_.Resume();
}

void TP2SDownFile::RequestStop() noexcept {
    stopped_.store(true, std::memory_order_release);
    thread_.SetStopFlag();
    client_->Wakeup();
}

void TP2SDownFile::SetReadSize(int bytes) noexcept {
    readSize_.store(std::clamp(bytes, kMinReadSize, kMaxReadSize), std::memory_order_relaxed);
}

void TP2SDownFile::MarkStopped() noexcept {
    stopped_.store(true, std::memory_order_release);
}

bool TP2SDownFile::ShouldRun() const noexcept {
    return !Stopped() && !thread_.StopFlag() && !thread_.Terminated();
}

void TP2SDownFile::Execute() {
    try {
        if (kind_ == kKindHttp) {
            RunHttp();
        } else if (kind_ == kKindFtp) {
            RunFtp();
        }
    } catch (...) {
        // Network and option failures end the worker; the task sees Stopped.
    }
    MarkStopped();
}

// Takes the next range unless one is kept for this request. False when nothing is
// left (or the answer makes no sense): the worker ends.
bool TP2SDownFile::ArmRange() {
    rangeArmed_ = true;
    if (rangeStart_ != -1) {
        return true;
    }
    std::int64_t start = 0;
    std::int64_t end = 0;
    if (OnRequestRange) {
        OnRequestRange(*this, start, end, rangeEnd_);
    }
    if (start < 0 || end <= start || (fileSize_ > 0 && start >= fileSize_)) {
        rangeStart_ = 0;
        rangeEnd_ = 0;
        rangeArmed_ = false;
        MarkStopped();
        return false;
    }
    rangeStart_ = start;
    rangeEnd_ = end;
    return true;
}

// A ranged request must be answered from the offset asked for: 206 whose
// Content-Range starts there, or 200 (the whole file) only when the request
// started at 0. Any other answer (a 200 to a ranged request, a 206 from another
// offset, a redirect, an empty 2xx) is refused and ends the worker, so that no
// byte is ever handed on at a wrong position. FTP needs no check: libcurl fails
// the transfer itself when the server refuses REST.
bool TP2SDownFile::AcceptAnswer() const {
    if (kind_ != kKindHttp) {
        return true;
    }
    const long status = client_->ResponseCode();
    if (status == 206) {
        return contentRangeStart_ == requestStart_;
    }
    return status == 200 && requestStart_ == 0;
}

// One request for the armed range. True when the worker goes on with a new
// request (the answer was dropped for a range that does not follow on).
bool TP2SDownFile::PerformRequest() {
    CURL* easy = client_->Handle();
    requestStart_ = rangeStart_;
    // Counters restart with every request, whether or not the connection is new.
    stream_.Reset();
    answerChecked_ = false;
    answerRejected_ = false;
    switchPending_ = false;
    contentRangeStart_ = -1;
    answered_ = TSourceValidator{};
    // The read size is a hint: libcurl refuses to change it after a transfer
    // that failed early (a visit to a key page that is no address, say) and
    // keeps its buffer, which serves as well.
    static_cast<void>(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(ReadSize())));
    if (kind_ == kKindHttp) {
        const std::string range = std::to_string(rangeStart_) + "-";
        SetOpt(easy, CURLOPT_RANGE, rangeStart_ > 0 ? range.c_str() : nullptr);
        // A server whose file is no longer the one asked about answers the
        // whole new file, which is refused, instead of a range of it.
        const std::string ifRange = IfRangeValue(Expected);
        if (rangeStart_ > 0 && !ifRange.empty()) {
            client_->SetHeaders({"If-Range: " + HeaderSafeText(ifRange)});
        } else {
            client_->SetHeaders({});
        }
    } else {
        SetOpt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(rangeStart_));
    }
    const CURLcode result = client_->Perform(thread_.StopFlagRef());
    if (!ShouldRun() || answerRejected_) {
        return false;
    }
    if (!switchPending_ && result != CURLE_ABORTED_BY_CALLBACK && answerChecked_) {
        // The answer ended (completely or not): what waits is still at its true
        // position, and goes on when it ends the range or the file.
        stream_.Flush();
    }
    // An answer that ends inside its range is not asked again: a server that keeps
    // ending early would otherwise be asked for the same bytes for ever.
    return switchPending_ && ShouldRun();
}

void TP2SDownFile::RunHttp() {
    CURL* easy = client_->Handle();
    SetOpt(easy, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
    SetOpt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    SetOpt(easy, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
    SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    SetOpt(easy, CURLOPT_FAILONERROR, 1L);
    // Cookies that answers set are kept for this worker's later requests.
    SetOpt(easy, CURLOPT_COOKIEFILE, "");
    client_->ApplyProxy(OnProxySettings, kProxyKindHttp);
    if (!VisitReferer && !referer_.empty()) {
        SetOpt(easy, CURLOPT_REFERER, HeaderSafeText(referer_).c_str());
    }
    const std::string url = EscapeUrlForCurl(url_);
    const std::string visitUrl = EscapeUrlForCurl(referer_);
    // Without a page there is nothing to visit.
    const bool visit = VisitReferer && !referer_.empty();
    while (ShouldRun()) {
        if (visit) {
            inHead_ = true;
            SetOpt(easy, CURLOPT_URL, visitUrl.c_str());
            SetOpt(easy, CURLOPT_NOBODY, 1L);
            static_cast<void>(client_->Perform(thread_.StopFlagRef())); // its failure does not matter
            inHead_ = false;
            SetOpt(easy, CURLOPT_HTTPGET, 1L);
            if (!ShouldRun()) {
                break;
            }
        }
        if (!ArmRange()) {
            break;
        }
        SetOpt(easy, CURLOPT_URL, url.c_str());
        if (!PerformRequest()) {
            break;
        }
    }
}

void TP2SDownFile::RunFtp() {
    const std::optional<TFtpAddress> address = ParseFtpUrl(url_);
    if (!address) {
        return;
    }
    const std::string url =
        CurlFtpUrl(*address, FtpPercentDecode(address->Dir), FtpPercentDecode(address->FileName));
    if (url.empty()) {
        return;
    }
    CURL* easy = client_->Handle();
    SetOpt(easy, CURLOPT_URL, url.c_str());
    SetOpt(easy, CURLOPT_USERNAME, address->User.c_str());
    SetOpt(easy, CURLOPT_PASSWORD, address->Password.c_str());
    SetOpt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    SetOpt(easy, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
    SetOpt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    SetOpt(easy, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
    SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    client_->ApplyProxy(OnProxySettings, kProxyKindFtp);
    // A range that does not follow on is fetched with a new RETR from its start,
    // as HTTP does with a new GET.
    while (ShouldRun()) {
        if (!ArmRange() || !PerformRequest()) {
            break;
        }
    }
}

// Hands on one piece of the current answer at `offset`: clipped to the range it
// belongs to and to the file; at the end of a range the next one is asked for.
// False stops the transfer (worker stopping, nothing left, or a range elsewhere).
bool TP2SDownFile::StreamData(const std::byte* data, std::int64_t count, std::int64_t offset) {
    std::int64_t position = requestStart_ + offset;
    while (count > 0) {
        if (!ShouldRun()) {
            return false;
        }
        std::int64_t limit = rangeEnd_;
        if (fileSize_ > 0) {
            limit = std::min(limit, fileSize_);
        }
        const std::int64_t length = std::clamp<std::int64_t>(limit - position, 0, count);
        const std::int64_t end = position + length;
        // Short pieces go on only when they end the range or the file: a piece
        // handed on covers whole 1 KiB blocks of the file.
        if (length > 0 && (length >= TP2SStream::kUnit || end == fileSize_ || end == rangeEnd_)) {
            if (!Deliver(data, position, length)) {
                return false;
            }
        }
        if (!rangeArmed_ || end < rangeEnd_) {
            return true;
        }
        std::int64_t start = 0;
        std::int64_t next = 0;
        if (OnRequestRange) {
            OnRequestRange(*this, start, next, rangeEnd_);
        }
        if (start < 0 || next <= start || (fileSize_ > 0 && start >= fileSize_)) {
            rangeStart_ = 0;
            rangeEnd_ = 0;
            MarkStopped();
            return false;
        }
        if (start == rangeEnd_) {
            // The answer keeps flowing into the following range.
            rangeStart_ = start;
            rangeEnd_ = next;
            position = end;
            data += length;
            count -= length;
            continue;
        }
        // Elsewhere: drop this answer (and what it still holds) and ask anew.
        rangeArmed_ = false;
        rangeStart_ = start;
        rangeEnd_ = next;
        switchPending_ = true;
        return false;
    }
    return true;
}

bool TP2SDownFile::Deliver(const std::byte* data, std::int64_t position, std::int64_t count) {
    const std::int64_t slice =
        std::max<std::int64_t>(TP2SStream::kUnit, ReadSize() / TP2SStream::kUnit * TP2SStream::kUnit);
    while (count > 0) {
        if (!ShouldRun()) {
            return false;
        }
        const std::int64_t length = std::min(count, slice);
        if (OnReceiveData) {
            OnReceiveData(*this, data, position, static_cast<int>(length));
        }
        data += length;
        position += length;
        count -= length;
    }
    return true;
}

} // namespace ravix
