#pragma once

// The per-user values the program once kept under HKEY_CURRENT_USER
// (SoftWare\Ravix: UID, UVer, PID, Ver, AppPath) live in Registry.ini in the
// data folder: one section per key path, one line per value, same value names.
//
// Values keep their type as in the registry: a DWORD is stored as "dword:" and
// eight hexadecimal digits, a string as "sz:" and the text, and a value of the
// other type, or one without either prefix, reads as missing. Key paths match
// without regard to ASCII letter case and to leading, trailing or doubled
// backslashes ("\Software\Ravix" is "SoftWare\Ravix"). A key's unnamed default
// value is stored under the name "@".

#include "platform/IniFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravix {

class TRegistry {
public:
    static constexpr std::string_view kFileName = "Registry.ini";

    // Registry.ini in the data folder; throws EAppPaths when there is none.
    TRegistry();
    explicit TRegistry(std::filesystem::path fileName);

    [[nodiscard]] const std::filesystem::path& FileName() const noexcept { return ini_.FileName(); }

    [[nodiscard]] std::optional<std::uint32_t> ReadInteger(std::string_view key, std::string_view name) const;
    [[nodiscard]] std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;
    // Writing creates the key. Failures return false and change nothing.
    bool WriteInteger(std::string_view key, std::string_view name, std::uint32_t value);
    bool WriteString(std::string_view key, std::string_view name, std::string_view value);
    bool DeleteValue(std::string_view key, std::string_view name);
    [[nodiscard]] bool ValueExists(std::string_view key, std::string_view name) const;
    // A key exists when it or one of its subkeys holds a value.
    [[nodiscard]] bool KeyExists(std::string_view key) const;
    // Deletes the key with all its subkeys.
    bool DeleteKey(std::string_view key);

    // The same on a value path such as "SoftWare\Ravix\UID", split at its last
    // backslash into key and value name. Missing values give the default.
    [[nodiscard]] std::uint32_t ReadIntegerAt(std::string_view valuePath,
                                              std::uint32_t defaultValue = 0) const;
    [[nodiscard]] std::string ReadStringAt(std::string_view valuePath,
                                           std::string_view defaultValue = {}) const;
    bool WriteIntegerAt(std::string_view valuePath, std::uint32_t value);
    bool WriteStringAt(std::string_view valuePath, std::string_view value);
    bool DeleteValueAt(std::string_view valuePath);

private:
    [[nodiscard]] std::optional<std::string> ReadRaw(std::string_view key, std::string_view name) const;
    bool WriteRaw(std::string_view key, std::string_view name, std::string_view value);

    TIniFile ini_;
};

} // namespace ravix
