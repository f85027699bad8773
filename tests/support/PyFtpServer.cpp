/*
 * Runs an FTP server from an embedded pyftpdlib script. Prepare writes the script into the work
 * folder and turns TPyFtpOptions into command-line flags, which the script's loop consumes in
 * order. The script builds the account list, then subclasses the data and control handlers. These
 * subclasses refuse connections, reject uploads, cut the first upload or throttle uploads, as the
 * flags ask. Url builds addresses from the port that the base class assigned.
 */
#include "support/PyFtpServer.h"

#include <fstream>

namespace ravix::test {
namespace {

// Everything arrives as separate arguments: no value is ever parsed as code or configuration.
constexpr std::string_view kScript = R"PY(import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main(argv):
    port = int(argv[1])
    authorizer = DummyAuthorizer()
    rest = argv[2:]
    refuse = None
    upload_full = False
    drop_after = [0]
    upload_limit = 0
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
        elif kind == "--refuse":
            refuse = rest[1]
            rest = rest[2:]
        elif kind == "--upload-full":
            upload_full = True
            rest = rest[1:]
        elif kind == "--drop-upload-after":
            drop_after[0] = int(rest[1])
            rest = rest[2:]
        elif kind == "--upload-limit":
            upload_limit = int(rest[1])
            rest = rest[2:]
        else:
            raise SystemExit("unknown argument " + kind)

    class Dtp(ThrottledDTPHandler if upload_limit else DTPHandler):
        read_limit = upload_limit

        def handle_read(self):
            DTPHandler.handle_read(self)
            if self.receive and drop_after[0] and self.tot_bytes_received >= drop_after[0]:
                drop_after[0] = 0
                self._resp = ("426 Connection closed; transfer aborted.", logging.info)
                self.close()

        handle_read_event = handle_read

    class Handler(FTPHandler):
        dtp_handler = Dtp

        def handle(self):
            if refuse is not None:
                self.respond("421 " + refuse)
                self.close_when_done()
                return
            FTPHandler.handle(self)

        def ftp_STOR(self, file, mode="w"):
            if upload_full:
                self.respond("552 Upload directory is full.")
                return
            return FTPHandler.ftp_STOR(self, file, mode)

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

// The name and password are pasted in without percent-encoding. Without an account, the URL has no
// user part at all.
std::string TPyFtpServer::Url(std::string_view path, const TFtpAccount* account) const {
    std::string url = "ftp://";
    if (account != nullptr) {
        url += account->Name + ":" + account->Password + "@";
    }
    return url + "127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> TPyFtpServer::Prepare(std::uint16_t port) {
    const std::filesystem::path script = WorkDir() / "ftp_server.py";
    // The script is rewritten at every Prepare, so each start runs the embedded text.
    std::ofstream(script, std::ios::trunc) << kScript;
    // -I: no PYTHON* variables or user site folder from the environment; -u: unbuffered,
    // so the log is complete when a failure message shows it.
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", "-u", script.string(), std::to_string(port)};
    // Each account adds five arguments: "--user", then name, password, home and permissions. This
    // matches the script's rest[1:5] slice, so two accounts add ten arguments.
    for (const TFtpAccount& account : options_.Accounts) {
        argv.insert(argv.end(),
                    {"--user", account.Name, account.Password, account.Home.string(), account.Permissions});
    }
    // Anonymous access is added only when a home is set, and AnonymousPermissions is then passed
    // even at its default "elr".
    if (options_.AnonymousHome) {
        argv.insert(argv.end(),
                    {"--anonymous", options_.AnonymousHome->string(), options_.AnonymousPermissions});
    }
    // An empty RefuseText sends no flag, so the script's refuse stays None and connections are
    // served normally.
    if (!options_.RefuseText.empty()) {
        argv.insert(argv.end(), {"--refuse", options_.RefuseText});
    }
    if (options_.UploadDirFull) {
        argv.emplace_back("--upload-full");
    }
    // A zero or negative limit sends no flag, so the script uses the plain DTPHandler. A positive
    // one picks ThrottledDTPHandler with read_limit set to that value.
    if (options_.UploadBytesPerSecond > 0) {
        argv.insert(argv.end(), {"--upload-limit", std::to_string(options_.UploadBytesPerSecond)});
    }
    // The script clears its counter after the first cut. So only the first upload that reaches
    // this many bytes is aborted, with a 426 reply.
    if (options_.DropUploadAfter > 0) {
        argv.insert(argv.end(), {"--drop-upload-after", std::to_string(options_.DropUploadAfter)});
    }
    return argv;
}

} // namespace ravix::test
