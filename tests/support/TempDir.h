#pragma once

#include <filesystem>

namespace ravix::test {

// A fresh folder under the system temp folder, removed with everything in it
// when the owner goes away.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path of `relative` inside the folder (nothing is created).
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

} // namespace ravix::test
