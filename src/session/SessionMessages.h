#pragma once

// The session's command messages, built and parsed in one place so that the
// client and the service read the same layout. Integers little-endian,
// addresses in network order, ports in host order.

#include "core/SHA1.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravix {

// Reply status values.
inline constexpr std::uint8_t kStatusAccepted = 1;
inline constexpr std::uint8_t kStatusRefused = 2;
inline constexpr std::uint8_t kStatusOffline = 3;

struct TRegisterRequest {
    static constexpr std::size_t kSize = 31;
    std::uint16_t Build = 0;
    std::uint32_t PID = 0;
    TSHA1Digest MachineID{};
};

// Log-in and keep-alive carry the same facts; the keep-alive adds the key.
struct TLoginRequest {
    static constexpr std::size_t kSize = 46;
    static constexpr std::size_t kKeepAliveSize = 50;
    std::uint32_t UserID = 0;
    std::uint32_t LocalIP = 0;
    std::uint16_t LocalPort = 0;
    std::uint32_t Netmask = 0;
    std::uint8_t NATType = 0;
    std::uint16_t Build = 0;
    std::uint32_t PID = 0;
    TSHA1Digest MachineID{};
    std::uint32_t SessionKey = 0; // keep-alive only
};

struct TLogoutMessage {
    static constexpr std::size_t kSize = 12;
    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;
};

struct TServerListRequest {
    static constexpr std::size_t kSize = 10;
    std::uint32_t UserID = 0;
    std::uint16_t ListVersion = 0;
};

struct TRegisterReply {
    static constexpr std::size_t kMinSize = 11;
    std::uint8_t Status = 0;
    std::uint32_t UserID = 0;
    std::uint16_t RegVersion = 0;
};

struct TLoginReply {
    static constexpr std::size_t kMinSize = 27;
    std::uint8_t Status = 0;
    std::uint32_t ExternalIP = 0;
    std::uint16_t ExternalPort = 0;
    std::int64_t ServerTime = 0; // seconds since 1970-01-01
    std::uint32_t SessionKey = 0;
    std::uint16_t ListVersion = 0;
    std::uint16_t RegVersion = 0;
};

struct TKeepAliveReply {
    static constexpr std::size_t kMinSize = 30;
    std::uint8_t Status = 0;
    std::uint32_t ExternalIP = 0;
    std::uint16_t ExternalPort = 0;
    std::int64_t ServerTime = 0;
    std::uint8_t Reannounce = 0;
    std::uint16_t ListVersion = 0;
    std::uint16_t RegVersion = 0;
    std::uint16_t LatestVersion = 0;
    std::uint16_t ForcedUpdateVersion = 0;
    std::string UpdateURL;
    std::string LatestVersionText;
};

struct TServerListReply {
    static constexpr std::size_t kMinSize = 9;
    // Where the entries start.
    static constexpr std::size_t kEntriesOffset = 9;
    std::uint8_t Status = 0;
    std::uint16_t ListVersion = 0;
    std::uint16_t Count = 0;
    std::vector<std::string> Entries; // "group:host:port"
};

struct TServerNotice {
    static constexpr std::size_t kMinSize = 15;
    // Bytes 4 to 13 are the service's own: the user id and the address it saw.
    std::uint32_t UserID = 0;
    std::uint32_t SeenIP = 0;
    std::uint16_t SeenPort = 0;
    std::uint8_t NATType = 0;
};

struct TServerPing {
    static constexpr std::size_t kMinSize = 8;
    std::uint32_t Token = 0;
};

std::vector<std::byte> BuildRegisterRequest(const TRegisterRequest& request);
std::vector<std::byte> BuildLoginRequest(const TLoginRequest& request);
std::vector<std::byte> BuildKeepAliveRequest(const TLoginRequest& request);
std::vector<std::byte> BuildLogout(const TLogoutMessage& message);
std::vector<std::byte> BuildServerListRequest(const TServerListRequest& request);
std::vector<std::byte> BuildServerNotice(const TServerNotice& notice);
std::vector<std::byte> BuildServerPing(const TServerPing& ping);
// Code 11 carrying the 4 bytes found at offset 4 of the ping.
std::vector<std::byte> BuildPingReply(std::uint32_t token);

std::vector<std::byte> BuildRegisterReply(const TRegisterReply& reply);
std::vector<std::byte> BuildLoginReply(const TLoginReply& reply);
std::vector<std::byte> BuildKeepAliveReply(const TKeepAliveReply& reply);
// Entries that do not fit in `maxSize` bytes are left out (and not counted).
std::vector<std::byte> BuildServerListReply(const TServerListReply& reply, std::size_t maxSize);

// Command code of a message; nothing when shorter than the 4-byte head.
std::optional<std::uint16_t> MessageCode(std::span<const std::byte> message);

// Requests as the service reads them: nothing when shorter than their size.
std::optional<TRegisterRequest> ParseRegisterRequest(std::span<const std::byte> message);
std::optional<TLoginRequest> ParseLoginRequest(std::span<const std::byte> message);
std::optional<TLoginRequest> ParseKeepAliveRequest(std::span<const std::byte> message);
std::optional<TLogoutMessage> ParseLogout(std::span<const std::byte> message);
std::optional<TServerListRequest> ParseServerListRequest(std::span<const std::byte> message);
std::optional<std::uint32_t> ParsePingReply(std::span<const std::byte> message);

// Replies and server messages as the client reads them: nothing when shorter
// than the minimum (such a reply counts as none).
std::optional<TRegisterReply> ParseRegisterReply(std::span<const std::byte> message);
std::optional<TLoginReply> ParseLoginReply(std::span<const std::byte> message);
std::optional<TKeepAliveReply> ParseKeepAliveReply(std::span<const std::byte> message);
// Reads the head and at most Count entries (raw text); entries missing from
// the message are not invented.
std::optional<TServerListReply> ParseServerListReply(std::span<const std::byte> message);
std::optional<TServerNotice> ParseServerNotice(std::span<const std::byte> message);
std::optional<TServerPing> ParseServerPing(std::span<const std::byte> message);

} // namespace ravix
