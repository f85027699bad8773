#pragma once

// Text crosses the program's edges (wire strings, binary records, list and INI
// files) in code page 936. GB18030 is byte-identical to it for every character
// code page 936 has and encodes every other character too, so no name is lost.
// The one exception, the euro sign (0x80 in code page 936), is special-cased.
// Inside the program all text is UTF-8.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ravix {

// Largest text a short-string field holds (one length byte, 255 text bytes).
inline constexpr std::size_t kShortStringMax = 255;
inline constexpr std::size_t kShortStringFieldSize = 256;

// UTF-8 to code page 936 bytes. Malformed UTF-8 sequences become '?'.
std::string Utf8ToAnsi(std::string_view utf8);

// Code page 936 bytes to UTF-8. Malformed bytes become U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// Length of the longest prefix of `ansi` that ends on a character boundary and
// is at most `maxBytes` long.
std::size_t AnsiBoundary(std::string_view ansi, std::size_t maxBytes);

// UTF-8 text as code page 936 bytes cut to at most `maxBytes` on a character boundary.
std::string Utf8ToAnsiCut(std::string_view utf8, std::size_t maxBytes);

// Short-string field: a length byte and up to 255 bytes of code page 936 text.
// The unused tail of the field is zero-filled.
void WriteShortString(std::span<std::byte, kShortStringFieldSize> field, std::string_view utf8);
// Reads the field back as UTF-8; a length byte beyond the field is impossible (255 + 1 = 256).
std::string ReadShortString(std::span<const std::byte, kShortStringFieldSize> field);

} // namespace ravix
