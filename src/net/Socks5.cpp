/*
 * Builds and parses the SOCKS5 messages that let a UDP socket use a proxy's relay, and runs the
 * whole TCP exchange that obtains that relay. Socks5Associate chains the steps on one non-blocking
 * control connection: resolve, connect, greeting, optional user/password, then UDP ASSOCIATE.
 * Every step shares one deadline taken at the start, and every blocking wait goes through WaitFor,
 * so a stalled proxy costs at most `timeout` in total. Addresses keep the IPv4 address in network
 * order and the port in host order; PutAddress and GetAddress convert the port to and from the two
 * big-endian bytes on the wire.
 */
#include "net/Socks5.h"

#include "platform/TextCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix {
namespace {

using TClock = std::chrono::steady_clock;

constexpr std::byte kVersion{0x05};
constexpr std::byte kMethodNone{0x00};
constexpr std::byte kMethodUserPassword{0x02};
constexpr std::byte kAuthVersion{0x01};
constexpr std::byte kCommandUdpAssociate{0x03};
constexpr std::byte kAddressIPv4{0x01};
constexpr std::byte kReplySucceeded{0x00};

// Writes six bytes: the four address bytes as stored, since they are already in network order,
// then the port high byte first. Port 1080 (0x0438), for example, becomes 04 38. `out` needs at
// least six bytes.
void PutAddress(std::span<std::byte> out, TSocks5Address address) {
    std::memcpy(out.data(), &address.IP, 4);
    out[4] = static_cast<std::byte>(address.Port >> 8U);
    out[5] = static_cast<std::byte>(address.Port & 0xFFU);
}

// The inverse of PutAddress: bytes 04 38 give port 1080. `in` needs at least six bytes.
TSocks5Address GetAddress(std::span<const std::byte> in) {
    TSocks5Address address;
    std::memcpy(&address.IP, in.data(), 4);
    address.Port = static_cast<std::uint16_t>((std::to_integer<unsigned>(in[4]) << 8U) |
                                              std::to_integer<unsigned>(in[5]));
    return address;
}

// Returns 0 once the deadline has passed, which callers take as a time-out. It caps each wait at
// 60000 ms; WaitFor loops, so a deadline 150 s away is waited out in three polls.
int RemainingMs(TClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until `fd` is ready for `events`; false on time-out or failure.
bool WaitFor(int fd, short events, TClock::time_point deadline) {
    // The loop repeats only when poll was interrupted by a signal (EINTR), using the time still
    // left before the deadline.
    for (;;) {
        const int left = RemainingMs(deadline);
        if (left == 0) {
            return false;
        }
        pollfd item{fd, events, 0};
        const int ready = ::poll(&item, 1, left);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool SendAll(int fd, std::span<const std::byte> bytes, TClock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection the proxy closed into an error return instead of a
        // SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // A partial send keeps only the unsent tail, and the loop goes on until every byte is
            // out.
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitFor(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Fills `out` completely or fails. A return of 0 from recv means the proxy closed the connection,
// which is a failure here, not a short answer.
bool ReceiveExactly(int fd, std::span<std::byte> out, TClock::time_point deadline) {
    while (!out.empty()) {
        const ssize_t got = ::recv(fd, out.data(), out.size(), 0);
        if (got > 0) {
            out = out.subspan(static_cast<std::size_t>(got));
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitFor(fd, POLLIN, deadline)) {
                return false;
            }
        } else {
            return false; // closed by the proxy, or failed
        }
    }
    return true;
}

// Only IPv4 results are asked for, and only the first one is used. The port comes from the
// settings, because the lookup was made without a service.
std::optional<sockaddr_in> ResolveProxy(const TProxyInfo& proxy) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (proxy.Host.empty() || ::getaddrinfo(proxy.Host.c_str(), nullptr, &hints, &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(sizeof address, found->ai_addrlen));
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy.Port);
    return address;
}

TIOFileDescriptor ConnectTo(const sockaddr_in& address, TClock::time_point deadline) {
    // The socket is non-blocking from the start, so connect cannot block past the deadline.
    TIOFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) {
        return fd;
    }
    sockaddr target{};
    std::memcpy(&target, &address, sizeof address);
    if (::connect(fd.Get(), &target, sizeof address) == 0) {
        return fd;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. Writability then only means the
    // attempt ended, and SO_ERROR below tells success from refusal.
    if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, deadline)) {
        return {};
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return {};
    }
    return fd;
}

} // namespace

// A user name made only of spaces, tabs or line breaks counts as none: "  " gives false, so no
// credentials are offered.
bool Socks5WantsCredentials(const TProxyInfo& proxy) {
    return proxy.User.find_first_not_of(" \t\r\n") != std::string::npos;
}

// The lengths are checked after conversion, because conversion can change the byte count of
// non-ASCII text.
bool Socks5CredentialsFit(const TProxyInfo& proxy) {
    return Utf8ToAnsi(proxy.User).size() <= kSocks5MaxCredentialLength &&
           Utf8ToAnsi(proxy.Password).size() <= kSocks5MaxCredentialLength;
}

std::vector<std::byte> Socks5Greeting(bool withCredentials) {
    if (withCredentials) {
        // The second byte is the number of methods offered: two (none, user/password) with
        // credentials, one without.
        return {kVersion, std::byte{0x02}, kMethodNone, kMethodUserPassword};
    }
    return {kVersion, std::byte{0x01}, kMethodNone};
}

std::optional<std::vector<std::byte>> Socks5UserPassword(std::string_view user, std::string_view password) {
    // Each length must fit the single length byte written below. This check is what makes the
    // casts to std::byte lossless.
    if (user.size() > kSocks5MaxCredentialLength || password.size() > kSocks5MaxCredentialLength) {
        return std::nullopt;
    }
    std::vector<std::byte> message;
    message.reserve(3 + user.size() + password.size());
    message.push_back(kAuthVersion);
    message.push_back(static_cast<std::byte>(user.size()));
    for (const char c : user) {
        message.push_back(static_cast<std::byte>(c));
    }
    message.push_back(static_cast<std::byte>(password.size()));
    for (const char c : password) {
        message.push_back(static_cast<std::byte>(c));
    }
    return message;
}

// A request with an IPv4 address has the same ten bytes as the reply: four fixed bytes, four
// address bytes and two port bytes.
std::array<std::byte, kSocks5AssociateReplySize> Socks5UdpAssociate(TSocks5Address local) {
    std::array<std::byte, kSocks5AssociateReplySize> message{kVersion, kCommandUdpAssociate, std::byte{0},
                                                             kAddressIPv4};
    PutAddress(std::span(message).subspan(4), local);
    return message;
}

TSocks5Method ParseSocks5GreetingReply(std::span<const std::byte> reply, bool offeredCredentials) {
    if (reply.size() < 2) {
        return TSocks5Method::Refused;
    }
    // Only the second byte, the chosen method, is examined. "No authentication" is accepted
    // whether or not credentials were offered.
    if (reply[1] == kMethodNone) {
        return TSocks5Method::NoAuthentication;
    }
    // A proxy that picks user/password when none was offered is refused, since there would be
    // nothing to send.
    if (reply[1] == kMethodUserPassword && offeredCredentials) {
        return TSocks5Method::UserPassword;
    }
    return TSocks5Method::Refused;
}

bool ParseSocks5AuthReply(std::span<const std::byte> reply) {
    // Only the status byte is examined, and 00 means success.
    return reply.size() >= 2 && reply[1] == std::byte{0};
}

std::optional<TSocks5Address> ParseSocks5AssociateReply(std::span<const std::byte> reply) {
    if (reply.size() < kSocks5AssociateReplySize || reply[0] != kVersion || reply[1] != kReplySucceeded ||
        reply[3] != kAddressIPv4) {
        return std::nullopt;
    }
    const TSocks5Address relay = GetAddress(reply.subspan(4));
    // A relay with address 0 or port 0 is rejected, so a returned relay is always usable. UDPClass
    // also relies on IP 0 to mean "no relay".
    if (relay.IP == 0 || relay.Port == 0) {
        return std::nullopt;
    }
    return relay;
}

// The fixed-size span guarantees room for all ten bytes. Bytes 0–2 are the reserved and fragment
// fields, always zero here.
void WriteSocks5UdpHeader(std::span<std::byte, kSocks5UdpHeaderSize> header, TSocks5Address destination) {
    header[0] = std::byte{0};
    header[1] = std::byte{0};
    header[2] = std::byte{0};
    header[3] = kAddressIPv4;
    PutAddress(std::span<std::byte>(header).subspan(4), destination);
}

std::optional<TSocks5Address> ParseSocks5UdpHeader(std::span<const std::byte> datagram) {
    // Datagrams that are fragmented (third byte not zero) or that carry a non-IPv4 address are
    // rejected rather than misread.
    if (datagram.size() < kSocks5UdpHeaderSize || datagram[0] != std::byte{0} ||
        datagram[1] != std::byte{0} || datagram[2] != std::byte{0} || datagram[3] != kAddressIPv4) {
        return std::nullopt;
    }
    return GetAddress(datagram.subspan(4));
}

std::optional<TSocks5Association> Socks5Associate(const TProxyInfo& proxy, TSocks5Address local,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = TClock::now() + timeout;
    // The credentials are encoded before anything touches the network, so oversized credentials
    // fail without a connection being made.
    const bool withCredentials = Socks5WantsCredentials(proxy);
    std::optional<std::vector<std::byte>> credentials;
    if (withCredentials) {
        credentials = Socks5UserPassword(Utf8ToAnsi(proxy.User), Utf8ToAnsi(proxy.Password));
        if (!credentials) {
            return std::nullopt;
        }
    }
    const auto address = ResolveProxy(proxy);
    if (!address) {
        return std::nullopt;
    }
    TSocks5Association association;
    association.Control = ConnectTo(*address, deadline);
    const int fd = association.Control.Get();
    // The descriptor value is checked before any I/O, which covers both a socket that could not be
    // created and a connect that failed.
    if (fd < 0 || !SendAll(fd, Socks5Greeting(withCredentials), deadline)) {
        return std::nullopt;
    }
    std::array<std::byte, 2> answer{};
    if (!ReceiveExactly(fd, answer, deadline)) {
        return std::nullopt;
    }
    const TSocks5Method method = ParseSocks5GreetingReply(answer, withCredentials);
    if (method == TSocks5Method::Refused) {
        return std::nullopt;
    }
    if (method == TSocks5Method::UserPassword) {
        // The two-byte `answer` array is reused for the authentication reply, which also has two
        // bytes.
        if (!SendAll(fd, *credentials, deadline) || !ReceiveExactly(fd, answer, deadline) ||
            !ParseSocks5AuthReply(answer)) {
            return std::nullopt;
        }
    }
    std::array<std::byte, kSocks5AssociateReplySize> reply{};
    // Only the fixed part of the reply is read first. Its fourth byte, the address type, decides
    // how many bytes follow.
    if (!SendAll(fd, Socks5UdpAssociate(local), deadline) ||
        !ReceiveExactly(fd, std::span(reply).first(4), deadline)) {
        return std::nullopt;
    }
    // Only an IPv4 relay is of use; any other address type ends here rather than
    // being read as one.
    if (reply[3] != kAddressIPv4 || !ReceiveExactly(fd, std::span(reply).subspan(4), deadline)) {
        return std::nullopt;
    }
    const auto relay = ParseSocks5AssociateReply(reply);
    if (!relay) {
        return std::nullopt;
    }
    // The control connection moves out with the association. It must stay open for as long as the
    // relay is used.
    association.Relay = *relay;
    return association;
}

} // namespace ravix
