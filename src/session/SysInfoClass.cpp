#include "session/SysInfoClass.h"

#include "platform/MachineInfo.h"

#include <cstring>
#include <string>

namespace ravix {

namespace {

template <typename T>
std::byte* Put(std::byte* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFU);
    }
    return at + sizeof(T);
}

template <typename T>
const std::byte* Get(const std::byte* at, T& value) {
    value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(at[i])) << (8 * i)));
    }
    return at + sizeof(T);
}

// Addresses lie in memory in network order and travel as they lie.
std::byte* PutIP(std::byte* at, std::uint32_t ip) {
    std::memcpy(at, &ip, 4);
    return at + 4;
}

const std::byte* GetIP(const std::byte* at, std::uint32_t& ip) {
    std::memcpy(&ip, at, 4);
    return at + 4;
}

} // namespace

std::array<std::byte, TIdentityBlock::kSize> TIdentityBlock::Pack() const {
    std::array<std::byte, kSize> bytes{};
    std::byte* at = bytes.data();
    at = Put(at, UserID);
    at = PutIP(at, ExternalIP);
    at = Put(at, ExternalPort);
    at = PutIP(at, LocalIP);
    at = Put(at, LocalPort);
    at = PutIP(at, Netmask);
    at = PutIP(at, CmdServerIP);
    at = Put(at, CmdServerPort);
    Put(at, Build);
    return bytes;
}

TIdentityBlock TIdentityBlock::Unpack(std::span<const std::byte, kSize> bytes) {
    TIdentityBlock block;
    const std::byte* at = bytes.data();
    at = Get(at, block.UserID);
    at = GetIP(at, block.ExternalIP);
    at = Get(at, block.ExternalPort);
    at = GetIP(at, block.LocalIP);
    at = Get(at, block.LocalPort);
    at = GetIP(at, block.Netmask);
    at = GetIP(at, block.CmdServerIP);
    at = Get(at, block.CmdServerPort);
    Get(at, block.Build);
    return block;
}

TSHA1Digest ComputeMachineID(std::string_view diskSerial, std::string_view adapterText) {
    std::string text(diskSerial);
    text.append(adapterText);
    return SHA1String(text);
}

TSHA1Digest LocalMachineID() {
    return ComputeMachineID(DiskSerialNumber(), AdapterAddressText());
}

TSHA1Digest InstallationMachineID(const TSHA1Digest& machine, std::string_view dataFolder) {
    std::string text = DigestToHex(machine);
    text += '\n';
    text.append(dataFolder);
    return SHA1String(text);
}

TIdentityBlock TSysInfo::Block() const {
    const std::lock_guard lock(mutex_);
    return block_;
}

void TSysInfo::SetBlock(const TIdentityBlock& block) {
    const std::lock_guard lock(mutex_);
    block_ = block;
}

std::array<std::byte, TIdentityBlock::kSelfInfoSize> TSysInfo::SelfInfo() const {
    TIdentityBlock block = Block();
    if (block.LocalIP == 0) {
        block.LocalIP = block.ExternalIP;
        block.LocalPort = block.ExternalPort;
    }
    std::array<std::byte, TIdentityBlock::kSelfInfoSize> bytes{};
    const auto packed = block.Pack();
    std::memcpy(bytes.data(), packed.data(), packed.size());
    bytes[TIdentityBlock::kSize] = static_cast<std::byte>(NATType());
    return bytes;
}

TSHA1Digest TSysInfo::MachineID() const {
    const std::lock_guard lock(mutex_);
    return machineID_;
}

void TSysInfo::SetMachineID(const TSHA1Digest& id) {
    const std::lock_guard lock(mutex_);
    machineID_ = id;
}

} // namespace ravix
