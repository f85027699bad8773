#pragma once

// Text cutting shared by many parts of the program. Positions are 1-based with
// 0 for "not found", as the callers count them. "Trimmed" removes leading and
// trailing bytes up to and including the space (blanks and control characters).

#include <cstddef>
#include <string>
#include <string_view>

namespace ravix {

// Position of the last occurrence of `sub` in `s`; 0 when there is none or `sub` is empty.
std::size_t LastPos(std::string_view sub, std::string_view s);

// Trimmed text before the first `ch`; `s` unchanged (not trimmed) when `ch` does not occur.
std::string TextBeforeFirst(std::string_view s, std::string_view ch);
// Trimmed text before the last `ch`; `s` unchanged when `ch` does not occur.
std::string TextBeforeLast(std::string_view s, std::string_view ch);
// Trimmed text after the last `ch`; `s` unchanged when `ch` does not occur.
std::string TextAfterLast(std::string_view s, std::string_view ch);

inline std::string TextBeforeFirst(std::string_view s, char ch) {
    return TextBeforeFirst(s, std::string_view(&ch, 1));
}
inline std::string TextBeforeLast(std::string_view s, char ch) {
    return TextBeforeLast(s, std::string_view(&ch, 1));
}
inline std::string TextAfterLast(std::string_view s, char ch) {
    return TextAfterLast(s, std::string_view(&ch, 1));
}

// Overlapping count: after each hit the search goes on one character behind its start.
std::size_t CountOccurrences(std::string_view sub, std::string_view s);

// Each of \ / : * ? " < > | and ',' becomes '_'.
std::string SanitizeFileName(std::string_view s);

// Replaces "{sys}" and "{win}" (any letter case). On Linux "{win}" is the
// system's installation root "/usr" and "{sys}" its program folder "/usr/bin".
std::string ExpandPathMacros(std::string_view s);
// The folders the two macros stand for.
std::string GetSystemDir();
std::string GetWindowsDir();

} // namespace ravix
