#include "sources/UrlLinkClass.h"

#include "core/AsciiText.h"
#include "platform/TextCodec.h"
#include "sources/FileNameRules.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

namespace ravix {
namespace {

constexpr std::string_view kLinkScheme = "ravix://";
constexpr std::array<std::string_view, 3> kLinkKinds = {"", "file", "play"};
constexpr std::uint8_t kPad = 64;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

std::uint8_t Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint8_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint8_t>(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0' + 52);
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return kPad;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            lo = b0 == 0xE0 ? 0xA0 : 0x80;
            hi = b0 == 0xED ? 0x9F : 0xBF;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            lo = b0 == 0xF0 ? 0x90 : 0x80;
            hi = b0 == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (s.size() - i < len) {
            return false;
        }
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            const auto bk = static_cast<unsigned char>(s[i + k]);
            if (bk < 0x80 || bk > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// A link's name arrives as bytes: from a Base64 field, or typed or handed over
// by another program. Valid UTF-8 is taken as it is; anything else is read as
// code page 936, which is how links were written before UTF-8.
// The name becomes a file name in the download folder and is printed: it
// gets the rules of every outside name (NeutraliseFileName).
std::string NameFromBytes(std::string_view bytes) {
    return NeutraliseFileName(IsValidUtf8(bytes) ? std::string(bytes) : AnsiToUtf8(bytes));
}

// The text before the first '|', removed from `rest` together with that '|'.
// Without a '|' the whole rest is the field and `rest` stays as it is.
std::string_view NextLinkField(std::string_view& rest) {
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) {
        return rest;
    }
    const std::string_view field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    return field;
}

TLinkKind KindFromText(std::string_view text) {
    for (std::size_t i = 1; i < kLinkKinds.size(); ++i) {
        if (SameTextAscii(text, kLinkKinds[i])) {
            return static_cast<TLinkKind>(i);
        }
    }
    return TLinkKind::None;
}

// Decimal digits only, within the 64-bit range; anything else is 0. A sign is
// refused: a negative size would reach the task as a negative file length.
std::int64_t SizeFromText(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        const int digit = c - '0';
        if (value > (kMax - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::unique_ptr<TEd2kFileLink> ParseLinkText(std::string_view text) {
    if (text.size() < kLinkScheme.size() || !SameTextAscii(text.substr(0, kLinkScheme.size()), kLinkScheme)) {
        return nullptr;
    }
    // The scheme and the character after it (the '|').
    std::string_view rest = text.substr(std::min(text.size(), kLinkScheme.size() + 1));
    auto link = std::make_unique<TEd2kFileLink>();
    link->Kind = KindFromText(NextLinkField(rest));
    if (link->Kind == TLinkKind::None) {
        return link;
    }
    const std::string_view name = NextLinkField(rest);
    link->FileName = NameFromBytes(IsBase64Text(name) ? Base64Decode(name) : std::string(name));
    link->FileSize = SizeFromText(NextLinkField(rest));
    link->HashText = std::string(NextLinkField(rest));
    return link;
}

} // namespace

std::unique_ptr<TEd2kFileLink> TEd2kLinkManager::ParseLink(std::string_view text) {
    try {
        return ParseLinkText(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string BuildFileLink(std::string_view hashText, std::string_view fileName, bool html,
                          std::int64_t size) {
    std::string plain = "ravix://|file|";
    plain.append(fileName);
    plain.append("|");
    plain.append(std::to_string(size));
    plain.append("|");
    plain.append(hashText);
    plain.append("|/");
    if (!html) {
        return plain;
    }
    std::string anchor = "<a href=\"";
    anchor.append(plain);
    anchor.append("\">");
    anchor.append(fileName);
    anchor.append("</a><br>");
    return anchor;
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    const auto at = [&text](std::size_t i) { return i < text.size() ? Base64Value(text[i]) : kPad; };
    // Groups start while there is at least one more character after the start.
    for (std::size_t i = 0; i + 1 < text.size(); i += 4) {
        const unsigned a = at(i);
        const unsigned b = at(i + 1);
        const unsigned c = at(i + 2);
        const unsigned d = at(i + 3);
        out.push_back(static_cast<char>(((a << 2) | ((b >> 4) & 3)) & 0xFF));
        if (c == kPad) {
            continue;
        }
        out.push_back(static_cast<char>(((b << 4) | ((c >> 2) & 15)) & 0xFF));
        if (d != kPad) {
            out.push_back(static_cast<char>(((c << 6) | (d & 63)) & 0xFF));
        }
    }
    return out;
}

bool IsBase64Text(std::string_view text) {
    for (const char c : text) {
        if (!IsBase64Char(c)) {
            return false;
        }
    }
    return true;
}

} // namespace ravix
