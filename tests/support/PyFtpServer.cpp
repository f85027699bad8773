#include "support/PyFtpServer.h"

#include <fstream>

namespace ravix::test {
namespace {

// Everything arrives as separate arguments: no value is ever parsed as code or configuration.
constexpr std::string_view kScript = R"PY(import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main(argv):
    port = int(argv[1])
    authorizer = DummyAuthorizer()
    rest = argv[2:]
    while rest:
        kind = rest[0]
        if kind == "--user":
            name, password, home, perm = rest[1:5]
            authorizer.add_user(name, password, home, perm=perm)
            rest = rest[5:]
        elif kind == "--anonymous":
            home, perm = rest[1:3]
            authorizer.add_anonymous(home, perm=perm)
            rest = rest[3:]
        else:
            raise SystemExit("unknown argument " + kind)

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.banner = "test server ready"
    # A refused login is answered at once instead of after the usual 3 s.
    Handler.auth_failed_timeout = 0.1
    # DEBUG logs every command and reply ("<- REST 100", "-> 350 ..."), with PASS masked.
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                        format="%(asctime)s %(message)s")
    server = FTPServer(("127.0.0.1", port), Handler)
    server.serve_forever()


main(sys.argv)
)PY";

} // namespace

TPyFtpServer::TPyFtpServer(TPyFtpOptions options) : options_(std::move(options)) {}

TPyFtpServer::~TPyFtpServer() {
    Stop();
}

std::string TPyFtpServer::Url(std::string_view path, const TFtpAccount* account) const {
    std::string url = "ftp://";
    if (account != nullptr) {
        url += account->Name + ":" + account->Password + "@";
    }
    return url + "127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> TPyFtpServer::Prepare(std::uint16_t port) {
    const std::filesystem::path script = WorkDir() / "ftp_server.py";
    std::ofstream(script, std::ios::trunc) << kScript;
    // -I: no PYTHON* variables or user site folder from the environment; -u: unbuffered,
    // so the log is complete when a failure message shows it.
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", "-u", script.string(), std::to_string(port)};
    for (const TFtpAccount& account : options_.Accounts) {
        argv.insert(argv.end(),
                    {"--user", account.Name, account.Password, account.Home.string(), account.Permissions});
    }
    if (options_.AnonymousHome) {
        argv.insert(argv.end(),
                    {"--anonymous", options_.AnonymousHome->string(), options_.AnonymousPermissions});
    }
    return argv;
}

} // namespace ravix::test
