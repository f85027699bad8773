#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravix::test {

struct TProxyCredentials {
    std::string User{};
    std::string Password{};
};

// An HTTP proxy (plain requests and CONNECT to any port) on 127.0.0.1 in the foreground,
// open to 127.0.0.1 only, optionally requiring Basic authentication.
class TTinyProxyServer : public TServerProcess {
public:
    explicit TTinyProxyServer(std::optional<TProxyCredentials> credentials = std::nullopt);
    ~TTinyProxyServer() override;

    // "http://127.0.0.1:PORT", for CURLOPT_PROXY.
    std::string ProxyUrl() const;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;

private:
    std::optional<TProxyCredentials> credentials_;
};

} // namespace ravix::test
