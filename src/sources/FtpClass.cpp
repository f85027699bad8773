#include "sources/FtpClass.h"

#include "sources/UrlFunc.h"

#include <charconv>
#include <mutex>
#include <utility>

namespace ravix {

namespace {

std::mutex& PasswordMutex() {
    static std::mutex mutex;
    return mutex;
}

// These function-local statics are built on first use, so the default password exists before any
// caller reaches it; both accessors hold PasswordMutex while they touch it.
std::string& PasswordValue() {
    static std::string value = kDefaultFtpAnonymousPassword;
    return value;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool StartsWithNoCase(std::string_view s, std::string_view head) {
    if (s.size() < head.size()) {
        return false;
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (a != head[i]) {
            return false;
        }
    }
    return true;
}

bool IsUnreserved(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

bool HasForbiddenByte(std::string_view s) {
    return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

void AppendEscaped(std::string& out, std::string_view s, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (IsUnreserved(b) || (keepSlash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
}

} // namespace

std::string FtpAnonymousPassword() {
    std::lock_guard lock(PasswordMutex());
    return PasswordValue();
}

void SetFtpAnonymousPassword(std::string password) {
    std::lock_guard lock(PasswordMutex());
    PasswordValue() = std::move(password);
}

std::string FtpPercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // "ab%4" decodes to "ab": the break drops the '%' and everything after it.
        if (s.size() - i < 3) {
            // An escape cut short by the end of the text is not hexadecimal: dropped.
            break;
        }
        const int hi = HexValue(s[i + 1]);
        const int lo = HexValue(s[i + 2]);
        // A pair that is not hexadecimal, and %00, is dropped together with its '%': "a%zzb" gives
        // "ab", so no NUL ever comes out.
        if (hi >= 0 && lo >= 0 && (hi != 0 || lo != 0)) {
            out += static_cast<char>(hi * 16 + lo);
        }
        i += 2;
    }
    return out;
}

std::optional<TFtpAddress> ParseFtpUrl(std::string_view url) {
    if (!StartsWithNoCase(url, "ftp://")) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(6);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    TFtpAddress address;
    // The last '@' ends the credentials, so an unescaped '@' in a password stays in it:
    // "u:p@ss@host" gives user "u" and password "p@ss".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t colon = credentials.find(':');
        address.User = FtpPercentDecode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) {
            address.Password = FtpPercentDecode(credentials.substr(colon + 1));
        }
    }
    // An empty user, with or without a password in the address, means anonymous login with the
    // process-wide password.
    if (address.User.empty()) {
        address.Anonymous = true;
        address.User = "anonymous";
        address.Password = FtpAnonymousPassword();
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host is an IPv6 literal whose colons are not a port; only ":port" may follow the
    // closing bracket.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
    }
    if (host.empty() || HasForbiddenByte(host)) {
        return std::nullopt;
    }
    address.Host = std::string(host);
    // "host:" leaves the port text empty and Port as it was; any given port must be all digits and
    // in 1..65535.
    if (!port.empty()) {
        int value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
            return std::nullopt;
        }
        address.Port = value;
    }
    // The folder comes from the whole address, and the file name from the path after the host, or
    // from empty text when there is none.
    address.Dir = FtpDirFromUrl(url);
    address.FileName =
        FileNameFromUrl(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    return address;
}

std::string CurlFtpUrl(const TFtpAddress& address, std::string_view dir, std::string_view fileName) {
    // Returns empty text when a part holds NUL, CR or LF, or when the file name holds a '/', which
    // would move the split between folder and file.
    if (HasForbiddenByte(dir) || HasForbiddenByte(fileName) || fileName.find('/') != std::string_view::npos) {
        return {};
    }
    std::string url = "ftp://";
    // A host with a colon is an IPv6 literal and is bracketed again, since ParseFtpUrl removed the
    // brackets.
    if (address.Host.find(':') != std::string::npos) {
        url += "[" + address.Host + "]";
    } else {
        url += address.Host;
    }
    url += ":" + std::to_string(address.Port) + "/";
    // libcurl decodes the whole path and sends everything before its last '/' in
    // one CWD; a leading %2F makes that CWD absolute, as the address means it.
    std::string_view folder = dir;
    // Trailing slashes are removed but a lone '/' stays, and an empty folder means the root.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (folder.empty()) {
        folder = "/";
    }
    if (folder.front() != '/') {
        url += "%2F";
    }
    AppendEscaped(url, folder.substr(0, 1), false);
    AppendEscaped(url, folder.substr(1), true);
    if (folder.size() > 1) {
        url += "/";
    }
    AppendEscaped(url, fileName, false);
    return url;
}

} // namespace ravix
