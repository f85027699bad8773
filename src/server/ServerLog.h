#pragma once

// ravixd's log: one line per event on stderr, "YYYY-MM-DD hh:mm:ss.mmm <text>". Lines from
// several threads never mix. Secrets (passwords, session cookies) never go into a line.

#include <string_view>

namespace ravix {

void ServerLog(std::string_view text);

} // namespace ravix
