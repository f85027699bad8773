/*
 * Runs redis-server instances for tests and joins kNodes of them into a Redis Cluster.
 * TRedisServer supplies the command line for one server, plain or cluster-enabled.
 * TRedisClusterServers owns the nodes and starts each one. It then runs redis-cli --cluster create
 * over all their ports and polls every node until it reports cluster_state:ok. Each redis-cli run
 * logs to its own numbered file, so Diagnostics can append them all after the nodes' own output.
 */
#include "support/RedisServer.h"

#include "support/ChildProcess.h"
#include "support/NetPorts.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace ravix::test {

namespace {

constexpr const char* kRedisCli = "/usr/bin/redis-cli";

// Polls every 20 ms and reports whether the child has stopped, so a timeout returns false while
// the child still runs.
bool WaitForExit(TChildProcess& child, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (child.IsRunning() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !child.IsRunning();
}

} // namespace

TRedisServer::TRedisServer(bool clusterNode) : clusterNode_(clusterNode) {}

TRedisServer::~TRedisServer() {
    Stop();
}

std::vector<std::string> TRedisServer::Prepare(std::uint16_t port) {
    // An empty --save and --appendonly no turn off Redis persistence, so the data lives only in
    // memory.
    std::vector<std::string> argv{"/usr/bin/redis-server",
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
    // Plain servers skip this block and need no node file or bus port.
    if (clusterNode_) {
        // A start that failed on a taken port left its node identity behind.
        std::filesystem::remove(WorkDir() / "nodes.conf");
        // The bus port would be port + 10000 otherwise, often beyond 65535.
        argv.insert(argv.end(),
                    {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                     "--cluster-node-timeout", "5000", "--cluster-port", std::to_string(FreeTcpPort())});
    }
    return argv;
}

TRedisClusterServers::TRedisClusterServers() {
    for (auto& node : nodes_) {
        node = std::make_unique<TRedisServer>(true);
    }
}

TRedisClusterServers::~TRedisClusterServers() = default;

std::vector<std::uint16_t> TRedisClusterServers::Ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& node : nodes_) {
        ports.push_back(node->Port());
    }
    return ports;
}

// `node` indexes nodes_ without a range check. The child's log text is returned only when the
// child ends within 60 s and Describe gives exactly "exited with status 0"; any other case gives
// nullopt.
std::optional<std::string> TRedisClusterServers::Cli(std::size_t node, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kRedisCli, "-h", "127.0.0.1", "-p", std::to_string(nodes_[node]->Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    // runs_ grows with every call, so the first run writes cli0.log and the second cli1.log.
    // Diagnostics reads the same names back for each i below runs_.
    const auto log = work_ / ("cli" + std::to_string(runs_++) + ".log");
    TChildProcess cli(std::move(argv), log);
    if (!WaitForExit(cli, std::chrono::seconds(60)) || cli.Describe() != "exited with status 0") {
        return std::nullopt;
    }
    return cli.LogText();
}

std::string TRedisClusterServers::Diagnostics() const {
    std::string text;
    for (const auto& node : nodes_) {
        text += node->Diagnostics();
    }
    for (int i = 0; i < runs_; ++i) {
        std::ifstream in(work_ / ("cli" + std::to_string(i) + ".log"));
        text += "\nredis-cli run " + std::to_string(i) + ":\n" +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

testing::AssertionResult TRedisClusterServers::Start() {
    for (auto& node : nodes_) {
        // Startup stops at the first node that fails and returns that node's failure. Nodes
        // already started are stopped when their TRedisServer objects are destroyed.
        if (auto started = node->Start(); !started) {
            return started;
        }
    }
    std::vector<std::string> create{"--cluster", "create"};
    for (const auto port : Ports()) {
        create.push_back("127.0.0.1:" + std::to_string(port));
    }
    // With zero replicas, every node is a primary holding part of the slots; --cluster-yes accepts
    // the proposed layout without a prompt.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    if (!Cli(0, create)) {
        return testing::AssertionFailure() << "redis-cli --cluster create failed" << Diagnostics();
    }
    // Every node must have learnt the whole map before a client asks any of them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One shared 30 s deadline covers all the nodes, not 30 s for each. A failed redis-cli run
    // counts as not ok and is retried after 100 ms.
    for (std::size_t i = 0; i < kNodes; ++i) {
        while (true) {
            const auto info = Cli(i, {"cluster", "info"});
            if (info && info->find("cluster_state:ok") != std::string::npos) {
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                return testing::AssertionFailure() << "the cluster is not ok" << Diagnostics();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return testing::AssertionSuccess();
}

} // namespace ravix::test
