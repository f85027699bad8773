/*
 * Derives the two machine facts by walking sysfs-style folders under a given root: block devices
 * for a disk serial, and net interfaces for a hardware address. Both walks list a folder's entries
 * in sorted name order and take the first entry that passes their filters. Each attribute file
 * goes through the same bounded reader and has its blanks stripped. The disk walk stops at the
 * first physical disk even when that disk has no serial, and then falls back to the machine-id
 * file.
 */
#include "platform/MachineInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace ravix {

namespace {

constexpr std::string_view kNoAdapter = "00-00-00-00-00-00";
constexpr unsigned kLoopbackFlag = 0x8; // IFF_LOOPBACK
// Attribute files are read up to this many bytes; anything beyond is dropped.
constexpr std::size_t kMaxSysfsText = 4096;

std::string Trim(std::string_view text) {
    // NUL bytes count as blank too, so a newline-terminated or NUL-padded attribute trims down to
    // its text.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The result is empty only when the file cannot be opened; an empty file gives an empty
    // string, and each caller's own checks deal with that.
    if (!in) {
        return std::nullopt;
    }
    std::string text(kMaxSysfsText, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::vector<std::filesystem::path> SortedEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    // A missing folder or an error while iterating ends the walk with the entries gathered so far,
    // with no exception; the sort then puts them in name order, e.g. sda before sdb before vdb.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool IsVirtualDisk(const std::string& name) {
    // This is a prefix match on the device name: "loop0", "dm-1", "zram0" and "sr0" are skipped,
    // while "sda" and "nvme0n1" are kept.
    for (const std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr", "fd"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The serial of one disk: the serial attribute (NVMe, virtio, some SCSI), or
// the unit serial number page (VPD 0x80) that SCSI and SATA disks expose.
std::string SerialOfDisk(const std::filesystem::path& disk) {
    for (const auto& file : {disk / "device" / "serial", disk / "serial"}) {
        if (const auto text = ReadSmallFile(file)) {
            if (auto serial = Trim(*text); !serial.empty()) {
                return serial;
            }
        }
    }
    if (const auto page = ReadSmallFile(disk / "device" / "vpd_pg80")) {
        // Page code 0x80, then a 16-bit big-endian length, then the text.
        if (page->size() >= 4 && static_cast<unsigned char>((*page)[1]) == 0x80) {
            // Example: length bytes 0x00 0x14 give 20. substr stops at the end of the page, so a
            // length larger than the bytes read just takes the rest.
            const std::size_t length =
                (static_cast<unsigned char>((*page)[2]) << 8U) | static_cast<unsigned char>((*page)[3]);
            return Trim(std::string_view(*page).substr(4, length));
        }
    }
    return {};
}

bool IsZeroAddress(std::string_view text) {
    // An empty text also passes, so an adapter with a blank address file is skipped like an
    // all-zero one.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == ':'; });
}

// "aa:bb:cc:dd:ee:ff" into "AA-BB-CC-DD-EE-FF"; nothing for any other text.
std::optional<std::string> AdapterText(std::string_view mac) {
    if (mac.size() != 17) {
        return std::nullopt;
    }
    std::string text;
    // Indices 2, 5, 8, 11 and 14 must be colons and become hyphens; the rest must be hex digits
    // and are upper-cased, so "00:1a:2b:3c:4d:5e" gives "00-1A-2B-3C-4D-5E".
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':') {
                return std::nullopt;
            }
            text.push_back('-');
        } else {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
                return std::nullopt;
            }
            text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return text;
}

} // namespace

std::string DiskSerialNumber(const std::filesystem::path& sysRoot,
                             const std::filesystem::path& machineIdFile) {
    for (const auto& disk : SortedEntries(sysRoot / "block")) {
        std::error_code ec;
        // An error from exists counts as no device, so the entry is skipped.
        if (IsVirtualDisk(disk.filename().string()) || !std::filesystem::exists(disk / "device", ec)) {
            continue;
        }
        // Only the first physical disk counts, whether or not it tells its serial.
        if (auto serial = SerialOfDisk(disk); !serial.empty()) {
            return serial;
        }
        break;
    }
    // This is reached when there is no physical disk, or when the first one gave an empty serial;
    // an unreadable machine-id file leaves the result empty.
    if (const auto text = ReadSmallFile(machineIdFile)) {
        return Trim(*text);
    }
    return {};
}

std::string AdapterAddressText(const std::filesystem::path& sysRoot) {
    for (const auto& adapter : SortedEntries(sysRoot / "class" / "net")) {
        if (adapter.filename() == "lo") {
            continue;
        }
        if (const auto flags = ReadSmallFile(adapter / "flags")) {
            // strtoul with base 16 accepts a leading 0x. For example, 0x1003 has bit 0x8 clear and
            // the adapter is kept, while 0x9 has it set and the adapter is skipped. Unparsable
            // text gives 0, so it is not loopback, and an unreadable flags file skips this test.
            const unsigned long value = std::strtoul(Trim(*flags).c_str(), nullptr, 16);
            if ((value & kLoopbackFlag) != 0) {
                continue;
            }
        }
        const auto address = ReadSmallFile(adapter / "address");
        if (!address) {
            continue;
        }
        const std::string mac = Trim(*address);
        if (IsZeroAddress(mac)) {
            continue;
        }
        // An address of any other length or shape fails here, and the walk moves on to the next
        // adapter.
        if (auto text = AdapterText(mac)) {
            return *text;
        }
    }
    return std::string(kNoAdapter);
}

} // namespace ravix
