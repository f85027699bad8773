#pragma once

// ravix-get's progress lines on a terminal: each fitted to the terminal's width,
// so that one line takes one row, and erased by the rows they take, so that a
// narrow or resized terminal keeps no stale rows.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::cli {

// Columns `text` (UTF-8) takes on a terminal: East Asian wide characters two,
// combining marks none, everything else one.
std::size_t DisplayWidth(std::string_view text);

// `text` within `columns`, its middle given up for "..." when it is wider;
// control bytes shown as '?'.
std::string CutMiddle(std::string_view text, std::size_t columns);

// "NAME  STATS" within `columns`: the name is cut in the middle first; when the
// figures alone do not fit, the line is cut at its end.
std::string FitProgressLine(std::string_view name, std::string_view stats, std::size_t columns);

// The terminal's width on `fd`; 80 when it does not say.
std::size_t TerminalColumns(int fd);

class TProgressArea {
public:
    // The lines, each fitted to `columns` less one (a line that fills the last
    // column would leave the cursor waiting to wrap), ready to be written.
    std::string Draw(const std::vector<std::pair<std::string, std::string>>& lines, std::size_t columns);

    // What erases the lines drawn last: back to column 0 (a ^C echoed there
    // moved the cursor), up over the rows they take now (a terminal made
    // narrower since wraps them), and clear to the end of the screen. Empty
    // when nothing is drawn.
    std::string Erase(std::size_t columns);

    [[nodiscard]] bool Empty() const noexcept { return widths_.empty(); }

private:
    std::vector<std::size_t> widths_;
};

} // namespace ravix::cli
