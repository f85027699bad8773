/*
 * Resolves the program's per-user folders: home, XDG config, data and downloads. The data folder
 * is taken, in order, from the override set by SetAppDataDirOverride, RAVIX_HOME,
 * XDG_DATA_HOME/Ravix or ~/.local/share/Ravix, and AppDataDir creates it on every call. The
 * download folder comes from the last XDG_DOWNLOAD_DIR line of user-dirs.dirs, then the
 * environment variable, then ~/Downloads. Having no home for the data folder, or a folder that
 * cannot be made, raises EAppPaths; the other look-ups return an empty path instead.
 */
#include "platform/AppPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// An empty Folder means no override; Mutex guards it because AppDataDir and SetAppDataDirOverride
// may run on different threads.
struct TDataDirOverride {
    std::mutex Mutex;
    fs::path Folder;
};

TDataDirOverride& DataDirOverride() {
    static TDataDirOverride state;
    return state;
}

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// XDG variables holding a relative path are invalid and count as unset.
std::optional<fs::path> AbsoluteEnv(const char* name) {
    auto value = Env(name);
    // Env never returns an empty string, so front() always has a character to test.
    if (!value || value->front() != '/') {
        return std::nullopt;
    }
    return fs::path(*value);
}

// Creates the missing folders of `folder` with mode 0700.
void MakeFolders(const fs::path& folder) {
    fs::path partial;
    // Walks the path one part at a time, so "/a/b" tries "/", "/a" and "/a/b". A part that already
    // exists fails mkdir but passes is_directory and is kept as it is.
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        // errno is saved first because is_directory may overwrite it before the message is built.
        const int error = errno;
        std::error_code ec;
        if (!fs::is_directory(partial, ec)) {
            throw EAppPaths("cannot create the folder " + partial.string() + ": " +
                            std::generic_category().message(error));
        }
    }
}

fs::path ResolveDataDir() {
    {
        auto& state = DataDirOverride();
        // The lock is released at the end of this block, before the environment look-ups.
        const std::lock_guard lock(state.Mutex);
        if (!state.Folder.empty()) {
            return state.Folder;
        }
    }
    if (auto home = Env("RAVIX_HOME")) {
        // A relative RAVIX_HOME is resolved against the current working folder.
        return fs::absolute(*home);
    }
    if (auto data = AbsoluteEnv("XDG_DATA_HOME")) {
        return *data / "Ravix";
    }
    const fs::path home = HomeDir();
    if (home.empty()) {
        throw EAppPaths("no home folder is known for the data folder");
    }
    return home / ".local" / "share" / "Ravix";
}

// One word of a shell assignment as xdg-user-dirs-update writes it: in double
// quotes with \ escaping $ ` " and \, or bare with \ escaping any character.
std::optional<std::string> DecodeShellWord(std::string_view word) {
    std::string out;
    if (!word.empty() && word.front() == '"') {
        std::size_t i = 1;
        // An escape is honoured only before $ ` " or \, so "a\nb" keeps both the backslash and the
        // n.
        for (; i < word.size() && word[i] != '"'; ++i) {
            if (word[i] == '\\' && i + 1 < word.size() &&
                std::string_view("$`\"\\").find(word[i + 1]) != std::string_view::npos) {
                ++i;
            }
            out.push_back(word[i]);
        }
        // The loop ran to the end without meeting a closing quote.
        if (i == word.size()) {
            return std::nullopt; // no closing quote
        }
        return out;
    }
    // A bare word stops at the first space or tab. A backslash as the last character is kept as it
    // is.
    for (std::size_t i = 0; i < word.size() && word[i] != ' ' && word[i] != '\t'; ++i) {
        if (word[i] == '\\' && i + 1 < word.size()) {
            ++i;
        }
        out.push_back(word[i]);
    }
    return out;
}

// The folder an XDG_DOWNLOAD_DIR value names: "$HOME/…" or an absolute path.
std::optional<fs::path> UserDirValue(std::string_view raw) {
    const bool quoted = !raw.empty() && raw.front() == '"';
    std::string_view body = quoted ? raw.substr(1) : raw;
    for (const std::string_view prefix : {std::string_view("$HOME"), std::string_view("${HOME}")}) {
        if (body.substr(0, prefix.size()) != prefix) {
            continue;
        }
        const std::string_view rest = body.substr(prefix.size());
        // Only a bare "$HOME" or one followed by / or a quote counts. For "$HOMEDIR/x" the loop
        // breaks and the raw text decodes to a value without a leading /, which is refused.
        if (!rest.empty() && rest.front() != '/' && rest.front() != '"') {
            break; // another variable such as $HOMEDIR
        }
        // The quote removed earlier is put back so DecodeShellWord sees the same quoting.
        // "$HOME/Downloads" in quotes becomes "/Downloads" and is joined to the home, giving
        // /home/u/Downloads.
        std::string word = quoted ? "\"" : "";
        word.append(rest);
        const auto decoded = DecodeShellWord(word);
        const fs::path home = HomeDir();
        if (!decoded || home.empty()) {
            return std::nullopt;
        }
        return fs::path(home.string() + *decoded);
    }
    const auto decoded = DecodeShellWord(raw);
    if (!decoded || decoded->empty() || decoded->front() != '/') {
        return std::nullopt;
    }
    return fs::path(*decoded);
}

} // namespace

fs::path HomeDir() {
    if (auto home = Env("HOME")) {
        return fs::path(*home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no limit, so 16384 bytes is used instead.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return {};
}

fs::path XdgConfigHome() {
    if (auto config = AbsoluteEnv("XDG_CONFIG_HOME")) {
        return *config;
    }
    const fs::path home = HomeDir();
    return home.empty() ? fs::path() : home / ".config";
}

fs::path AppDataDir() {
    fs::path folder = ResolveDataDir();
    MakeFolders(folder);
    return folder;
}

void SetAppDataDirOverride(const fs::path& folder) {
    auto& state = DataDirOverride();
    const std::lock_guard lock(state.Mutex);
    state.Folder = folder.empty() ? fs::path() : fs::absolute(folder);
}

fs::path AppDataFile(std::string_view name) {
    return AppDataDir() / fs::path(name);
}

fs::path XdgDownloadDir() {
    const fs::path config = XdgConfigHome();
    std::ifstream file;
    if (!config.empty()) {
        file.open(config / "user-dirs.dirs");
    }
    std::optional<std::string> assigned;
    std::string line;
    constexpr std::string_view kName = "XDG_DOWNLOAD_DIR=";
    // When config is empty the file is never opened, getline fails at once and assigned stays
    // empty.
    while (std::getline(file, line)) {
        std::string_view text(line);
        // On an all-blank line find_first_not_of gives npos; the min turns this into the line's
        // length, so the whole line is removed.
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        if (text.substr(0, kName.size()) == kName) {
            assigned = std::string(text.substr(kName.size())); // a later assignment wins, as in a shell
        }
    }
    if (assigned) {
        if (auto folder = UserDirValue(*assigned)) {
            return *folder;
        }
    }
    if (auto folder = AbsoluteEnv("XDG_DOWNLOAD_DIR")) {
        return *folder;
    }
    const fs::path home = HomeDir();
    return home.empty() ? fs::path() : home / "Downloads";
}

} // namespace ravix
