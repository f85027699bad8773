/*
 * Keeps process-wide transfer settings (a trusted CA file and request defaults) behind mutexes,
 * and wraps one libcurl easy handle that is driven through its own multi handle. The settings are
 * read when a TCurlEasy is built, so a later change reaches only clients built after it. Perform
 * runs the transfer in short polls, so a stop flag or Wakeup from another thread can end it. The
 * error helpers turn libcurl failures into readable texts, with certificate failures given their
 * own wording.
 */
#include "sources/CurlEasy.h"

#include "sources/CurlTrace.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace ravix {

namespace {

// How long one wait for network activity lasts before the stop flag is looked at
// again even without a Wakeup.
constexpr int kPollSliceMs = 200;

// Any refused option throws, so a client is never left running with only some of its settings.
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw ECurlError("libcurl refused an option");
    }
}

// Function-local statics are created on first use, whichever file calls first.
std::mutex& TrustedCaMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& TrustedCaValue() {
    static std::string value;
    return value;
}

std::mutex& RequestDefaultsMutex() {
    static std::mutex mutex;
    return mutex;
}

TRequestDefaults& RequestDefaultsValue() {
    static TRequestDefaults value;
    return value;
}

// An IPv6 literal such as "::1" becomes "[::1]", so the ":port" appended later is not read as part
// of the address. A name without a colon, or an address already in brackets, is returned
// unchanged.
std::string ProxyHostPart(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]";
    }
    return host;
}

} // namespace

// If initialisation throws, call_once leaves the flag unset, so the next client tries again.
void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw ECurlError("libcurl could not be initialised");
        }
    });
}

void SetTrustedCaFile(std::string path) {
    const std::lock_guard lock(TrustedCaMutex());
    TrustedCaValue() = std::move(path);
}

std::string TrustedCaFile() {
    const std::lock_guard lock(TrustedCaMutex());
    return TrustedCaValue();
}

void SetRequestDefaults(TRequestDefaults defaults) {
    const std::lock_guard lock(RequestDefaultsMutex());
    RequestDefaultsValue() = std::move(defaults);
}

TRequestDefaults RequestDefaults() {
    const std::lock_guard lock(RequestDefaultsMutex());
    return RequestDefaultsValue();
}

// VERBOSE must be on for libcurl to call the debug function at all, so both options are set
// together.
void ApplyConnectionDefaults(CURL* easy) {
    const TRequestDefaults defaults = RequestDefaults();
    SetOpt(easy, CURLOPT_CONNECTTIMEOUT_MS, defaults.ConnectTimeoutMs);
    if (defaults.Trace) {
        SetOpt(easy, CURLOPT_DEBUGFUNCTION, &TraceCurlHeaders);
        SetOpt(easy, CURLOPT_VERBOSE, 1L);
    }
}

std::string TransferErrorText(CURLcode code, std::string_view errorBuffer) {
    // The buffer is fixed-size, so the text ends at its first NUL. Trailing newlines and spaces
    // are trimmed so the text can be joined into a sentence.
    std::string_view detail = errorBuffer.substr(0, errorBuffer.find('\0'));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
        detail.remove_suffix(1);
    }
    // A host-name mismatch gets a fixed text. Any other verification failure loses libcurl's "SSL
    // certificate problem: " prefix and keeps the rest, cleaned of control bytes.
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        if (detail.find("subject name") != std::string_view::npos ||
            detail.find("host name") != std::string_view::npos) {
            return std::string(kCertificateHostText);
        }
        constexpr std::string_view kProblem = "SSL certificate problem: ";
        if (const std::size_t at = detail.find(kProblem); at != std::string_view::npos) {
            detail.remove_prefix(at + kProblem.size());
        }
        return detail.empty() ? std::string(kUntrustedCertificateText)
                              : std::string(kUntrustedCertificateText) + ": " + HeaderSafeText(detail);
    }
    if (code == CURLE_SSL_CACERT_BADFILE) {
        return "the certificate file to trust cannot be read (" + TrustedCaFile() + ")";
    }
    return curl_easy_strerror(code);
}

// Encodes control bytes, space, DEL, bytes of 0x80 and above, and the listed punctuation: "a b"
// becomes "a%20b", and UTF-8 "é" (C3 A9) becomes "%C3%A9". A '%' is kept, so text that is already
// encoded passes through unchanged.
std::string EscapeUrlForCurl(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>^`{|}").find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string HeaderSafeText(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            out += c;
        }
    }
    return out;
}

void TCurlEasy::TEasyDeleter::operator()(CURL* handle) const noexcept {
    curl_easy_cleanup(handle);
}
void TCurlEasy::TMultiDeleter::operator()(CURLM* handle) const noexcept {
    curl_multi_cleanup(handle);
}
void TCurlEasy::TSlistDeleter::operator()(curl_slist* list) const noexcept {
    curl_slist_free_all(list);
}

TCurlEasy::TCurlEasy() {
    CurlGlobalInit();
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) {
        throw ECurlError("libcurl could not create a client");
    }
    CURL* easy = easy_.get();
    TRequestDefaults defaults = RequestDefaults();
    // With NOSIGNAL set, libcurl never uses signals for its time-outs, which a multi-threaded
    // program needs.
    SetOpt(easy, CURLOPT_NOSIGNAL, 1L);
    SetOpt(easy, CURLOPT_USERAGENT, defaults.UserAgent.c_str());
    ApplyConnectionDefaults(easy);
    SetOpt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    SetOpt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    // Redirects are not followed, so a 3xx answer reaches the caller through ResponseCode.
    SetOpt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxies come from the program's settings only, never from the environment.
    SetOpt(easy, CURLOPT_PROXY, "");
    // Passive FTP uses PASV only.
    SetOpt(easy, CURLOPT_FTP_USE_EPSV, 0L);
    // libcurl writes failure details into this member buffer, and ErrorText reads them back later.
    SetOpt(easy, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    // Without a configured file, libcurl's built-in certificate store applies.
    if (const std::string ca = TrustedCaFile(); !ca.empty()) {
        SetOpt(easy, CURLOPT_CAINFO, ca.c_str());
    }
#if LIBCURL_VERSION_NUM >= 0x075700
    // A name look-up still running when a transfer is abandoned is left to end by
    // itself instead of being waited for, so that stopping never blocks on DNS.
    SetOpt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    // The run headers are kept so that every SetHeaders call appends them after the per-call
    // headers; with an empty list, they are installed alone.
    runHeaders_ = std::move(defaults.Headers);
    SetHeaders({});
}

TCurlEasy::~TCurlEasy() = default;

bool TCurlEasy::ApplyProxy(const TGetProxyEvent& onProxy, int kind) {
    CURL* easy = easy_.get();
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    // On any refusal, empty host or port outside 1..65535, the empty proxy string turns proxying
    // off and false is returned.
    if (!onProxy || !onProxy(host, port, user, password, kind) || host.empty() || port <= 0 || port > 65535) {
        SetOpt(easy, CURLOPT_PROXY, "");
        return false;
    }
    // FTP through SOCKS5 carries the data connections too (to the control host,
    // libcurl's default), so a proxied worker needs no direct route to the server.
    const char* scheme = kind == kProxyKindFtp ? "socks5h://" : "http://";
    std::string proxy = scheme + ProxyHostPart(host) + ":" + std::to_string(port);
    SetOpt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!user.empty() || !password.empty()) {
        SetOpt(easy, CURLOPT_PROXYUSERNAME, user.c_str());
        SetOpt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
        if (kind != kProxyKindFtp) {
            SetOpt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        }
    } else {
        // Null clears credentials left by an earlier proxy that had a login.
        SetOpt(easy, CURLOPT_PROXYUSERNAME, static_cast<const char*>(nullptr));
        SetOpt(easy, CURLOPT_PROXYPASSWORD, static_cast<const char*>(nullptr));
    }
    return true;
}

// The list is built locally, so a failed append throws while the old headers_ is still installed.
// libcurl keeps only a pointer to the list, so the old list is freed only after the option points
// at the new one.
void TCurlEasy::SetHeaders(const std::vector<std::string>& headers) {
    std::unique_ptr<curl_slist, TSlistDeleter> list;
    const auto append = [&list](const std::string& header) {
        curl_slist* next = curl_slist_append(list.get(), header.c_str());
        if (next == nullptr) {
            throw ECurlError("libcurl could not store a header");
        }
        // Ownership is released before the returned head is adopted, so the deleter never frees a
        // node still in the list. If the append fails, the old list stays owned and is freed while
        // the exception unwinds.
        static_cast<void>(list.release());
        list.reset(next);
    };
    std::for_each(headers.begin(), headers.end(), append);
    std::for_each(runHeaders_.begin(), runHeaders_.end(), append);
    SetOpt(easy_.get(), CURLOPT_HTTPHEADER, list.get());
    headers_ = std::move(list);
}

// A set stop flag gives CURLE_ABORTED_BY_CALLBACK, whether it is seen before the handle is added
// or at any round.
CURLcode TCurlEasy::Perform(const std::atomic<bool>& stop) {
    if (stop.load(std::memory_order_acquire)) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    CURLM* multi = multi_.get();
    CURL* easy = easy_.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        if (stop.load(std::memory_order_acquire)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        // All queued messages are drained, but only this handle's DONE message ends the loop.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (running == 0) {
            // Finished without a message: cannot happen with one handle, but never spin.
            result = CURLE_FAILED_INIT;
            break;
        }
        // The poll returns early on network activity or on Wakeup; otherwise it returns after 200
        // ms, so a stop is noticed within about that time.
        if (curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // The handle is removed on every exit, which abandons an unfinished transfer and lets the next
    // Perform add it again.
    curl_multi_remove_handle(multi, easy);
    return result;
}

void TCurlEasy::Wakeup() noexcept {
    curl_multi_wakeup(multi_.get());
}

std::string TCurlEasy::ErrorText(CURLcode code) const {
    return TransferErrorText(code, std::string_view(errorBuffer_.data(), errorBuffer_.size()));
}

long TCurlEasy::ResponseCode() const noexcept {
    long code = 0;
    // The value stays 0 when no response code is known.
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::int64_t TCurlEasy::ContentLength() const noexcept {
    curl_off_t length = -1;
    // -1 means the length is unknown or the query failed.
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return length;
}

} // namespace ravix
