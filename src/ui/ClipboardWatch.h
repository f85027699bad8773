#pragma once

// Which texts the clipboard watch and the hand-over turn into downloads.

#include <optional>
#include <string>
#include <string_view>

namespace ravix {
class TTaskManager;
} // namespace ravix

namespace ravix::ui {

// The clipboard watch's decision on a copied text. `seen` holds the texts
// already taken (each followed by ';', newest first); a text taken now is
// prepended to it. Returns the address to download, or nothing: a text seen
// before, one that is neither a download address nor exactly a pick code or a
// file link, or an address some task already downloads.
std::optional<std::string> TakeClipboardText(std::string_view text, std::string& seen, TTaskManager& tasks);

// Whether a text handed over by another start (or given on the command line)
// names something to download: a file link anywhere in it, or a web or FTP
// address. Returns the trimmed text to use as the task's address.
std::optional<std::string> HandedOverLink(std::string_view text);

std::string Trimmed(std::string_view text);

} // namespace ravix::ui
