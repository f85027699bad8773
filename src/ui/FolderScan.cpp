/*
 * Walks a folder tree twice with one walker. The first pass counts files into Total; the second
 * checks each regular file, hands accepted media files to the callback, and updates Visited and
 * Added. The walker records each folder it enters by canonical path. So a folder reached by two
 * names is walked once, and nothing outside the canonical root is entered. That record is cleared
 * between the passes so the second pass sees the same folders. Both passes skip symbolic links,
 * excluded folders and anything deeper than kScanMaxDepth, and check the stop flag at each entry.
 */
#include "ui/FolderScan.h"

#include "core/AsciiText.h"

#include <QString>
#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <system_error>

namespace ravix::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 16> kExtensions = {".mp3", ".mp4", ".wma",  ".voc", ".mov",  ".mkv",
                                                          ".avi", ".rm",  ".rmvb", ".asf", ".mpeg", ".mpg",
                                                          ".wmv", ".3gp", ".flv",  ".swf"};
constexpr std::array<std::string_view, 7> kSystemFolders = {"/proc", "/sys", "/dev", "/run",
                                                            "/tmp",  "/usr", "/boot"};

// Compares whole path components: root /a/b holds /a/b/c but not /a/bc, since b and bc differ as
// components.
bool Inside(const fs::path& path, const fs::path& root) {
    const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

class TWalker {
public:
    TWalker(fs::path root, const std::function<void(const std::string&)>& accept, TScanProgress& progress,
            const std::atomic<bool>& stop)
        : root_(std::move(root)), accept_(accept), progress_(progress), stop_(stop) {}

    // Every directory entry this walk enters, once; false for one outside the root or seen before.
    bool Enter(const fs::path& folder) {
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        // Fails when the path cannot be resolved, when it lies outside the root, or when its
        // canonical path is already in entered_.
        return !ec && Inside(real, root_) && entered_.insert(real).second;
    }

    void Walk(const fs::path& folder, int depth, bool count) {
        std::error_code ec;
        // Folders denied by permission yield no entries instead of an error; any other error ends
        // only this folder's loop.
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end && !stop_.load(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            std::error_code typeError;
            // Whatever a link inside the folder names is met at its own place;
            // one that leads out is not followed.
            if (entry.is_symlink(typeError)) {
                continue;
            }
            if (entry.is_directory(typeError)) {
                if (depth < kScanMaxDepth && !IsExcludedFolder(entry.path()) && Enter(entry.path())) {
                    Walk(entry.path(), depth + 1, count);
                }
                continue;
            }
            if (!entry.is_regular_file(typeError)) {
                continue;
            }
            // The counting pass counts every regular file, media or not, in the same folders the
            // second pass enters.
            if (count) {
                ++progress_.Total;
                continue;
            }
            ++progress_.Visited;
            if (name.starts_with('.') || !IsScannedExtension(name)) {
                continue;
            }
            const std::uintmax_t size = entry.file_size(typeError);
            // Length is counted in UTF-16 units of the name read as UTF-8, so a 60-character name
            // is skipped; so is a file whose size cannot be read.
            if (typeError || size < static_cast<std::uintmax_t>(kScanMinFileSize) ||
                static_cast<std::size_t>(QString::fromStdString(name).size()) > kScanMaxNameLength) {
                continue;
            }
            accept_(entry.path().string());
            ++progress_.Added;
        }
    }

    void Reset() { entered_.clear(); }

private:
    fs::path root_;
    const std::function<void(const std::string&)>& accept_;
    TScanProgress& progress_;
    const std::atomic<bool>& stop_;
    std::set<fs::path> entered_;
};

} // namespace

bool IsScannedExtension(std::string_view fileName) {
    // The last dot decides: "clip.tar.MP4" gives ".mp4" and is accepted, while a name without a
    // dot is not.
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string ext = LowerAsciiText(fileName.substr(dot));
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool IsExcludedFolder(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (name.starts_with('.') || LowerAsciiText(name).starts_with("temp")) {
        return true;
    }
    std::error_code ec;
    // Compared after resolving what exists of the path, or as given when that fails. Only an exact
    // match with a listed folder excludes it, so subfolders below a root of /usr/local are still
    // walked.
    const fs::path real = fs::weakly_canonical(folder, ec);
    const std::string text = (ec ? folder : real).string();
    return std::find(kSystemFolders.begin(), kSystemFolders.end(), text) != kSystemFolders.end();
}

void ScanMediaFolder(const fs::path& root, const std::function<void(const std::string&)>& accept,
                     TScanProgress& progress, const std::atomic<bool>& stop) {
    std::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    if (!ec) {
        TWalker walker(real, accept, progress, stop);
        // The root is registered first so a path leading back to it is not walked again;
        // IsExcludedFolder never tests the root itself.
        walker.Enter(root);
        walker.Walk(root, 0, true);
        // Clearing lets the second pass enter the folders the first pass marked.
        walker.Reset();
        walker.Enter(root);
        walker.Walk(root, 0, false);
    }
    // Set even when the root cannot be resolved, so whoever polls Done stops waiting.
    progress.Done = true;
}

} // namespace ravix::ui
