/*
 * Implements the web-API client. The URL builders append a call name to the base address, and
 * Login and the Get calls go through ApiGet or ApiPost into Request, which runs one libcurl
 * transfer into a size-capped sink and turns every failure into an empty string plus LastError.
 * The answer parsers read JSON leniently through Find and the typed readers, filling a local copy
 * that replaces the caller's object only on success. All shared state sits behind one mutex:
 * Request copies what it needs under the lock and transfers without it. Cookies live in a libcurl
 * share that Logout swaps for a fresh one.
 */
#include "sources/NimboDiskOrder.h"

#include "sources/CurlEasy.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include <curl/curl.h>

namespace ravix {

namespace {

using nlohmann::json;

// An answer larger than this is no answer of the web API; the transfer is abandoned.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
constexpr const char* kUrlPrefix = "/?ct=upload_api&ac=";
// Upper-case digits for "%XX" escapes, indexed first by a byte's high nibble and then by its low
// nibble.
constexpr const char* kHex = "0123456789ABCDEF";

// A refused option becomes ECurlError, which Request catches and records as LastError, so the call
// ends empty instead of sending a half-configured request.
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw ECurlError("libcurl refused an option");
    }
}

// Gathers the body across write callbacks; TooLarge lets Request tell a cut by the size cap from a
// network error, since both end the transfer with an error code.
struct TAnswerSink {
    std::string Body{};
    bool TooLarge = false;
};

// Returning fewer bytes than offered (0 here) makes libcurl abort the transfer; with 4 MiB less 10
// bytes already held, a 20-byte chunk is refused and TooLarge is set.
std::size_t CollectAnswer(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<TAnswerSink*>(user);
    const std::size_t length = size * count;
    if (sink->Body.size() + length > kMaxAnswerBytes) {
        sink->TooLarge = true;
        return 0;
    }
    sink->Body.append(data, length);
    return length;
}

bool StartsWithNoCase(std::string_view text, std::string_view head) {
    if (text.size() < head.size()) {
        return false;
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != head[i]) {
            return false;
        }
    }
    return true;
}

// Values are read leniently: the service may send a number as text or the other way round.
const json* Find(const json& object, const char* name) {
    // A non-object, including the null from ElementOf, gives nullptr, so every reader below
    // returns its default for a missing space element.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Every unreadable case yields 0: an unsigned above INT64_MAX, a NaN, infinite or huge float, a
// string with any extra character ("12 ", "12.5", "+5"), null, arrays and objects. "123" gives
// 123, true gives 1, and 42.9 truncates to 42.
std::int64_t Int64Of(const json& object, const char* name) {
    const json* value = Find(object, name);
    if (value == nullptr) {
        return 0;
    }
    if (value->is_number_unsigned()) {
        const std::uint64_t n = value->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // Inside the range of both types, so the conversion is defined.
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<std::int64_t>(d) : 0;
    }
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        std::int64_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        return error == std::errc() && end == text.data() + text.size() ? n : 0;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1 : 0;
    }
    return 0;
}

// Out of range gives 0, not a clamped value: 3000000000 becomes 0.
std::int32_t Int32Of(const json& object, const char* name) {
    const std::int64_t n = Int64Of(object, name);
    return n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()
               ? 0
               : static_cast<std::int32_t>(n);
}

// Numbers and booleans come back as their JSON text, so 5 gives "5" and true gives "true"; arrays
// and objects give an empty string.
std::string TextOf(const json& object, const char* name) {
    const json* value = Find(object, name);
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number() || value->is_boolean()) {
        return value->dump();
    }
    return {};
}

// Only true, a non-zero number, or exactly "true" or "1" count; "True", "yes", "0" and a missing
// member are all false.
bool BoolOf(const json& object, const char* name) {
    const json* value = Find(object, name);
    if (value == nullptr) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() != 0.0;
    }
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        return text == "true" || text == "1";
    }
    return false;
}

// Element `index` of the array member `name`; null when there is none.
const json& ElementOf(const json& object, const char* name, std::size_t index) {
    // Function-static so the returned reference outlives the call; the readers treat it as a
    // missing object.
    static const json kNull;
    const json* array = Find(object, name);
    return array != nullptr && array->is_array() && index < array->size() ? (*array)[index] : kNull;
}

// With exceptions off, malformed text yields a discarded value, which is not an object, so the
// callers' is_object checks reject it without anything being thrown.
json ParseJson(std::string_view answer) {
    return json::parse(answer.begin(), answer.end(), nullptr, false);
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Drops bytes up to and including space at both ends, so "  a=b\r\n" becomes "a=b" and no line
// break reaches the request body.
std::string TrimmedLine(const std::string& line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && static_cast<unsigned char>(line[begin]) <= ' ') {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(line[end - 1]) <= ' ') {
        --end;
    }
    return line.substr(begin, end - begin);
}

} // namespace

// With spaceAsPlus false, "a b&" becomes "a%20b%26", and é keeps its two UTF-8 bytes as they are;
// '~' is escaped here but kept by PercentEncodeQueryValue.
std::string EncodeFormValue(std::string_view value, bool spaceAsPlus) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // A byte of a multi-byte character goes out as it is.
        const bool copied = b >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                            (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
        if (copied) {
            out += c;
        } else if (c == ' ') {
            out += spaceAsPlus ? "+" : "%20";
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Unlike EncodeFormValue, this escapes bytes from 0x80 up, so the result is pure ASCII: "é" gives
// "%C3%A9" and "a~b c" gives "a~b%20c".
std::string PercentEncodeQueryValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Lead bytes C0, C1 and F5 to FF are refused outright, which removes overlong two-byte forms. The
// check after decoding catches the rest: E0 80 80 decodes to 0, below 0x800; ED A0 80 decodes to
// 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, which is too large.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            code = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            code = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            code = b & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; because i < size, the subtraction
        // cannot wrap.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

// A plain substring search on the raw text, with no JSON parsing, so the answer must carry
// "state":true exactly, with no space around the colon.
bool IsLoginSuccess(std::string_view answer) {
    return Contains(answer, kLoginSuccessMarker);
}

bool ParseUserInfoAnswer(std::string_view answer, TUserInfo& info) {
    // The raw substring checks come before parsing. Missing spaces or members read as 0 or empty,
    // and `info` is replaced only at the end, so a false return leaves it untouched.
    if (!Contains(answer, "user_id") || !Contains(answer, "user_name") || !Contains(answer, "score")) {
        return false;
    }
    const json doc = ParseJson(answer);
    if (!doc.is_object()) {
        return false;
    }
    // With fewer than two elements in "space", the missing element is null and every field read
    // from it stays 0 or empty.
    const json& space0 = ElementOf(doc, "space", 0);
    const json& space1 = ElementOf(doc, "space", 1);
    TUserInfo read;
    read.Space0Size = Int64Of(space0, "size");
    read.Space0Limit = Int64Of(space0, "size_limit");
    read.Space0Used = Int64Of(space0, "size_used");
    read.Space1Size = Int64Of(space1, "size");
    read.Space1Limit = Int64Of(space1, "size_limit");
    read.Space1Used = Int64Of(space1, "size_used");
    read.UserId = Int32Of(doc, "user_id");
    read.GroupId = Int32Of(doc, "group_id");
    read.UserName = TextOf(doc, "user_name");
    read.Email = TextOf(doc, "email");
    read.IsVip = BoolOf(doc, "is_vip");
    read.Space0Name = TextOf(space0, "name");
    read.Space1Name = TextOf(space1, "name");
    read.Score = TextOf(doc, "score");
    info = std::move(read);
    return true;
}

TFtpConfigResult ParseFtpConfigAnswer(std::string_view answer, TFTPConfig& config, std::int64_t& sizeLimit,
                                      std::string& message) {
    // Even when "state" is false, Refused still needs parsable JSON; an empty "server" array still
    // counts as Filled, with no servers.
    if (answer.empty() || !Contains(answer, "state")) {
        return TFtpConfigResult::NoAnswer;
    }
    const json doc = ParseJson(answer);
    if (!doc.is_object()) {
        return TFtpConfigResult::NoAnswer;
    }
    if (!BoolOf(doc, "state")) {
        message = TextOf(doc, "message");
        return TFtpConfigResult::Refused;
    }
    const json* servers = Find(doc, "server");
    if (servers == nullptr || !servers->is_array()) {
        return TFtpConfigResult::Ignored;
    }
    TFTPConfig read;
    // The three vectors grow in step, so index i of Descriptions, Addresses and Ports describes
    // the same server, even when a member of that server is missing.
    for (const json& server : *servers) {
        read.Descriptions.push_back(TextOf(server, "desc"));
        read.Addresses.push_back(TextOf(server, "ip"));
        read.Ports.push_back(Int32Of(server, "port"));
    }
    read.UserName = TextOf(doc, "username");
    read.Password = TextOf(doc, "password");
    config = std::move(read);
    // Written only on the Filled path, so on any other result the caller's sizeLimit keeps its old
    // value.
    sizeLimit = Int64Of(doc, "size_limit");
    return TFtpConfigResult::Filled;
}

bool ParsePickCodeAnswer(std::string_view answer, TNewDown& info) {
    // "State" is matched with a capital S, unlike "state" in the other answers. Without it, `info`
    // is left untouched, which is also what an empty, failed answer gives.
    if (!Contains(answer, "State")) {
        return false;
    }
    const json doc = ParseJson(answer);
    if (!doc.is_object()) {
        // Never a success with an empty download list: a caller would index it.
        info.Message = kUnreadableAnswerText;
        return false;
    }
    const json* downloads = Find(doc, "DownloadUrl");
    const bool hasDownloads = downloads != nullptr && downloads->is_array();
    if (BoolOf(doc, "State") && hasDownloads) {
        info.FileName = TextOf(doc, "FileName");
        // Keeps at most the first 40 characters; a shorter hash is kept whole.
        info.HashText = TextOf(doc, "Sha1").substr(0, 40);
        // Cleared first so that addresses from an earlier answer in the same `info` are not mixed
        // in.
        info.Urls.clear();
        info.Referers.clear();
        for (const json& item : *downloads) {
            std::string url = TextOf(item, "Url");
            // An element without an address names no source; its key alone is of no use.
            if (url.empty()) {
                continue;
            }
            info.Urls.push_back(std::move(url));
            // Pushed right after the URL, so index i of Urls and Referers comes from the same
            // element.
            info.Referers.push_back(TextOf(item, "UrlKey"));
        }
        return true;
    }
    // On a refusal or when "DownloadUrl" is missing, the service's message is used. A refusal that
    // comes with downloads but no message leaves Message empty.
    info.Message = TextOf(doc, "Message");
    if (info.Message.empty() && !hasDownloads) {
        info.Message = kNoDownloadAddressText;
    }
    return false;
}

// One libcurl share of cookies for every call; libcurl asks for its locks by data kind.
class TNimboDiskOrder::TCookieShare {
public:
    // libcurl is set up before the share is made. The lock callbacks get `this` as user data, and
    // only cookies are shared. If any option fails, share_ already owns the handle, so the throw
    // cleans it up.
    TCookieShare() {
        CurlGlobalInit();
        share_.reset(curl_share_init());
        if (!share_ ||
            curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &TCookieShare::Lock) != CURLSHE_OK ||
            curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &TCookieShare::Unlock) != CURLSHE_OK ||
            curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, static_cast<void*>(this)) != CURLSHE_OK ||
            curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
            throw ECurlError("libcurl could not create a cookie store");
        }
    }
    TCookieShare(const TCookieShare&) = delete;
    TCookieShare& operator=(const TCookieShare&) = delete;
    ~TCookieShare() = default;

    CURLSH* Handle() const noexcept { return share_.get(); }

private:
    struct TShareDeleter {
        void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
    };

    // One mutex for each libcurl data kind; a kind beyond the array maps to mutex 0 instead of
    // indexing past the end.
    std::mutex& MutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }
    // Shared and exclusive access are treated alike: the mutex is always taken exclusively.
    static void Lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
        static_cast<TCookieShare*>(user)->MutexFor(data).lock();
    }
    static void Unlock(CURL* /*easy*/, curl_lock_data data, void* user) {
        static_cast<TCookieShare*>(user)->MutexFor(data).unlock();
    }

    // Declared before share_, so share_ is destroyed first and the share's cleanup runs while its
    // mutexes still exist.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_{};
    std::unique_ptr<CURLSH, TShareDeleter> share_;
};

// A share exists from construction on, so cookies_ is never null; this may throw ECurlError.
TNimboDiskOrder::TNimboDiskOrder() : cookies_(std::make_shared<TCookieShare>()) {}

TNimboDiskOrder::~TNimboDiskOrder() = default;

void TNimboDiskOrder::SetBaseUrl(std::string baseUrl) {
    while (!baseUrl.empty() && baseUrl.back() == '/') {
        baseUrl.pop_back();
    }
    std::lock_guard lock(mutex_);
    baseUrl_ = std::move(baseUrl);
}

std::string TNimboDiskOrder::BaseUrl() const {
    std::lock_guard lock(mutex_);
    return baseUrl_;
}

void TNimboDiskOrder::SetCaFile(std::string caFile) {
    std::lock_guard lock(mutex_);
    caFile_ = std::move(caFile);
}

void TNimboDiskOrder::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    std::lock_guard lock(mutex_);
    connectTimeout_ = connect;
    totalTimeout_ = total;
}

std::string TNimboDiskOrder::LoginUrl() const {
    // With an empty base, the result starts with "/?ct=", which Request rejects with
    // kNoWebApiAddressText.
    return BaseUrl() + kUrlPrefix + "login";
}

std::string TNimboDiskOrder::UserInfoUrl() const {
    return BaseUrl() + kUrlPrefix + "get_user_info";
}

std::string TNimboDiskOrder::FtpConfigUrl() const {
    return BaseUrl() + kUrlPrefix + "get_ftp_config";
}

std::string TNimboDiskOrder::PickCodeUrl(std::string_view code) const {
    // The code is escaped so it cannot add parameters: "a&b" becomes "a%26b".
    return BaseUrl() + kUrlPrefix + "get_pick_code_info&pickcode=" + PercentEncodeQueryValue(code);
}

std::string TNimboDiskOrder::Login(const std::string& account, const std::string& password,
                                   const std::atomic<bool>& stop) {
    // Two lines, so ApiPost joins them with "&" untrimmed, passwd first; spaces are sent as "%20".
    return ApiPost(
        LoginUrl(),
        {"passwd=" + EncodeFormValue(password, false), "account=" + EncodeFormValue(account, false)}, stop);
}

std::string TNimboDiskOrder::GetUserInfo(const std::atomic<bool>& stop) {
    return ApiGet(UserInfoUrl(), stop);
}

std::string TNimboDiskOrder::GetFtpConfig(const std::atomic<bool>& stop) {
    return ApiGet(FtpConfigUrl(), stop);
}

bool TNimboDiskOrder::GetPickCodeInfo(const std::string& code, TNewDown& info,
                                      const std::atomic<bool>& stop) {
    // Checked here as well as in Request so that info.Message, not only LastError, carries the
    // reason.
    if (BaseUrl().empty()) {
        // Nothing can be asked: that is a verdict, not silence worth asking again.
        SetLastError(kNoWebApiAddressText);
        info.Message = kNoWebApiAddressText;
        return false;
    }
    // A failed request returns empty text with no "State", so the parser leaves `info` untouched.
    return ParsePickCodeAnswer(ApiGet(PickCodeUrl(code), stop), info);
}

std::string TNimboDiskOrder::ReadUserInfo(const std::atomic<bool>& stop) {
    TUserInfo info;
    // Parsing runs without the lock; only the store is locked. A UserId of 0 still gives "0", not
    // an empty string.
    if (!ParseUserInfoAnswer(GetUserInfo(stop), info)) {
        return {};
    }
    std::lock_guard lock(mutex_);
    userInfo_ = info;
    return std::to_string(info.UserId);
}

TFtpConfigResult TNimboDiskOrder::ReadFtpConfig(std::string& message, const std::atomic<bool>& stop) {
    TFTPConfig config;
    std::int64_t sizeLimit = 0;
    const TFtpConfigResult result = ParseFtpConfigAnswer(GetFtpConfig(stop), config, sizeLimit, message);
    // Only Filled changes the stored config and limit; on Refused the parser has already written
    // `message`.
    if (result == TFtpConfigResult::Filled) {
        std::lock_guard lock(mutex_);
        ftpConfig_ = std::move(config);
        uploadSizeLimit_ = sizeLimit;
    }
    return result;
}

TUserInfo TNimboDiskOrder::R_UserInfo() const {
    std::lock_guard lock(mutex_);
    return userInfo_;
}

bool TNimboDiskOrder::IsLoggedIn() const {
    std::lock_guard lock(mutex_);
    // An account answer without "email" therefore reads as logged out, and later GET calls go
    // without cookies.
    return !userInfo_.Email.empty();
}

void TNimboDiskOrder::Logout() {
    // A fresh store: calls still running keep the old one alive until they end, and
    // whatever they receive is forgotten with it.
    auto fresh = std::make_shared<TCookieShare>();
    std::lock_guard lock(mutex_);
    userInfo_ = TUserInfo{};
    cookies_ = std::move(fresh);
}

TFTPConfig TNimboDiskOrder::FtpConfig() const {
    std::lock_guard lock(mutex_);
    return ftpConfig_;
}

std::int64_t TNimboDiskOrder::UploadSizeLimit() const {
    std::lock_guard lock(mutex_);
    return uploadSizeLimit_;
}

std::string TNimboDiskOrder::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void TNimboDiskOrder::SetLastError(std::string text) {
    std::lock_guard lock(mutex_);
    // Last writer wins: with calls on several threads, this holds the failure reason of whichever
    // call finished last.
    lastError_ = std::move(text);
}

std::string TNimboDiskOrder::ApiGet(const std::string& url, const std::atomic<bool>& stop) {
    // Cookies also go with the user-info call, which follows a log-in before ReadUserInfo has set
    // the e-mail that makes IsLoggedIn true.
    return Request(url, nullptr, url == UserInfoUrl() || IsLoggedIn(), stop);
}

std::string TNimboDiskOrder::ApiPost(const std::string& url, const std::vector<std::string>& formLines,
                                     const std::atomic<bool>& stop) {
    std::string form;
    // A single line is trimmed; several lines are joined untrimmed, so {"a=1","b=2"} gives
    // "a=1&b=2", and no lines give an empty body.
    if (formLines.size() == 1) {
        form = TrimmedLine(formLines.front());
    } else {
        for (std::size_t i = 0; i < formLines.size(); ++i) {
            form += (i == 0 ? "" : "&") + formLines[i];
        }
    }
    // The log-in call always uses the store, so the session cookie it receives is kept for the
    // calls that follow.
    return Request(url, &form, url == LoginUrl() || IsLoggedIn(), stop);
}

std::string TNimboDiskOrder::Request(const std::string& url, const std::string* form, bool attachCookies,
                                     const std::atomic<bool>& stop) {
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
        SetLastError(BaseUrl().empty() ? kNoWebApiAddressText : "the web-API address is not http or https");
        return {};
    }
    std::shared_ptr<TCookieShare> cookies;
    std::string caFile;
    std::chrono::milliseconds connectTimeout{};
    std::chrono::milliseconds totalTimeout{};
    {
        // Settings are copied under the lock and the lock is released, so a transfer lasting up to
        // totalTimeout never blocks other threads. A Logout during the transfer does not affect
        // it, because `cookies` keeps the old share alive.
        std::lock_guard lock(mutex_);
        cookies = cookies_;
        caFile = caFile_;
        connectTimeout = connectTimeout_;
        totalTimeout = totalTimeout_;
    }
    try {
        // Declared after `cookies`: the handle leaves the share before the share can go.
        TCurlEasy client;
        CURL* easy = client.Handle();
        // Redirects are held to http and https as well, so a redirect to any other scheme fails
        // the call.
        SetOpt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        SetOpt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        SetOpt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
        SetOpt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout.count()));
        if (attachCookies) {
            SetOpt(easy, CURLOPT_SHARE, cookies->Handle());
            // An empty cookie file name turns the cookie engine on without reading any file, so
            // received cookies go into the share.
            SetOpt(easy, CURLOPT_COOKIEFILE, "");
        }
        if (!caFile.empty()) {
            SetOpt(easy, CURLOPT_CAINFO, caFile.c_str());
        }
        client.ApplyProxy(OnProxySettings, kProxyKindHttp);
        // The base prefix already holds "?", so "&version=3" adds a parameter; it is appended
        // before escaping.
        const std::string target = EscapeUrlForCurl(url + "&version=3");
        SetOpt(easy, CURLOPT_URL, target.c_str());
        if (form != nullptr) {
            client.SetHeaders({"Content-Type: application/x-www-form-urlencoded"});
            SetOpt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
            // The size is set before COPYPOSTFIELDS so that libcurl copies exactly that many
            // bytes; the copy means `form` need not outlive the transfer.
            SetOpt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
            SetOpt(easy, CURLOPT_COPYPOSTFIELDS, form->c_str());
        } else {
            SetOpt(easy, CURLOPT_HTTPGET, 1L);
        }
        TAnswerSink sink;
        SetOpt(easy, CURLOPT_WRITEFUNCTION, &CollectAnswer);
        SetOpt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
        const CURLcode result = client.Perform(stop);
        // Checked before the other errors. The same code with `stop` still clear falls through to
        // the generic libcurl error text.
        if (result == CURLE_ABORTED_BY_CALLBACK && stop.load()) {
            SetLastError(kWebApiStoppedText);
            return {};
        }
        // Checked before `result`, since a refused write also shows up as a failed transfer.
        if (sink.TooLarge) {
            SetLastError("the web API's answer is too large");
            return {};
        }
        if (result != CURLE_OK) {
            SetLastError(std::string("web API: ") + client.ErrorText(result));
            return {};
        }
        const long status = client.ResponseCode();
        // Any status outside 200 to 299, such as 404 or an unfollowed 302, gives an empty answer
        // even when a body arrived.
        if (status < 200 || status > 299) {
            SetLastError("web API: HTTP status " + std::to_string(status));
            return {};
        }
        // Rejects any invalid byte sequence before the answer reaches a parser or a caller.
        if (!IsValidUtf8(sink.Body)) {
            SetLastError("the web API's answer is not UTF-8");
            return {};
        }
        return std::move(sink.Body);
    } catch (const std::exception& e) {
        SetLastError(std::string("web API: ") + e.what());
        return {};
    }
}

void InstallPickCodeLookup(TNimboDiskOrder& order) {
    SetDefaultPickCodeLookup(
        [&order](const std::string& code, TPickInfo& info, const std::atomic<bool>& stop) {
            return order.GetPickCodeInfo(code, info, stop);
        });
}

} // namespace ravix
