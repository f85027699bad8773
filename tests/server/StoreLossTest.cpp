// ravixd's session service on a real redis-server that goes away, or comes back without its
// data: the log stays short, no user id is handed out twice, and clients still logged in are
// put back and asked to announce their files again.

#include "core/CmdConstUnit.h"
#include "core/UniqueFd.h"
#include "net/CmdFrame.h"
#include "server/RedisStateStore.h"
#include "server/SessionService.h"
#include "session/SessionMessages.h"
#include "session/SessionTestSupport.h"
#include "support/RedisServer.h"

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using test::kLoopbackIP;
using test::PollUntil;

// A redis-server that can be started again, empty, on the port it had.
class TRestartableRedis : public test::TRedisServer {
public:
    testing::AssertionResult Restart() {
        samePort_ = Port();
        return Start();
    }

protected:
    std::uint16_t ChoosePort() override { return samePort_ != 0 ? samePort_ : TServerProcess::ChoosePort(); }

private:
    std::uint16_t samePort_ = 0;
};

class StoreLossTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Start());
        TSessionConfig config;
        config.Port = test::FreeUdpPort();
        service_ = std::make_unique<TSessionService>(
            config, std::make_shared<TRedisStateStore>("127.0.0.1", redis_.Port()));
        service_->OnLog = [this](std::string_view line) {
            const std::lock_guard lock(linesLock_);
            lines_.emplace_back(line);
        };
        service_->Start();
    }

    static TLoginRequest Facts(std::uint32_t userID, const std::string& machine) {
        TLoginRequest facts;
        facts.UserID = userID;
        facts.Build = 1135;
        facts.MachineID = SHA1String(machine);
        return facts;
    }

    std::uint32_t RegisterUser(const std::string& machine) {
        TRegisterRequest request;
        request.Build = 1135;
        request.MachineID = SHA1String(machine);
        const auto reply =
            ParseRegisterReply(service_->Answer(BuildRegisterRequest(request), true, kLoopbackIP, 1000));
        return reply && reply->Status == kStatusAccepted ? reply->UserID : 0;
    }

    std::optional<TLoginReply> LogIn(const TLoginRequest& facts) {
        return ParseLoginReply(service_->Answer(BuildLoginRequest(facts), true, kLoopbackIP, 1000));
    }

    // Nothing when the service could not answer (its store failed).
    std::optional<TKeepAliveReply> KeepAlive(const TLoginRequest& facts) {
        try {
            return ParseKeepAliveReply(
                service_->Answer(BuildKeepAliveRequest(facts), true, kLoopbackIP, 1000));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<std::string> Lines() {
        const std::lock_guard lock(linesLock_);
        return lines_;
    }

    TRestartableRedis redis_;
    std::unique_ptr<TSessionService> service_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

TEST_F(StoreLossTest, AfterRedisComesBackEmptyNoIdIsHandedOutTwiceAndClientsAnnounceAgain) {
    const std::uint32_t id = RegisterUser("machine-a");
    ASSERT_NE(id, 0U);
    TLoginRequest facts = Facts(id, "machine-a");
    const auto login = LogIn(facts);
    ASSERT_TRUE(login && login->Status == kStatusAccepted);
    facts.SessionKey = login->SessionKey;
    auto reply = KeepAlive(facts);
    ASSERT_TRUE(reply && reply->Status == kStatusAccepted);
    EXPECT_EQ(reply->Reannounce, 0);

    ASSERT_TRUE(redis_.Restart());
    // The client keeps alive as usual; once the service has found the store empty, the answer
    // asks it to announce again, once.
    ASSERT_TRUE(PollUntil(
        [&] {
            reply = KeepAlive(facts);
            return reply && reply->Status == kStatusAccepted && reply->Reannounce == 1;
        },
        60s));
    reply = KeepAlive(facts);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, kStatusAccepted);
    EXPECT_EQ(reply->Reannounce, 0);

    // A newcomer does not get the id the running client holds, and the running client's record
    // is back: it logs in again (after a restart of its own) as itself.
    const std::uint32_t newcomer = RegisterUser("machine-b");
    EXPECT_GT(newcomer, id);
    TRedisStateStore reader("127.0.0.1", redis_.Port());
    const auto restored = reader.FindUser(id);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->MachineID, SHA1String("machine-a"));
    const auto again = LogIn(Facts(id, "machine-a"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Status, kStatusAccepted);
    // And nobody else takes it over with another machine.
    const auto intruder = LogIn(Facts(id, "machine-c"));
    ASSERT_TRUE(intruder.has_value());
    EXPECT_EQ(intruder->Status, kStatusRefused);
}

TEST_F(StoreLossTest, NewIdsStayAboveThoseOfLoggedInClientsEvenBeforeTheLossIsSeen) {
    const std::uint32_t id = RegisterUser("machine-a");
    TLoginRequest facts = Facts(id, "machine-a");
    ASSERT_TRUE(LogIn(facts).has_value());
    ASSERT_TRUE(redis_.Restart());
    // The very first registration after the restart, before any keep-alive: the first command
    // may find the old connection gone, the next one goes through.
    std::uint32_t newcomer = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
            try {
                newcomer = RegisterUser("machine-b");
            } catch (const std::exception&) {
            }
            return newcomer != 0;
        },
        60s));
    EXPECT_GT(newcomer, id);
}

TEST_F(StoreLossTest, WhileRedisIsDownFailingMessagesAreSummedUpInTheLog) {
    const std::uint32_t id = RegisterUser("machine-a");
    ASSERT_NE(id, 0U);
    redis_.Stop();
    // Log-in requests as a client sends them, each needing the store.
    const TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(service_->Port());
    service.sin_addr.s_addr = kLoopbackIP;
    const auto message = BuildLoginRequest(Facts(id, "machine-a"));
    constexpr int kFlood = 2000;
    std::array<std::byte, kMaxDatagramSize> frame{};
    for (int i = 0; i < kFlood; ++i) {
        TCmdFrameHeader header;
        header.Flags = kFrameFlagRequest;
        header.UserID = id;
        header.Sequence = static_cast<std::uint32_t>(i + 1);
        const std::size_t length = SealCmdFrame(frame, header, message);
        ASSERT_GT(::sendto(socket.Get(), frame.data(), length, 0, reinterpret_cast<sockaddr*>(&service),
                           sizeof service),
                  0);
        if (i % 100 == 99) {
            std::this_thread::sleep_for(10ms); // within what the service reads, not dropped
        }
    }
    const auto failures = [this] {
        std::uint64_t written = 0;
        std::uint64_t summed = 0;
        for (const std::string& line : Lines()) {
            const std::string head = "udp error: ... ";
            if (line.starts_with(head)) {
                summed += std::stoull(line.substr(head.size()));
            } else if (line.starts_with("udp: ")) {
                ++written;
            }
        }
        return std::pair{written, summed};
    };
    // Once the failures fill the first lines of their kind, the rest is counted, not written.
    ASSERT_TRUE(PollUntil([&] { return failures().first >= 20; }, 60s)) << Lines().size();
    service_->Stop(); // writes the summary of what was held back
    const auto [written, summed] = failures();
    EXPECT_LE(written, 40U) << "one line per failing message floods the log";
    EXPECT_GT(summed, 0U);
    EXPECT_LE(Lines().size(), 60U);
}

TEST_F(StoreLossTest, ASessionAnOlderServiceKeptWithItsKeyGoesOn) {
    const std::uint32_t id = RegisterUser("machine-a");
    ASSERT_NE(id, 0U);
    // The record as services before kept it: 35 bytes, the key itself at offset 4.
    constexpr std::uint32_t kKey = 0x1234abcd;
    std::string record(35, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        record[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
        record[4 + i] = static_cast<char>((kKey >> (8 * i)) & 0xFF);
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (std::size_t i = 0; i < 8; ++i) {
        record[21 + i] = static_cast<char>((static_cast<std::uint64_t>(now) >> (8 * i)) & 0xFF);
    }
    TRedisLink link({"127.0.0.1", redis_.Port()});
    const std::vector<TRedisCommand> set{{"SET", "ravix:session:" + std::to_string(id), record}};
    ASSERT_FALSE(link.Pipeline(set).front().Error);

    TLoginRequest facts = Facts(id, "machine-a");
    facts.SessionKey = kKey;
    const auto reply = KeepAlive(facts);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, kStatusAccepted);
    facts.SessionKey = kKey + 1;
    EXPECT_EQ(KeepAlive(facts)->Status, kStatusOffline);
}

} // namespace
} // namespace ravix
