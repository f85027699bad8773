#pragma once

// The SOCKS5 exchange with which a UDP socket borrows a proxy's relay
// (greeting, user/password, UDP ASSOCIATE) and the 10-byte header that wraps
// every datagram to and from the relay. Only IPv4 addresses are spoken.

#include "core/IOFileDescriptor.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// The proxy settings of a socket. Texts are UTF-8; the user name and the
// password travel as code page 936 bytes, at most 255 of each.
struct TProxyInfo {
    std::string Host; // dotted IPv4 text; a host name is looked up
    std::uint16_t Port = 0;
    std::string User;
    std::string Password;
    bool Enabled = false;
};

// An IPv4 endpoint: the address in network order (as a socket address holds
// it), the port in host order.
struct TSocks5Address {
    std::uint32_t IP = 0;
    std::uint16_t Port = 0;

    bool operator==(const TSocks5Address&) const = default;
};

inline constexpr std::size_t kSocks5UdpHeaderSize = 10;
inline constexpr std::size_t kSocks5MaxCredentialLength = 255;
inline constexpr std::size_t kSocks5AssociateReplySize = 10;

// Whether the greeting offers user/password: the user name, trimmed, is not empty.
bool Socks5WantsCredentials(const TProxyInfo& proxy);
// Whether the user name and the password each fit their one-byte length.
bool Socks5CredentialsFit(const TProxyInfo& proxy);

// 05 01 00, or 05 02 00 02 when credentials are offered.
std::vector<std::byte> Socks5Greeting(bool withCredentials);
// 01, user length, user, password length, password (bytes as given); nothing
// when either is longer than 255 bytes.
std::optional<std::vector<std::byte>> Socks5UserPassword(std::string_view user, std::string_view password);
// 05 03 00 01, the address and the port (network order) datagrams will come from.
std::array<std::byte, kSocks5AssociateReplySize> Socks5UdpAssociate(TSocks5Address local);

enum class TSocks5Method : std::uint8_t { NoAuthentication, UserPassword, Refused };

// The method the proxy chose from its 2-byte answer to the greeting. It may
// choose "no authentication" even when credentials were offered, since the
// greeting with credentials offers both.
TSocks5Method ParseSocks5GreetingReply(std::span<const std::byte> reply, bool offeredCredentials);
// The answer to user/password: at least 2 bytes, the second 00.
bool ParseSocks5AuthReply(std::span<const std::byte> reply);
// The relay from the answer to UDP ASSOCIATE: version 05, reply code 00, an
// IPv4 address, a non-zero address and a non-zero port.
std::optional<TSocks5Address> ParseSocks5AssociateReply(std::span<const std::byte> reply);

// 00 00 00 01, destination address, destination port (network order).
void WriteSocks5UdpHeader(std::span<std::byte, kSocks5UdpHeaderSize> header, TSocks5Address destination);
// The sender of a datagram that came from the relay; nothing when it is
// shorter than the header or does not begin 00 00 00 01.
std::optional<TSocks5Address> ParseSocks5UdpHeader(std::span<const std::byte> datagram);

// An association the proxy granted: its control connection, which must stay
// open for as long as the relay is used, and the relay's address.
struct TSocks5Association {
    TIOFileDescriptor Control;
    TSocks5Address Relay;
};

// Connects to the proxy and runs greeting, user/password when chosen and UDP
// ASSOCIATE for `local`, all within `timeout`. Nothing when a step is refused,
// the connection fails or closes, or the time runs out.
std::optional<TSocks5Association> Socks5Associate(const TProxyInfo& proxy, TSocks5Address local,
                                                  std::chrono::milliseconds timeout);

} // namespace ravix
