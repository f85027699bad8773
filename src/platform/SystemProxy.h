#pragma once

// The system proxy: what the proxy environment (http_proxy, https_proxy,
// ftp_proxy, all_proxy, no_proxy, each also in upper case; lower case wins)
// names for each of the program's connection kinds.
//
// A kind can only use the proxy protocol its clients speak: the program's own
// UDP connection (kind 0) and FTP (kind 1) go through SOCKS5, HTTP (kind 2)
// through an HTTP proxy. So kind 0 reads all_proxy, kind 1 ftp_proxy then
// all_proxy, kind 2 http_proxy, https_proxy, then all_proxy, and each takes the
// first variable whose value is a usable proxy of its protocol. A proxy of
// another protocol is passed over rather than handed to a client that would
// fail on it at every connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravix {

enum class TProxyProtocol { Http, Socks5 };

struct TSystemProxyEntry {
    TProxyProtocol Protocol = TProxyProtocol::Http;
    std::string Host; // an IPv6 address without its brackets
    std::uint16_t Port = 0;
    std::string UserName; // percent-decoded
    std::string Password; // percent-decoded
};

// One proxy variable's value: [scheme://][user[:password]@]host[:port][/…].
// No scheme and "http" mean an HTTP proxy (port 80 by default); "socks5",
// "socks5h" and "socks" a SOCKS5 proxy (port 1080 by default). Other schemes
// (https, socks4…), an empty or malformed host, and a port that is not a
// number from 1 to 65535 give nothing.
std::optional<TSystemProxyEntry> ParseProxyUrl(std::string_view text);

// The environment's proxy for connection kind 0 (UDP), 1 (FTP) or 2 (HTTP);
// nothing for another kind, when no variable names a usable one, or when
// no_proxy is "*" (no proxy for any host).
std::optional<TSystemProxyEntry> SystemProxyForKind(int kind);

// no_proxy, else NO_PROXY; empty when neither is set.
std::string SystemNoProxy();

// Whether a no_proxy list excludes `host` from the proxy. Entries are separated
// by commas or blanks and compared without regard to ASCII case: "*" excludes
// every host; a domain ("example.com", ".example.com" or "*.example.com")
// excludes itself and every name below it; an IP address excludes itself; an
// IPv4 network ("10.0.0.0/8") every address in it. A ":port" on an entry is ignored.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

} // namespace ravix
