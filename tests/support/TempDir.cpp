/*
 * Creates a uniquely named folder under the system temp folder with mkdtemp, and on destruction
 * gives the owner full rights back before deleting it and everything inside.
 */
#include "support/TempDir.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace ravix::test {

TTempDir::TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ravix-test-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, so it needs a writable copy that ends in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    // A folder a test made unwritable must be writable again to be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace ravix::test
