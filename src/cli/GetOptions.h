#pragma once

// The command line of ravix-get.

#include "cli/Checksum.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::cli {

struct TProxyOption {
    bool Socks5 = false; // else an HTTP proxy
    std::string Host;
    int Port = 0;
    std::string User;
    std::string Password;
};

// The service's registration server.
struct TServiceOption {
    std::string Host;
    std::uint16_t Port = 5100;
};

struct TGetOptions {
    std::vector<std::string> Links;
    std::optional<std::string> Dir;
    // The downloaded file's name in the download folder (one link only).
    std::optional<std::string> Out;
    // --checksum: the digest of the one link's file.
    std::optional<TChecksum> Checksum;
    // A link list to read the links from ("-": standard input).
    std::optional<std::string> InputFile;
    // The digest each link's file must have, by the link as given.
    std::map<std::string, TChecksum, std::less<>> Checksums;
    std::optional<std::string> DataDir;
    std::optional<std::int32_t> MaxDownloadSpeed; // KiB/s, 0 unlimited
    std::optional<std::int32_t> MaxUploadSpeed;   // KiB/s, 0 unlimited
    std::optional<std::int32_t> MaxTasks;
    std::vector<TProxyOption> Proxies;
    std::string Referer;
    // --header: "Name: value" each, for every HTTP request of the run.
    std::vector<std::string> Headers;
    std::optional<std::string> UserAgent;
    std::optional<std::int32_t> ConnectTimeout; // seconds
    // Tries of a link after its first, and the seconds between two.
    std::optional<std::int32_t> Retries;
    std::optional<std::int32_t> RetryWait;
    std::optional<std::int32_t> MaxConnectionPerServer;
    std::optional<std::string> Api;
    std::optional<TServiceOption> Service;
    // A PEM file of certificates HTTPS downloads and the web API trust besides the system's.
    std::optional<std::string> CaCertificate;
    // Upload the files named by Links to the cloud disk instead of downloading.
    bool Upload = false;
    // Share the files named by Links with peers until interrupted.
    bool Share = false;
    // The upload server by its place in the service's list, from 1; default: the recommended one.
    std::optional<std::int32_t> Server;
    // The account to log in with; default: the last saved one.
    std::optional<std::string> Account;
    // The uploaded file's name and folder on the server (default: its own name, "upload").
    std::optional<std::string> RemoteName;
    std::optional<std::string> RemoteDir;
    // Discard what earlier runs left of the links and download them from the start.
    bool Restart = false;
    bool Quiet = false;
    // Every request's and answer's header lines on standard error.
    bool Verbose = false;
    // Events as JSON lines on standard output; the other text on standard error.
    bool Json = false;
    // --completion: the shell whose completion script to print.
    std::optional<std::string> Completion;
    bool Help = false;
    bool Version = false;
};

// Fills `options`; false with `error` set on a bad command line.
bool ParseGetOptions(const std::vector<std::string>& args, TGetOptions& options, std::string& error);

// Adds the links of a link list (its whole text) with their checksums; false
// with `error` naming the first bad line.
bool AddListedLinks(std::string_view text, TGetOptions& options, std::string& error);

// The rules that hold once every link is known, from the command line and
// the link list: --out and --checksum name one link's file.
bool CheckLinkOptions(TGetOptions& options, std::string& error);

// "http://[user:password@]host:port" or "socks5://…"; false when it is not one.
bool ParseProxyOption(const std::string& text, TProxyOption& proxy);

// Whether `name` may be a file's name in the download folder as given: the
// rules of names that come from outside leave it as it is (no '/', no control
// character, not "." or "..", no leading '.', nothing the engine keeps for its
// own files).
bool IsPlainFileName(std::string_view name);

// "HOST" or "HOST:PORT" (port 1 to 65535, default 5100); false when it is not one.
bool ParseServiceOption(const std::string& text, TServiceOption& service);

// "Name: value" with a header's name (letters, digits and !#$%&'*+-.^_`|~)
// and a value without a control byte other than TAB: nothing that could end
// the header line and start another. `header` gets it trimmed.
bool ParseHeaderOption(std::string_view text, std::string& header);

// Whether an option that shapes this run's requests was given (--header,
// --user-agent, --connect-timeout, --retries, --retry-wait,
// --max-connection-per-server, -v): links handed to another run would lose it.
bool ShapesRequests(const TGetOptions& options);

// A name the upload server may give the file: not empty, no '/', not "." or
// "..", no control character.
bool IsRemoteFileName(std::string_view name);

// A folder on the upload server: not empty, no ".." between slashes, no
// control character.
bool IsRemoteFolder(std::string_view dir);

std::string UsageText();

} // namespace ravix::cli
