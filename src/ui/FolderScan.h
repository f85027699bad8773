#pragma once

// The walk that shares the media files of a folder tree. It runs on a thread
// of its own and can be stopped; the system's own folders, hidden folders and
// files, and folders named temp… are passed over. Symbolic links are not
// followed: they would lead out of the chosen folder, or to a place met anyway.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravix::ui {

inline constexpr std::int64_t kScanMinFileSize = 204'800;
inline constexpr std::size_t kScanMaxNameLength = 50;
inline constexpr int kScanMaxDepth = 100;

// Whether a file's extension (any letter case) is one of the media kinds shared.
bool IsScannedExtension(std::string_view fileName);
// Whether a folder below the chosen one is passed over: the system's folders,
// hidden ones, and those whose name begins with "temp" (any letter case).
bool IsExcludedFolder(const std::filesystem::path& folder);

struct TScanProgress {
    std::atomic<std::int64_t> Total{0};   // files anywhere below the folder
    std::atomic<std::int64_t> Visited{0}; // files looked at so far
    std::atomic<std::int64_t> Added{0};   // files accepted
    std::atomic<bool> Done{false};
};

// Counts the files, then walks the tree and calls `accept` (on the calling
// thread) for every media file of at least kScanMinFileSize bytes whose name has
// at most kScanMaxNameLength characters. Stops early when `stop` is set.
void ScanMediaFolder(const std::filesystem::path& root, const std::function<void(const std::string&)>& accept,
                     TScanProgress& progress, const std::atomic<bool>& stop);

} // namespace ravix::ui
