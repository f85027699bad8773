/*
 * Orders package version strings by Debian's rules, and reads a .deb file's Version field by
 * running dpkg-deb. A version splits into epoch, upstream and revision. Epochs compare as numbers;
 * the other two parts compare by alternating runs of non-digits and digits. The update check
 * chains both steps: it reads the package's version, hands it back through the out parameter, and
 * reports whether it sorts strictly above the running version.
 */
#include "platform/PackageVersion.h"

#include "platform/Shell.h"

#include <cctype>

namespace ravix {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character's weight among non-digits; the end of the text weighs 0.
int Order(std::string_view text, std::size_t at) {
    if (at >= text.size() || IsDigit(text[at])) {
        return 0;
    }
    const char c = text[at];
    if (IsAlpha(c)) {
        return static_cast<unsigned char>(c);
    }
    // '~' weighs below the end of the text, so "1.0~rc1" sorts before "1.0": after the common
    // "1.0", the left side weighs -1 against 0.
    if (c == '~') {
        return -1;
    }
    // Other punctuation weighs above every letter: '+' gives 299 against 97 for 'a', so "1.0a"
    // sorts before "1.0+".
    return static_cast<unsigned char>(c) + 256;
}

int ComparePart(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // A position that is a digit or past the end weighs 0 here, so a shorter non-digit run
        // ends before any letter.
        while ((i < a.size() && !IsDigit(a[i])) || (j < b.size() && !IsDigit(b[j]))) {
            const int ac = Order(a, i);
            const int bc = Order(b, j);
            if (ac != bc) {
                return ac - bc;
            }
            ++i;
            ++j;
        }
        // Leading zeros do not count, so "007" equals "7".
        while (i < a.size() && a[i] == '0') {
            ++i;
        }
        while (j < b.size() && b[j] == '0') {
            ++j;
        }
        // Digit runs of equal length are decided by the first differing digit; only the sign of
        // the result carries the order.
        int firstDifference = 0;
        while (i < a.size() && j < b.size() && IsDigit(a[i]) && IsDigit(b[j])) {
            if (firstDifference == 0) {
                firstDifference = a[i] - b[j];
            }
            ++i;
            ++j;
        }
        // A run that is longer once its zeros are dropped is the larger number, so "1.10" beats
        // "1.9".
        if (i < a.size() && IsDigit(a[i])) {
            return 1;
        }
        if (j < b.size() && IsDigit(b[j])) {
            return -1;
        }
        if (firstDifference != 0) {
            return firstDifference;
        }
    }
    return 0;
}

struct TVersionParts {
    unsigned long long Epoch = 0;
    std::string_view Upstream;
    std::string_view Revision;
};

TVersionParts Split(std::string_view text) {
    TVersionParts parts;
    // The epoch is the digits before the first colon, read until a non-digit; "2:1.0-3" gives
    // epoch 2, upstream "1.0" and revision "3".
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        for (const char c : text.substr(0, colon)) {
            if (!IsDigit(c)) {
                break;
            }
            parts.Epoch = parts.Epoch * 10 + static_cast<unsigned>(c - '0');
        }
        text.remove_prefix(colon + 1);
    }
    // The last hyphen splits off the revision, so "1.0-rc-2" gives upstream "1.0-rc" and revision
    // "2"; with no hyphen the revision is empty.
    if (const std::size_t dash = text.rfind('-'); dash != std::string_view::npos) {
        parts.Revision = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    parts.Upstream = text;
    return parts;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

int CompareVersions(std::string_view a, std::string_view b) {
    const TVersionParts left = Split(Trimmed(a));
    const TVersionParts right = Split(Trimmed(b));
    if (left.Epoch != right.Epoch) {
        return left.Epoch < right.Epoch ? -1 : 1;
    }
    if (const int upstream = ComparePart(left.Upstream, right.Upstream); upstream != 0) {
        return upstream;
    }
    return ComparePart(left.Revision, right.Revision);
}

std::optional<std::string> DebPackageVersion(const std::filesystem::path& package) {
    std::error_code ec;
    // Absolute, so that the path can never read as an option of dpkg-deb.
    const std::filesystem::path file = std::filesystem::absolute(package, ec).lexically_normal();
    // is_regular_file follows symbolic links; anything else, or an error, gives nothing without
    // starting dpkg-deb.
    if (ec || !std::filesystem::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    std::string output;
    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    options.Output = &output;
    const std::optional<int> status =
        SpawnProgram({"dpkg-deb", "--field", file.string(), "Version"}, options);
    // Trimming drops the newline after the printed field.
    const std::string_view version = Trimmed(output);
    // One line of printable text, as a control field's value is.
    if (!status || *status != 0 || version.empty() ||
        version.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(version);
}

TUpdateVersionCheck CheckUpdateVersion(const std::filesystem::path& package, std::string_view runningVersion,
                                       std::string& found) {
    const std::optional<std::string> version = DebPackageVersion(package);
    if (!version) {
        // Clearing it keeps a value from an earlier call from being taken as this package's
        // version.
        found.clear();
        return TUpdateVersionCheck::Unreadable;
    }
    found = *version;
    // Only a strictly higher version counts as newer; an equal one gives NotNewer.
    return CompareVersions(*version, runningVersion) > 0 ? TUpdateVersionCheck::Newer
                                                         : TUpdateVersionCheck::NotNewer;
}

} // namespace ravix
