#include "support/DanteServer.h"

#include <fstream>

namespace ravix::test {

TDanteServer::TDanteServer() = default;

TDanteServer::~TDanteServer() {
    Stop();
}

std::string TDanteServer::ProxyUrl() const {
    return "socks5://127.0.0.1:" + std::to_string(Port());
}

std::vector<std::string> TDanteServer::Prepare(std::uint16_t port) {
    const std::filesystem::path conf = WorkDir() / "danted.conf";
    std::ofstream out(conf, std::ios::trunc);
    // danted wants each rule's braces and keywords on lines of their own.
    out << "logoutput: stderr\n"
        << "debug: 0\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: none\n"
        << "client pass {\n"
        << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
        << "  log: error\n"
        << "}\n"
        << "socks pass {\n"
        << "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
        << "  command: bind connect udpassociate bindreply udpreply\n"
        << "  log: error connect disconnect\n"
        << "}\n";
    out.close();
    // -N 1: a single process of each kind, enough for tests and quick to stop.
    return {"/usr/sbin/danted", "-f", conf.string(), "-p", (WorkDir() / "danted.pid").string(), "-N", "1"};
}

} // namespace ravix::test
