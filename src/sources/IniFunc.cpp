/*
 * Each function builds a temporary TIniFile on the given path, makes its single call on it and
 * lets it go, so nothing is kept between calls; results for missing files or sections are whatever
 * TIniFile gives.
 */
#include "sources/IniFunc.h"

#include "platform/IniFile.h"

namespace ravix {

std::vector<std::string> IniReadSection(const std::filesystem::path& file, std::string_view section) {
    return TIniFile(file).ReadSection(section);
}

std::string IniReadString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    return TIniFile(file).ReadString(section, key, defaultValue);
}

bool IniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
    return TIniFile(file).WriteString(section, key, value);
}

} // namespace ravix
