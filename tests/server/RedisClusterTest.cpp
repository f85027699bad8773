// Routing over a real three-node Redis Cluster on loopback: key slots, the spread
// of the store's keys over the nodes, and redirections while a slot moves.

#include "server/RedisCluster.h"

#include "server/RedisStateStore.h"
#include "support/NetPorts.h"
#include "support/RedisServer.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;

class RedisClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(servers_.Start());
        for (const auto port : servers_.Ports()) {
            direct_.push_back(std::make_unique<TRedisLink>(TRedisAddress{"127.0.0.1", port}));
        }
    }

    std::vector<TRedisAddress> Seeds() const { return {{"127.0.0.1", servers_.Ports().front()}}; }

    // One command straight to one node; its error replies fail the test.
    TRedisReply At(std::size_t node, const TRedisCommand& command) {
        auto reply = direct_[node]->Pipeline(std::vector<TRedisCommand>{command}).front();
        EXPECT_FALSE(reply.Error) << command[0] << " " << command[1] << ": " << reply.Text;
        return reply;
    }

    std::string Id(std::size_t node) { return At(node, {"CLUSTER", "MYID"}).Text; }

    std::size_t Owner(std::uint16_t slot) {
        const auto address = TRedisCluster(Seeds()).NodeOf(slot);
        const auto ports = servers_.Ports();
        return static_cast<std::size_t>(std::find(ports.begin(), ports.end(), address->Port) - ports.begin());
    }

    // Half a slot move: the keys are at `to`, the slot still belongs to `from`.
    void Migrate(std::uint16_t slot, std::size_t from, std::size_t to) {
        const std::string s = std::to_string(slot);
        At(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)});
        At(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)});
        const auto keys = At(from, {"CLUSTER", "GETKEYSINSLOT", s, "1000"});
        ASSERT_FALSE(keys.Elements.empty());
        TRedisCommand migrate{"MIGRATE", "127.0.0.1", std::to_string(servers_.Ports()[to]), "", "0",
                              "5000",    "KEYS"};
        for (const auto& key : keys.Elements) {
            migrate.push_back(key.Text);
        }
        At(from, migrate);
    }

    // The move's end: every node learns the slot's new master.
    void Assign(std::uint16_t slot, std::size_t to) {
        for (const std::size_t node : {to, (to + 1) % 3, (to + 2) % 3}) {
            At(node, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", Id(to)});
        }
    }

    test::TRedisClusterServers servers_;
    std::vector<std::unique_ptr<TRedisLink>> direct_;
};

TEST_F(RedisClusterTest, KeySlotsAgreeWithTheServer) {
    EXPECT_EQ(RedisKeySlot("123456789"), 12739);
    EXPECT_EQ(RedisKeySlot("{user1000}.following"), RedisKeySlot("{user1000}.followers"));
    EXPECT_EQ(RedisKeySlot("{user1000}.following"), RedisKeySlot("user1000"));
    // An empty first tag: the whole key is hashed, not the later "{bar}".
    EXPECT_NE(RedisKeySlot("foo{}{bar}"), RedisKeySlot("bar"));
    const std::vector<std::string> keys{"123456789",
                                        "{user1000}.following",
                                        "foo{}{bar}",
                                        "foo{{bar}}zap",
                                        "foo{bar}{zap}",
                                        "{}",
                                        "",
                                        "a{b",
                                        "}{x}",
                                        std::string("\xff\x00k{", 4),
                                        "ravix:owners:0123456789abcdef0123456789abcdef01234567"};
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(RedisKeySlot(key), At(0, {"CLUSTER", "KEYSLOT", key}).Integer);
    }
}

TEST_F(RedisClusterTest, TheStoresKeysSpreadOverEveryNode) {
    TRedisStateStore store(Seeds());
    std::vector<TSHA1Digest> files;
    for (int i = 0; i < 30; ++i) {
        files.push_back(SHA1String("file" + std::to_string(i)));
    }
    const std::uint32_t user = store.RegisterUser(SHA1String("machine"), 1, 1);
    store.Announce(user, files, 1000);
    for (std::size_t node = 0; node < test::TRedisClusterServers::kNodes; ++node) {
        EXPECT_GT(At(node, {"DBSIZE"}).Integer, 3) << "node " << node;
    }
    // A second store sees everything the first wrote, wherever it lies.
    TRedisStateStore other({{"127.0.0.1", servers_.Ports().back()}});
    EXPECT_EQ(other.RegisterUser(SHA1String("machine"), 1, 1), user);
    for (const auto& file : files) {
        EXPECT_EQ(other.Owners(file, 10), std::vector<std::uint32_t>{user});
    }
}

TEST_F(RedisClusterTest, ASlotThatMovesIsFollowedThroughAskAndMoved) {
    TRedisStateStore store(Seeds());
    const auto file = SHA1String("moving file");
    store.Announce(100001, std::vector{file}, 1000);
    const std::uint16_t slot = RedisKeySlot("ravix:owners:" + DigestToHex(file));
    const std::size_t from = Owner(slot);
    const std::size_t to = (from + 1) % 3;

    // Amid the move the old master answers ASK for the keys already gone, reads and writes alike.
    Migrate(slot, from, to);
    EXPECT_EQ(store.Owners(file, 10), std::vector<std::uint32_t>{100001});
    EXPECT_EQ(store.Announce(100002, std::vector{file}, 1001), std::vector<std::uint32_t>{2});

    // Once it is over, MOVED: the store reads the map again and goes to the new master.
    Assign(slot, to);
    EXPECT_EQ(store.Owners(file, 10), (std::vector<std::uint32_t>{100002, 100001}));
    EXPECT_EQ(store.Announce(100003, std::vector{file}, 1002), std::vector<std::uint32_t>{3});
    EXPECT_EQ(At(to, {"ZCARD", "ravix:owners:" + DigestToHex(file)}).Integer, 3);
}

TEST_F(RedisClusterTest, ANodeThatLeavesIsFoundMissingAndItsSlotsElsewhere) {
    // The store learns the map while the third node still serves its share.
    TRedisStateStore store(Seeds());
    const auto ranges = At(2, {"CLUSTER", "SLOTS"});
    const std::string heir = Id(0);
    std::vector<TRedisCommand> handOver;
    std::vector<std::pair<long long, long long>> moved;
    for (const auto& range : ranges.Elements) {
        if (range.Elements[2].Elements[1].Integer != servers_.Ports()[2]) {
            continue;
        }
        moved.emplace_back(range.Elements[0].Integer, range.Elements[1].Integer);
        for (auto slot = range.Elements[0].Integer; slot <= range.Elements[1].Integer; ++slot) {
            handOver.push_back({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", heir});
        }
    }
    ASSERT_FALSE(handOver.empty());
    // The leaver goes first, and then the nodes that stay give its slots to the
    // heir. Handed over while it still ran, a heartbeat of the leaver claiming
    // them with its higher epoch could give them back to it on either node
    // after the hand-over, and they would stay with a node that is gone.
    servers_.Node(2).Stop();
    At(0, {"CLUSTER", "BUMPEPOCH"});
    for (const std::size_t node : {0, 1}) {
        for (const auto& reply : direct_[node]->Pipeline(handOver)) {
            ASSERT_FALSE(reply.Error) << reply.Text;
        }
    }
    const auto heirServesAll = [&](std::size_t node) {
        for (const auto& range : At(node, {"CLUSTER", "SLOTS"}).Elements) {
            const auto first = range.Elements[0].Integer;
            const auto last = range.Elements[1].Integer;
            for (const auto& [from, to] : moved) {
                if (first <= to && from <= last &&
                    range.Elements[2].Elements[1].Integer != servers_.Ports()[0]) {
                    return false;
                }
            }
        }
        return At(node, {"CLUSTER", "INFO"}).Text.find("cluster_state:ok") != std::string::npos;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return heirServesAll(0) && heirServesAll(1); }, 60s))
        << "the nodes that stay never agreed on the heir";

    std::vector<TSHA1Digest> files;
    for (int i = 0; i < 30; ++i) {
        files.push_back(SHA1String("file" + std::to_string(i)));
    }
    EXPECT_EQ(store.Announce(100001, files, 1000), std::vector<std::uint32_t>(files.size(), 1));
    for (const auto& file : files) {
        EXPECT_EQ(store.Owners(file, 10), std::vector<std::uint32_t>{100001});
    }
}

TEST_F(RedisClusterTest, RefusesWhatWouldSpanSlots) {
    TRedisCluster cluster(Seeds());
    EXPECT_THROW(cluster.Pipeline({{"MULTI"}, {"SET", "a", "1"}, {"EXEC"}}), ERedis);
    EXPECT_THROW(cluster.Pipeline({{"EVAL", "return 0", "2", "{a}1", "{b}2"}}), ERedis);
    EXPECT_THROW(cluster.Pipeline({{"EVAL", "return 0", "3", "a"}}), ERedis);
    // Keys sharing a tag share a slot, so one script may take them both.
    const auto replies = cluster.Pipeline(
        {{"EVAL", "return redis.call('SET', KEYS[1], ARGV[1])", "2", "{tag}1", "{tag}2", "x"},
         {"GET", "{tag}1"}});
    EXPECT_EQ(replies[1].Text, "x");
}

TEST(RedisClusterSeeds, WithoutAClusterTheStoreDoesNotOpen) {
    // A plain server refuses CLUSTER SLOTS, a closed port refuses the connection.
    test::TRedisServer plain;
    ASSERT_TRUE(plain.Start());
    for (const auto port : {plain.Port(), test::FreeTcpPort()}) {
        EXPECT_THROW(TRedisStateStore({TRedisAddress{"127.0.0.1", port}}), ERedis) << port;
    }
}

TEST(RedisAddress, HostAndPortOrNothing) {
    struct TCase {
        const char* Text;
        std::optional<TRedisAddress> Expected;
    };
    const std::vector<TCase> cases{
        {"127.0.0.1:7000", TRedisAddress{"127.0.0.1", 7000}},
        {"redis-a.example:1", TRedisAddress{"redis-a.example", 1}},
        {"[fd00::3]:65535", TRedisAddress{"fd00::3", 65535}},
        {"fd00::3:7000", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":7000", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:70x", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"[fd00::3]7000", std::nullopt},
        {"a b:7000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseRedisAddress(c.Text), c.Expected);
    }
    EXPECT_EQ(TRedisAddress({"fd00::3", 7000}).Text(), "[fd00::3]:7000");
}

} // namespace
} // namespace ravix
