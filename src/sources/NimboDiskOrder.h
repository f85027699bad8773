#pragma once

// The client of the cloud service's web API: log-in, the account's facts, the upload
// servers and pick codes. One process-wide object carries the calls and the cookie store
// that ties them to one logged-in account. Every call is one blocking HTTP request on the
// calling thread, bounded by a connect and a total time-out, and ended early by the
// caller's stop flag; no call throws.
//
// Threading: every method may be called from any thread. OnProxySettings is bound once
// before the first call.

#include "net/ProxyTypes.h"
#include "sources/ResolveUrlClass.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// The account state; all zero while nobody is logged in.
struct TUserInfo {
    std::int64_t Space0Size = 0;
    std::int64_t Space0Limit = 0;
    std::int64_t Space0Used = 0;
    std::int64_t Space1Size = 0;
    std::int64_t Space1Limit = 0;
    std::int64_t Space1Used = 0;
    std::int32_t UserId = 0;
    std::int32_t GroupId = 0;
    std::string UserName{};
    std::string Email{};
    bool IsVip = false;
    std::string Space0Name{};
    std::string Space1Name{};
    std::string Score{};

    bool operator==(const TUserInfo&) const = default;
};

// The FTP servers and account for uploads to the cloud disk.
struct TFTPConfig {
    std::vector<std::string> Descriptions{};
    std::vector<std::string> Addresses{};
    std::vector<std::int32_t> Ports{};
    std::string UserName{};
    std::string Password{};

    bool operator==(const TFTPConfig&) const = default;
};

// The answer for a pick code: the resolver's record (Sha1 is HashText, UrlKeys are Referers).
using TNewDown = TPickInfo;

// A stop flag for calls whose caller never stops them early.
inline const std::atomic<bool> kNeverStop{false};
// Bounds of one web-API call: a server that accepts and never answers holds nobody longer.
inline constexpr std::chrono::milliseconds kWebApiConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kWebApiTotalTimeout{60000};
inline constexpr const char* kWebApiStoppedText = "web API: the call was stopped";

// The marker a log-in answer carries on success.
inline constexpr std::string_view kLoginSuccessMarker = "\"state\":true";
// The service's sign that a pick code's file is not shared and needs a log-in.
inline constexpr const char* kUserNotLoginText = "user not login";
inline constexpr const char* kNoDownloadAddressText = "下载地址不存在";
// Message of a pick-code answer that names "State" but cannot be read.
inline constexpr const char* kUnreadableAnswerText = "the web API's answer cannot be read";
inline constexpr const char* kNoWebApiAddressText = "no web-API address is set";

// Form-value encoding: every non-ASCII character is copied as its UTF-8 bytes; space becomes
// "+" (spaceAsPlus) or "%20"; "-._", digits and ASCII letters stay; every other ASCII
// character becomes "%" and two upper-case hex digits.
std::string EncodeFormValue(std::string_view value, bool spaceAsPlus);
// Every byte but "-._~", digits and ASCII letters as "%XX", for a value inside a query.
std::string PercentEncodeQueryValue(std::string_view value);
// Strictly valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// True when a log-in answer says the log-in succeeded.
bool IsLoginSuccess(std::string_view answer);

// The answer parsers; they read only `answer` and never throw.
// User info: false (and `info` untouched) unless the answer holds "user_id", "user_name" and
// "score" and is readable JSON; else `info` is replaced by the answer's facts.
bool ParseUserInfoAnswer(std::string_view answer, TUserInfo& info);
enum class TFtpConfigResult : std::uint8_t {
    NoAnswer, // empty, without "state", or unreadable: nothing changed
    Filled,   // "state" true with a "server" array: `config` and `sizeLimit` replaced
    Refused,  // "state" false: `message` holds the service's reason
    Ignored,  // "state" true without a "server" array: nothing changed
};
TFtpConfigResult ParseFtpConfigAnswer(std::string_view answer, TFTPConfig& config, std::int64_t& sizeLimit,
                                      std::string& message);
// Pick code: false with `info` untouched without "State"; false with info.Message set for a
// refusal, a missing "DownloadUrl" (kNoDownloadAddressText unless the service gave a message)
// or unreadable JSON (kUnreadableAnswerText); true with the file's facts and URLs otherwise.
bool ParsePickCodeAnswer(std::string_view answer, TNewDown& info);

class TNimboDiskOrder {
public:
    TNimboDiskOrder();
    ~TNimboDiskOrder();
    TNimboDiskOrder(const TNimboDiskOrder&) = delete;
    TNimboDiskOrder& operator=(const TNimboDiskOrder&) = delete;

    // Asked with kind 2 before every request.
    TGetProxyEvent OnProxySettings;

    // "http://host:port" or "https://host" (a trailing "/" is dropped). Empty (the default)
    // makes every call fail; certificates of https addresses are always verified.
    void SetBaseUrl(std::string baseUrl);
    std::string BaseUrl() const;
    // Trust store for https answers other than the system's (a PEM file); empty: the system's.
    void SetCaFile(std::string caFile);
    // The bounds of every later call (kWebApiConnectTimeout and kWebApiTotalTimeout unless set).
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

    // The calls; each returns the answer text, empty on any failure. Each ends (empty, with
    // kWebApiStoppedText as LastError) soon after `stop` is set.
    std::string Login(const std::string& account, const std::string& password,
                      const std::atomic<bool>& stop = kNeverStop);
    std::string GetUserInfo(const std::atomic<bool>& stop = kNeverStop);
    std::string GetFtpConfig(const std::atomic<bool>& stop = kNeverStop);
    // False with info.Message = kNoWebApiAddressText while no address is set; false with
    // info.Message untouched when no answer came.
    bool GetPickCodeInfo(const std::string& code, TNewDown& info, const std::atomic<bool>& stop = kNeverStop);

    // Reading the account after a log-in: the user id in decimal, empty when the answer was
    // not an account (R_UserInfo is then unchanged).
    std::string ReadUserInfo(const std::atomic<bool>& stop = kNeverStop);
    // Reading the upload servers into FtpConfig and UploadSizeLimit; `message` gets the
    // service's reason when it refuses.
    TFtpConfigResult ReadFtpConfig(std::string& message, const std::atomic<bool>& stop = kNeverStop);

    TUserInfo R_UserInfo() const;
    // Logged in exactly when the account's e-mail text is not empty.
    bool IsLoggedIn() const;
    // Forgets the account and every cookie.
    void Logout();
    TFTPConfig FtpConfig() const;
    std::int64_t UploadSizeLimit() const;

    // The full URLs of the four calls (before "&version=3"), for the current base address.
    std::string LoginUrl() const;
    std::string UserInfoUrl() const;
    std::string FtpConfigUrl() const;
    std::string PickCodeUrl(std::string_view code) const;

    // One GET or form POST ("name=value" lines joined with "&"); "&version=3" is appended.
    std::string ApiGet(const std::string& url, const std::atomic<bool>& stop = kNeverStop);
    std::string ApiPost(const std::string& url, const std::vector<std::string>& formLines,
                        const std::atomic<bool>& stop = kNeverStop);

    // Why the last call on this object gave an empty answer, for logs.
    std::string LastError() const;

    class TCookieShare;

private:
    std::string Request(const std::string& url, const std::string* form, bool attachCookies,
                        const std::atomic<bool>& stop);
    void SetLastError(std::string text);

    mutable std::mutex mutex_;
    std::string baseUrl_;
    std::string caFile_;
    std::chrono::milliseconds connectTimeout_ = kWebApiConnectTimeout;
    std::chrono::milliseconds totalTimeout_ = kWebApiTotalTimeout;
    std::shared_ptr<TCookieShare> cookies_;
    TUserInfo userInfo_;
    TFTPConfig ftpConfig_;
    std::int64_t uploadSizeLimit_ = 0;
    std::string lastError_;
};

// Makes every new TResolveUrl look pick codes up through `order`, which must outlive every
// resolver; the program calls it once at start.
void InstallPickCodeLookup(TNimboDiskOrder& order);

} // namespace ravix
