// ParseLink on arbitrary bytes: no crash, no read past the input, and the
// invariants the task manager relies on, the name rules among them.

#include "sources/FileNameRules.h"
#include "sources/UrlLinkClass.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto link = ravix::TEd2kLinkManager::ParseLink(text);
    if (!link) {
        return 0;
    }
    if (link->Kind == ravix::TLinkKind::None &&
        (!link->FileName.empty() || link->FileSize != 0 || !link->HashText.empty())) {
        __builtin_trap();
    }
    if (link->FileSize < 0 || !link->Items.empty()) {
        __builtin_trap();
    }
    // A link's name becomes a file name beside the engine's own files and is
    // printed: no separator, control byte, hidden name or engine name.
    if (link->FileName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        link->FileName == "." || link->FileName == ".." || !ravix::IsNeutralFileName(link->FileName)) {
        __builtin_trap();
    }
    for (const char c : link->FileName) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            __builtin_trap();
        }
    }
    if (link->HashText.size() > size) {
        __builtin_trap();
    }
    // A name with a character outside Base64 survives building and parsing.
    if (link->Kind != ravix::TLinkKind::None && !ravix::IsBase64Text(link->FileName) &&
        link->FileName.find('|') == std::string::npos && link->HashText.find('|') == std::string::npos) {
        const auto again = ravix::TEd2kLinkManager::ParseLink(
            ravix::BuildFileLink(link->HashText, link->FileName, false, link->FileSize));
        if (!again || again->FileName != link->FileName || again->FileSize != link->FileSize ||
            again->HashText != link->HashText) {
            __builtin_trap();
        }
    }
    return 0;
}
