/*
 * Packs the identity block into a fixed byte layout and back, derives machine identities from
 * SHA-1 hashes, and keeps one identity in a file of the data folder. ClientMachineID reads that
 * file first, falls back to a given earlier identity or to fresh random bytes, and writes the
 * result through a temporary file and a rename. TSysInfo keeps the current block and machine
 * identity behind one mutex. Each accessor copies them under the lock, and SelfInfo builds its
 * bytes from such a copy.
 */
#include "session/SysInfoClass.h"

#include "core/UniqueFd.h"
#include "platform/MachineInfo.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

// Writes the value low byte first whatever the host's byte order and returns the position after
// it, so the calls chain.
template <typename T>
std::byte* Put(std::byte* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFU);
    }
    return at + sizeof(T);
}

template <typename T>
const std::byte* Get(const std::byte* at, T& value) {
    // Starts from zero because the loop only ORs bytes in; the cast keeps each shifted byte in T.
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

// Fields go in the order Unpack reads them, so a field added to one must go to the same place in
// the other.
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

// The two texts are joined with no separator before hashing.
TSHA1Digest ComputeMachineID(std::string_view diskSerial, std::string_view adapterText) {
    std::string text(diskSerial);
    text.append(adapterText);
    return SHA1String(text);
}

TSHA1Digest LocalMachineID() {
    return ComputeMachineID(DiskSerialNumber(), AdapterAddressText());
}

// Hashes the hex form of the machine id, a newline and the folder, so two data folders on one
// machine give different ids.
TSHA1Digest InstallationMachineID(const TSHA1Digest& machine, std::string_view dataFolder) {
    std::string text = DigestToHex(machine);
    text += '\n';
    text.append(dataFolder);
    return SHA1String(text);
}

namespace {

// The kept identity, when the file is a regular file of this user holding one.
std::optional<TSHA1Digest> ReadKeptMachineID(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps the open from blocking on a FIFO before
    // fstat rejects it as not a regular file.
    const TUniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    std::array<char, 64> text{};
    const ssize_t got = ::read(fd.Get(), text.data(), text.size());
    // A single read of at most 64 bytes. Fewer than the 40 hex characters of a SHA-1 digest counts
    // as no kept identity.
    if (got < 40) {
        return std::nullopt;
    }
    std::string_view hex(text.data(), static_cast<std::size_t>(got));
    // Trims the newline that KeepMachineID writes, plus any carriage return or space, before the
    // text reaches HexToDigest.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
        hex.remove_suffix(1);
    }
    const TSHA1Digest id = HexToDigest(hex);
    if (IsZeroDigest(id)) {
        return std::nullopt;
    }
    // Someone loosened the mode: it is a secret again from now on.
    if ((info.st_mode & 077U) != 0) {
        // The result is ignored; the identity is returned whether or not the mode could be
        // tightened.
        static_cast<void>(::fchmod(fd.Get(), S_IRUSR | S_IWUSR));
    }
    return id;
}

// Written beside the file and renamed over it, so that a half-written or
// planted file (a link included: the rename replaces the link itself) never stays.
bool KeepMachineID(const std::filesystem::path& file, const TSHA1Digest& id) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The process id in the name keeps two processes from sharing one temporary file. A leftover
    // file of that name is removed first because O_EXCL would fail on it.
    const std::filesystem::path temp = file.string() + ".new" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    const std::string text = DigestToHex(id) + "\n";
    bool ok = false;
    {
        const TUniqueFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        // fsync runs before the rename, so the file that takes the real name holds the whole text.
        // The descriptor closes at the end of this block, before the rename.
        ok = fd.Get() >= 0 &&
             ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fsync(fd.Get()) == 0;
    }
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace

TSHA1Digest ClientMachineID(const std::filesystem::path& dataFolder,
                            const std::optional<TSHA1Digest>& earlier) {
    const std::filesystem::path file = dataFolder / kMachineIdFileName;
    // A readable kept identity wins over `earlier`, so once an identity is kept it stays the same.
    if (const std::optional<TSHA1Digest> kept = ReadKeptMachineID(file)) {
        return *kept;
    }
    TSHA1Digest id{};
    if (earlier && !IsZeroDigest(*earlier)) {
        id = *earlier;
    } else {
        // Draws again while IsZeroDigest holds, since the reader rejects such an id. A failing
        // generator throws instead of returning.
        do {
            if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
                throw std::runtime_error("no random bytes for the machine identity");
            }
        } while (IsZeroDigest(id));
    }
    // The id is returned even when saving fails, and a later call without an earlier id then draws
    // a new random one.
    static_cast<void>(KeepMachineID(file, id));
    return id;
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
    // When no local address is known, the external address and port take its place.
    if (block.LocalIP == 0) {
        block.LocalIP = block.ExternalIP;
        block.LocalPort = block.ExternalPort;
    }
    std::array<std::byte, TIdentityBlock::kSelfInfoSize> bytes{};
    const auto packed = block.Pack();
    std::memcpy(bytes.data(), packed.data(), packed.size());
    // The NAT type byte comes right after the packed block, at offset kSize.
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
