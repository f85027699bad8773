#pragma once

// The program's place on the desktop, kept in the freedesktop.org files every
// Linux desktop reads:
// - starting with the session: the autostart entry
//   $XDG_CONFIG_HOME/autostart/ravix.desktop, "Exec=ravix -m" (start hidden);
// - opening ravix:// links from the browser: a hidden desktop entry in
//   $XDG_DATA_HOME/applications that handles x-scheme-handler/ravix, made the
//   default handler in $XDG_CONFIG_HOME/mimeapps.list.
// The files are written directly (atomically: a temporary file renamed over the
// old one), so no helper program runs. Every path follows the XDG variables
// (else ~/.config and ~/.local/share), looked up at each call.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravix {

// The command that starts the program, as desktop entries name it.
inline constexpr std::string_view kProgramCommand = "ravix";
inline constexpr std::string_view kUrlSchemeMimeType = "x-scheme-handler/ravix";
inline constexpr std::string_view kUrlHandlerEntryName = "ravix-url-handler.desktop";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty when no home folder is known.
std::filesystem::path XdgDataHome();

std::filesystem::path AutoStartEntryPath();
std::filesystem::path UrlHandlerEntryPath();
std::filesystem::path MimeAppsListPath();

// On: writes the autostart entry unless it already holds exactly that text.
// Off: deletes it. False when that could not be done (callers may ignore it).
// `program` is a command name or an absolute path; it is quoted for the entry.
bool SetAutoStart(bool on, std::string_view program = kProgramCommand);
// Whether the autostart entry exists (what the options dialog shows).
bool IsAutoStart();

// Writes the URL handler entry and the mimeapps.list default, each only when it
// differs from what is there. False when either could not be written.
bool AddUrlHandler(std::string_view program = kProgramCommand);
// Deletes the entry and removes it from the mimeapps.list default (another
// program's default for the scheme is left alone). Nothing to remove is success.
bool RemoveUrlHandler();
// Whether the entry exists and mimeapps.list makes it the default.
bool IsUrlHandlerRegistered();

// The Exec value of a desktop entry that runs `program` with `arguments`
// (field codes such as %u are passed through). The program is quoted when it
// holds anything but letters, digits and "-_./+,:@"; nothing (empty) when it
// holds a line break or control character, which no entry can carry.
std::string DesktopExecLine(std::string_view program, std::string_view arguments);

} // namespace ravix
