/*
 * Writes and removes the freedesktop.org files that put the program in the session's autostart and
 * make it the default handler for its URL scheme. Entry text is built by DesktopExecLine and the
 * *EntryText helpers. EnsureFile writes it only when the content differs, and ReplaceFile renames
 * a temporary file over the target. mimeapps.list is handled as a list of lines: FindDefault
 * locates the [Default Applications] section and the scheme's key, and WithDefault or
 * WithoutDefault rebuild the text while keeping every other line. Paths are recomputed from the
 * XDG variables at every call.
 */
#include "platform/DesktopIntegration.h"

#include "core/AsciiText.h"
#include "platform/AppPaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Compared exactly, case included, against a trimmed line; any other spelling counts as a
// different section.
constexpr std::string_view kDefaultSection = "[Default Applications]";

// Drops spaces, tabs and CR, so files with CRLF line ends parse like LF files.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Returns nothing when the file cannot be opened or a read error occurs. An empty file gives an
// empty string, which callers handle like a missing one through value_or.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// write may write fewer bytes than asked, so the loop continues from where it stopped. EINTR is
// retried; any other error fails.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so
// readers see the old or the new file, never a part. A symbolic link (dotfile
// managers keep mimeapps.list as one) is written through: its target is replaced.
// An existing file keeps its mode; a new one gets 0644.
bool ReplaceFile(const fs::path& path, std::string_view text) {
    // The process id plus this counter keeps temporary names apart across processes and threads.
    // O_EXCL makes a clash fail instead of reusing a file.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        // weakly_canonical follows the whole chain of links, so the rename replaces the final file
        // and leaves the link in place. If the chain cannot be resolved, nothing is written.
        target = fs::weakly_canonical(path, ec);
        if (ec) {
            return false;
        }
    }
    // Errors are ignored here; a missing folder shows up when the temporary file cannot be opened.
    fs::create_directories(target.parent_path(), ec);
    struct stat original {};
    const bool hasOriginal = ::stat(target.c_str(), &original) == 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
    // st_mode.
    const mode_t mode = hasOriginal ? (original.st_mode & 07777) : 0644;
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1)));
    // O_NOFOLLOW refuses a link found at the temporary name, and O_EXCL never opens an existing
    // file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // The data is flushed before the rename, so the file that appears under the name already holds
    // the full text.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is never leaked, and its own
    // error also counts.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

// Writes the file only when its content differs.
bool EnsureFile(const fs::path& path, std::string_view text) {
    // Content identical to the current file skips the write.
    if (const auto current = ReadFile(path); current && *current == text) {
        return true;
    }
    return ReplaceFile(path, text);
}

// fs::remove reports no error for a missing file, so removing an absent entry counts as success.
bool RemoveFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
}

// Returns empty when the program cannot appear in an Exec line; SetAutoStart treats that as
// failure.
std::string AutoStartEntryText(std::string_view program) {
    const std::string exec = DesktopExecLine(program, "-m");
    if (exec.empty()) {
        return {};
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ravix\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n";
}

// %u is the field code that the desktop replaces with the URL. MimeType ties the entry to the
// scheme, and NoDisplay keeps it out of menus.
std::string UrlHandlerEntryText(std::string_view program) {
    const std::string exec = DesktopExecLine(program, "%u");
    if (exec.empty()) {
        return {};
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ravix\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(kUrlSchemeMimeType) + ";\n";
}

// ---- mimeapps.list --------------------------------------------------------------------------

std::vector<std::string> SplitLines(std::string_view text) {
    // A final line feed does not yield an empty last element, so JoinLines, which ends every line
    // with "\n", gives back the same text. "a\nb" becomes "a\nb\n".
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        lines.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Any line whose first non-blank character is '[' counts as a header, even without a closing ']'.
bool IsSectionHeader(std::string_view line) {
    const auto trimmed = Trim(line);
    return !trimmed.empty() && trimmed.front() == '[';
}

// The key of a "key=value" line; nothing for other lines.
std::optional<std::string_view> LineKey(std::string_view line) {
    // Lines starting with '#' are comments and have no key.
    const auto trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') {
        return std::nullopt;
    }
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return Trim(trimmed.substr(0, eq));
}

// Called only on lines that LineKey accepted, so the '=' is present.
std::string_view LineValue(std::string_view line) {
    const auto eq = line.find('=');
    return Trim(line.substr(eq + 1));
}

// Empty items from doubled or trailing ';' are dropped: "a.desktop;;b.desktop;" gives two items.
std::vector<std::string> SplitList(std::string_view value) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        const auto end = value.find(';', pos);
        const auto item =
            Trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (!item.empty()) {
            items.emplace_back(item);
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return items;
}

// Where the [Default Applications] section starts and ends (one past its last
// line) and where its key for `mime` is.
struct TDefaultSection {
    // Set to the index of the first [Default Applications] header. End is one past the section's
    // last line, and Key is the first line in it whose key matches.
    std::optional<std::size_t> Header;
    std::size_t End = 0;
    std::optional<std::size_t> Key;
};

// Only the first section with that header is searched, and only its first matching key is kept.
// MIME names compare without regard to ASCII case.
TDefaultSection FindDefault(const std::vector<std::string>& lines, std::string_view mime) {
    TDefaultSection found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!IsSectionHeader(lines[i])) {
            continue;
        }
        if (!found.Header && Trim(lines[i]) == kDefaultSection) {
            found.Header = i;
            // With no later header, the section runs to the end of the file.
            found.End = lines.size();
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (IsSectionHeader(lines[j])) {
                    found.End = j;
                    break;
                }
                const auto key = LineKey(lines[j]);
                if (!found.Key && key && SameTextAscii(*key, mime)) {
                    found.Key = j;
                }
            }
        }
    }
    return found;
}

// The handlers mimeapps.list names as default for `mime`, in order.
std::vector<std::string> DefaultHandlers(std::string_view text, std::string_view mime) {
    // Returns the handlers in file order, or none when the section or the key is missing.
    const auto lines = SplitLines(text);
    const auto section = FindDefault(lines, mime);
    if (!section.Key) {
        return {};
    }
    return SplitList(LineValue(lines[*section.Key]));
}

// `text` with `entry` as the only default for `mime`.
std::string WithDefault(std::string_view text, std::string_view mime, std::string_view entry) {
    auto lines = SplitLines(text);
    const auto section = FindDefault(lines, mime);
    // The new line lists only `entry`, with the trailing ';' that the files use, and replaces
    // every earlier handler for the type.
    std::string line = std::string(mime) + "=" + std::string(entry) + ";";
    if (section.Key) {
        lines[*section.Key] = std::move(line);
    } else if (section.Header) {
        // After the section's last non-blank line, so a blank line before the next section stays.
        std::size_t at = section.End;
        while (at > *section.Header + 1 && Trim(lines[at - 1]).empty()) {
            --at;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    } else {
        // Leaves a blank line before the new section unless the text is empty or already ends with
        // a blank line.
        if (!lines.empty() && !Trim(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.emplace_back(kDefaultSection);
        lines.push_back(std::move(line));
    }
    return JoinLines(lines);
}

// `text` without `entry` among the defaults for `mime`; the line goes when nothing is left in it.
std::string WithoutDefault(std::string_view text, std::string_view mime, std::string_view entry) {
    auto lines = SplitLines(text);
    const auto section = FindDefault(lines, mime);
    if (!section.Key) {
        // With no key the text is returned byte for byte, without JoinLines adding a final line
        // feed.
        return std::string(text);
    }
    auto items = SplitList(LineValue(lines[*section.Key]));
    // Exact, case-sensitive match of the entry name; every copy is removed.
    std::erase(items, std::string(entry));
    if (items.empty()) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*section.Key));
    } else {
        // The rebuilt line uses the caller's spelling of the MIME type and drops the original
        // spacing.
        std::string line = std::string(mime) + "=";
        for (const auto& item : items) {
            line += item + ";";
        }
        lines[*section.Key] = std::move(line);
    }
    return JoinLines(lines);
}

} // namespace

// Only an absolute value is used; a relative or empty $XDG_DATA_HOME falls back to the home
// folder.
fs::path XdgDataHome() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value != nullptr && *value == '/') {
        return fs::path(value);
    }
    const fs::path home = HomeDir();
    return home.empty() ? fs::path() : home / ".local" / "share";
}

fs::path AutoStartEntryPath() {
    const fs::path config = XdgConfigHome();
    return config.empty() ? fs::path() : config / "autostart" / "ravix.desktop";
}

fs::path UrlHandlerEntryPath() {
    const fs::path data = XdgDataHome();
    return data.empty() ? fs::path() : data / "applications" / fs::path(kUrlHandlerEntryName);
}

fs::path MimeAppsListPath() {
    const fs::path config = XdgConfigHome();
    return config.empty() ? fs::path() : config / "mimeapps.list";
}

// The first pass rejects control characters and decides whether quoting is needed; the second pass
// escapes. "/opt/my app/ravix" has a space, so with "%u" the result is "\"/opt/my app/ravix\" %u".
// Bytes of 0x80 and above count as plain, so UTF-8 names stay unquoted.
std::string DesktopExecLine(std::string_view program, std::string_view arguments) {
    if (program.empty()) {
        return {};
    }
    bool plain = true;
    for (const char c : program) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return {};
        }
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-_./+,:@").find(c) != std::string_view::npos || byte >= 0x80;
        plain = plain && safe;
    }
    // Inside double quotes ", `, $ and \ take a backslash; the entry's string
    // syntax then doubles every backslash, and % is written %% (field codes).
    std::string exec = plain ? "" : "\"";
    for (const char c : program) {
        if (c == '%') {
            // Doubled in both plain and quoted form, so a '%' in the path is never taken as a
            // field code.
            exec += "%%";
        } else if (c == '"' || c == '`' || c == '$') {
            exec += "\\\\"; // only met when quoting
            exec += c;
        } else if (c == '\\') {
            // One backslash for the quoting and one more for the string syntax, each doubled: four
            // in the entry text.
            exec += "\\\\\\\\";
        } else {
            exec += c;
        }
    }
    if (!plain) {
        exec += '"';
    }
    if (!arguments.empty()) {
        exec += ' ';
        exec += arguments;
    }
    return exec;
}

// An empty path means no config folder is known. Turning the entry off removes it, and a missing
// entry counts as done.
bool SetAutoStart(bool on, std::string_view program) {
    const fs::path entry = AutoStartEntryPath();
    if (entry.empty()) {
        return false;
    }
    if (!on) {
        return RemoveFile(entry);
    }
    const std::string text = AutoStartEntryText(program);
    return !text.empty() && EnsureFile(entry, text);
}

// Only existence is checked; an entry with different content still counts.
bool IsAutoStart() {
    const fs::path entry = AutoStartEntryPath();
    std::error_code ec;
    return !entry.empty() && fs::exists(entry, ec);
}

// The entry is written first. mimeapps.list is rewritten unless our entry is already the only
// default, so a list that has ours followed by others becomes ours alone.
bool AddUrlHandler(std::string_view program) {
    const fs::path entry = UrlHandlerEntryPath();
    const fs::path mimeApps = MimeAppsListPath();
    const std::string text = UrlHandlerEntryText(program);
    if (entry.empty() || mimeApps.empty() || text.empty() || !EnsureFile(entry, text)) {
        return false;
    }
    // A missing or unreadable mimeapps.list is taken as empty text, so the result holds just the
    // new section.
    const std::string current = ReadFile(mimeApps).value_or(std::string());
    const auto handlers = DefaultHandlers(current, kUrlSchemeMimeType);
    if (handlers.size() == 1 && handlers.front() == kUrlHandlerEntryName) {
        return true;
    }
    return ReplaceFile(mimeApps, WithDefault(current, kUrlSchemeMimeType, kUrlHandlerEntryName));
}

bool RemoveUrlHandler() {
    const fs::path entry = UrlHandlerEntryPath();
    const fs::path mimeApps = MimeAppsListPath();
    if (entry.empty() || mimeApps.empty()) {
        return false;
    }
    // The entry removal's result is kept, but mimeapps.list is still handled, so one failure does
    // not skip the other step.
    bool ok = RemoveFile(entry);
    if (const auto current = ReadFile(mimeApps)) {
        const auto handlers = DefaultHandlers(*current, kUrlSchemeMimeType);
        // The list is rewritten only when our entry is named, so another program's default stays
        // byte for byte.
        if (std::find(handlers.begin(), handlers.end(), kUrlHandlerEntryName) != handlers.end()) {
            ok = ReplaceFile(mimeApps, WithoutDefault(*current, kUrlSchemeMimeType, kUrlHandlerEntryName)) &&
                 ok;
        }
    }
    return ok;
}

// Requires the entry file and our entry first in the list. AddUrlHandler goes further and makes it
// the only one.
bool IsUrlHandlerRegistered() {
    const fs::path entry = UrlHandlerEntryPath();
    const fs::path mimeApps = MimeAppsListPath();
    std::error_code ec;
    if (entry.empty() || mimeApps.empty() || !fs::exists(entry, ec)) {
        return false;
    }
    const auto handlers = DefaultHandlers(ReadFile(mimeApps).value_or(std::string()), kUrlSchemeMimeType);
    return !handlers.empty() && handlers.front() == kUrlHandlerEntryName;
}

} // namespace ravix
