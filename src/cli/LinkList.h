#pragma once

// A link list (--input-file): one link a line, blank lines and lines that
// start with '#' skipped, each line trimmed. After the link, a TAB or space
// and "checksum=ALGO=HEX" gives the digest its file must have.

#include "cli/Checksum.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::cli {

struct TListedLink {
    std::string Link;
    std::optional<TChecksum> Checksum;
    std::size_t Line = 0; // from 1
};

// The links of `text`; false with `error` naming the first bad line ("line N: why").
bool ParseLinkList(std::string_view text, std::vector<TListedLink>& links, std::string& error);

// The whole of `file`, or of standard input for "-"; false with `error` saying why not.
bool ReadListFile(const std::string& file, std::string& text, std::string& error);

} // namespace ravix::cli
