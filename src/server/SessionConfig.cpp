/*
 * Builds a TSessionConfig from the parsed configuration file: the "udp" section gives the bind
 * address, and the "session" section gives the versions, update texts, registration limits and
 * server list. Each key goes through a typed reader. That reader returns the field's current value
 * when the key is absent and throws ESessionConfig naming the key when its JSON type or range is
 * wrong. After reading, FromJson checks the advertised host and the registration limits.
 * ServerList and AdvertisedHost then turn the result into the advertised addresses.
 */
#include "server/SessionConfig.h"

#include "session/NetUtilsEx.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace ravix {

namespace {

// Group numbers 0 to 5 are used when no "servers" list is configured.
constexpr int kDefaultGroups = 6;

template <typename T>
T Number(const nlohmann::json& section, const char* key, T fallback) {
    if (!section.contains(key)) {
        return fallback;
    }
    const auto& value = section.at(key);
    // Only JSON integers from 0 to the maximum of T pass. "port": 70000 for a std::uint16_t is
    // refused with "from 0 to 65535", and so are 8080.0 and "8080".
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > std::numeric_limits<T>::max()) {
        throw ESessionConfig(std::string("configuration: \"") + key + "\" must be a whole number from 0 to " +
                             std::to_string(std::numeric_limits<T>::max()));
    }
    return value.get<T>();
}

std::string Text(const nlohmann::json& section, const char* key, std::string fallback) {
    if (!section.contains(key)) {
        return fallback;
    }
    if (!section.at(key).is_string()) {
        throw ESessionConfig(std::string("configuration: \"") + key + "\" must be text");
    }
    return section.at(key).get<std::string>();
}

bool Flag(const nlohmann::json& section, const char* key, bool fallback) {
    if (!section.contains(key)) {
        return fallback;
    }
    if (!section.at(key).is_boolean()) {
        throw ESessionConfig(std::string("configuration: \"") + key + "\" must be true or false");
    }
    return section.at(key).get<bool>();
}

const nlohmann::json& Section(const nlohmann::json& root, const char* name) {
    // A missing section reads as this empty object, so each of its keys falls back to its default.
    // Because the object is static, the returned reference stays valid.
    static const nlohmann::json empty = nlohmann::json::object();
    if (!root.is_object() || !root.contains(name)) {
        return empty;
    }
    if (!root.at(name).is_object()) {
        throw ESessionConfig(std::string("configuration: \"") + name + "\" must be an object");
    }
    return root.at(name);
}

} // namespace

TSessionConfig TSessionConfig::FromJson(const nlohmann::json& root) {
    TSessionConfig config;
    const auto& udp = Section(root, "udp");
    config.Host = Text(udp, "host", config.Host);
    config.Port = Number<std::uint16_t>(udp, "port", config.Port);
    const auto& session = Section(root, "session");
    config.RegistrationVersion =
        Number<std::uint16_t>(session, "registration_version", config.RegistrationVersion);
    config.ServerListVersion =
        Number<std::uint16_t>(session, "server_list_version", config.ServerListVersion);
    config.RegistrationOpen = Flag(session, "registration_open", config.RegistrationOpen);
    config.LatestVersion = Number<std::uint16_t>(session, "latest_version", config.LatestVersion);
    config.ForcedUpdateVersion =
        Number<std::uint16_t>(session, "forced_update_version", config.ForcedUpdateVersion);
    config.UpdateURL = Text(session, "update_url", config.UpdateURL);
    config.LatestVersionText = Text(session, "latest_version_text", config.LatestVersionText);
    config.RegistrationBurst = Number<std::uint16_t>(session, "registration_burst", config.RegistrationBurst);
    config.RegistrationRefillSeconds =
        Number<std::uint32_t>(session, "registration_refill_seconds", config.RegistrationRefillSeconds);
    config.RegistrationsPerMinute =
        Number<std::uint32_t>(session, "registrations_per_minute", config.RegistrationsPerMinute);
    config.AdvertiseHost = Text(session, "advertise_host", config.AdvertiseHost);
    // An empty advertise_host is allowed; AdvertisedHost then derives the address from Host.
    if (!config.AdvertiseHost.empty() && !TextToIP(config.AdvertiseHost)) {
        throw ESessionConfig("configuration: \"advertise_host\" must be a dotted IPv4 address");
    }
    // This check runs after all three limits are read, so a zero in any of them fails with the
    // hint to close registration instead.
    if (config.RegistrationBurst == 0 || config.RegistrationRefillSeconds == 0 ||
        config.RegistrationsPerMinute == 0) {
        throw ESessionConfig("configuration: the registration limits must be above 0; close the "
                             "registration with \"registration_open\": false");
    }
    if (session.contains("servers")) {
        const auto& servers = session.at("servers");
        if (!servers.is_array()) {
            throw ESessionConfig("configuration: \"servers\" must be a list of \"group:host:port\" texts");
        }
        for (const auto& entry : servers) {
            if (!entry.is_string()) {
                throw ESessionConfig(
                    "configuration: \"servers\" must be a list of \"group:host:port\" texts");
            }
            // Entries are kept as given; their "group:host:port" form is not checked here.
            config.Servers.push_back(entry.get<std::string>());
        }
    }
    return config;
}

std::vector<std::string> TSessionConfig::ServerList() const {
    // A configured list replaces the generated one entirely.
    if (!Servers.empty()) {
        return Servers;
    }
    // A service bound to every address advertises loopback; a real
    // deployment names its servers in "servers".
    const std::string host = AdvertisedHost();
    std::vector<std::string> list;
    for (int group = 0; group < kDefaultGroups; ++group) {
        list.push_back(std::to_string(group) + ":" + host + ":" + std::to_string(Port));
    }
    return list;
}

} // namespace ravix

namespace ravix {

std::string TSessionConfig::AdvertisedHost() const {
    if (!AdvertiseHost.empty()) {
        return AdvertiseHost;
    }
    return Host == "0.0.0.0" ? std::string("127.0.0.1") : Host;
}

std::uint32_t TSessionConfig::AdvertisedIP() const {
    // Gives 0 when TextToIP returns nothing for the advertised host.
    return TextToIP(AdvertisedHost()).value_or(0);
}

} // namespace ravix
