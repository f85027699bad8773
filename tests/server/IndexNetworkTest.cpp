// The real ravixd on loopback, spoken to over UDP: two instances sharing one
// redis-server see each other's clients and announcements, and a ravixd on
// SQLite keeps them across a restart.

#include "core/CmdConstUnit.h"
#include "net/UDPClientClass.h"
#include "session/SessionMessages.h"
#include "support/NetPorts.h"
#include "support/RavixdServer.h"
#include "support/RedisServer.h"
#include "support/WaitUntil.h"

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using TBytes = std::vector<std::byte>;
constexpr std::uint32_t kIP = 0x0100007F;

// Appends the value least significant byte first, whatever the host's byte order. Signed types are
// first made unsigned so the shifts are well defined.
template <typename T>
void Put(TBytes& bytes, T value) {
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    }
}

void PutDigest(TBytes& bytes, const TSHA1Digest& digest) {
    for (const auto b : digest) {
        bytes.push_back(static_cast<std::byte>(b));
    }
}

// Reads sizeof(T) bytes at offset in the same little-endian order. There is no bounds check, so
// callers must ensure offset + sizeof(T) <= size.
template <typename T>
T At(const TBytes& bytes, std::size_t offset) {
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<std::make_unsigned_t<T>>(
            value | (static_cast<std::make_unsigned_t<T>>(std::to_integer<std::uint8_t>(bytes[offset + i]))
                     << (8 * i)));
    }
    return static_cast<T>(value);
}

// A client's UDP end: logs in with requests, sends plain messages and keeps what arrives.
class TPeer {
public:
    // Binds to a free UDP port. The read handler runs on the client's own thread, so received_ is
    // shared with Take under receivedLock_.
    explicit TPeer(std::string machine) : machine_(std::move(machine)) {
        udp_.SetDefaultPort(FreeUdpPort());
        udp_.SetBindIP(kIP);
        udp_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            const std::lock_guard lock(receivedLock_);
            received_.emplace_back(data.Data, data.Data + data.DataLength);
        };
        udp_.SetActive(true);
    }

    // Logs in two steps: a registration with the machine's SHA1 yields a user id, then a login
    // with that id and this peer's port yields a session key. It returns false on no reply, an
    // empty reply, an unparsable reply, user id 0, or a status other than accepted.
    bool LogIn(std::uint16_t servicePort) {
        TRegisterRequest registration;
        registration.Build = 1135;
        registration.MachineID = SHA1String(machine_);
        std::array<std::byte, 1400> reply{};
        int length = 0;
        if (!udp_.Request(kIP, servicePort, BuildRegisterRequest(registration), reply, length) ||
            length == 0) {
            return false;
        }
        const auto registered = ParseRegisterReply(std::span(reply.data(), static_cast<std::size_t>(length)));
        if (!registered || registered->UserID == 0) {
            return false;
        }
        TLoginRequest login;
        login.UserID = registered->UserID;
        login.LocalIP = kIP;
        login.LocalPort = Port();
        login.Build = 1135;
        login.MachineID = registration.MachineID;
        udp_.SetUserID(login.UserID);
        if (!udp_.Request(kIP, servicePort, BuildLoginRequest(login), reply, length) || length == 0) {
            return false;
        }
        const auto loggedIn = ParseLoginReply(std::span(reply.data(), static_cast<std::size_t>(length)));
        if (!loggedIn || loggedIn->Status != kStatusAccepted) {
            return false;
        }
        // The id and key are set only once both steps succeed, so a failed login leaves them 0.
        UserID = login.UserID;
        SessionKey = loggedIn->SessionKey;
        return true;
    }

    void Send(std::uint16_t port, const TBytes& message) { udp_.Send(kIP, port, message); }

    // The first message of this code that arrives (and is taken).
    std::optional<TBytes> Take(std::uint16_t code,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Scans the received messages for one whose first two bytes, read little-endian, equal the
        // code. A match is removed, so the next Take finds a later one; nothing arrives in time
        // gives an empty result.
        std::optional<TBytes> found;
        WaitUntil(
            [&] {
                const std::lock_guard lock(receivedLock_);
                for (auto it = received_.begin(); it != received_.end(); ++it) {
                    if (it->size() >= 2 && At<std::uint16_t>(*it, 0) == code) {
                        found = std::move(*it);
                        received_.erase(it);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    // Writes the fields in order: code at offset 0, two zero bytes, user id at 4, request id at 8,
    // a byte 1 at 12, session key at 13, digest at 17.
    TBytes Announcement(std::uint32_t request, const TSHA1Digest& file) const {
        TBytes bytes;
        Put<std::uint16_t>(bytes, CMD_ANNOUNCE_HASHES);
        Put<std::uint16_t>(bytes, 0);
        Put(bytes, UserID);
        Put(bytes, request);
        Put<std::uint8_t>(bytes, 1);
        Put(bytes, SessionKey);
        PutDigest(bytes, file);
        return bytes;
    }

    TBytes PeerQuery(const TSHA1Digest& file) const {
        TBytes bytes;
        Put<std::uint16_t>(bytes, CMD_PEER_LIST_QUERY);
        Put<std::uint16_t>(bytes, 0);
        Put(bytes, UserID);
        Put<std::uint8_t>(bytes, 0);
        PutDigest(bytes, file);
        Put<std::uint32_t>(bytes, 0);
        return bytes;
    }

    // Peer records of the list that answers a query to `port`, as (user id, server port).
    std::vector<std::pair<std::uint32_t, std::uint16_t>> Peers(std::uint16_t port, const TSHA1Digest& file) {
        Send(port, PeerQuery(file));
        const auto list = Take(CMD_PEER_LIST);
        std::vector<std::pair<std::uint32_t, std::uint16_t>> peers;
        // Records start 25 bytes in and are 29 bytes long, each with the user id first and the
        // server port 24 bytes in. A list that never arrives gives no peers.
        for (std::size_t offset = 25; list && offset + 29 <= list->size(); offset += 29) {
            peers.emplace_back(At<std::uint32_t>(*list, offset), At<std::uint16_t>(*list, offset + 24));
        }
        return peers;
    }

    [[nodiscard]] std::uint16_t Port() const { return static_cast<std::uint16_t>(udp_.DefaultPort()); }

    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;

private:
    std::string machine_;
    TUDPClient udp_;
    std::mutex receivedLock_; // guards received_
    std::vector<TBytes> received_;
};

// A redis port of 0 is used both by the cluster case, which sets RedisClusterPorts instead, and by
// the test run without redis.
TRavixdConfig UdpConfig(std::uint16_t redisPort = 0) {
    TRavixdConfig config;
    config.UdpPort = FreeUdpPort();
    config.RedisPort = redisPort;
    config.ExtraJson = R"({"session": {"registration_burst": 100}})";
    return config;
}

// The shared state on one redis-server or on a three-node cluster.
class SharedStateTest : public ::testing::TestWithParam<std::string> {
protected:
    // Only the backend named by the parameter is started; the other member stays idle.
    void SetUp() override {
        if (GetParam() == "redis_cluster") {
            ASSERT_TRUE(cluster_.Start());
        } else {
            ASSERT_TRUE(redis_.Start());
        }
    }

    TRavixdConfig SharedConfig() {
        TRavixdConfig config = UdpConfig(GetParam() == "redis_cluster" ? 0 : redis_.Port());
        if (GetParam() == "redis_cluster") {
            config.RedisClusterPorts = cluster_.Ports();
        }
        return config;
    }

    TRedisServer redis_;
    TRedisClusterServers cluster_;
};

TEST_P(SharedStateTest, TwoInstancesSeeEachOthersClients) {
    TRavixdServer first(SharedConfig());
    TRavixdServer second(SharedConfig());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    const auto firstPort = first.Config().UdpPort;
    const auto secondPort = second.Config().UdpPort;

    TPeer a("machine-a");
    TPeer b("machine-b");
    ASSERT_TRUE(a.LogIn(firstPort));
    ASSERT_TRUE(b.LogIn(secondPort));
    // Registrations on both instances draw ids from the shared store, so the two ids differ.
    EXPECT_NE(a.UserID, b.UserID); // one user id sequence for both

    const auto file = SHA1String("shared through redis");
    // A announces at the first instance; its session reaches redis within a second.
    std::optional<TBytes> result;
    // Each round resends the announcement and waits 500 ms for a result, for up to 10 s, until the
    // session is visible to the first instance.
    ASSERT_TRUE(WaitUntil(
        [&] {
            a.Send(firstPort, a.Announcement(9, file));
            result = a.Take(CMD_ANNOUNCE_RESULT, std::chrono::milliseconds(500));
            return result.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(At<std::uint32_t>(*result, 4), 9U);

    // B asks the second instance and finds A, held by the first.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> peers;
    // B's query is repeated likewise until A's announcement is found through the shared state.
    ASSERT_TRUE(WaitUntil(
        [&] {
            peers = b.Peers(secondPort, file);
            return !peers.empty();
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0].first, a.UserID);
    // The record names the first instance's port, the server that holds A's session.
    EXPECT_EQ(peers[0].second, firstPort);

    // The file query goes through A's server, which relays it to A.
    TBytes query;
    // The query is code, two zero bytes, target A, sender B, then zero-padded to 307 bytes.
    Put<std::uint16_t>(query, CMD_FILE_QUERY_EX);
    Put<std::uint16_t>(query, 0);
    Put(query, a.UserID);
    Put(query, b.UserID);
    query.resize(307);
    b.Send(firstPort, query);
    const auto relayed = a.Take(CMD_FILE_QUERY_EX);
    ASSERT_TRUE(relayed.has_value());
    // The relayed copy carries B's id at offset 8 and B's UDP port at offset 16.
    EXPECT_EQ(At<std::uint32_t>(*relayed, 8), b.UserID);
    EXPECT_EQ(At<std::uint16_t>(*relayed, 16), b.Port());
    // The second instance holds no session of A: it relays nothing.
    b.Send(secondPort, query);
    // Only the short 500 ms wait is needed, since nothing is expected to arrive.
    EXPECT_FALSE(a.Take(CMD_FILE_QUERY_EX, std::chrono::milliseconds(500)).has_value());
}

// The parameter values "redis" and "redis_cluster" become the instantiated tests' name suffixes.
INSTANTIATE_TEST_SUITE_P(Backends, SharedStateTest, ::testing::Values("redis", "redis_cluster"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

TEST(IndexNetwork, ALostRedisServerNeverEndsTheService) {
    TRedisServer redis;
    ASSERT_TRUE(redis.Start());
    TRavixdServer service(UdpConfig(redis.Port()));
    ASSERT_TRUE(service.Start());
    const auto port = service.Config().UdpPort;
    TPeer a("machine-a");
    ASSERT_TRUE(a.LogIn(port));
    // Registrations that cannot reach the store fail as errors; the service goes on.
    redis.Stop();
    for (int i = 0; i < 2; ++i) {
        TPeer late("late-" + std::to_string(i));
        // Fresh machines cannot register while redis is down, so each login fails.
        EXPECT_FALSE(late.LogIn(port));
    }
    // The pause lets the failed requests be handled before the process is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(service.IsRunning());
}

TEST(IndexNetwork, SqliteKeepsAnnouncementsAndSessionsAcrossARestartAndShrugsOffGarbage) {
    TRavixdServer service(UdpConfig());
    ASSERT_TRUE(service.Start());
    const auto port = service.Config().UdpPort;
    TPeer a("machine-a");
    TPeer b("machine-b");
    ASSERT_TRUE(a.LogIn(port));
    ASSERT_TRUE(b.LogIn(port));
    const auto file = SHA1String("kept file");
    a.Send(port, a.Announcement(1, file));
    ASSERT_TRUE(a.Take(CMD_ANNOUNCE_RESULT).has_value());

    TPeer noise("machine-noise");
    // The fixed seed makes the garbage identical on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 0 to 1499 bytes.
        TBytes garbage(static_cast<std::size_t>(random() % 1500));
        for (auto& byte : garbage) {
            byte = static_cast<std::byte>(random());
        }
        if (garbage.size() >= 2) {
            // The first two bytes are set to a code from 13 to 36, little-endian, so the random
            // bodies are read under those codes rather than under random ones.
            const auto code = static_cast<std::uint16_t>(13 + i % 24);
            garbage[0] = static_cast<std::byte>(code);
            garbage[1] = std::byte{0};
        }
        noise.Send(port, garbage);
    }

    service.Stop();
    ASSERT_TRUE(service.Start());
    // B asks without logging in again, so both A's announcement and B's session must have survived
    // the restart.
    const auto peers = b.Peers(port, file);
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0].first, a.UserID);
}

} // namespace
} // namespace ravix::test
