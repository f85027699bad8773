#pragma once

// Shell actions: start a program, show a file in the file manager, open a
// document with the desktop's application for it. Programs are started with
// an argument vector, never through /bin/sh, so no text handed to them can
// turn into a command.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

class TShell {
public:
    TShell() = default;
    TShell(const TShell&) = delete;
    TShell& operator=(const TShell&) = delete;
    virtual ~TShell() = default;

    // Starts `file` with `parameters` split into arguments (SplitCommandLine),
    // in the file's own folder; only when the file exists. With `wait`, returns
    // when the program has ended. True when the program was started.
    virtual bool RunProgram(const std::filesystem::path& file, std::string_view parameters, bool wait) = 0;
    // Opens the file manager with `path` selected, else opens its folder.
    // Returns once the request was made. False when `path` does not exist.
    virtual bool ShowInExplorer(const std::filesystem::path& path) = 0;
    // Opens `path` with the desktop's default application. False when it does not exist.
    virtual bool OpenDocument(const std::filesystem::path& path) = 0;
};

// The helper programs the desktop shell runs; looked up on PATH unless given with a folder.
struct TShellTools {
    std::string DBusSend = "dbus-send";
    std::string XdgOpen = "xdg-open";
};

class TDesktopShell final : public TShell {
public:
    explicit TDesktopShell(TShellTools tools = {});

    bool RunProgram(const std::filesystem::path& file, std::string_view parameters, bool wait) override;
    // Asks org.freedesktop.FileManager1.ShowItems over the session bus (waiting
    // for the answer, at most a few seconds) and falls back to xdg-open on the folder.
    bool ShowInExplorer(const std::filesystem::path& path) override;
    bool OpenDocument(const std::filesystem::path& path) override;

private:
    TShellTools tools_;
};

// Splits a parameter text into arguments the way a POSIX shell splits words,
// and nothing more: blanks separate arguments; '…' keeps its text literally;
// "…" keeps its text with \" and \\ (also \$ and \`) unescaped; outside quotes
// a backslash keeps the next character. No variables, globs, redirections or
// command separators: ; | & $( ) and the like are ordinary characters. An
// unclosed quote runs to the end of the text.
std::vector<std::string> SplitCommandLine(std::string_view text);

struct TSpawnOptions {
    std::filesystem::path WorkDir; // the child's working folder; empty keeps ours
    bool SearchPath = false;       // look argv[0] up on PATH
    bool Wait = false;             // wait for the child to end
    bool Quiet = false;            // standard output and error to /dev/null
    // With Wait: the child's standard output lands here (its first kMaxSpawnOutput
    // bytes; the rest is read and dropped), its standard error goes to /dev/null.
    std::string* Output = nullptr;
};
inline constexpr std::size_t kMaxSpawnOutput = 64 * 1024;

// Starts argv[0] with the arguments argv. The child gets the default signal
// handling, an empty signal mask and no descriptor above 2. With Wait: the
// exit status (128 + signal number when killed); without: 0 once started, and
// a background thread reaps the child. Nothing when it could not be started.
std::optional<int> SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options);

// "file://" URI of an absolute path, every byte but unreserved ones and '/' percent-encoded.
std::string FileUri(const std::filesystem::path& absolutePath);

} // namespace ravix
