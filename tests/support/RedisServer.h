#pragma once

#include "support/ServerProcess.h"

#include <string>
#include <vector>

namespace ravix::test {

// A private redis-server on 127.0.0.1 that keeps nothing on disk.
class TRedisServer : public TServerProcess {
public:
    TRedisServer() = default;
    ~TRedisServer() override;
    TRedisServer(const TRedisServer&) = delete;
    TRedisServer& operator=(const TRedisServer&) = delete;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;
};

} // namespace ravix::test
