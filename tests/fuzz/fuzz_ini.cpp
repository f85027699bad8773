// Arbitrary bytes as an INI file: every read must hold together, and one write
// must change exactly its own key.

#include "platform/IniFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using TValues = std::vector<std::pair<std::string, std::string>>;

// Holds a scratch folder under the temp directory, named with the process id so concurrent fuzz
// processes each get their own; the destructor removes it and ignores any error.
struct TFuzzFolder {
    TFuzzFolder() : Folder(fs::temp_directory_path() / ("ravix-fuzz-ini-" + std::to_string(::getpid()))) {
        fs::create_directories(Folder);
    }
    TFuzzFolder(const TFuzzFolder&) = delete;
    TFuzzFolder& operator=(const TFuzzFolder&) = delete;
    ~TFuzzFolder() {
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
    fs::path Folder;
};

// The statics create the folder on the first call and keep one file path that every input
// overwrites.
const fs::path& FuzzFile() {
    static const TFuzzFolder folder;
    static const fs::path file = folder.Folder / "fuzz.ini";
    return file;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// ASCII-only case-insensitive compare: bytes outside A to Z must match exactly, and strings of
// different lengths never match.
bool SameText(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Takes the list by value and drops FuzzKey in any letter case, so only the entries the write left
// alone are compared.
TValues Without(TValues values, const std::string& key) {
    std::erase_if(values, [&](const auto& entry) { return SameText(entry.first, key); });
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // The inner block closes the stream, flushing the bytes before TIniFile opens the path.
        std::ofstream out(FuzzFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ravix::TIniFile ini(FuzzFile());

    const std::vector<std::string> sections = ini.ReadSections();
    std::vector<TValues> before;
    // At most 16 sections and 8 keys per section are checked, bounding work per input; before
    // keeps each checked section's values.
    for (std::size_t s = 0; s < sections.size() && s < 16; ++s) {
        const std::string& section = sections[s];
        Check(ini.SectionExists(section));
        const std::vector<std::string> keys = ini.ReadSection(section);
        TValues values = ini.ReadSectionValues(section);
        Check(keys.size() == values.size());
        for (std::size_t k = 0; k < values.size() && k < 8; ++k) {
            Check(keys[k] == values[k].first);
            Check(ini.ValueExists(section, keys[k]));
            // The typed reads below only have to return; their results are discarded.
            Check(ini.ReadString(section, keys[k], "\n") == values[k].second);
            (void)ini.ReadInteger(section, keys[k], 0);
            (void)ini.ReadInt64(section, keys[k], 0);
            (void)ini.ReadBool(section, keys[k], false);
            (void)ini.ReadFloat(section, keys[k], 0.0);
        }
        before.push_back(std::move(values));
    }

    // Without sections the write creates FuzzSection; otherwise it lands in the first section.
    const std::string target = sections.empty() ? "FuzzSection" : sections.front();
    // Blanks at both ends check that the value is stored and read back untrimmed.
    const std::string value = " v a l ";
    Check(ini.WriteString(target, "FuzzKey", value));
    Check(ini.ReadString(target, "FuzzKey", "") == value);

    std::vector<std::string> expectedSections = sections;
    if (sections.empty()) {
        expectedSections.push_back(target);
    }
    // A write into an existing section leaves the section list unchanged, order included; an empty
    // file gains only the target.
    Check(ini.ReadSections() == expectedSections);
    for (std::size_t s = 0; s < before.size(); ++s) {
        TValues after = ini.ReadSectionValues(sections[s]);
        // Only section 0 took the write, so FuzzKey is filtered there; the others must equal their
        // snapshot exactly.
        if (s == 0) {
            Check(Without(std::move(after), "FuzzKey") == Without(before[s], "FuzzKey"));
        } else {
            Check(after == before[s]);
        }
    }
    return 0;
}
