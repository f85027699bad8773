/*
 * Keeps the list of leftover temporary files in memory behind one mutex and mirrors it in the list
 * file. Load replaces the memory list with the file's lines. Add appends and rewrites the file.
 * Sweep walks the entries, deletes each file nobody holds under a flock, and rewrites the file
 * only when an entry left the list. Every rewrite goes through SaveLocked, which each caller
 * invokes with the mutex already held. FileIsLocked detects another holder by trying a
 * non-blocking exclusive flock itself.
 */
#include "app/TempFileCleaner.h"

#include "core/IOFileDescriptor.h"
#include "platform/TextCodec.h"

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace ravix {

TTempFileList::TTempFileList(std::filesystem::path listFile) : fileName_(std::move(listFile)) {}

void TTempFileList::Load() {
    std::ifstream in(fileName_, std::ios::binary);
    if (!in) {
        return;
    }
    // The file is read whole and split on LF, and a CR before the LF is dropped, so both CR LF and
    // bare LF lines load. A last line with no line end is still taken, because end then becomes
    // text.size().
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(AnsiToUtf8(line));
        }
        start = end + 1;
    }
    // The lock is held only to swap in the parsed list, not while reading the file. A file that
    // cannot be opened leaves the previous list as it was.
    const std::lock_guard lock(mutex_);
    list_ = std::move(lines);
}

void TTempFileList::Add(const std::string& path) {
    const std::lock_guard lock(mutex_);
    list_.push_back(path);
    SaveLocked();
}

int TTempFileList::Sweep() {
    const std::lock_guard lock(mutex_);
    int removed = 0;
    // Walking from the back lets erase remove entry i without shifting the indices still to be
    // visited.
    for (std::size_t i = list_.size(); i-- > 0;) {
        const std::filesystem::path path(list_[i]);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as existing and is
        // itself removed. A path whose status cannot be read counts as gone.
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        bool gone = !exists;
        if (exists && !FileIsLocked(path)) {
            // A failed delete leaves gone false, so the entry stays for a later sweep.
            gone = std::filesystem::remove(path, ec) && !ec;
        }
        if (gone) {
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
        }
    }
    if (removed > 0) {
        SaveLocked();
    }
    return removed;
}

std::vector<std::string> TTempFileList::Entries() const {
    const std::lock_guard lock(mutex_);
    return list_;
}

void TTempFileList::SaveLocked() const {
    std::string text;
    for (const std::string& line : list_) {
        text += Utf8ToAnsi(line);
        text += "\r\n";
    }
    // A new file beside the old one, renamed over it: a crash never leaves half a list.
    std::filesystem::path temp = fileName_;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            return;
        }
    }
    std::error_code ec;
    // If the rename fails, the old list file stays as it was and the .new file is left beside it.
    std::filesystem::rename(temp, fileName_, ec);
}

// A file that cannot be opened counts as unlocked, and this includes a symlink, refused by
// O_NOFOLLOW. Sweep then tries to delete it.
bool FileIsLocked(const std::filesystem::path& path) {
    TIOFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.IsOpen()) {
        return false;
    }
    // The probe succeeds only when no other open file description holds a conflicting flock. A
    // lock it does get is released at once.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return true;
    }
    ::flock(fd.Get(), LOCK_UN);
    return false;
}

} // namespace ravix
