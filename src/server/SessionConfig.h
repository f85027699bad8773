#pragma once

// The registration server's and group 0's part of ravixd's configuration:
//
//   "udp":     { "host": "127.0.0.1", "port": 5100 }
//   "session": { "registration_version": 1, "server_list_version": 1,
//                "registration_open": true,
//                "servers": ["0:127.0.0.1:5100", "1:10.0.0.2:5100", ...],
//                "latest_version": 1135, "forced_update_version": 1135,
//                "update_url": "", "latest_version_text": "1.1.27.75",
//                "registration_burst": 10, "registration_refill_seconds": 60,
//                "registrations_per_minute": 600,
//                "advertise_host": "192.0.2.7" }
//
// Without "servers" every group 0 to 5 points at this ravixd itself (at
// 127.0.0.1 when it listens on 0.0.0.0, or at "advertise_host"). With
// "servers", several instances sharing one store may serve the groups. The
// "udp" host is a dotted IPv4 address or a name that resolves to one;
// "advertise_host" (dotted IPv4) is where clients reach this instance, named
// in peer records as the server that relays file queries to its clients.
//
// Registrations are bounded, since a datagram's source costs nothing to make
// up: each source address may register "registration_burst" times at once and
// once more every "registration_refill_seconds"; all sources together
// "registrations_per_minute" times a minute.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravix {

class ESessionConfig : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TSessionConfig {
    // The UDP address the service binds (all local addresses when 0.0.0.0)
    // and advertises in its default server list.
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 5100;
    std::uint16_t RegistrationVersion = 1;
    std::uint16_t ServerListVersion = 1;
    bool RegistrationOpen = true;
    // "group:host:port" entries; empty: groups 0 to 5 at Host:Port.
    std::vector<std::string> Servers;
    std::uint16_t LatestVersion = 1135;
    std::uint16_t ForcedUpdateVersion = 1135;
    std::string UpdateURL;
    std::string LatestVersionText = "1.1.27.75";
    std::uint16_t RegistrationBurst = 10;
    std::uint32_t RegistrationRefillSeconds = 60;
    std::uint32_t RegistrationsPerMinute = 600;
    std::string AdvertiseHost;

    // Reads the "udp" and "session" sections (both optional). Raises
    // ESessionConfig naming the key whose value has the wrong type or range.
    static TSessionConfig FromJson(const nlohmann::json& root);
    // The server list as handed to clients.
    [[nodiscard]] std::vector<std::string> ServerList() const;
    // Where clients reach this instance: "advertise_host", else the "udp"
    // host (loopback for 0.0.0.0), in network order; 0 for a host name.
    [[nodiscard]] std::uint32_t AdvertisedIP() const;
    [[nodiscard]] std::string AdvertisedHost() const;
};

} // namespace ravix
