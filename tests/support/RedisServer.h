#pragma once

#include "support/ServerProcess.h"
#include "support/TempDir.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ravix::test {

// A private redis-server on 127.0.0.1 that keeps nothing on disk; a cluster node
// (with its cluster file in the work folder) when asked to be one.
class TRedisServer : public TServerProcess {
public:
    explicit TRedisServer(bool clusterNode = false);
    ~TRedisServer() override;
    TRedisServer(const TRedisServer&) = delete;
    TRedisServer& operator=(const TRedisServer&) = delete;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;

private:
    bool clusterNode_;
};

// Three cluster-mode redis-servers on loopback, the 16384 slots shared out evenly
// among them as masters (no replicas), joined by redis-cli and in state ok.
class TRedisClusterServers {
public:
    static constexpr std::size_t kNodes = 3;

    TRedisClusterServers();
    ~TRedisClusterServers();
    TRedisClusterServers(const TRedisClusterServers&) = delete;
    TRedisClusterServers& operator=(const TRedisClusterServers&) = delete;

    // The failure message carries the servers' and redis-cli's logs.
    testing::AssertionResult Start();
    TRedisServer& Node(std::size_t index) { return *nodes_[index]; }
    std::vector<std::uint16_t> Ports() const;
    // The output of redis-cli run with these arguments against a node; nothing when it fails.
    std::optional<std::string> Cli(std::size_t node, const std::vector<std::string>& args);

private:
    std::string Diagnostics() const;

    TTempDir work_;
    std::array<std::unique_ptr<TRedisServer>, kNodes> nodes_;
    int runs_ = 0;
};

} // namespace ravix::test
