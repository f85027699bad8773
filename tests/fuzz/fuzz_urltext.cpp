// The address helpers on arbitrary bytes: the input is split at its first
// line feed into a base address and a second text. The file name an address
// gives follows the name rules.

#include "app/CreateDownTask.h"
#include "sources/CommonFunc.h"
#include "sources/FileNameRules.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view base = text.substr(0, split);
    const std::string_view second =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

    if (ravix::DecodeUrlText(text).size() > size * 2) {
        __builtin_trap();
    }
    const std::string resolved = ravix::ResolveRelativeUrl(base, second);
    if (resolved.size() > base.size() + second.size() + 1) {
        __builtin_trap();
    }
    const std::string dir = ravix::FtpDirFromUrl(text);
    if (dir.size() < 2 || dir.front() != '/' || dir.back() != '/') {
        __builtin_trap();
    }
    (void)ravix::FileNameFromUrl(text);
    // The name an address gives follows the rules of every outside name.
    const std::string name = ravix::DeriveFileName(text);
    if (!ravix::IsNeutralFileName(name) || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        __builtin_trap();
    }
    for (const char c : ravix::TerminalSafeText(text)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            __builtin_trap();
        }
    }
    (void)ravix::IsUrlText(text, "ravix://");
    (void)ravix::TextBeforeFirst(base, second);
    (void)ravix::TextBeforeLast(base, second);
    (void)ravix::TextAfterLast(base, second);
    (void)ravix::CountOccurrences(second, base);
    (void)ravix::LastPos(second, base);
    std::string match;
    (void)ravix::RegexFirstMatch(text, "(http://(\\S)+?.example.com/(file|folder)/)?(t|f)[\\w]{6,9}", true,
                                 match);
    std::vector<std::string> tokens;
    (void)ravix::RegexAllMatches(text, "\"\\S*?\"", tokens);
    return 0;
}
