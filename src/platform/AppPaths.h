#pragma once

// The per-user data folder and the desktop's standard folders around it.
//
// The data folder is, in this order: the folder given with SetAppDataDirOverride
// (the --data-dir option), $RAVIX_HOME, $XDG_DATA_HOME/Ravix, ~/.local/share/Ravix.
// It is looked up at every call, so a change of the environment or of the
// override takes effect at once, and created when missing. Folders made here
// get mode 0700: the data folder holds account data.

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace ravix {

class EAppPaths : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The data folder, created when missing; throws EAppPaths when it cannot be
// created or no home folder is known.
std::filesystem::path AppDataDir();

// The data folder given on the command line; an empty path removes the override.
void SetAppDataDirOverride(const std::filesystem::path& folder);

// A file in the data folder (the folder is created, the file is not).
std::filesystem::path AppDataFile(std::string_view name);

// $HOME, else the home folder of the user's account; empty when neither is known.
std::filesystem::path HomeDir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when no home folder is known.
std::filesystem::path XdgConfigHome();

// The user's download folder as the desktop names it: XDG_DOWNLOAD_DIR from
// user-dirs.dirs in XdgConfigHome() ("$HOME/…" or an absolute path), else
// $XDG_DOWNLOAD_DIR when absolute, else ~/Downloads. The file is parsed, never
// run by a shell. The folder is not created. Empty when nothing names a
// folder and no home folder is known.
std::filesystem::path XdgDownloadDir();

} // namespace ravix
