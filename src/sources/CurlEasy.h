#pragma once

// Owner of one libcurl easy handle with the options every HTTP and FTP client of
// the program shares. Each transfer runs through a private multi handle so that
// another thread can interrupt a blocked transfer at once (Wakeup) instead of
// waiting for the next progress tick.

#include "net/ProxyTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace ravix {

inline constexpr const char* kHttpUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.3)";
inline constexpr long kConnectTimeoutMs = 30000;
// Receive buffer when nothing throttles: libcurl's largest.
inline constexpr long kLargeReceiveBuffer = 512 * 1024;

// The beginnings of the words for a server certificate that was refused.
inline constexpr std::string_view kUntrustedCertificateText = "the server's certificate is not trusted";
inline constexpr std::string_view kCertificateHostText = "the server's certificate names another host";

class ECurlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// curl_global_init, once per process, safe from any thread.
void CurlGlobalInit();

// A PEM file whose certificates every HTTPS connection opened from now on
// trusts besides the system's; empty: the system's alone. Checking itself is
// never switched off.
void SetTrustedCaFile(std::string path);
std::string TrustedCaFile();

// What a run asks of every client made from now on; the defaults are the
// program's own. Only ravix-get changes them, for the run it makes.
struct TRequestDefaults {
    std::string UserAgent = kHttpUserAgent;
    // "Name: value" each, sent with every HTTP request after the client's own.
    std::vector<std::string> Headers;
    long ConnectTimeoutMs = kConnectTimeoutMs;
    // Request and response headers on standard error, credentials masked.
    bool Trace = false;
};
void SetRequestDefaults(TRequestDefaults defaults);
TRequestDefaults RequestDefaults();

// The connect time-out and the trace of RequestDefaults on a handle: for a
// handle reset after TCurlEasy set them. Throws ECurlError.
void ApplyConnectionDefaults(CURL* easy);

// Words for a failed transfer. A refused server certificate says what is wrong
// with it ("the server's certificate is not trusted: self-signed certificate"),
// from libcurl's error buffer; anything else is libcurl's text for the code.
std::string TransferErrorText(CURLcode code, std::string_view errorBuffer);

// Makes `url` acceptable to libcurl's parser without changing what it names:
// blanks, control bytes, bytes above 0x7E and " < > ^ ` { | } become %XX escapes.
std::string EscapeUrlForCurl(std::string_view url);

// A header value that came from outside, without the control bytes that could end
// the header line and start another.
std::string HeaderSafeText(std::string_view value);

class TCurlEasy {
public:
    // Creates the handles and sets the shared options: user agent, connect
    // time-out and extra headers of RequestDefaults, no read time-out, http/https/ftp only (requests and
    // redirects), redirects not followed, no signals, no proxy from the
    // environment (proxies come from OnProxySettings only), the trusted CA
    // file when one is set. Throws ECurlError.
    TCurlEasy();
    ~TCurlEasy();
    TCurlEasy(const TCurlEasy&) = delete;
    TCurlEasy& operator=(const TCurlEasy&) = delete;

    CURL* Handle() const noexcept { return easy_.get(); }

    // Asks `onProxy` for `kind` (kProxyKindHttp: HTTP proxy, basic authentication
    // exactly when a user name or password is set; kProxyKindFtp: SOCKS5 with the
    // host name resolved by the proxy, credentials offered when set). Without a
    // handler, or when it answers false, no proxy is used. True when one is set.
    bool ApplyProxy(const TGetProxyEvent& onProxy, int kind);

    // Replaces the request's own headers ("Name: value" each); empty clears
    // them. The run's headers (RequestDefaults) follow them always.
    void SetHeaders(const std::vector<std::string>& headers);

    // Runs the transfer configured on the handle to its end and returns its
    // result. Returns CURLE_ABORTED_BY_CALLBACK without finishing when `stop` is
    // set (tested whenever the wait wakes up; Wakeup wakes it at once).
    CURLcode Perform(const std::atomic<bool>& stop);

    // Thread-safe: makes a running Perform look at its stop flag now.
    void Wakeup() noexcept;

    // TransferErrorText for the last transfer on this handle.
    std::string ErrorText(CURLcode code) const;

    long ResponseCode() const noexcept;
    // Content length the last answer announced; -1 when unknown.
    std::int64_t ContentLength() const noexcept;

private:
    struct TEasyDeleter {
        void operator()(CURL* handle) const noexcept;
    };
    struct TMultiDeleter {
        void operator()(CURLM* handle) const noexcept;
    };
    struct TSlistDeleter {
        void operator()(curl_slist* list) const noexcept;
    };

    std::unique_ptr<CURLM, TMultiDeleter> multi_;
    std::unique_ptr<CURL, TEasyDeleter> easy_;
    std::unique_ptr<curl_slist, TSlistDeleter> headers_;
    std::vector<std::string> runHeaders_;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

} // namespace ravix
