#include "sources/UrlFunc.h"

#include "core/AsciiText.h"
#include "core/SHA1.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ravix {
namespace {

constexpr std::string_view kSchemeMark = "://";

bool IsAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of "scheme" when `s` begins with "scheme://", else 0.
std::size_t SchemeLength(std::string_view s) {
    const std::size_t mark = s.find(kSchemeMark);
    if (mark == std::string_view::npos || mark == 0 || !IsAlpha(s[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < mark; ++i) {
        const char c = s[i];
        if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return mark;
}

int HexDigitUpper(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string FileNameFromUrl(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string FtpDirFromUrl(std::string_view url) {
    std::string_view rest = url;
    if (StartsWithNoCase(rest, "ftp://")) {
        rest.remove_prefix(6);
    }
    // User and password end at the last '@' of the host part only: an '@' in
    // the path is part of a folder or file name.
    const std::size_t slash = rest.find('/');
    const std::size_t at = rest.substr(0, slash).rfind('@');
    if (at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    const std::size_t pathStart = rest.find('/');
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart + 1);
    const std::size_t lastSlash = path.rfind('/');
    std::string dir = "/";
    if (lastSlash != std::string_view::npos) {
        dir.append(path.substr(0, lastSlash));
    }
    dir.push_back('/');
    return dir;
}

// Servers send every kind of Location, so the common forms follow RFC 3986:
// a Location is absolute only when "://" follows a real scheme (not inside a
// query); "/x" starts at the host's root and "//h/x" keeps the scheme of
// `base`; the query of `base` starts at its first '?' or '#'; a `base` without
// a path keeps its host. Locations of one or two characters are kept as they
// are, and "../" climbs at most ten folders and never above the host.
std::string ResolveRelativeUrl(std::string_view base, std::string_view location) {
    if (location.size() <= 2) {
        return std::string(location);
    }
    const std::size_t baseScheme = SchemeLength(base);
    // Index just past "scheme://"; 0 when `base` has no scheme.
    const std::size_t authorityStart = baseScheme == 0 ? 0 : baseScheme + kSchemeMark.size();
    const bool climbs = location.starts_with("../");
    if (!climbs) {
        if (SchemeLength(location) != 0) {
            return std::string(location);
        }
        if (authorityStart != 0 && location.starts_with("//")) {
            return std::string(base.substr(0, baseScheme)) + ":" + std::string(location);
        }
        if (authorityStart != 0 && location.starts_with("/")) {
            const std::size_t authorityEnd = base.find_first_of("/?#", authorityStart);
            return std::string(base.substr(0, authorityEnd)) + std::string(location);
        }
        if (location.starts_with("/")) {
            location.remove_prefix(1);
        }
    }
    std::string_view dir = base.substr(0, base.find_first_of("?#", authorityStart));
    const std::size_t lastSlash = dir.rfind('/');
    if (lastSlash != std::string_view::npos && lastSlash >= authorityStart) {
        dir = dir.substr(0, lastSlash);
    }
    for (int i = 0; i < 10 && location.starts_with("../"); ++i) {
        location.remove_prefix(3);
        if (std::count(dir.begin(), dir.end(), '/') > 2) {
            dir = dir.substr(0, dir.rfind('/'));
        }
    }
    std::string result(dir);
    result.push_back('/');
    result.append(location);
    return result;
}

std::string DecodeUrlText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && s.size() - i >= 3) {
            const int hi = HexDigitUpper(s[i + 1]);
            const int lo = HexDigitUpper(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '&') {
            out.append("\r\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool IsUrlText(std::string_view s, std::string_view head) {
    constexpr std::array<std::string_view, 8> kHeads = {"http://", "ftp://", "file://", "https://",
                                                        "mailto:", "news:",  "www.",    "ftp."};
    if (!head.empty() && StartsWithNoCase(s, head)) {
        return true;
    }
    return std::any_of(kHeads.begin(), kHeads.end(),
                       [s](std::string_view known) { return StartsWithNoCase(s, known); });
}

std::string StripUrlCredentials(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t hostStart = scheme + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", hostStart);
    const std::string_view authority =
        url.substr(hostStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                     : authorityEnd - hostStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string stripped(url.substr(0, hostStart));
    stripped += url.substr(hostStart + at + 1);
    return stripped;
}

namespace {

// Where the user information of `url` lies: [begin, at) with '@' at `at`; nothing without it.
bool FindUserInfo(std::string_view url, std::size_t& begin, std::size_t& at) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    begin = scheme + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", begin);
    const std::string_view authority = url.substr(
        begin, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - begin);
    const std::size_t last = authority.rfind('@');
    if (last == std::string_view::npos) {
        return false;
    }
    at = begin + last;
    return true;
}

} // namespace

TUrlPassword SplitUrlPassword(std::string_view url) {
    std::size_t begin = 0;
    std::size_t at = 0;
    if (!FindUserInfo(url, begin, at)) {
        return {std::string(url), {}};
    }
    const std::size_t colon = url.substr(begin, at - begin).find(':');
    if (colon == std::string_view::npos) {
        return {std::string(url), {}};
    }
    std::string stripped(url.substr(0, begin + colon));
    stripped += url.substr(at);
    return {std::move(stripped), std::string(url.substr(begin + colon + 1, at - begin - colon - 1))};
}

std::string StripUrlPassword(std::string_view url) {
    return SplitUrlPassword(url).Url;
}

std::string WithUrlPassword(std::string_view url, std::string_view password) {
    std::size_t begin = 0;
    std::size_t at = 0;
    if (password.empty() || !FindUserInfo(url, begin, at) ||
        url.substr(begin, at - begin).find(':') != std::string_view::npos) {
        return std::string(url);
    }
    std::string whole(url.substr(0, at));
    whole += ':';
    whole += password;
    whole += url.substr(at);
    return whole;
}

TSHA1Digest SourceUrlDigest(std::string_view url) {
    std::string text = StripUrlCredentials(url);
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
    return SHA1String(text);
}

} // namespace ravix
