/*
 * Builds a Debian package for tests by writing a control file and one payload file into a scratch
 * tree beside the target, running dpkg-deb over it, then deleting the tree.
 */
#include "support/DebPackage.h"

#include "platform/Shell.h"

#include <fstream>

namespace ravix::test {

bool BuildDebPackage(const std::filesystem::path& package, const std::string& version) {
    // The tree is named "<package>.root" and sits beside the package. Clearing it first keeps
    // files from an earlier run out of the new archive.
    const std::filesystem::path root = package.string() + ".root";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root / "DEBIAN", ec);
    std::filesystem::create_directories(root / "usr/share/ravix", ec);
    std::ofstream(root / "DEBIAN/control") << "Package: ravix\nVersion: " << version
                                           << "\nArchitecture: all\nMaintainer: Tests <tests@example.test>\n"
                                              "Description: update package of the tests\n";
    std::ofstream(root / "usr/share/ravix/release.txt") << version << "\n";
    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    options.Quiet = true;
    // --root-owner-group records every file as owned by root, whichever user runs the test.
    const auto status =
        SpawnProgram({"dpkg-deb", "--root-owner-group", "--build", root.string(), package.string()}, options);
    std::filesystem::remove_all(root, ec);
    // Success needs a spawn result, exit status 0 and an existing package file; the tree is
    // already removed at this point in every case.
    return status && *status == 0 && std::filesystem::is_regular_file(package);
}

} // namespace ravix::test
