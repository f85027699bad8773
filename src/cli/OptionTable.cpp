/*
 * Holds the one table of ravix-get's options (long name, optional short letter, value placeholder,
 * value kind, help text and, on some rows, further fields) and answers name lookups and the --help
 * text from it. Both lookups scan the static array linearly and return a pointer into it, so a
 * found row stays valid for the program's whole run. UsageText lays out each row with the option
 * names padded to kHelpColumn and every help line starting at that column.
 */
#include "cli/OptionTable.h"

#include "cli/GetOptions.h"

#include <algorithm>
#include <array>

namespace ravix::cli {
namespace {

using enum TValueKind;

// In the order --help lists them.
constexpr std::array kOptions{
    TOptionRow{"dir", 'd', "DIR", Directory, "download folder (this run; default: the setting DownDir)"},
    TOptionRow{"out", 'o', "NAME", Text,
               "the file's name in the download folder (one\n"
               "link only): no '/', no control character, no\n"
               "leading '.'"},
    TOptionRow{"input-file", 'i', "FILE", File,
               "read links from FILE ('-': standard input), one\n"
               "a line; blank lines and lines starting with '#'\n"
               "are skipped; after a link, a TAB or space and\n"
               "checksum=ALGO=HEX checks its file"},
    TOptionRow{"checksum", 0, "ALGO=HEX", Text,
               "check the finished file before it takes its\n"
               "name (one link only): sha-1=HEX or sha-256=HEX;\n"
               "a mismatch fails the link"},
    TOptionRow{"json", 0, "", None,
               "one JSON object a line on standard output for\n"
               "each event (added, progress, done, failed);\n"
               "other text goes to standard error"},
    TOptionRow{"data-dir", 0, "DIR", Directory,
               "data folder (default: $RAVIX_HOME, else $XDG_DATA_HOME/Ravix)"},
    TOptionRow{"max-download-speed", 0, "N", Text, "limit in KiB/s (N, NK or NM; 0: unlimited)"},
    TOptionRow{"max-upload-speed", 0, "N", Text,
               "limit in KiB/s of serving peers and of --upload\n"
               "(N, NK or NM; 0: unlimited; peers: at least 5)"},
    TOptionRow{"max-tasks", 0, "N", Text, "downloads at once, 1 to 10"},
    TOptionRow{"proxy",
               0,
               "URL",
               Text,
               "http://[user:pass@]host:port for HTTP downloads,\n"
               "socks5://[user:pass@]host:port for FTP downloads",
               {},
               true},
    TOptionRow{"referer", 0, "URL", Text, "referring page sent with the requests"},
    TOptionRow{"header",
               0,
               "HEADER",
               Text,
               "\"Name: value\", sent with every HTTP request\n"
               "(it replaces the program's own header of that name)",
               {},
               true},
    TOptionRow{"user-agent", 0, "TEXT", Text, "the User-Agent of the HTTP requests"},
    TOptionRow{"connect-timeout", 0, "S", Text,
               "give up a connection not made in S seconds, 1 to\n"
               "3600 (default 30)"},
    TOptionRow{"retries", 0, "N", Text,
               "try a link whose server fails for a passing reason\n"
               "(a 5xx answer, a refused connection) N more times,\n"
               "0 to 100 (default 2; uploads: 3)"},
    TOptionRow{"retry-wait", 0, "S", Text,
               "seconds between two tries, 0 to 3600 (default 2;\n"
               "an upload's pause doubles after each try)"},
    TOptionRow{"max-connection-per-server", 0, "N", Text,
               "connections to one server for one download, 1 to 5\n"
               "(default 2)"},
    TOptionRow{"api", 0, "URL", Text, "web-API base address (kept in the settings)"},
    TOptionRow{"ca-certificate", 0, "FILE", File,
               "trust the certificates in FILE (PEM) besides the\n"
               "system's, for HTTPS downloads and the web API (kept\n"
               "in the settings); certificates are always checked"},
    TOptionRow{"service", 0, "HOST[:PORT]", Text,
               "the service's registration server (kept in the settings;\n"
               "default port 5100); the client logs in while it runs"},
    TOptionRow{"restart", 0, "", None,
               "download the links again from the start, discarding\n"
               "what earlier runs left (after the server's file changed);\n"
               "with --upload, replace the server's copy of each file\n"
               "from its first byte instead of resuming it"},
    TOptionRow{"upload", 0, "", None, "upload the files given instead of downloading links"},
    TOptionRow{"share", 0, "", None, "share the files given with peers until interrupted"},
    TOptionRow{"server", 0, "N", Text,
               "the N-th upload server the service lists (default:\n"
               "the recommended one)"},
    TOptionRow{"account", 0, "NAME", Text,
               "the account to log in with (default: the last saved\n"
               "one); without a saved password it is asked for"},
    TOptionRow{"remote-name", 0, "NAME", Text,
               "the file's name on the upload server (one file\n"
               "only): no '/', no control character, not '.' or '..'"},
    TOptionRow{"remote-dir", 0, "DIR", Text,
               "the folder on the upload server (default: upload),\n"
               "made when missing: no '..', no control character"},
    TOptionRow{"quiet", 'q', "", None, "no progress, only the reasons of failures"},
    TOptionRow{"verbose", 'v', "", None,
               "every request's and answer's header lines on standard\n"
               "error (credentials and cookies shown as ***)"},
    TOptionRow{"completion", 0, "SHELL", Words, "print the completion script for SHELL (bash or zsh)",
               kCompletionShells},
    TOptionRow{"help", 'h', "", None, "this text"},
    TOptionRow{"version", 'V', "", None, "the version"},
};

// Where the help of every option starts.
constexpr std::size_t kHelpColumn = 32;

} // namespace

// A span over the static array, in --help order; nothing is copied.
std::span<const TOptionRow> OptionTable() {
    return kOptions;
}

// Exact, case-sensitive match on the long name without its dashes: "max-tasks" finds its row,
// while a prefix such as "max" finds nothing and gives nullptr.
const TOptionRow* FindLongOption(std::string_view name) {
    const auto* row = std::find_if(kOptions.begin(), kOptions.end(),
                                   [name](const TOptionRow& option) { return option.Long == name; });
    return row == kOptions.end() ? nullptr : &*row;
}

// Rows without a short form hold 0 in Short, so letter 0 is refused outright; otherwise
// FindShortOption(0) would return the checksum row, the first one with no letter.
// FindShortOption('q') gives the quiet row.
const TOptionRow* FindShortOption(char letter) {
    const auto* row = std::find_if(kOptions.begin(), kOptions.end(), [letter](const TOptionRow& option) {
        return letter != 0 && option.Short == letter;
    });
    return row == kOptions.end() ? nullptr : &*row;
}

// Output is a fixed header followed by one block per row: the names, such as "  -d, --dir DIR",
// padded to the help column, then the help text line by line.
std::string UsageText() {
    std::string text = "usage: ravix-get [options] URL|ravix-link|pick-code ...\n"
                       "       ravix-get [options] -i LIST\n"
                       "       ravix-get [options] --upload FILE ... [--server N] [--account NAME]\n"
                       "       ravix-get [options] --share FILE ...\n"
                       "\n"
                       "Downloads each link into the download folder, resuming what an earlier run left.\n"
                       "With --upload, logs in to the cloud service and uploads each file to its FTP\n"
                       "upload server, resuming what an earlier upload of the same file left there; a\n"
                       "different file of the same name on the server is left alone and reported.\n"
                       "With --share, hashes each file, announces it to the service and serves it to\n"
                       "other clients until interrupted (Ctrl-C: exit 130).\n"
                       "Exits 0 when every file is complete and verified, 1 when a download failed\n"
                       "(one line per failed link says why), 2 on a bad command line, 130 on Ctrl-C.\n"
                       "A second ravix-get on the same data folder hands its links to the first.\n"
                       "\n"
                       "options:\n";
    for (const TOptionRow& option : kOptions) {
        // Both forms are six characters wide ("  -d, " or six spaces), so the long names line up
        // whether or not a short letter exists.
        std::string names =
            option.Short != 0 ? std::string("  -") + option.Short + ", " : std::string(6, ' ');
        names += "--";
        names += option.Long;
        if (!option.Value.empty()) {
            names += ' ';
            names += option.Value;
        }
        // Names that reach the column get a line of their own, and their help starts on the next
        // line; only "      --max-connection-per-server N" (35 characters) does. Using >= means a
        // name of exactly 32 characters never runs into its help.
        if (names.size() >= kHelpColumn) {
            names += '\n';
            // The kHelpColumn spaces after the newline indent the first help line.
            names.resize(names.size() + kHelpColumn, ' ');
        } else {
            names.resize(kHelpColumn, ' ');
        }
        text += names;
        std::string_view help = option.Help;
        // Each '\n' in the help starts a new output line indented to kHelpColumn, while the first
        // line follows the padded names directly; each printed line ends with '\n'.
        for (bool first = true; !help.empty(); first = false) {
            const std::size_t end = help.find('\n');
            if (!first) {
                text.append(kHelpColumn, ' ');
            }
            text += help.substr(0, end);
            text += '\n';
            // npos marks the last line: substr(0, npos) above took the rest, and the now-empty
            // help ends the loop.
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
    }
    return text;
}

} // namespace ravix::cli
