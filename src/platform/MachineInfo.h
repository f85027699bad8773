#pragma once

// The two facts the machine identity is made of: the first disk's serial
// number and the first network adapter's hardware address. Both are read from
// sysfs; `root` lets tests point at a folder laid out like it.

#include <filesystem>
#include <string>

namespace ravix {

// The serial number of the first physical disk (block devices with a device
// behind them, in name order), surrounding blanks removed. When no disk tells
// its serial, the text of /etc/machine-id (trimmed); empty when neither exists.
std::string DiskSerialNumber(const std::filesystem::path& sysRoot = "/sys",
                             const std::filesystem::path& machineIdFile = "/etc/machine-id");

// The hardware address of the first non-loopback interface (in name order)
// with a non-zero 6-byte address, as six upper-case hex pairs joined by
// hyphens ("00-1A-2B-3C-4D-5E"); "00-00-00-00-00-00" when there is none.
std::string AdapterAddressText(const std::filesystem::path& sysRoot = "/sys");

} // namespace ravix
