#pragma once

// What the client knows about itself: the 28-byte identity block that the
// download engine keeps a byte copy of (with the NAT type behind it), and the
// machine identity sent with registration, log-in and keep-alive.

#include "core/SHA1.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravix {

// This program's build number and version text.
inline constexpr std::uint16_t ClientBuild = 1135;
inline constexpr std::string_view ClientVersion = "1.1.27.75";

// NAT types: 0 and 4 public, 1 to 3 behind NAT.
inline constexpr std::uint8_t kNATPublic = 0;
inline constexpr std::uint8_t kNATNoPublicAddress = 3;
constexpr bool IsBehindNAT(std::uint8_t natType) {
    return natType >= 1 && natType <= 3;
}

// Addresses in network order, ports in host order.
struct TIdentityBlock {
    static constexpr std::size_t kSize = 28;
    // The engine's copy: the block and the NAT type behind it.
    static constexpr std::size_t kSelfInfoSize = kSize + 1;

    std::uint32_t UserID = 0;
    std::uint32_t ExternalIP = 0;
    std::uint16_t ExternalPort = 0;
    std::uint32_t LocalIP = 0;
    std::uint16_t LocalPort = 0;
    std::uint32_t Netmask = 0;
    std::uint32_t CmdServerIP = 0;
    std::uint16_t CmdServerPort = 0;
    std::uint16_t Build = ClientBuild;

    [[nodiscard]] std::array<std::byte, kSize> Pack() const;
    [[nodiscard]] static TIdentityBlock Unpack(std::span<const std::byte, kSize> bytes);
    bool operator==(const TIdentityBlock&) const = default;
};

// SHA-1 of the disk serial text followed by the adapter address text.
TSHA1Digest ComputeMachineID(std::string_view diskSerial, std::string_view adapterText);
// The identity of this machine, from sysfs (MachineInfo).
TSHA1Digest LocalMachineID();
// The identity installations had before they kept one of their own: the
// machine's, told apart by the data folder. Every input is world-readable, so
// it is only ever kept for an installation that registered with it.
TSHA1Digest InstallationMachineID(const TSHA1Digest& machine, std::string_view dataFolder);

// The file in the data folder that keeps the client's machine identity: 40
// hexadecimal digits, readable by its owner alone (0600). The identity is the
// credential of the client's user id, so it is drawn at random, never derived.
inline constexpr const char* kMachineIdFileName = "MachineID.key";

// This installation's machine identity: the one kept in `dataFolder`, else
// `earlier` (the identity an installation registered with before it kept one),
// else 20 random bytes; a new one is kept there at once. A kept file that is
// not a regular file of this user is never read. When nothing can be kept the
// identity serves this run only.
TSHA1Digest ClientMachineID(const std::filesystem::path& dataFolder,
                            const std::optional<TSHA1Digest>& earlier);

class TSysInfo {
public:
    TSysInfo() = default;
    TSysInfo(const TSysInfo&) = delete;
    TSysInfo& operator=(const TSysInfo&) = delete;

    // The block as a whole, copied under the lock.
    [[nodiscard]] TIdentityBlock Block() const;
    void SetBlock(const TIdentityBlock& block);
    // Changes fields of the block in one step.
    template <typename F>
    void Update(F&& change) {
        const std::lock_guard lock(mutex_);
        change(block_);
    }

    [[nodiscard]] std::uint8_t NATType() const { return natType_.load(); }
    void SetNATType(std::uint8_t value) { natType_ = value; }

    // Block and NAT type as the engine's 29-byte copy. A local address still 0
    // is given as the external one (with the external port).
    [[nodiscard]] std::array<std::byte, TIdentityBlock::kSelfInfoSize> SelfInfo() const;

    [[nodiscard]] TSHA1Digest MachineID() const;
    void SetMachineID(const TSHA1Digest& id);

private:
    mutable std::mutex mutex_;
    TIdentityBlock block_;
    TSHA1Digest machineID_{};
    std::atomic<std::uint8_t> natType_ = kNATPublic;
};

} // namespace ravix
