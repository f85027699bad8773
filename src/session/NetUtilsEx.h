#pragma once

// Local network facts and name look-ups for the session. Addresses are IPv4 in
// network order (the value a socket address holds), as everywhere on the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// -1 for 0.0.0.0, 255.255.255.255, 127.0.0.1 and 169.254.x.x; 0 for the
// private ranges 10/8, 172.16/12 and 192.168/16; 1 for any other address.
int ClassifyAddress(std::uint32_t ip);

struct TLocalAddresses {
    std::uint32_t Public = 0;
    std::uint32_t Private = 0;
    // True when none of the addresses is public.
    bool NoPublic = true;
};

// The choice among the host's addresses, in the order given: a public address
// wins the public slot; otherwise the best-classed address seen so far fills
// the private slot (and the public one while no public address was seen).
// A host with exactly one address, a public one, uses it for both.
TLocalAddresses ChooseLocalAddresses(std::span<const std::uint32_t> addresses);

// The IPv4 addresses of the host's interfaces that are up, loopback
// interfaces left out, in the system's order.
std::vector<std::uint32_t> LocalInterfaceAddresses();

// ChooseLocalAddresses over LocalInterfaceAddresses.
TLocalAddresses GetLocalAddresses();

// The netmask of the first interface whose address is neither 0.0.0.0 nor
// 127.0.0.1; 255.0.0.0 when there is none.
std::uint32_t GetLocalNetmask();

// The last IPv4 address the system returns for `name`, as dotted text; empty
// on failure.
std::string ResolveHost(std::string_view name);

// "a.b.*.*".
std::string MaskedAddressText(std::uint32_t ip);

// "a.b.c.d".
std::string IPToText(std::uint32_t ip);
// A dotted IPv4 address; nothing for any other text.
std::optional<std::uint32_t> TextToIP(std::string_view text);

} // namespace ravix
