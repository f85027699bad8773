#pragma once

// Names that come from outside (a server's answer, a ravix:// link, an
// address, a peer) end up as file names in the download folder, beside the
// engine's own files there, and printed on terminals. These rules keep such a
// name a plain name that cannot pose as one of those files or drive a
// terminal.

#include <array>
#include <string>
#include <string_view>

namespace ravix {

// What the engine puts beside a download "NAME": "_tmp_NAME", the resume file
// "NAME.cf.cfg" with its sidecars "NAME.cf.url" and "NAME.cf.val", and each of
// those written whole as "….tmp" before it is renamed into place.
inline constexpr std::string_view kEngineTempPrefix = "_tmp_";
inline constexpr std::array<std::string_view, 4> kEngineFileSuffixes = {".cf.cfg", ".cf.url", ".cf.val",
                                                                        ".tmp"};

// The name with every byte below 0x20, DEL, '/', '\\' and each C1 control
// (U+0080..U+009F) made '_'; a name of dots only made all '_'; a leading '.'
// made '_' (no hidden files); a leading "_tmp_" made "_tmp-"; and an ending
// in one of the engine's suffixes has that suffix's last '.' made '_'. The
// length in bytes never changes, and the rules are idempotent.
std::string NeutraliseFileName(std::string_view name);

// True when NeutraliseFileName leaves the name as it is.
bool IsNeutralFileName(std::string_view name);

// The text as a terminal may show it: C0 controls, DEL and bytes that are not
// UTF-8 as "\xNN", C1 controls and the bidirectional overrides as "\uNNNN",
// so that nothing in it moves the cursor, sets a title or starts a new line.
std::string TerminalSafeText(std::string_view text);

} // namespace ravix
