#pragma once

// One-shot INI access for callers that read or write a single value: each call
// opens the file, does its one access and is done, so no state is kept between calls.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// Key names of `section`; empty when the file or the section is missing.
std::vector<std::string> IniReadSection(const std::filesystem::path& file, std::string_view section);
std::string IniReadString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue);
// False when the value could not be written (see TIniFile::WriteString).
bool IniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

} // namespace ravix
