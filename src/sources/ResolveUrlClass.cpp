/*
 * Works out, on a worker thread, what one source address points to. The constructor classifies the
 * text, and Start runs Execute on thread_, which calls ResolvePickCode, or ResolveHttp and then
 * ResolveFtp. Each of these fills the public result fields or ErrorText. ResolveHttp may
 * reclassify Kind after a redirect, so an HTTP address that leads to FTP continues in ResolveFtp.
 * Every libcurl request gets the thread's stop flag, and the destructor sets that flag and wakes
 * both clients before joining. The pick-code domain and the default look-up are process-wide
 * values kept in function-local statics, each behind its own mutex.
 */
#include "sources/ResolveUrlClass.h"

#include "core/AsciiText.h"
#include "sources/CurlEasy.h"
#include "sources/FileNameRules.h"
#include "sources/FtpClass.h"
#include "sources/RegexFunc.h"
#include "sources/UrlFunc.h"

#include <mutex>
#include <utility>

namespace ravix {

namespace {

// Counts every request in ResolveHttp's loop. Redirect hops and re-asks of an address that
// answered 2xx without a length use passes alike.
constexpr int kHttpPasses = 5;
// Limits the redirects libcurl may follow on its own for the HEAD of a pick code's first download
// URL.
constexpr long kPickCodeRedirects = 3;
// Extensions of pages that hand out files; with one of them the server's name wins.
constexpr std::string_view kScriptExtensions = ".asp.aspx.jsp.jspx.php.cfm.xml.cgi.asx.html";

// Function-local statics are initialised on first use in a thread-safe way. The domain starts as
// kDefaultPickCodeDomain and is only read or written under DomainMutex.
std::mutex& DomainMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& DomainValue() {
    static std::string value = kDefaultPickCodeDomain;
    return value;
}

// Guards LookupValue. The look-up is copied out under the lock, so a resolver keeps the one it got
// even when another is set later.
std::mutex& LookupMutex() {
    static std::mutex mutex;
    return mutex;
}

TPickCodeLookup& LookupValue() {
    static TPickCodeLookup value;
    return value;
}

// Turns a refused option into ECurlError. Execute catches it and reports NoAnswer, with the
// message as ErrorText.
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw ECurlError("libcurl refused an option");
    }
}

// Lead bytes C0, C1 and F5 to FF are refused outright. Sequences that are overlong, above U+10FFFF
// or surrogates also fail. Example C3 A9: extra is 1 and code starts as 0x03, then (0x03 << 6) |
// 0x29 gives 0xE9.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            code = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            code = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            code = b & 0x07u;
        } else {
            return false;
        }
        // True when fewer than extra bytes follow the lead byte. The subtraction cannot wrap
        // because i < size.
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (c & 0x3Fu);
        }
        // Two-byte overlongs need no test here, because lead bytes below C2 were already refused.
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Percent-decoded with the program's decoder and taken as UTF-8; text that is not
// valid UTF-8 gives no name. Always a name, never a path.
std::string DecodedName(std::string_view s) {
    std::string decoded = DecodeUrlText(s);
    // An empty result leaves FileName or DispositionName empty for the caller.
    if (!IsValidUtf8(decoded)) {
        return {};
    }
    return NeutraliseServerName(decoded);
}

// Last path segment of `url`, without query or fragment; empty without a path.
std::string_view DocumentName(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = url.find("://");
    const std::size_t pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (pathStart == std::string_view::npos) {
        return {};
    }
    return url.substr(url.rfind('/') + 1);
}

// Extension of a name, dot included; empty without one.
std::string_view Extension(std::string_view name) {
    // The last dot wins: "a.tar.gz" gives ".gz", and a name ending in a dot gives ".".
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Header lines of the last answer, without line ends; a new status line starts
// a new answer (after a redirect followed by the client or an interim answer).
std::size_t Discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
    // Accepts and drops every byte. Returning the full count keeps libcurl from treating the
    // callback as failed.
    return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    // user is the vector passed as CURLOPT_HEADERDATA.
    auto* lines = static_cast<std::vector<std::string>*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    if (StartsWithNoCase(line, "HTTP/")) {
        lines->clear();
    }
    // The blank line that ends a header block is empty after stripping, so it is not stored.
    if (!line.empty()) {
        lines->emplace_back(line);
    }
    return bytes;
}

// Finds the first line whose name before the colon, trimmed, matches name by SameTextAscii, and
// returns its value trimmed. Returns empty when no line matches, which callers cannot tell apart
// from an empty value.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            SameTextAscii(TrimControls(std::string_view(line).substr(0, colon)), name)) {
            return std::string(TrimControls(std::string_view(line).substr(colon + 1)));
        }
    }
    return {};
}

} // namespace

std::string PickCodeDomain() {
    std::lock_guard lock(DomainMutex());
    return DomainValue();
}

// Takes effect on the next PickCodeExpression call, so only resolvers constructed afterwards
// classify with it.
void SetPickCodeDomain(std::string domain) {
    std::lock_guard lock(DomainMutex());
    DomainValue() = std::move(domain);
}

void SetDefaultPickCodeLookup(TPickCodeLookup lookup) {
    std::lock_guard lock(LookupMutex());
    LookupValue() = std::move(lookup);
}

TPickCodeLookup DefaultPickCodeLookup() {
    std::lock_guard lock(LookupMutex());
    return LookupValue();
}

std::string PickCodeExpression() {
    return "(http://(\\S)+?." + PickCodeDomain() + "/(file|folder)/)?(t|f)[\\w]{6,9}";
}

TUrlKind ClassifyUrl(std::string_view text) {
    std::string match;
    // Tested first, so an http address on the pick-code domain counts as a pick code. The match
    // must equal the whole text, so a code inside longer text falls through to the prefix tests.
    // Example: in "tabc1234", 't' is followed by seven word characters, which is within {6,9}.
    if (RegexFirstMatch(text, PickCodeExpression(), true, match) && match == text) {
        return TUrlKind::PickCode;
    }
    if (StartsWithNoCase(text, "http")) {
        return TUrlKind::Http;
    }
    if (StartsWithNoCase(text, "ftp")) {
        return TUrlKind::Ftp;
    }
    return TUrlKind::Other;
}

std::string NeutraliseServerName(std::string_view name) {
    return NeutraliseFileName(name);
}

std::string ContentDispositionName(const std::vector<std::string>& headerLines) {
    constexpr std::string_view kHeader = "Content-Disposition:";
    constexpr std::string_view kAttachment = "attachment; filename=";
    for (const std::string& line : headerLines) {
        const std::string_view view(line);
        if (!SameTextAscii(TrimControls(view.substr(0, kHeader.size())), kHeader)) {
            continue;
        }
        std::string_view value = TrimControls(view.substr(std::min(view.size(), kHeader.size())));
        // Only this exact prefix is cut. Quotes stay until the loop below, so attachment;
        // filename="a.zip" yields _a.zip_.
        if (StartsWithNoCase(value, kAttachment)) {
            value = TrimControls(value.substr(kAttachment.size()));
        }
        std::string name(value);
        for (char& c : name) {
            if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
                c = '_';
            }
        }
        // Only the first matching line counts; later Content-Disposition lines are ignored.
        return name;
    }
    return {};
}

// Member initialisers run in declaration order, and Kind and FinalUrl read Url. Url must therefore
// stay declared above them in the class.
TResolveUrl::TResolveUrl(std::string referer, bool visitReferer, std::string url)
    : PickCodeLookup(DefaultPickCodeLookup()), Referer(std::move(referer)), VisitReferer(visitReferer),
      Url(std::move(url)), Kind(ClassifyUrl(Url)), FinalUrl(Url), client_(std::make_unique<TCurlEasy>()),
      ftpClient_(std::make_unique<TCurlEasy>()) {
    // Execute runs on thread_ once Start resumes it.
    thread_.OnExecute = [this](TThreadEvent& /*thread*/) { Execute(); };
    thread_.OnTerminate = [this](TThreadEvent& /*thread*/) {
        // Skipped once the destructor has set the stop flag, so the handler never sees a resolver
        // that is being destroyed.
        if (!Stopping() && OnTerminate) {
            // A copy: the handler may free this resolver.
            auto onTerminate = OnTerminate;
            onTerminate(*this);
        }
    };
}

TResolveUrl::~TResolveUrl() {
    // The stop flag is set first. Wakeup then makes a Perform blocked in either client return and
    // see the flag, and Join waits for Execute to end.
    thread_.SetStopFlag();
    client_->Wakeup();
    ftpClient_->Wakeup();
    thread_.Join();
}

void TResolveUrl::Start() {
    thread_.Resume();
}

bool TResolveUrl::Finished() const noexcept {
    return thread_.Finished();
}

bool TResolveUrl::WaitFor(std::chrono::milliseconds timeout) const {
    return thread_.WaitFor(timeout);
}

bool TResolveUrl::Stopping() const noexcept {
    return thread_.StopFlag() || thread_.Terminated();
}

void TResolveUrl::Execute() {
    try {
        if (Kind == TUrlKind::PickCode) {
            ResolvePickCode();
        } else {
            // Kind may change inside ResolveHttp, so the FTP test runs after it. This lets an HTTP
            // redirect to an ftp address be resolved here too.
            if (Kind == TUrlKind::Http) {
                ResolveHttp();
            }
            if (Kind == TUrlKind::Ftp && !Stopping()) {
                ResolveFtp();
            }
        }
    } catch (const std::exception& e) {
        // Any exception, including ECurlError from SetOpt, leaves State NoAnswer with its message.
        State = TResolveState::NoAnswer;
        ErrorText = e.what();
    }
    // Falls back to the given address when a redirect step produced an empty one.
    if (FinalUrl.empty()) {
        FinalUrl = Url;
    }
}

void TResolveUrl::ResolveHttp() {
    CURL* easy = client_->Handle();
    std::vector<std::string> headers;
    // NOBODY makes a HEAD-style request, so only headers and the length come back. Discard drops
    // any body bytes a server still sends.
    SetOpt(easy, CURLOPT_NOBODY, 1L);
    SetOpt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    SetOpt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
    SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
    // An empty cookie file turns on libcurl's cookie engine without reading a file. Cookies set by
    // the referer visit then go with the later requests on this handle.
    SetOpt(easy, CURLOPT_COOKIEFILE, "");
    // A referer that is visited is not also sent as a Referer header.
    if (!VisitReferer && !Referer.empty()) {
        SetOpt(easy, CURLOPT_REFERER, HeaderSafeText(Referer).c_str());
    }
    client_->ApplyProxy(OnProxySettings, kProxyKindHttp);
    if (VisitReferer) {
        const std::string visit = EscapeUrlForCurl(Referer);
        SetOpt(easy, CURLOPT_URL, visit.c_str());
        // The visit's header lines also land in headers; they are cleared before each pass.
        static_cast<void>(client_->Perform(thread_.StopFlagRef())); // its failure does not matter
    }
    std::string current = Url;
    long lastStatus = 0;
    for (int pass = 0; pass < kHttpPasses; ++pass) {
        if (Stopping()) {
            return;
        }
        if (Kind != TUrlKind::Http) {
            break;
        }
        const std::string target = EscapeUrlForCurl(current);
        SetOpt(easy, CURLOPT_URL, target.c_str());
        headers.clear();
        const CURLcode result = client_->Perform(thread_.StopFlagRef());
        if (Stopping()) {
            return;
        }
        if (result != CURLE_OK) {
            ErrorText = client_->ErrorText(result);
            lastStatus = 0;
            break;
        }
        lastStatus = client_->ResponseCode();
        // Example: five answers of 200 with no length use up all the passes. The loop ends with
        // lastStatus 200, so State becomes Resolved with FileSize 0.
        if (lastStatus >= 200 && lastStatus <= 299) {
            if (client_->ContentLength() > 0) {
                FinalUrl = current;
                break;
            }
            continue; // no length yet: the same address is asked again
        }
        // Only 301 to 304 are followed. Other statuses, such as 307 or 404, end the loop and are
        // reported below by status.
        if (lastStatus < 301 || lastStatus > 304) {
            break;
        }
        const std::string location = HeaderValue(headers, "Location");
        if (location.empty()) {
            ErrorText = "redirect without a Location";
            lastStatus = 0;
            break;
        }
        // Always against the address first given, not against the previous hop.
        current = ResolveRelativeUrl(Url, location);
        FinalUrl = current;
        // Kind is reclassified at each hop. A Location that is an ftp address makes the next pass
        // break and leaves the work to ResolveFtp through Execute.
        Kind = ClassifyUrl(FinalUrl);
    }
    if (Kind != TUrlKind::Http) {
        return;
    }
    // Only 200 resolves. Another 2xx status, such as 206, ends as "HTTP status 206".
    if (lastStatus == 200) {
        State = TResolveState::Resolved;
        // HTTP/1.1 is taken as range support.
        Resumable = true;
        // A negative length is stored as 0, the value for an unknown size.
        FileSize = std::max<std::int64_t>(client_->ContentLength(), 0);
        FileName = DecodedName(DocumentName(FinalUrl));
        DispositionName = DecodedName(ContentDispositionName(headers));
        Validator.Url = Url;
        Validator.ETag = HeaderSafeText(HeaderValue(headers, "ETag"));
        Validator.LastModified = HeaderSafeText(HeaderValue(headers, "Last-Modified"));
        const std::string extension = LowerAsciiText(Extension(FileName));
        // Example: FinalUrl ".../get.php?id=1" gives FileName "get.php". If Content-Disposition
        // names "b.zip", ".php" is found in kScriptExtensions and FileName becomes "b.zip". The
        // disposition name must have an extension for this swap.
        if (!extension.empty() && kScriptExtensions.find(extension) != std::string_view::npos &&
            !Extension(DispositionName).empty()) {
            FileName = DispositionName;
        }
    } else if (lastStatus == 404) {
        State = TResolveState::NotFound;
    } else if (ErrorText.empty()) {
        // ResolveReasonText tests for this prefix, so the two must change together.
        ErrorText = "HTTP status " + std::to_string(lastStatus);
    }
}

// Log-in, CWD and SIZE come from libcurl's own steps for a body-less request; the
// restart probe is "REST 1" (350 expected) then "REST 0", sent as commands right
// after the log-in, before libcurl's CWD, so that it is answered even where that
// CWD fails.
void TResolveUrl::ResolveFtp() {
    // Reset so that a failure below leaves 0, the value for an unknown size.
    FileSize = 0;
    // Parses FinalUrl, so an address reached through an HTTP redirect is the one used.
    const std::optional<TFtpAddress> address = ParseFtpUrl(FinalUrl);
    if (!address) {
        ErrorText = "not an FTP address";
        return;
    }
    // The directory is decoded, as the worker that downloads decodes it.
    const std::string dir = FtpPercentDecode(address->Dir);
    std::string name = address->FileName;
    TCurlEasy* ftp = ftpClient_.get();
    CURL* easy = ftp->Handle();
    SetOpt(easy, CURLOPT_NOBODY, 1L);
    // libcurl reports what it learnt as header lines; nothing of it is needed here.
    SetOpt(easy, CURLOPT_HEADERFUNCTION, &Discard);
    SetOpt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    SetOpt(easy, CURLOPT_USERNAME, address->User.c_str());
    SetOpt(easy, CURLOPT_PASSWORD, address->Password.c_str());
    // SINGLECWD makes libcurl change to the whole directory in one CWD rather than one CWD per
    // level.
    SetOpt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    ftp->ApplyProxy(OnProxySettings, kProxyKindFtp);

    // Each call reuses the handle with every option set above. An empty URL fails as malformed
    // without any request.
    auto perform = [&](const std::string& url) {
        if (url.empty()) {
            return CURLE_URL_MALFORMAT;
        }
        SetOpt(easy, CURLOPT_URL, url.c_str());
        return ftp->Perform(thread_.StopFlagRef());
    };
    std::int64_t size = 0;
    CURLcode result = perform(CurlFtpUrl(*address, dir, name));
    if (Stopping()) {
        return;
    }
    // Access denied and file-not-found still allow a name and the probe; any other failure ends
    // here.
    if (result != CURLE_OK && result != CURLE_REMOTE_ACCESS_DENIED && result != CURLE_REMOTE_FILE_NOT_FOUND) {
        ErrorText = ftp->ErrorText(result);
        return;
    }
    // After access denied the size step is skipped, so size stays 0 and the name stays undecoded.
    if (result != CURLE_REMOTE_ACCESS_DENIED) {
        // -1 marks a failed request. A name written percent-encoded in the URL is then retried
        // decoded.
        size = result == CURLE_OK ? ftp->ContentLength() : -1;
        if (size < 0) {
            name = FtpPercentDecode(name);
            result = perform(CurlFtpUrl(*address, dir, name));
            if (Stopping()) {
                return;
            }
            size = result == CURLE_OK ? ftp->ContentLength() : -1;
        }
        FileName = NeutraliseServerName(name);
        // ResolveReasonText compares against this exact text; change both together.
        if (size <= 0) {
            ErrorText = "the server gave no size";
            return;
        }
    } else {
        FileName = NeutraliseServerName(name);
    }
    // The unique_ptr frees the list on every exit, including the throw inside the loop.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> probe(nullptr, &curl_slist_free_all);
    // Binary first: some servers refuse REST in ASCII mode, which is not the
    // mode the download uses.
    for (const char* command : {"TYPE I", "REST 1", "REST 0"}) {
        curl_slist* next = curl_slist_append(probe.get(), command);
        if (next == nullptr) {
            throw ECurlError("libcurl could not store a command");
        }
        // curl_slist_append returns the same head once the list exists. Releasing before reset
        // keeps reset from freeing the pointer it is handed. On failure the old list stays owned
        // by probe.
        static_cast<void>(probe.release());
        probe.reset(next);
    }
    SetOpt(easy, CURLOPT_QUOTE, probe.get());
    result = perform(CurlFtpUrl(*address, dir, ""));
    // Cleared right away so that later requests on ftpClient_ do not send the probe again.
    SetOpt(easy, CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
    if (Stopping()) {
        return;
    }
    // A quoted command answered with an error makes Perform fail, so CURLE_OK means REST 1 was
    // accepted. Access denied also counts, because the CWD that follows the answered probe can
    // fail that way.
    Resumable = result == CURLE_OK || result == CURLE_REMOTE_ACCESS_DENIED;
    FileSize = size;
    State = TResolveState::Resolved;
}

void TResolveUrl::ResolvePickCode() {
    const std::size_t slash = Url.rfind('/');
    const std::string code = slash == std::string::npos ? Url : Url.substr(slash + 1);
    // NotFound makes ResolveFailureIsFinal treat this failure as final.
    if (!PickCodeLookup) {
        PickInfo.Message = kNoPickCodeLookupText;
        ErrorText = kNoPickCodeLookupText;
        State = TResolveState::NotFound;
        return;
    }
    // The look-up gets the stop flag so it can end early. When it returns false, its Message, if
    // any, becomes ErrorText.
    if (!PickCodeLookup(code, PickInfo, thread_.StopFlagRef())) {
        ErrorText = PickInfo.Message.empty() ? kNoPickCodeAnswerText : PickInfo.Message;
        State = TResolveState::NotFound;
        return;
    }
    // Checked after a successful look-up, so a stopped resolver leaves State NoAnswer.
    if (Stopping()) {
        return;
    }
    // Set without asking the server.
    Resumable = true;
    FileName = NeutraliseServerName(PickInfo.FileName);
    // Without URLs the look-up's FileSize is kept. Otherwise the HEAD replaces it: the length on a
    // final 200 with a positive length, else 0.
    if (!PickInfo.Urls.empty()) {
        CURL* easy = client_->Handle();
        std::vector<std::string> headers;
        SetOpt(easy, CURLOPT_NOBODY, 1L);
        SetOpt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
        SetOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
        // libcurl follows redirects itself here, unlike ResolveHttp's own loop, so ResponseCode is
        // that of the last answer.
        SetOpt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        SetOpt(easy, CURLOPT_MAXREDIRS, kPickCodeRedirects);
        client_->ApplyProxy(OnProxySettings, kProxyKindHttp);
        const std::string target = EscapeUrlForCurl(PickInfo.Urls.front());
        SetOpt(easy, CURLOPT_URL, target.c_str());
        const CURLcode result = client_->Perform(thread_.StopFlagRef());
        if (Stopping()) {
            return;
        }
        const std::int64_t length = client_->ContentLength();
        PickInfo.FileSize = result == CURLE_OK && client_->ResponseCode() == 200 && length > 0 ? length : 0;
    }
    FileSize = PickInfo.FileSize;
    State = TResolveState::Resolved;
}

// The tests run in order and the first hit wins. The first three look for a word inside the error
// text; the next two test for the literals that ResolveHttp and ResolveFtp set.
std::string ResolveReasonText(const TResolveUrl& resolver) {
    if (resolver.State == TResolveState::NotFound) {
        return "not found on the server";
    }
    const std::string& error = resolver.ErrorText;
    if (error.find("resolve host") != std::string::npos) {
        return "cannot resolve the host name";
    }
    if (error.find("resolve proxy") != std::string::npos) {
        return "cannot resolve the proxy's host name";
    }
    if (error.find("connect") != std::string::npos) {
        return "cannot connect to the server";
    }
    if (error.starts_with("HTTP status ")) {
        return "server refused the request (" + error + ")";
    }
    if (error == "the server gave no size") {
        return "the server gave no file size";
    }
    return error.empty() ? "the server gave no answer" : error;
}

// NotFound is final whatever the error text. The host and certificate texts count only when the
// state is not Resolved, so connection failures and HTTP statuses stay retryable.
bool ResolveFailureIsFinal(const TResolveUrl& resolver) {
    // A refused certificate stays refused however often it is asked.
    return resolver.State == TResolveState::NotFound ||
           (resolver.State != TResolveState::Resolved &&
            (resolver.ErrorText.find("resolve host") != std::string::npos ||
             resolver.ErrorText.starts_with(kUntrustedCertificateText) ||
             resolver.ErrorText.starts_with(kCertificateHostText)));
}

} // namespace ravix
