#include "support/TinyProxyServer.h"

#include "support/ConfigText.h"

#include <fstream>

namespace ravix::test {

TTinyProxyServer::TTinyProxyServer(std::optional<TProxyCredentials> credentials)
    : credentials_(std::move(credentials)) {}

TTinyProxyServer::~TTinyProxyServer() {
    Stop();
}

std::string TTinyProxyServer::ProxyUrl() const {
    return "http://127.0.0.1:" + std::to_string(Port());
}

std::vector<std::string> TTinyProxyServer::Prepare(std::uint16_t port) {
    const std::filesystem::path conf = WorkDir() / "tinyproxy.conf";
    std::ofstream out(conf, std::ios::trunc);
    // Without LogFile or Syslog the log goes to the terminal, that is, to the server's log.
    // No ConnectPort line: CONNECT may reach any port.
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 64\n"
        << "Allow 127.0.0.1\n"
        << "LogLevel Info\n"
        << "PidFile " << QuotedConfigValue((WorkDir() / "tinyproxy.pid").string()) << "\n";
    if (credentials_) {
        out << "BasicAuth " << BareConfigValue(credentials_->User) << " "
            << BareConfigValue(credentials_->Password) << "\n";
    }
    out.close();
    return {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
}

} // namespace ravix::test
