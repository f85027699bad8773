#pragma once

// The program's INI files (Syscfg.ini, Proxy.ini, Accounts.ini, Registry.ini).
//
// On disk the text is code page 936 (GB18030); through this API it is UTF-8.
// Lookups behave like the classic profile functions: section and key names
// match without regard to ASCII letter case, whitespace around names and
// values is dropped, a value enclosed in a matching pair of double or single
// quotes loses the quotes, and a missing file, section or key gives the default.
// When a section or key occurs twice, the first occurrence counts.
//
// Every write goes to the file at once as a read-modify-write of the whole
// file: the new text is written to a temporary file in the same folder, synced
// and renamed over the original, so a crash leaves either the old or the new
// file, never a torn one. The original's permission bits (plus owner-write, so
// a read-only file stays writable by us) and, where allowed, its owner are kept.
// Lines the parser does not understand, comments, blank lines and the order of
// everything are kept byte for byte.
//
// Writes report failure by returning false and leave the file as it was. A
// write is refused (false, nothing written) when its text cannot be stored in
// an INI line: a line break in a section, key or value; '=' in a key or a key
// starting with ';' or '['; ']' in a section name; an empty section or key.
// Storing such text anyway would split one value into lines that read back as
// other keys or sections.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravix {

class TIniFile {
public:
    explicit TIniFile(std::filesystem::path fileName);

    [[nodiscard]] const std::filesystem::path& FileName() const noexcept { return fileName_; }

    [[nodiscard]] std::string ReadString(std::string_view section, std::string_view key,
                                         std::string_view defaultValue) const;
    // Decimal with an optional sign, or hexadecimal with "0x" or "$" (8 digits
    // at most, taken as a 32-bit pattern); anything else, or a decimal out of
    // range, gives the default.
    [[nodiscard]] std::int32_t ReadInteger(std::string_view section, std::string_view key,
                                           std::int32_t defaultValue) const;
    [[nodiscard]] std::int64_t ReadInt64(std::string_view section, std::string_view key,
                                         std::int64_t defaultValue) const;
    // Any non-zero integer is true; text that is not an integer gives the default.
    [[nodiscard]] bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    // '.' as decimal separator whatever the locale; non-finite values give the default.
    [[nodiscard]] double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;

    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    bool WriteInt64(std::string_view section, std::string_view key, std::int64_t value);
    bool WriteBool(std::string_view section, std::string_view key, bool value);
    // Shortest text that reads back as the same double; NaN and infinities are refused.
    bool WriteFloat(std::string_view section, std::string_view key, double value);

    // Key names of the section, each once, in file order.
    [[nodiscard]] std::vector<std::string> ReadSection(std::string_view section) const;
    // Section names, each once, in file order.
    [[nodiscard]] std::vector<std::string> ReadSections() const;
    // Name and value of every key of the section, each key once, in file order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    ReadSectionValues(std::string_view section) const;
    [[nodiscard]] bool SectionExists(std::string_view section) const;
    [[nodiscard]] bool ValueExists(std::string_view section, std::string_view key) const;

    // Removes every section of that name with all its lines. Nothing to remove is success.
    bool EraseSection(std::string_view section);
    // Removes the key from every section of that name. Nothing to remove is success.
    bool DeleteKey(std::string_view section, std::string_view key);

private:
    std::filesystem::path fileName_;
};

} // namespace ravix
