/*
 * Turns proxy environment variables into proxy entries and matches hosts against no_proxy lists,
 * reading the environment afresh at each call and keeping no state. SystemProxyForKind picks the
 * variables for a connection kind, gives up when no_proxy holds "*", reads each variable through
 * ProxyVariable (lower case, then upper case), parses it with ParseProxyUrl and keeps the first
 * entry of the wanted protocol. NoProxyMatches normalises the host once, and AnyEntry then splits
 * the list and runs EntryMatches on each entry until one matches.
 */
#include "platform/SystemProxy.h"

#include "core/AsciiText.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>

namespace ravix {
namespace {

// Default ports, used only when the URL carries no ":port"; the protocol decides which one
// applies.
constexpr std::uint16_t kHttpProxyPort = 80;
constexpr std::uint16_t kSocksProxyPort = 1080;

// Strips space, tab, CR and LF from both ends; text made only of these gives an empty view.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// "%41" becomes 'A'; an escape without two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "i + 2 < s.size()" makes sure both digits exist, so a trailing "%4" or a "%zz" is copied
        // as it stands. Example: "a%2Fb" gives "a/b".
        if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The host goes to socket and proxy code as it is: no blanks, controls or delimiters in it.
bool IsPlainHost(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover space and every control byte. Brackets are refused here because a
        // bracketed IPv6 host takes the other branch of ParseProxyUrl.
        if (byte <= 0x20 || byte == 0x7F || c == '@' || c == '/' || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // "8080x" fails the ptr check, "0" and "70000" fail the range, and a sign or a leading blank
    // fails from_chars.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so an empty http_proxy falls through to HTTP_PROXY.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// The lower-case variable, else the upper-case one.
std::optional<std::string> ProxyVariable(std::string_view lowerName) {
    const std::string lower(lowerName);
    if (auto value = Env(lower.c_str())) {
        return value;
    }
    std::string upper(lowerName);
    // Only ASCII letters are raised, so "no_proxy" becomes "NO_PROXY".
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return Env(upper.c_str());
}

bool ParseIpv4(std::string_view text, std::uint32_t& address) {
    // The copy supplies the terminating NUL that inet_pton needs. The result is turned into host
    // order so that the masks in EntryMatches work on plain numbers.
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) {
        return false;
    }
    address = ntohl(parsed.s_addr);
    return true;
}

bool EntryMatches(std::string_view rawEntry, std::string_view host) {
    // `host` comes in already lower-cased and without brackets from NoProxyMatches; the entry is
    // lower-cased here so that case never decides a match.
    std::string entry = LowerAsciiText(Trim(rawEntry));
    if (entry.empty()) {
        return false;
    }
    if (entry == "*") {
        return true;
    }
    // A bracketed entry matches its address exactly, and anything after ']' (a port) is ignored:
    // "[::1]:8080" matches the host "::1".
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) {
            return false;
        }
        return entry.substr(1, close - 1) == host;
    }
    // One colon is a port; more make an IPv6 address.
    const auto colon = entry.find(':');
    // Example: "example.com:443" becomes "example.com", while "::1" keeps both colons and stays
    // whole.
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
        entry.resize(colon);
    }
    const auto slash = entry.find('/');
    if (slash != std::string::npos) {
        std::uint32_t network = 0;
        std::uint32_t address = 0;
        unsigned bits = 0;
        const std::string_view prefix = std::string_view(entry).substr(slash + 1);
        const auto result = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
        if (result.ec != std::errc() || result.ptr != prefix.data() + prefix.size() || prefix.empty() ||
            bits > 32 || !ParseIpv4(std::string_view(entry).substr(0, slash), network) ||
            !ParseIpv4(host, address)) {
            return false;
        }
        const std::uint32_t mask = bits == 0 ? 0U : ~0U << (32U - bits);
        return (network & mask) == (address & mask);
    }
    std::string_view domain(entry);
    // "*.example.com", ".example.com" and "example.com" all reduce to "example.com", and a
    // trailing dot is dropped.
    if (domain.substr(0, 2) == "*.") {
        domain.remove_prefix(2);
    } else if (domain.front() == '.') {
        domain.remove_prefix(1);
    }
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
    }
    if (domain.empty()) {
        return false;
    }
    if (host == domain) {
        return true;
    }
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

// Calls `visit` with each entry of a no_proxy list until it returns true.
template <typename TVisit>
bool AnyEntry(std::string_view noProxy, TVisit visit) {
    // Commas, spaces and tabs each end an entry, so runs of separators give empty entries, which
    // no visitor accepts. "a, b" visits "a", "" and "b". An empty list visits one empty entry,
    // because the loop also runs when pos equals the size.
    std::size_t pos = 0;
    while (pos <= noProxy.size()) {
        const auto end = noProxy.find_first_of(", \t", pos);
        const std::string_view item =
            noProxy.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (visit(item)) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return false;
}

bool ExcludesEveryHost(std::string_view noProxy) {
    return AnyEntry(noProxy, [](std::string_view item) { return Trim(item) == "*"; });
}

} // namespace

std::optional<TSystemProxyEntry> ParseProxyUrl(std::string_view text) {
    std::string_view rest = Trim(text);
    TSystemProxyEntry entry;
    const auto schemeEnd = rest.find("://");
    if (schemeEnd != std::string_view::npos) {
        const std::string scheme = LowerAsciiText(rest.substr(0, schemeEnd));
        if (scheme == "http") {
            entry.Protocol = TProxyProtocol::Http;
        } else if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
            entry.Protocol = TProxyProtocol::Socks5;
        } else {
            return std::nullopt;
        }
        rest.remove_prefix(schemeEnd + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));

    // A password may hold an unencoded '@': the last one ends the user part.
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        // The first colon splits name from password, so "u:p:w@host" gives the user "u" and the
        // password "p:w". A user part without a colon leaves the password empty.
        const auto colon = userInfo.find(':');
        entry.UserName = PercentDecode(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            entry.Password = PercentDecode(userInfo.substr(colon + 1));
        }
        rest.remove_prefix(at + 1);
    }

    std::string_view portText;
    bool hasPort = false;
    // A bracketed host may be followed only by nothing or ":port", and the text inside must parse
    // as IPv6. "[::1]:" has an empty port text and is refused by ParsePort.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        entry.Host = std::string(rest.substr(1, close - 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
            hasPort = true;
        }
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, entry.Host.c_str(), &parsed) != 1) {
            return std::nullopt;
        }
    } else {
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            if (rest.find(':', colon + 1) != std::string_view::npos) {
                return std::nullopt; // an IPv6 address must be in brackets
            }
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
        entry.Host = std::string(rest.substr(0, colon));
        if (!IsPlainHost(entry.Host)) {
            return std::nullopt;
        }
    }
    if (hasPort) {
        const auto port = ParsePort(portText);
        if (!port) {
            return std::nullopt;
        }
        entry.Port = *port;
    } else {
        entry.Port = entry.Protocol == TProxyProtocol::Http ? kHttpProxyPort : kSocksProxyPort;
    }
    return entry;
}

std::optional<TSystemProxyEntry> SystemProxyForKind(int kind) {
    static constexpr std::array<std::string_view, 1> kUdpVariables{"all_proxy"};
    static constexpr std::array<std::string_view, 2> kFtpVariables{"ftp_proxy", "all_proxy"};
    static constexpr std::array<std::string_view, 3> kHttpVariables{"http_proxy", "https_proxy", "all_proxy"};
    std::vector<std::string_view> names;
    TProxyProtocol wanted = TProxyProtocol::Socks5;
    switch (kind) {
    case 0:
        names.assign(kUdpVariables.begin(), kUdpVariables.end());
        break;
    case 1:
        names.assign(kFtpVariables.begin(), kFtpVariables.end());
        break;
    case 2:
        names.assign(kHttpVariables.begin(), kHttpVariables.end());
        wanted = TProxyProtocol::Http;
        break;
    default:
        return std::nullopt;
    }
    // Without a destination host only a list that excludes every host applies here.
    if (ExcludesEveryHost(SystemNoProxy())) {
        return std::nullopt;
    }
    for (const auto name : names) {
        const auto value = ProxyVariable(name);
        if (!value) {
            continue;
        }
        auto entry = ParseProxyUrl(*value);
        if (entry && entry->Protocol == wanted) {
            return entry;
        }
    }
    return std::nullopt;
}

std::string SystemNoProxy() {
    return ProxyVariable("no_proxy").value_or(std::string());
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
    // Brackets, ASCII case, blanks and one trailing dot are removed first, so "[::1]" becomes
    // "::1" and "Example.COM." becomes "example.com"; a host left empty matches nothing.
    std::string target = LowerAsciiText(Trim(host));
    if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
        target = target.substr(1, target.size() - 2);
    }
    if (!target.empty() && target.back() == '.') {
        target.pop_back();
    }
    if (target.empty()) {
        return false;
    }
    return AnyEntry(noProxy, [&](std::string_view item) { return EntryMatches(item, target); });
}

} // namespace ravix
