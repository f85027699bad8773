#include "cli/GetOptions.h"

#include "sources/UrlFunc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace ravix::cli {
namespace {

bool ParseInt(const std::string& text, std::int64_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// KiB/s, with an optional K or M suffix.
bool ParseSpeed(std::string text, std::int32_t& kibPerSecond) {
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
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        proxy.User = DecodeUrlText(credentials.substr(0, colon));
        proxy.Password =
            colon == std::string::npos ? std::string() : DecodeUrlText(credentials.substr(colon + 1));
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::int64_t port = 0;
    if (!ParseInt(rest.substr(colon + 1), port) || port < 1 || port > 65535) {
        return false;
    }
    proxy.Host = rest.substr(0, colon);
    if (proxy.Host.size() > 2 && proxy.Host.front() == '[' && proxy.Host.back() == ']') {
        proxy.Host = proxy.Host.substr(1, proxy.Host.size() - 2);
    }
    proxy.Port = static_cast<int>(port);
    return !proxy.Host.empty();
}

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

bool ParseGetOptions(const std::vector<std::string>& args, TGetOptions& options, std::string& error) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.Links.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            options.Help = true;
        } else if (arg == "-V" || arg == "--version") {
            options.Version = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.Quiet = true;
        } else if (arg == "--restart") {
            options.Restart = true;
        } else if (arg == "--upload") {
            options.Upload = true;
        } else if (arg == "--share") {
            options.Share = true;
        } else if (arg == "--server") {
            if (!takeValue()) {
                return false;
            }
            std::int64_t server = 0;
            if (!ParseInt(value, server) || server < 1 || server > 1000) {
                error = "bad server for --server: " + value + " (its place in the list, from 1)";
                return false;
            }
            options.Server = static_cast<std::int32_t>(server);
        } else if (arg == "--account") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "option --account needs a name";
                return false;
            }
            options.Account = value;
        } else if (arg == "-d" || arg == "--dir") {
            if (!takeValue()) {
                return false;
            }
            options.Dir = value;
        } else if (arg == "--data-dir") {
            if (!takeValue()) {
                return false;
            }
            options.DataDir = value;
        } else if (arg == "--max-download-speed") {
            if (!takeValue()) {
                return false;
            }
            std::int32_t speed = 0;
            if (!ParseSpeed(value, speed)) {
                error = "bad speed for --max-download-speed: " + value + " (KiB/s, or with K or M)";
                return false;
            }
            options.MaxDownloadSpeed = speed;
        } else if (arg == "--max-tasks") {
            if (!takeValue()) {
                return false;
            }
            std::int64_t count = 0;
            if (!ParseInt(value, count) || count < 1 || count > 10) {
                error = "bad count for --max-tasks: " + value + " (1 to 10)";
                return false;
            }
            options.MaxTasks = static_cast<std::int32_t>(count);
        } else if (arg == "--proxy") {
            if (!takeValue()) {
                return false;
            }
            TProxyOption proxy;
            if (!ParseProxyOption(value, proxy)) {
                error = "bad proxy: " + value + " (http://HOST:PORT or socks5://HOST:PORT)";
                return false;
            }
            options.Proxies.push_back(proxy);
        } else if (arg == "--referer") {
            if (!takeValue()) {
                return false;
            }
            options.Referer = value;
        } else if (arg == "--api") {
            if (!takeValue()) {
                return false;
            }
            options.Api = value;
        } else if (arg == "--ca-certificate") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "option --ca-certificate needs a file";
                return false;
            }
            options.CaCertificate = value;
        } else if (arg == "--service") {
            if (!takeValue()) {
                return false;
            }
            TServiceOption service;
            if (!ParseServiceOption(value, service)) {
                error = "bad service: " + value + " (HOST or HOST:PORT)";
                return false;
            }
            options.Service = service;
        } else {
            error = "unknown option " + arg;
            return false;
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
    return true;
}

std::string UsageText() {
    return "usage: ravix-get [options] URL|ravix-link|pick-code ...\n"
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
           "options:\n"
           "  -d, --dir DIR                 download folder (this run; default: the setting DownDir)\n"
           "      --data-dir DIR            data folder (default: $RAVIX_HOME, else $XDG_DATA_HOME/Ravix)\n"
           "      --max-download-speed N    limit in KiB/s (N, NK or NM; 0: unlimited)\n"
           "      --max-tasks N             downloads at once, 1 to 10\n"
           "      --proxy URL               http://[user:pass@]host:port for HTTP downloads,\n"
           "                                socks5://[user:pass@]host:port for FTP downloads\n"
           "      --referer URL             referring page sent with the requests\n"
           "      --api URL                 web-API base address (kept in the settings)\n"
           "      --ca-certificate FILE     trust the certificates in FILE (PEM) besides the\n"
           "                                system's, for HTTPS downloads and the web API (kept\n"
           "                                in the settings); certificates are always checked\n"
           "      --service HOST[:PORT]     the service's registration server (kept in the settings;\n"
           "                                default port 5100); the client logs in while it runs\n"
           "      --restart                 download the links again from the start, discarding\n"
           "                                what earlier runs left (after the server's file changed);\n"
           "                                with --upload, replace the server's copy of each file\n"
           "                                from its first byte instead of resuming it\n"
           "      --upload                  upload the files given instead of downloading links\n"
           "      --share                   share the files given with peers until interrupted\n"
           "      --server N                the N-th upload server the service lists (default:\n"
           "                                the recommended one)\n"
           "      --account NAME            the account to log in with (default: the last saved\n"
           "                                one); without a saved password it is asked for\n"
           "  -q, --quiet                   no progress, only the reasons of failures\n"
           "  -h, --help                    this text\n"
           "  -V, --version                 the version\n";
}

} // namespace ravix::cli
