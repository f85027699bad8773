#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ravix::test {

// A SOCKS5 server on 127.0.0.1 (CONNECT, BIND and UDP ASSOCIATE to any address) that leaves
// through 127.0.0.1 and asks for no authentication. (Its username method checks real system
// accounts, which tests do not create.)
class TDanteServer : public TServerProcess {
public:
    TDanteServer();
    ~TDanteServer() override;

    // "socks5://127.0.0.1:PORT", for CURLOPT_PROXY.
    std::string ProxyUrl() const;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;
};

} // namespace ravix::test
