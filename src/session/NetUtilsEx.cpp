/*
 * Gathers the host's IPv4 facts from getifaddrs and getaddrinfo and converts addresses between
 * their network-order 32-bit value and dotted text. ClassifyAddress ranks an address,
 * ChooseLocalAddresses uses that rank to fill the public and private slots, and GetLocalAddresses
 * feeds it the interface addresses. The value 0 stands for no address, so each failure path gives
 * 0, an empty list or empty text.
 */
#include "session/NetUtilsEx.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ravix {

namespace {

// With these owning deleters, the lists are freed on every return path.
struct TAddrInfoDeleter {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
struct TIfAddrsDeleter {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// Copying the bytes as they lie in memory gives them in wire order, so o[0] is the first dotted
// octet on any host byte order.
std::array<std::uint8_t, 4> Octets(std::uint32_t ip) {
    std::array<std::uint8_t, 4> octets{};
    static_assert(sizeof(octets) == sizeof(ip));
    std::memcpy(octets.data(), &ip, sizeof(ip));
    return octets;
}

std::unique_ptr<ifaddrs, TIfAddrsDeleter> InterfaceList() {
    ifaddrs* list = nullptr;
    // On failure the null pointer makes the callers' loops run zero times.
    if (::getifaddrs(&list) != 0) {
        return nullptr;
    }
    return std::unique_ptr<ifaddrs, TIfAddrsDeleter>(list);
}

std::uint32_t SockaddrIP(const sockaddr* address) {
    // Other address families give 0, which callers treat like a missing address.
    if (address == nullptr || address->sa_family != AF_INET) {
        return 0;
    }
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    return in.sin_addr.s_addr;
}

} // namespace

int ClassifyAddress(std::uint32_t ip) {
    const auto o = Octets(ip);
    if (ip == 0 || ip == 0xFFFFFFFFU || (o[0] == 127 && o[1] == 0 && o[2] == 0 && o[3] == 1) ||
        (o[0] == 169 && o[1] == 254)) {
        return -1;
    }
    if (o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168)) {
        return 0;
    }
    return 1;
}

TLocalAddresses ChooseLocalAddresses(std::span<const std::uint32_t> addresses) {
    TLocalAddresses result;
    int best = -1;
    for (const std::uint32_t ip : addresses) {
        const int cls = ClassifyAddress(ip);
        if (cls == 1) {
            result.Public = ip;
            result.NoPublic = false;
        } else if (cls >= best) {
            result.Private = ip;
            if (result.NoPublic) {
                result.Public = ip;
            }
        }
        best = cls;
    }
    if (addresses.size() == 1 && !result.NoPublic) {
        result.Private = result.Public;
    }
    return result;
}

std::vector<std::uint32_t> LocalInterfaceAddresses() {
    // The host name often resolves to 127.0.1.1 on Linux, which would pass
    // for a public address; the interfaces themselves say what the host has.
    std::vector<std::uint32_t> addresses;
    const auto list = InterfaceList();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const std::uint32_t ip = SockaddrIP(entry->ifa_addr);
        if (ip != 0) {
            addresses.push_back(ip);
        }
    }
    return addresses;
}

TLocalAddresses GetLocalAddresses() {
    const auto addresses = LocalInterfaceAddresses();
    return ChooseLocalAddresses(addresses);
}

std::uint32_t GetLocalNetmask() {
    const auto list = InterfaceList();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        const std::uint32_t ip = SockaddrIP(entry->ifa_addr);
        // Entries without an IPv4 address read as 0, so other families are skipped here too.
        // Interfaces that are down are not skipped.
        if (ip == 0 || ip == htonl(INADDR_LOOPBACK)) {
            continue;
        }
        const std::uint32_t mask = SockaddrIP(entry->ifa_netmask);
        if (mask != 0) {
            return mask;
        }
    }
    return htonl(0xFF000000U);
}

std::string ResolveHost(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    const std::string host(name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type yields one entry per address instead of one per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    const std::unique_ptr<addrinfo, TAddrInfoDeleter> owner(found);
    std::uint32_t last = 0;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const std::uint32_t ip = SockaddrIP(entry->ai_addr);
        if (ip != 0) {
            last = ip;
        }
    }
    return last != 0 ? IPToText(last) : std::string{};
}

std::string MaskedAddressText(std::uint32_t ip) {
    const auto o = Octets(ip);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%d.%d.*.*", o[0], o[1]);
    return text.data();
}

std::string IPToText(std::uint32_t ip) {
    const auto o = Octets(ip);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
    return text.data();
}

std::optional<std::uint32_t> TextToIP(std::string_view text) {
    if (text.empty() || text.size() > 15) {
        return std::nullopt;
    }
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return parsed.s_addr;
}

} // namespace ravix
