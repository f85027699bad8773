/*
 * Rewrites outside names byte for byte into plain file names and escapes text for terminals.
 * NeutraliseFileName works on raw bytes and replaces in place, so the length stays fixed.
 * TerminalSafeText decodes UTF-8 with Utf8At and escapes each code point or stray byte it must not
 * pass through.
 */
#include "sources/FileNameRules.h"

#include <cstdint>
#include <cstdio>

namespace ravix {

namespace {

// The C1 controls U+0080..U+009F are encoded in UTF-8 as 0xC2 then 0x80..0x9F; the i + 1 < size
// test keeps the second byte in range.
bool IsC1Lead(std::string_view s, std::size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// Length of the UTF-8 sequence at `i` and its code point; 0 when the bytes
// there are not one.
std::size_t Utf8At(std::string_view s, std::size_t i, std::uint32_t& code) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1FU;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0FU;
        // These second-byte bounds refuse overlong forms after 0xE0 and 0xF0, UTF-16 surrogates
        // after 0xED and code points above U+10FFFF after 0xF4; for example, 0xE0 0x80 0x80 fails
        // because 0x80 < 0xA0.
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07U;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            return 0;
        }
        code = (code << 6U) | (b & 0x3FU);
    }
    return length;
}

bool IsBidiControl(std::uint32_t code) {
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x200E ||
           code == 0x200F || code == 0x061C;
}

} // namespace

std::string NeutraliseFileName(std::string_view name) {
    std::string out(name);
    bool onlyDots = !out.empty();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (IsC1Lead(out, i)) {
            out[i] = '_';
            out[i + 1] = '_';
        }
        const auto b = static_cast<unsigned char>(out[i]);
        if (b < 0x20 || b == 0x7F || out[i] == '/' || out[i] == '\\') {
            out[i] = '_';
        }
        // Tested on the byte after replacement, so any name made only of dots, such as "..",
        // becomes "__".
        onlyDots = onlyDots && out[i] == '.';
    }
    if (onlyDots) {
        out.assign(out.size(), '_');
    }
    if (out.starts_with('.')) {
        out[0] = '_';
    }
    // Checked after the leading '.' rule; "_tmp_a" becomes "_tmp-a".
    if (out.starts_with(kEngineTempPrefix)) {
        out[kEngineTempPrefix.size() - 1] = '-';
    }
    // Each pass turns a '.' into '_', so this ends.
    for (bool again = true; again;) {
        again = false;
        for (const std::string_view suffix : kEngineFileSuffixes) {
            if (out.ends_with(suffix)) {
                // The suffix's last '.' is the one made '_': "a.cf.cfg" becomes "a.cf_cfg", which
                // no suffix ends.
                out[out.size() - suffix.size() + suffix.rfind('.')] = '_';
                again = true;
            }
        }
    }
    return out;
}

bool IsNeutralFileName(std::string_view name) {
    return NeutraliseFileName(name) == name;
}

std::string TerminalSafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[12];
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8At(text, i, code);
        // An invalid byte is escaped alone and decoding resumes at the next byte, so one bad byte
        // does not hide the text after it; ESC shows as the four visible characters "\x1b".
        if (length == 0 || code < 0x20 || code == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            out += escape;
            ++i;
            continue;
        }
        if ((code >= 0x80 && code <= 0x9F) || IsBidiControl(code)) {
            // Code points that reach here are at most U+202E, so four hex digits suffice and
            // `escape` is never cut short.
            std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

} // namespace ravix
