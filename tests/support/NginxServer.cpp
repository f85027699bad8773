/*
 * Runs nginx as a test server. Prepare writes an nginx.conf into the work folder from
 * TNginxOptions and returns the command line that the TServerProcess base launches. Url and
 * RequestLog later read the chosen port and the access log. The pid file, the temp folders, the
 * password file and the access log all point inside the work folder.
 */
#include "support/NginxServer.h"

#include "support/ConfigText.h"

#include <fstream>
#include <string>

#include <unistd.h>

namespace ravix::test {

TNginxServer::TNginxServer(std::filesystem::path documentRoot, TNginxOptions options)
    : documentRoot_(std::move(documentRoot)), options_(std::move(options)) {}

TNginxServer::~TNginxServer() {
    Stop();
}

std::string TNginxServer::Url(std::string_view path) const {
    // TLS depends on the certificate path alone. This matches Prepare, which adds "ssl" and the
    // certificate lines under the same test.
    const bool tls = !options_.TlsCert.empty();
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> TNginxServer::RequestLog() const {
    std::vector<std::string> lines;
    // With no LogFormat, or before any request, the log file is missing; the stream then fails and
    // the list comes back empty.
    std::ifstream in(WorkDir() / "requests.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TNginxServer::Prepare(std::uint16_t port) {
    const std::filesystem::path work = WorkDir();
    // Every path inside the work folder is passed through QuotedConfigValue before it is written
    // into the configuration.
    const auto in = [&work](std::string_view name) { return QuotedConfigValue((work / name).string()); };
    const std::filesystem::path conf = work / "nginx.conf";
    std::ofstream out(conf, std::ios::trunc);
    out << "daemon off;\n"
           // One process: nothing is left behind if it is killed, and it keeps root's rights
           // (workers would run as another user and answer 403 on a private folder).
           "master_process off;\n";
    // A user directive is written only when running as root, and it names root so the single
    // process keeps root's rights, as the note above requires.
    if (::geteuid() == 0) {
        out << "user root root;\n";
    }
    out << "pid " << in("nginx.pid") << ";\n"
        << "error_log stderr info;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << (options_.LogFormat.empty() ? "  access_log off;\n"
                                       : "  log_format requests '" + options_.LogFormat +
                                             "';\n  access_log " + in("requests.log") + " requests;\n")
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << in("client_body_temp") << ";\n"
        << "  proxy_temp_path " << in("proxy_temp") << ";\n"
        << "  fastcgi_temp_path " << in("fastcgi_temp") << ";\n"
        << "  uwsgi_temp_path " << in("uwsgi_temp") << ";\n"
        << "  scgi_temp_path " << in("scgi_temp") << ";\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << (options_.TlsCert.empty() ? "" : " ssl") << ";\n"
        << "    root " << QuotedConfigValue(documentRoot_.string()) << ";\n";
    if (!options_.TlsCert.empty()) {
        out << "    ssl_certificate " << QuotedConfigValue(options_.TlsCert.string()) << ";\n"
            << "    ssl_certificate_key " << QuotedConfigValue(options_.TlsKey.string()) << ";\n";
    }
    if (!options_.User.empty()) {
        // The password file is rewritten at each start, with the password stored under nginx's
        // {PLAIN} scheme.
        std::ofstream(work / "htpasswd", std::ios::trunc)
            << options_.User << ":{PLAIN}" << options_.Password << "\n";
        out << "    auth_basic \"files\";\n"
            << "    auth_basic_user_file " << in("htpasswd") << ";\n";
    }
    // ServerConfig is pasted in as it is, just before the server block closes, so it must be valid
    // nginx syntax for that block.
    out << options_.ServerConfig << "  }\n"
        << "}\n";
    out.close();
    // -e keeps nginx away from the system's error log before it has read the configuration.
    return {"/usr/sbin/nginx", "-c", conf.string(), "-p", work.string() + "/", "-e", "stderr"};
}

} // namespace ravix::test
