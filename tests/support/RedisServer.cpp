#include "support/RedisServer.h"

namespace ravix::test {

TRedisServer::~TRedisServer() {
    Stop();
}

std::vector<std::string> TRedisServer::Prepare(std::uint16_t port) {
    return {"/usr/bin/redis-server",
            "--port",
            std::to_string(port),
            "--bind",
            "127.0.0.1",
            "--save",
            "",
            "--appendonly",
            "no",
            "--dir",
            WorkDir().string()};
}

} // namespace ravix::test
