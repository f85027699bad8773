/*
 * Measures and cuts UTF-8 text by the columns it takes on a terminal, and builds the escape
 * sequences that draw and erase a block of progress lines. Glyphs splits text into shown
 * characters, with '?' for control and malformed bytes, and CodePointWidth gives each one 0, 1 or
 * 2 columns. Head, CutMiddle and FitProgressLine cut text by those widths. TProgressArea::Draw
 * records each line's width so that a later Erase, given the current column count, can count the
 * rows those lines now wrap into and move up over all of them.
 */
#include "cli/ProgressDisplay.h"

#include <algorithm>
#include <cstdint>

#include <sys/ioctl.h>

namespace ravix::cli {
namespace {

constexpr std::string_view kCut = "...";
constexpr std::size_t kDefaultColumns = 80;

// One character as shown: its bytes and the columns it takes.
struct TGlyph {
    std::string Bytes;
    std::size_t Width = 1;
};

bool Between(std::uint32_t c, std::uint32_t first, std::uint32_t last) {
    return c >= first && c <= last;
}

// A fixed table of ranges rather than a full Unicode width lookup: combining marks, zero-width and
// direction marks, and variation selectors take 0 columns; Hangul, CJK, fullwidth forms and two
// emoji blocks take 2.
std::size_t CodePointWidth(std::uint32_t c) {
    if (Between(c, 0x0300, 0x036F) || Between(c, 0x200B, 0x200F) || Between(c, 0xFE00, 0xFE0F) ||
        Between(c, 0x20D0, 0x20FF)) {
        return 0;
    }
    if (Between(c, 0x1100, 0x115F) || Between(c, 0x2E80, 0x303E) || Between(c, 0x3041, 0x33FF) ||
        Between(c, 0x3400, 0x4DBF) || Between(c, 0x4E00, 0x9FFF) || Between(c, 0xA000, 0xA4CF) ||
        Between(c, 0xAC00, 0xD7A3) || Between(c, 0xF900, 0xFAFF) || Between(c, 0xFE30, 0xFE4F) ||
        Between(c, 0xFF00, 0xFF60) || Between(c, 0xFFE0, 0xFFE6) || Between(c, 0x1F300, 0x1F64F) ||
        Between(c, 0x1F900, 0x1F9FF) || Between(c, 0x20000, 0x3FFFD)) {
        return 2;
    }
    return 1;
}

// Decodes by lead byte: 0xC2–0xDF, 0xE0–0xEF and 0xF0–0xF4 take one, two or three continuation
// bytes, and any other byte from 0x80 up is invalid. For example, C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9, which takes one column.
std::vector<TGlyph> Glyphs(std::string_view text) {
    std::vector<TGlyph> glyphs;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = b;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            code = b & 0x1FU;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            code = b & 0x0FU;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            code = b & 0x07U;
        }
        bool valid = b < 0x80 || extra > 0;
        // The sequence is read only when all of its continuation bytes lie inside the text. A
        // sequence cut off at the end makes its lead byte one '?', and the bytes after it are read
        // again one at a time.
        if (extra > 0 && text.size() - i > extra) {
            for (std::size_t k = 1; k <= extra; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                valid = valid && (c & 0xC0U) == 0x80U;
                code = (code << 6) | (c & 0x3FU);
            }
        } else if (extra > 0) {
            valid = false;
        }
        if (!valid || b < 0x20 || b == 0x7F) {
            // A stray byte or a control byte would move the cursor: one '?' each.
            glyphs.push_back({"?", 1});
            ++i;
            continue;
        }
        glyphs.push_back({std::string(text.substr(i, extra + 1)), CodePointWidth(code)});
        i += extra + 1;
    }
    return glyphs;
}

std::size_t WidthOf(const std::vector<TGlyph>& glyphs) {
    std::size_t width = 0;
    for (const TGlyph& glyph : glyphs) {
        width += glyph.Width;
    }
    return width;
}

// The first glyphs that fit `columns`.
std::string Head(const std::vector<TGlyph>& glyphs, std::size_t columns) {
    std::string out;
    std::size_t width = 0;
    for (const TGlyph& glyph : glyphs) {
        if (width + glyph.Width > columns) {
            break;
        }
        width += glyph.Width;
        out += glyph.Bytes;
    }
    return out;
}

} // namespace

std::size_t DisplayWidth(std::string_view text) {
    return WidthOf(Glyphs(text));
}

// Text that fits is still passed through Head, so control bytes become '?' there too. Otherwise
// the head gets half of the room, rounded up, and the tail gets the rest. For example, 20 columns
// leaves room 17, so the head takes up to 9 columns and the tail up to 8. With 3 columns or fewer,
// only part of "..." is returned.
std::string CutMiddle(std::string_view text, std::size_t columns) {
    const std::vector<TGlyph> glyphs = Glyphs(text);
    if (WidthOf(glyphs) <= columns) {
        return Head(glyphs, columns);
    }
    if (columns <= kCut.size()) {
        return std::string(kCut.substr(0, columns));
    }
    const std::size_t room = columns - kCut.size();
    std::string head = Head(glyphs, (room + 1) / 2);
    const std::size_t headWidth = DisplayWidth(head);
    // The tail takes what the head left, so that a wide glyph at the cut costs no column.
    std::string tail;
    std::size_t tailWidth = 0;
    for (auto it = glyphs.rbegin(); it != glyphs.rend(); ++it) {
        if (headWidth + tailWidth + it->Width > room) {
            break;
        }
        tailWidth += it->Width;
        tail.insert(0, it->Bytes);
    }
    return head + std::string(kCut) + tail;
}

// For example, with 80 columns and stats 30 wide, the name is cut to 80 - 30 - 2 = 48 columns.
// When stats, gap and 12 columns do not fit, the name is cut to 12 and Head cuts the whole line at
// its end.
std::string FitProgressLine(std::string_view name, std::string_view stats, std::size_t columns) {
    constexpr std::string_view kGap = "  ";
    // A name keeps at least a few characters around its cut before the figures give way.
    constexpr std::size_t kLeastName = 12;
    const std::size_t statsWidth = DisplayWidth(stats);
    if (statsWidth + kGap.size() + kLeastName <= columns) {
        return CutMiddle(name, columns - statsWidth - kGap.size()) + std::string(kGap) + std::string(stats);
    }
    const std::string line = CutMiddle(name, kLeastName) + std::string(kGap) + std::string(stats);
    return Head(Glyphs(line), columns);
}

// Falls back to 80 when the ioctl fails, such as when fd is not a terminal, or when it reports 0
// columns.
std::size_t TerminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return kDefaultColumns;
}

std::string TProgressArea::Draw(const std::vector<std::pair<std::string, std::string>>& lines,
                                std::size_t columns) {
    // A width of 0 or 1 still leaves one column, so columns - 1 cannot wrap around below zero.
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    std::string text;
    widths_.clear();
    for (const auto& [name, stats] : lines) {
        const std::string line = FitProgressLine(name, stats, room);
        // The widths stay with the area so that Erase can count wrapped rows even after a resize.
        // ESC[K clears whatever a longer earlier line left on the same row.
        widths_.push_back(DisplayWidth(line));
        text += line + "\x1b[K\n";
    }
    return text;
}

std::string TProgressArea::Erase(std::size_t columns) {
    if (widths_.empty()) {
        return {};
    }
    // Zero columns is taken as 1 so the division below cannot divide by zero.
    columns = std::max<std::size_t>(columns, 1);
    std::size_t rows = 0;
    for (const std::size_t width : widths_) {
        // A line takes ceil(width / columns) rows, and at least one even when empty. For example,
        // a 100-column line on a 40-column terminal takes 3 rows.
        rows += std::max<std::size_t>(1, (width + columns - 1) / columns);
    }
    widths_.clear();
    // Every drawn line ends in '\n', so the cursor sits below the block. ESC[nA moves it up to the
    // first line's row, and ESC[J clears from there to the end of the screen.
    return "\r\x1b[" + std::to_string(rows) + "A\x1b[J";
}

} // namespace ravix::cli
