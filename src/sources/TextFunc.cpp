/*
 * Small text helpers: 1-based positions, cutting around a separator with trimming, overlapping
 * counts, file-name cleaning, and expanding two path macros into fixed Linux folders. Trim is
 * shared by the three cutting functions, which trim only when the separator is found.
 */
#include "sources/TextFunc.h"

#include "core/AsciiText.h"

#include <array>

namespace ravix {
namespace {

constexpr std::string_view kSystemDir = "/usr/bin";
constexpr std::string_view kWindowsDir = "/usr";

// The unsigned cast keeps UTF-8 bytes 0x80 and above from counting as blanks.
bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(std::string_view s) {
    std::size_t first = 0;
    while (first < s.size() && IsTrimmed(s[first])) {
        ++first;
    }
    std::size_t last = s.size();
    while (last > first && IsTrimmed(s[last - 1])) {
        --last;
    }
    return std::string(s.substr(first, last - first));
}

} // namespace

// Example: LastPos("b", "abcb") finds offset 3 and returns 4.
std::size_t LastPos(std::string_view sub, std::string_view s) {
    if (sub.empty()) {
        return 0;
    }
    const std::size_t at = s.rfind(sub);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string TextBeforeFirst(std::string_view s, std::string_view ch) {
    const std::size_t at = ch.empty() ? std::string_view::npos : s.find(ch);
    // Trims only when ch is found: TextBeforeFirst(" a = b", "=") gives "a", but TextBeforeFirst("
    // a ", "=") gives " a ".
    return at == std::string_view::npos ? std::string(s) : Trim(s.substr(0, at));
}

std::string TextBeforeLast(std::string_view s, std::string_view ch) {
    const std::size_t at = ch.empty() ? std::string_view::npos : s.rfind(ch);
    return at == std::string_view::npos ? std::string(s) : Trim(s.substr(0, at));
}

std::string TextAfterLast(std::string_view s, std::string_view ch) {
    const std::size_t at = ch.empty() ? std::string_view::npos : s.rfind(ch);
    // Skips the whole separator, so TextAfterLast("x::y", "::") gives "y".
    return at == std::string_view::npos ? std::string(s) : Trim(s.substr(at + ch.size()));
}

std::size_t CountOccurrences(std::string_view sub, std::string_view s) {
    if (sub.empty()) {
        return 0;
    }
    std::size_t count = 0;
    // Restarting at at + 1 counts overlapping hits: "aa" in "aaa" gives 2.
    for (std::size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + 1)) {
        ++count;
    }
    return count;
}

std::string SanitizeFileName(std::string_view s) {
    constexpr std::string_view kForbidden = "\\/:*?\"<>|,";
    std::string out(s);
    for (char& c : out) {
        if (kForbidden.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    return out;
}

std::string ExpandPathMacros(std::string_view s) {
    struct TMacro {
        std::string_view Token;
        std::string_view Value;
    };
    // The macros are tried at each position in order, and replaced text is not scanned again. So
    // "{SYS}/x" gives "/usr/bin/x".
    constexpr std::array<TMacro, 2> kMacros = {{{"{sys}", kSystemDir}, {"{win}", kWindowsDir}}};
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        bool replaced = false;
        for (const TMacro& macro : kMacros) {
            if (StartsWithNoCase(s.substr(i), macro.Token)) {
                out.append(macro.Value);
                i += macro.Token.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(s[i]);
            ++i;
        }
    }
    return out;
}

std::string GetSystemDir() {
    return std::string(kSystemDir);
}

std::string GetWindowsDir() {
    return std::string(kWindowsDir);
}

} // namespace ravix
