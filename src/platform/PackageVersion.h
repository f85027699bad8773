#pragma once

// The version an update package carries, read before the package is handed to
// the desktop's installer: a signature vouches for the bytes, not for the
// package being newer, so an old signed package could otherwise take the
// program back to a release with known faults.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravix {

// Debian's ordering of versions ("[epoch:]upstream[-revision]"): below 0 when
// `a` is older than `b`, 0 when they are the same version, above 0 when newer.
// In each part, runs of non-digits compare character by character, '~' before
// everything (even the end), letters before other characters; runs of digits
// compare as numbers.
int CompareVersions(std::string_view a, std::string_view b);

// The Version field of a Debian package's control file, as dpkg-deb reads it;
// nothing when `package` is not such a package or no dpkg-deb is present.
std::optional<std::string> DebPackageVersion(const std::filesystem::path& package);

enum class TUpdateVersionCheck {
    Newer,      // the package is newer than the running program
    NotNewer,   // the same version or an older one
    Unreadable, // the package tells no version
};

// `package` against the running program's `runningVersion`; `found` gets the
// package's version when it tells one.
TUpdateVersionCheck CheckUpdateVersion(const std::filesystem::path& package, std::string_view runningVersion,
                                       std::string& found);

} // namespace ravix
