/*
 * Turns the command-line words into TGetOptions. ParseGetOptions walks the words, finds each
 * option in the shared option table by its long or short name, takes its value from the same word
 * or the next one, and hands it to ApplyOption, which checks the value and stores it by the
 * option's long name. After the loop it refuses option pairs that conflict. AddListedLinks appends
 * a link list's links together with their checksums. CheckLinkOptions counts every link gathered
 * so far and refuses the one-link options when there are several. Each Parse helper checks one
 * value and returns false when it does not fit.
 */
#include "cli/GetOptions.h"

#include "cli/LinkList.h"
#include "cli/OptionTable.h"
#include "sources/FileNameRules.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace ravix::cli {
namespace {

// from_chars must use up the whole text and fit int64_t. An empty text, a leading '+' or space, or
// a trailing letter all fail.
bool ParseInt(const std::string& text, std::int64_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// KiB/s, with an optional K or M suffix.
bool ParseSpeed(std::string text, std::int32_t& kibPerSecond) {
    // A K suffix keeps factor 1 because the unit is already KiB/s, and M multiplies by 1024. The
    // bound INT32_MAX / factor keeps value * factor within int32_t; for example "2097151M" is the
    // largest M value, giving 2147482624. Negative values are refused, and "0" is accepted.
    std::int64_t factor = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        text.pop_back();
    } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
        factor = 1024;
        text.pop_back();
    }
    std::int64_t value = 0;
    if (!ParseInt(text, value) || value < 0 || value > std::numeric_limits<std::int32_t>::max() / factor) {
        return false;
    }
    kibPerSecond = static_cast<std::int32_t>(value * factor);
    return true;
}

// The cast to unsigned char keeps bytes above 0x7F within the range tolower is defined for.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

bool ParseProxyOption(const std::string& text, TProxyOption& proxy) {
    const std::string lower = Lower(text);
    std::string rest;
    if (lower.starts_with("http://")) {
        proxy.Socks5 = false;
        rest = text.substr(7);
    } else if (lower.starts_with("socks5://") || lower.starts_with("socks5h://")) {
        proxy.Socks5 = true;
        rest = text.substr(text.find("://") + 3);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    // The last '@' splits the credentials from the host, so an '@' inside the credentials stays
    // with them. Within the credentials the first ':' splits user from password, so the password
    // may contain ':'. With no ':' at all, the password is empty.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        proxy.User = DecodeUrlText(credentials.substr(0, colon));
        proxy.Password =
            colon == std::string::npos ? std::string() : DecodeUrlText(credentials.substr(colon + 1));
    }
    // The port comes after the last ':', so a bracketed IPv6 host such as "[::1]:1080" keeps its
    // own colons. A colon at position 0 means there is no host.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::int64_t port = 0;
    if (!ParseInt(rest.substr(colon + 1), port) || port < 1 || port > 65535) {
        return false;
    }
    proxy.Host = rest.substr(0, colon);
    // Brackets around an IPv6 literal are dropped: "[::1]" becomes "::1".
    if (proxy.Host.size() > 2 && proxy.Host.front() == '[' && proxy.Host.back() == ']') {
        proxy.Host = proxy.Host.substr(1, proxy.Host.size() - 2);
    }
    proxy.Port = static_cast<int>(port);
    return !proxy.Host.empty();
}

// The name must be non-empty and made only of HTTP token characters. The value is refused when it
// holds any control character other than tab, so CR or LF can never split the header. The value is
// trimmed and the result rebuilt as "Name: value"; for example "X-A:  b " becomes "X-A: b".
bool ParseHeaderOption(std::string_view text, std::string& header) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    const auto tokenChar = [](unsigned char c) {
        return std::isalnum(c) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (!std::all_of(name.begin(), name.end(), tokenChar)) {
        return false;
    }
    std::string_view value = text.substr(colon + 1);
    const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
    if (std::any_of(value.begin(), value.end(), control)) {
        return false;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    header = std::string(name) + ": " + std::string(value);
    return true;
}

namespace {

// Unlike the header check, a tab counts as a control character here.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

} // namespace

// True when any option that changes how requests are made is set.
bool ShapesRequests(const TGetOptions& options) {
    return !options.Headers.empty() || options.UserAgent || options.ConnectTimeout || options.Retries ||
           options.RetryWait || options.MaxConnectionPerServer || options.Verbose;
}

// Refusing '/', "." and ".." keeps the name to a single entry in the server folder.
bool IsRemoteFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !HasControl(name);
}

bool IsRemoteFolder(std::string_view dir) {
    if (dir.empty() || HasControl(dir)) {
        return false;
    }
    // Checks each '/'-separated segment and refuses any segment that is exactly "..". For example
    // "a/../b" fails, "a/..b" passes, and the empty segments from "//" or a leading '/' are
    // accepted.
    for (std::string_view rest = dir; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") {
            return false;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

bool IsPlainFileName(std::string_view name) {
    return !name.empty() && IsNeutralFileName(name);
}

// The last ':' starts a port in the range 1 to 65535, so "host:" fails on its empty port. Text
// without a colon leaves service.Port as it was. The host must be non-empty and contain no byte at
// or below the space character.
bool ParseServiceOption(const std::string& text, TServiceOption& service) {
    std::string host = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        std::int64_t port = 0;
        if (!ParseInt(text.substr(colon + 1), port) || port < 1 || port > 65535) {
            return false;
        }
        service.Port = static_cast<std::uint16_t>(port);
        host = text.substr(0, colon);
    }
    const auto blank = [](unsigned char c) { return c <= ' '; };
    if (host.empty() || std::any_of(host.begin(), host.end(), blank)) {
        return false;
    }
    service.Host = host;
    return true;
}

namespace {

// One option of the table with its value (empty for a flag).
bool ApplyOption(const TOptionRow& option, const std::string& value, TGetOptions& options,
                 std::string& error) {
    // Branches on the long name, so a short letter reaches the same branch, and a flag arrives
    // with an empty value. Repeating a single-value option overwrites its earlier value, while
    // proxies and headers accumulate.
    const std::string_view name = option.Long;
    if (name == "help") {
        options.Help = true;
    } else if (name == "version") {
        options.Version = true;
    } else if (name == "quiet") {
        options.Quiet = true;
    } else if (name == "verbose") {
        options.Verbose = true;
    } else if (name == "completion") {
        // A shell with no script is refused here, so Completion only ever holds "bash" or "zsh".
        if (CompletionScript(value).empty()) {
            error = "no completion for the shell " + value + " (bash or zsh)";
            return false;
        }
        options.Completion = value;
    } else if (name == "json") {
        options.Json = true;
    } else if (name == "restart") {
        options.Restart = true;
    } else if (name == "upload") {
        options.Upload = true;
    } else if (name == "share") {
        options.Share = true;
    } else if (name == "server") {
        std::int64_t server = 0;
        if (!ParseInt(value, server) || server < 1 || server > 1000) {
            error = "bad server for --server: " + value + " (its place in the list, from 1)";
            return false;
        }
        options.Server = static_cast<std::int32_t>(server);
    } else if (name == "account") {
        if (value.empty()) {
            error = "option --account needs a name";
            return false;
        }
        options.Account = value;
    } else if (name == "remote-name") {
        if (!IsRemoteFileName(value)) {
            error = "bad name for --remote-name: " + value +
                    " (a file name on the server: no '/', no control character, not \".\" or \"..\")";
            return false;
        }
        options.RemoteName = value;
    } else if (name == "remote-dir") {
        if (!IsRemoteFolder(value)) {
            error = "bad folder for --remote-dir: " + value + " (no \"..\", no control character)";
            return false;
        }
        options.RemoteDir = value;
    } else if (name == "dir") {
        options.Dir = value;
    } else if (name == "out") {
        if (!IsPlainFileName(value)) {
            error = "bad name for --out: " + value +
                    " (a file name in the download folder: no '/', no control character, no leading '.', "
                    "not \".\" or \"..\")";
            return false;
        }
        options.Out = value;
    } else if (name == "checksum") {
        TChecksum given;
        if (!ParseChecksum(value, given)) {
            error = "bad checksum: " + value + " (sha-1=HEX or sha-256=HEX)";
            return false;
        }
        options.Checksum = given;
    } else if (name == "input-file") {
        if (value.empty()) {
            error = "option --input-file needs a file ('-': standard input)";
            return false;
        }
        options.InputFile = value;
    } else if (name == "data-dir") {
        options.DataDir = value;
    } else if (name == "max-download-speed" || name == "max-upload-speed") {
        std::int32_t speed = 0;
        if (!ParseSpeed(value, speed)) {
            error = "bad speed for --" + std::string(name) + ": " + value + " (KiB/s, or with K or M)";
            return false;
        }
        (name == "max-download-speed" ? options.MaxDownloadSpeed : options.MaxUploadSpeed) = speed;
    } else if (name == "max-tasks") {
        std::int64_t count = 0;
        if (!ParseInt(value, count) || count < 1 || count > 10) {
            error = "bad count for --max-tasks: " + value + " (1 to 10)";
            return false;
        }
        options.MaxTasks = static_cast<std::int32_t>(count);
    } else if (name == "proxy") {
        TProxyOption proxy;
        if (!ParseProxyOption(value, proxy)) {
            error = "bad proxy: " + value + " (http://HOST:PORT or socks5://HOST:PORT)";
            return false;
        }
        options.Proxies.push_back(proxy);
    } else if (name == "referer") {
        options.Referer = value;
    } else if (name == "header") {
        std::string header;
        if (!ParseHeaderOption(value, header)) {
            // Not echoed: a header may carry a secret.
            error = "bad header for --header (\"Name: value\", a name of letters, digits and -, "
                    "no line break or other control character)";
            return false;
        }
        options.Headers.push_back(std::move(header));
    } else if (name == "user-agent") {
        std::string header;
        // The user agent is checked as a full header. The value stored is the trimmed text after
        // ": ".
        if (!ParseHeaderOption("User-Agent: " + value, header)) {
            error = "bad text for --user-agent (no line break or other control character)";
            return false;
        }
        options.UserAgent = header.substr(header.find(": ") + 2);
    } else if (name == "connect-timeout" || name == "retries" || name == "retry-wait" ||
               name == "max-connection-per-server") {
        struct TRange {
            std::int64_t Low;
            std::int64_t High;
            std::optional<std::int32_t>* Field;
        };
        // Picks each option's bounds and the field it sets; for example "--retries 101" fails with
        // "(0 to 100)".
        const TRange range = name == "connect-timeout" ? TRange{1, 3600, &options.ConnectTimeout}
                             : name == "retries"       ? TRange{0, 100, &options.Retries}
                             : name == "retry-wait"    ? TRange{0, 3600, &options.RetryWait}
                                                       : TRange{1, 5, &options.MaxConnectionPerServer};
        std::int64_t number = 0;
        if (!ParseInt(value, number) || number < range.Low || number > range.High) {
            error = "bad value for --" + std::string(name) + ": " + value + " (" + std::to_string(range.Low) +
                    " to " + std::to_string(range.High) + ")";
            return false;
        }
        *range.Field = static_cast<std::int32_t>(number);
    } else if (name == "api") {
        options.Api = value;
    } else if (name == "ca-certificate") {
        if (value.empty()) {
            error = "option --ca-certificate needs a file";
            return false;
        }
        options.CaCertificate = value;
    } else if (name == "service") {
        TServiceOption service;
        if (!ParseServiceOption(value, service)) {
            error = "bad service: " + value + " (HOST or HOST:PORT)";
            return false;
        }
        options.Service = service;
    } else {
        // A row of the table that nothing here takes is a slip of this file.
        error = "option --" + std::string(name) + " is not handled";
        return false;
    }
    return true;
}

} // namespace

// Words that do not start with '-', the word "-" itself and every word after "--" are kept as
// links, in the order given. The cross-option checks run only after every word has been read, so
// the order of the options does not matter to them.
bool ParseGetOptions(const std::vector<std::string>& args, TGetOptions& options, std::string& error) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word also becomes a link.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.Links.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // The value of the option in `given`: the rest of its word when there is
        // one, else the next argument.
        const auto takeValue = [&](const std::string& given, std::optional<std::string> inWord,
                                   std::string& value) {
            if (inWord) {
                value = std::move(*inWord);
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + given + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (arg.starts_with("--")) {
            const std::size_t eq = arg.find('=');
            const std::string given = arg.substr(0, eq);
            // Only the part before '=' is looked up, so "--dir=x" and "--dir x" mean the same. A
            // flag given any "=...", even "--quiet=", is refused below.
            const TOptionRow* option = FindLongOption(std::string_view(given).substr(2));
            if (option == nullptr) {
                error = "unknown option " + given;
                return false;
            }
            std::optional<std::string> inWord;
            if (eq != std::string::npos) {
                inWord = arg.substr(eq + 1);
            }
            std::string value;
            if (option->Value.empty()) {
                if (inWord) {
                    error = "option " + given + " takes no value";
                    return false;
                }
            } else if (!takeValue(given, std::move(inWord), value)) {
                return false;
            }
            if (!ApplyOption(*option, value, options, error)) {
                return false;
            }
            continue;
        }
        // "-qd DIR", "-dDIR": flags may share a word, and a value may follow its letter.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const std::string given = std::string("-") + arg[at];
            const TOptionRow* option = FindShortOption(arg[at]);
            if (option == nullptr) {
                error = "unknown option " + given;
                return false;
            }
            std::string value;
            if (!option->Value.empty()) {
                std::optional<std::string> inWord;
                if (at + 1 < arg.size()) {
                    inWord = arg.substr(at + 1);
                }
                if (!takeValue(given, std::move(inWord), value)) {
                    return false;
                }
                at = arg.size();
            }
            if (!ApplyOption(*option, value, options, error)) {
                return false;
            }
        }
    }
    if (options.Upload && options.Share) {
        error = "--upload and --share do not go together";
        return false;
    }
    if (!options.Upload && (options.Server || options.Account)) {
        error = "--server and --account go with --upload";
        return false;
    }
    if (!options.Upload && (options.RemoteName || options.RemoteDir)) {
        error = "--remote-name and --remote-dir go with --upload";
        return false;
    }
    // This counts only the links gathered so far; links from a link list are added later through
    // AddListedLinks.
    if (options.RemoteName && options.Links.size() > 1) {
        error = "--remote-name names the server's copy of one file; " + std::to_string(options.Links.size()) +
                " were given";
        return false;
    }
    if (options.Out && (options.Upload || options.Share)) {
        error = "--out names a downloaded file; it does not go with --upload or --share";
        return false;
    }
    if ((options.Checksum || options.InputFile || options.Json) && (options.Upload || options.Share)) {
        error = "--checksum, --input-file and --json go with downloads, not with --upload or --share";
        return false;
    }
    return true;
}

// A link's first checksum is stored in Checksums. When the same link appears again, the same
// checksum is accepted and a different one is refused with the later line's number. Links are
// appended even when they repeat. If this fails partway, the links of earlier lines are already
// appended.
bool AddListedLinks(std::string_view text, TGetOptions& options, std::string& error) {
    std::vector<TListedLink> listed;
    if (!ParseLinkList(text, listed, error)) {
        return false;
    }
    for (TListedLink& link : listed) {
        if (link.Checksum) {
            const auto [at, added] = options.Checksums.emplace(link.Link, *link.Checksum);
            if (!added && at->second != *link.Checksum) {
                error = "line " + std::to_string(link.Line) +
                        ": another checksum than an earlier line's for " + link.Link;
                return false;
            }
        }
        options.Links.push_back(std::move(link.Link));
    }
    return true;
}

// Counts every link, from the command line and from a link list. With exactly one link, --checksum
// is merged into Checksums, and a list checksum for that same link must be equal to it.
bool CheckLinkOptions(TGetOptions& options, std::string& error) {
    const std::size_t count = options.Links.size();
    if (options.Out && count > 1) {
        error = "--out names the file of one link; " + std::to_string(count) + " were given";
        return false;
    }
    if (options.Checksum && count > 1) {
        error = "--checksum is the digest of one link's file; " + std::to_string(count) +
                " links were given (a link list gives each line its own)";
        return false;
    }
    if (options.Checksum && count == 1) {
        const auto [at, added] = options.Checksums.emplace(options.Links.front(), *options.Checksum);
        if (!added && at->second != *options.Checksum) {
            error = "--checksum and the link list give the link different checksums";
            return false;
        }
    }
    return true;
}

} // namespace ravix::cli
