#pragma once

// A real Debian package built by dpkg-deb, as an update package would be.

#include <filesystem>
#include <string>

namespace ravix::test {

// Builds `package` (a .deb of package "ravix" at `version`, holding one small
// file) in a work folder beside it; false when dpkg-deb failed.
bool BuildDebPackage(const std::filesystem::path& package, const std::string& version);

} // namespace ravix::test
