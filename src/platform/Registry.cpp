/*
 * Maps registry-style keys and values onto an INI file. A key path, normalised by NormalKey,
 * becomes a section name, and a value name becomes an INI key, with the empty name mapped to "@".
 * Typed reads and writes go through ReadRaw and WriteRaw, which reject the root key. The typed
 * layer adds the "dword:" or "sz:" prefix on write and checks it on read. Key-level queries walk
 * every section and act on those at or below the key, and the "At" methods split a value path once
 * and delegate.
 */
#include "platform/Registry.h"

#include "core/AsciiText.h"
#include "platform/AppPaths.h"

#include <charconv>
#include <cstdio>
#include <utility>

namespace ravix {
namespace {

constexpr std::string_view kDWordPrefix = "dword:";
constexpr std::string_view kStringPrefix = "sz:";

// "\Software\\Ravix\" -> "Software\Ravix"; empty for the root, which holds no values.
std::string NormalKey(std::string_view key) {
    std::string out;
    std::size_t pos = 0;
    // Each non-empty run between backslashes is appended, with one backslash between runs, so
    // leading, trailing and doubled backslashes vanish; letter case is kept, so folding happens
    // later, in InKey.
    while (pos < key.size()) {
        std::size_t end = key.find('\\', pos);
        if (end == std::string_view::npos) {
            end = key.size();
        }
        if (end > pos) {
            if (!out.empty()) {
                out.push_back('\\');
            }
            out.append(key.substr(pos, end - pos));
        }
        // When no backslash was found, end is key.size(), so pos passes the end and the loop
        // stops.
        pos = end + 1;
    }
    return out;
}

// An empty name and "@" reach the same INI key, the key's unnamed default value.
std::string_view ValueName(std::string_view name) {
    return name.empty() ? std::string_view("@") : name;
}

// True when `section` is `key` or one of its subkeys.
bool InKey(std::string_view section, std::string_view key) {
    const std::string normal = NormalKey(section);
    // `key` is already normalised by the caller; the section must be at least as long and, if
    // longer, continue with a backslash, so "Software\Ravix\Sub" lies inside "Software\Ravix" but
    // "Software\Ravix2" does not; the shared prefix is then compared with ASCII case folded.
    if (normal.size() < key.size() || (normal.size() > key.size() && normal[key.size()] != '\\')) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (LowerAscii(normal[i]) != LowerAscii(key[i])) {
            return false;
        }
    }
    return true;
}

// "SoftWare\Ravix\UID" gives key "SoftWare\Ravix" and name "UID"; a path without a backslash gives
// an empty key, which every reader and writer rejects as the root, and a trailing backslash gives
// an empty name, the "@" value.
std::pair<std::string_view, std::string_view> SplitValuePath(std::string_view valuePath) {
    const auto slash = valuePath.rfind('\\');
    if (slash == std::string_view::npos) {
        return {std::string_view(), valuePath};
    }
    return {valuePath.substr(0, slash), valuePath.substr(slash + 1)};
}

} // namespace

TRegistry::TRegistry() : TRegistry(AppDataFile(kFileName)) {}

TRegistry::TRegistry(std::filesystem::path fileName) : ini_(std::move(fileName)) {}

std::optional<std::string> TRegistry::ReadRaw(std::string_view key, std::string_view name) const {
    const std::string section = NormalKey(key);
    if (section.empty()) {
        return std::nullopt;
    }
    // No stored value holds a line break, so this default marks a missing value.
    constexpr std::string_view kMissing = "\n";
    std::string value = ini_.ReadString(section, ValueName(name), kMissing);
    if (value == kMissing) {
        return std::nullopt;
    }
    return value;
}

bool TRegistry::WriteRaw(std::string_view key, std::string_view name, std::string_view value) {
    const std::string section = NormalKey(key);
    return !section.empty() && ini_.WriteString(section, ValueName(name), value);
}

std::optional<std::uint32_t> TRegistry::ReadInteger(std::string_view key, std::string_view name) const {
    const auto raw = ReadRaw(key, name);
    // Only a value written as a DWORD reads as an integer; a string value or text without the
    // prefix gives nothing.
    if (!raw || raw->substr(0, kDWordPrefix.size()) != kDWordPrefix) {
        return std::nullopt;
    }
    const std::string_view digits = std::string_view(*raw).substr(kDWordPrefix.size());
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // Base-16 from_chars accepts either letter case; the digits must be one to eight long and fill
    // the rest of the text, and an out-of-range result is refused through ec, so "dword:0000002a"
    // reads 42 while "dword:2a " reads nothing.
    if (digits.empty() || digits.size() > 8 || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> TRegistry::ReadString(std::string_view key, std::string_view name) const {
    auto raw = ReadRaw(key, name);
    if (!raw || raw->substr(0, kStringPrefix.size()) != kStringPrefix) {
        return std::nullopt;
    }
    return raw->substr(kStringPrefix.size());
}

bool TRegistry::WriteInteger(std::string_view key, std::string_view name, std::uint32_t value) {
    char text[16];
    // %08x pads to eight lower-case digits, so 42 is stored as "dword:0000002a", the form
    // ReadInteger accepts; a 32-bit value never needs more than eight.
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(value));
    return WriteRaw(key, name, std::string(kDWordPrefix) + text);
}

bool TRegistry::WriteString(std::string_view key, std::string_view name, std::string_view value) {
    return WriteRaw(key, name, std::string(kStringPrefix).append(value));
}

bool TRegistry::DeleteValue(std::string_view key, std::string_view name) {
    const std::string section = NormalKey(key);
    return !section.empty() && ini_.DeleteKey(section, ValueName(name));
}

bool TRegistry::ValueExists(std::string_view key, std::string_view name) const {
    return ReadRaw(key, name).has_value();
}

bool TRegistry::KeyExists(std::string_view key) const {
    const std::string normal = NormalKey(key);
    if (normal.empty()) {
        return false;
    }
    // A key counts as existing when any section at or below it exists; InKey normalises each
    // section name, so one written with stray backslashes still matches.
    for (const auto& section : ini_.ReadSections()) {
        if (InKey(section, normal)) {
            return true;
        }
    }
    return false;
}

bool TRegistry::DeleteKey(std::string_view key) {
    const std::string normal = NormalKey(key);
    if (normal.empty()) {
        return false;
    }
    bool ok = true;
    for (const auto& section : ini_.ReadSections()) {
        if (InKey(section, normal)) {
            // The erase is written first so that && never skips it after an earlier failure: every
            // matching section is attempted, and ok ends false if any erase failed.
            ok = ini_.EraseSection(section) && ok;
        }
    }
    return ok;
}

// Missing, wrongly typed and malformed values all give defaultValue, so a caller cannot tell them
// from a stored value equal to the default.
std::uint32_t TRegistry::ReadIntegerAt(std::string_view valuePath, std::uint32_t defaultValue) const {
    const auto [key, name] = SplitValuePath(valuePath);
    return ReadInteger(key, name).value_or(defaultValue);
}

std::string TRegistry::ReadStringAt(std::string_view valuePath, std::string_view defaultValue) const {
    const auto [key, name] = SplitValuePath(valuePath);
    auto value = ReadString(key, name);
    return value ? std::move(*value) : std::string(defaultValue);
}

bool TRegistry::WriteIntegerAt(std::string_view valuePath, std::uint32_t value) {
    const auto [key, name] = SplitValuePath(valuePath);
    return WriteInteger(key, name, value);
}

bool TRegistry::WriteStringAt(std::string_view valuePath, std::string_view value) {
    const auto [key, name] = SplitValuePath(valuePath);
    return WriteString(key, name, value);
}

bool TRegistry::DeleteValueAt(std::string_view valuePath) {
    const auto [key, name] = SplitValuePath(valuePath);
    return DeleteValue(key, name);
}

} // namespace ravix
