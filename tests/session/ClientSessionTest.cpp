// The client's session commands against a scripted service: a UDP client in
// server mode whose answers each test chooses, so that every reply the
// session must handle (refusals, short replies, silence) can be produced.

#include "core/CmdConstUnit.h"
#include "session/SessionMessages.h"
#include "session/SessionTestSupport.h"

#include <array>
#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::kLoopbackIP;
using test::PollUntil;

class TScriptedService {
public:
    // The answer to one request; nothing stays silent.
    using TScript = std::function<std::optional<std::vector<std::byte>>(std::uint16_t code,
                                                                        std::span<const std::byte> message)>;

    // Sets up the UDP client in server mode on a free port with a single work thread, then
    // installs the read handler before SetActive(true), so the handler is in place before the
    // client is activated. The single work thread keeps the service's replies in the order its
    // messages arrive, which the notice test later relies on.
    TScriptedService() {
        udp_.SetUserID(0);
        udp_.SetServerMode(true);
        udp_.SetWorkThreadCount(1);
        udp_.SetDefaultPort(test::FreeUdpPort());
        // Each datagram is recorded with its code, and its sender is remembered, under the mutex.
        // The script is copied out under the same lock and run after it is released, so SetScript
        // can swap scripts while a reply is being built without either side blocking on the other.
        udp_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& recvData) {
            const std::span<const std::byte> message(recvData.Data,
                                                     static_cast<std::size_t>(recvData.DataLength));
            // A message whose code cannot be read is still recorded, under code 0, so Count(0)
            // would see it.
            const std::uint16_t code = MessageCode(message).value_or(0);
            TScript script;
            {
                const std::lock_guard lock(mutex_);
                received_.emplace_back(code, std::vector<std::byte>(message.begin(), message.end()));
                lastPeer_ = {recvData.PeerIP, recvData.PeerPort};
                script = script_;
            }
            // With no script set, the message is recorded but left unanswered, which the session
            // experiences as silence.
            if (!script) {
                return;
            }
            // Only a script that returns bytes fills the reply buffer and sets ReplyLength;
            // returning nullopt leaves both untouched, which is how each test produces silence for
            // a given code.
            if (const auto reply = script(code, message)) {
                std::memcpy(recvData.ReplyBuffer, reply->data(), reply->size());
                recvData.ReplyLength = static_cast<int>(reply->size());
            }
        };
        udp_.SetActive(true);
    }
    // The destructor body runs before any member is destroyed, so udp_ is deactivated while the
    // mutex, script and records its handler uses still exist.
    ~TScriptedService() { udp_.SetActive(false); }
    // The read handler captures this, so a copy would feed the original's records; copying and
    // assignment are therefore deleted.
    TScriptedService(const TScriptedService&) = delete;
    TScriptedService& operator=(const TScriptedService&) = delete;

    // The new script applies from the next datagram on; a datagram already in the handler keeps
    // the copy it took.
    void SetScript(TScript script) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    // The service's default port, set once in the constructor from FreeUdpPort, narrowed to 16
    // bits for server-list entries and comparisons.
    std::uint16_t Port() const { return static_cast<std::uint16_t>(udp_.DefaultPort()); }
    TUDPClient& UDP() { return udp_; }

    // Counts every recorded message with this code, answered or not, so retries show up; tests
    // take differences around a call because received_ is never cleared.
    int Count(std::uint16_t code) const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(received_.begin(), received_.end(),
                                              [code](const auto& item) { return item.first == code; }));
    }
    // Scans from the newest record back and returns that body; with no match it returns an empty
    // vector, which the Parse functions then receive as input.
    std::vector<std::byte> Last(std::uint16_t code) const {
        const std::lock_guard lock(mutex_);
        for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
            if (it->first == code) {
                return it->second;
            }
        }
        return {};
    }
    // The IP and port of whoever sent the most recent datagram of any code.
    std::pair<std::uint32_t, std::uint16_t> LastPeer() const {
        const std::lock_guard lock(mutex_);
        return lastPeer_;
    }

private:
    TUDPClient udp_;
    mutable std::mutex mutex_;
    TScript script_;
    // Every datagram in arrival order, as a pair of its code and a copy of its bytes.
    std::vector<std::pair<std::uint16_t, std::vector<std::byte>>> received_;
    std::pair<std::uint32_t, std::uint16_t> lastPeer_;
};

// An accepted keep-alive reply with latest and forced versions both set to ClientBuild; tests copy
// it and change single fields.
TKeepAliveReply AcceptedKeepAlive() {
    TKeepAliveReply reply;
    reply.Status = kStatusAccepted;
    reply.ExternalIP = TextToIP("198.51.100.20").value();
    reply.ExternalPort = 40000;
    reply.ServerTime = 1700000000;
    reply.ListVersion = 1;
    reply.RegVersion = 1;
    reply.LatestVersion = ClientBuild;
    reply.ForcedUpdateVersion = ClientBuild;
    reply.LatestVersionText = "1.1.27.75";
    return reply;
}

// An accepted login reply; LoginTakesTheServersViewOfTheClient checks that its address, port, time
// and session key reach the client.
TLoginReply AcceptedLogin() {
    TLoginReply reply;
    reply.Status = kStatusAccepted;
    reply.ExternalIP = TextToIP("198.51.100.20").value();
    reply.ExternalPort = 40000;
    reply.ServerTime = 1700000000;
    reply.SessionKey = 0xC0FFEE;
    reply.ListVersion = 1;
    reply.RegVersion = 1;
    return reply;
}

class ClientSessionTest : public ::testing::Test {
protected:
    // The client is activated, then pointed at the service's port. UVer starts at 1, which the
    // registration cases expect to remain after any failed attempt.
    void SetUp() override {
        client_.Activate();
        client_.UseService(service_.Port());
        client_.Settings().RIP = "127.0.0.1";
        client_.Settings().UVer = 1;
    }

    // Group 0 is the scripted service; the session holds user id `userID`.
    void Registered(std::uint32_t userID = 500) {
        // Entries read as group:ip:port, so this loads one group-0 server at the service's address
        // with list version 1.
        test::LoadServerList(client_.Book(), 1, {"0:127.0.0.1:" + std::to_string(service_.Port())});
        // The user id is written both into the identity block and into the settings, so the
        // session sees a registered user either way.
        client_.Info().Update([userID](TIdentityBlock& block) { block.UserID = userID; });
        client_.Settings().UID = userID;
    }

    // Registers user 500 and answers logins only, so keep-alives stay silent until a test installs
    // another script. ASSERT_TRUE inside this void helper returns only from the helper, so the
    // calling test continues even after a failed login.
    void LoggedIn() {
        Registered();
        service_.SetScript(
            [](std::uint16_t code, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
                if (code == CMD_LOGIN) {
                    return BuildLoginReply(AcceptedLogin());
                }
                return std::nullopt;
            });
        ASSERT_TRUE(client_.Session().Login());
    }

    // The reply is captured by value, so later edits to the caller's copy do not change what is
    // sent; every code other than keep-alive gets silence.
    void AnswerKeepAlive(const TKeepAliveReply& reply) {
        service_.SetScript(
            [reply](std::uint16_t code, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
                if (code == CMD_KEEP_ALIVE) {
                    return BuildKeepAliveReply(reply);
                }
                return std::nullopt;
            });
    }

    // Declared before client_, so the service is constructed first, has a port ready for SetUp,
    // and is destroyed after the client.
    TScriptedService service_;
    test::TTestClient client_;
};

// Each case resets UVer to 1, so c.UVer shows whether the reply's version (3) was stored. Any
// reply, even a refusal or a truncated one, costs one attempt; only silence leads to a second.
TEST_F(ClientSessionTest, RegistrationRepliesThatYieldNoUserID) {
    struct TCase {
        const char* Name;
        std::optional<std::vector<std::byte>> Reply;
        std::uint32_t UserID;
        std::uint32_t UVer; // stored afterwards
        int Attempts;
    };
    // Built from an accepted reply with user id 77, then trimmed by one byte, so only its length
    // stops it from being accepted.
    auto shortReply = BuildRegisterReply({kStatusAccepted, 77, 3});
    shortReply.pop_back();
    const std::array cases{
        TCase{"accepted", BuildRegisterReply({kStatusAccepted, 77, 3}), 77, 3, 1},
        TCase{"refused", BuildRegisterReply({kStatusRefused, 77, 3}), 0, 1, 1},
        TCase{"user id 0", BuildRegisterReply({kStatusAccepted, 0, 3}), 0, 1, 1},
        // A short reply counts as none, but was a reply: no second attempt.
        TCase{"10 bytes", shortReply, 0, 1, 1},
        TCase{"silence", std::nullopt, 0, 1, 2},
    };
    // Cases share one client, so Count differences isolate the attempts made by each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        client_.Settings().UVer = 1;
        const int before = service_.Count(CMD_REGISTER);
        // The script refers to the current array element by reference; it stays valid for the
        // whole loop and is replaced at the next iteration.
        service_.SetScript([&c](std::uint16_t, std::span<const std::byte>) { return c.Reply; });
        EXPECT_EQ(client_.Session().RegisterClient(), c.UserID);
        EXPECT_EQ(client_.Settings().UVer, c.UVer);
        EXPECT_EQ(service_.Count(CMD_REGISTER) - before, c.Attempts);
    }
    // The request carries the build, the PID and the machine identity.
    const auto request = ParseRegisterRequest(service_.Last(CMD_REGISTER));
    // The last register request here is the second attempt of the silence case, and it must still
    // parse.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Build, 1135);
    EXPECT_EQ(request->MachineID, SHA1String("test-machine"));
}

// A stored UID of 123 is returned without any request being sent; only ObtainUserID(true) contacts
// the service and takes id 900 with version 4.
TEST_F(ClientSessionTest, ObtainUserIDKeepsAStoredIDUnlessForced) {
    service_.SetScript(
        [](std::uint16_t, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
            return BuildRegisterReply({kStatusAccepted, 900, 4});
        });
    client_.Settings().UID = 123;
    EXPECT_EQ(client_.Session().ObtainUserID(false), 123U);
    EXPECT_EQ(service_.Count(CMD_REGISTER), 0);
    EXPECT_EQ(client_.Session().ObtainUserID(true), 900U);
    // Stored for the next start; the running session keeps its id.
    TSystemParam reread(client_.DataDir() / "Syscfg.ini");
    EXPECT_EQ(reread.UID, 900U);
    EXPECT_EQ(reread.UVer, 4U);
    EXPECT_EQ(client_.Session().UserID(), 0U);
}

// Two ways to send nothing: the only listed server is in group 1, and then a group-0 server exists
// but the user id is 0. The final count covers both attempts.
TEST_F(ClientSessionTest, LoginWithoutAGroupZeroServerSendsNothing) {
    client_.Info().Update([](TIdentityBlock& block) { block.UserID = 500; });
    test::LoadServerList(client_.Book(), 1, {"1:127.0.0.1:" + std::to_string(service_.Port())});
    EXPECT_FALSE(client_.Session().Login());
    client_.Info().Update([](TIdentityBlock& block) { block.UserID = 0; });
    Registered(0);
    EXPECT_FALSE(client_.Session().Login());
    EXPECT_EQ(service_.Count(CMD_LOGIN), 0);
}

TEST_F(ClientSessionTest, LoginTakesTheServersViewOfTheClient) {
    LoggedIn();
    const auto block = client_.Info().Block();
    EXPECT_EQ(IPToText(block.ExternalIP), "198.51.100.20");
    EXPECT_EQ(block.ExternalPort, 40000);
    // The command server becomes the group-0 server that answered the login, which is the loopback
    // service.
    EXPECT_EQ(block.CmdServerIP, kLoopbackIP);
    EXPECT_EQ(block.CmdServerPort, service_.Port());
    EXPECT_EQ(client_.Session().SessionKey(), 0xC0FFEEU);
    EXPECT_TRUE(client_.Session().OnlineFlag());
    EXPECT_EQ(client_.UDP().UserID(), 500U);
    EXPECT_EQ(DateTimeToUnix(client_.Session().ServerTime()), 1700000000);
    // GE rather than EQ, since the current server time may have moved on from the login reply's
    // time by the time it is read.
    EXPECT_GE(DateTimeToUnix(client_.Session().CurrentServerTime()), 1700000000);
    EXPECT_EQ(client_.Versions(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 1}}));

    // The login request carries the user id, the client's own local address and port, and the
    // build.
    const auto request = ParseLoginRequest(service_.Last(CMD_LOGIN));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->UserID, 500U);
    EXPECT_EQ(request->LocalIP, kLoopbackIP);
    EXPECT_EQ(request->LocalPort, client_.UDP().DefaultPort());
    EXPECT_EQ(request->Build, 1135);
}

// A refusal and a reply cut to 26 bytes each cost one attempt; silence costs three. In every case
// the session stays offline with key 0, and ExternalPort keeps the client's own port instead of
// the reply's 40000.
TEST_F(ClientSessionTest, RefusedOrSilentLoginChangesNothing) {
    Registered();
    struct TCase {
        const char* Name;
        std::optional<std::vector<std::byte>> Reply;
        int Attempts;
    };
    auto refused = AcceptedLogin();
    refused.Status = kStatusRefused;
    auto shortReply = BuildLoginReply(AcceptedLogin());
    // Truncates a fully accepted reply, so only its length makes it fail.
    shortReply.resize(26);
    const std::array cases{
        TCase{"refused", BuildLoginReply(refused), 1},
        TCase{"26 bytes", shortReply, 1},
        TCase{"silence", std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int before = service_.Count(CMD_LOGIN);
        service_.SetScript([&c](std::uint16_t, std::span<const std::byte>) { return c.Reply; });
        EXPECT_FALSE(client_.Session().Login());
        EXPECT_EQ(service_.Count(CMD_LOGIN) - before, c.Attempts);
        EXPECT_FALSE(client_.Session().OnlineFlag());
        EXPECT_EQ(client_.Session().SessionKey(), 0U);
        EXPECT_EQ(client_.Info().Block().ExternalPort, client_.UDP().DefaultPort());
    }
}

TEST_F(ClientSessionTest, KeepAliveStatusAndVersionFields) {
    LoggedIn();
    struct TCase {
        const char* Name;
        std::uint8_t Status;
        std::uint16_t LatestVersion;
        const char* VersionText;
        bool UpdateInProgress;
        bool Online;
        const char* ExpectedText;
        int Updates; // WM_UPDATE_AVAILABLE posted
    };
    const std::array cases{
        TCase{"same build", kStatusAccepted, 1135, "1.1.27.75", false, true, "1.1.27.75", 0},
        TCase{"newer build", kStatusAccepted, 1136, "1.1.28.0", false, true, "1.1.28.0", 1},
        TCase{"empty text", kStatusAccepted, 1135, "", false, true, "1.1.27.75", 0},
        TCase{"zero text", kStatusAccepted, 1135, "0.0.0.0", false, true, "1.1.27.75", 0},
        TCase{"update running", kStatusAccepted, 1136, "1.1.29.0", true, true, "1.1.27.75", 0},
        TCase{"status 3", kStatusOffline, 1136, "1.1.30.0", false, false, "1.1.27.75", 0},
        TCase{"other status", 7, 1136, "1.1.30.0", false, true, "1.1.27.75", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Logging in again for each case restores the online state that the status-3 case clears.
        LoggedIn();
        client_.Session().SetUpdateInProgress(c.UpdateInProgress);
        auto reply = AcceptedKeepAlive();
        reply.Status = c.Status;
        reply.LatestVersion = c.LatestVersion;
        reply.LatestVersionText = c.VersionText;
        reply.UpdateURL = "http://updates.example.test/setup.bin";
        AnswerKeepAlive(reply);
        const int updates = client_.Updates();
        const auto attempts = service_.Count(CMD_KEEP_ALIVE);
        client_.Session().KeepAlive();
        // A reply arrives each time, so a single keep-alive is sent.
        EXPECT_EQ(service_.Count(CMD_KEEP_ALIVE) - attempts, 1);
        EXPECT_EQ(client_.Session().OnlineFlag(), c.Online);
        EXPECT_EQ(client_.Session().FailureCount(), 0);
        EXPECT_EQ(client_.Session().LatestVersionText(), c.ExpectedText);
        EXPECT_EQ(client_.Updates() - updates, c.Updates);
        client_.Session().SetUpdateInProgress(false);
        // Reset the version text for the next case.
        AnswerKeepAlive(AcceptedKeepAlive());
        client_.Session().KeepAlive();
    }
    // Every keep-alive request, here the last reset one, carries the session key from the login
    // reply.
    const auto request = ParseKeepAliveRequest(service_.Last(CMD_KEEP_ALIVE));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->SessionKey, 0xC0FFEEU);
}

// A silent call sets the count to 1. The status-3 reply that follows takes the session offline but
// leaves the count at 1, which shows status 3 neither adds a failure nor clears one.
TEST_F(ClientSessionTest, StatusThreeLeavesTheFailureCountAlone) {
    LoggedIn();
    service_.SetScript(
        [](std::uint16_t, std::span<const std::byte>) { return std::optional<std::vector<std::byte>>{}; });
    client_.Session().KeepAlive();
    ASSERT_EQ(client_.Session().FailureCount(), 1);
    auto reply = AcceptedKeepAlive();
    reply.Status = kStatusOffline;
    AnswerKeepAlive(reply);
    client_.Session().KeepAlive();
    EXPECT_FALSE(client_.Session().OnlineFlag());
    EXPECT_EQ(client_.Session().FailureCount(), 1);

    // Accepted again: online, counted failures cleared, the net state announced.
    const auto states = client_.NetStates().size();
    AnswerKeepAlive(AcceptedKeepAlive());
    client_.Session().KeepAlive();
    EXPECT_TRUE(client_.Session().OnlineFlag());
    EXPECT_EQ(client_.Session().FailureCount(), 0);
    ASSERT_EQ(client_.NetStates().size(), states + 1);
    EXPECT_EQ(client_.NetStates().back(), 1);
    // Online already and the same address: nothing to announce.
    client_.Session().KeepAlive();
    EXPECT_EQ(client_.NetStates().size(), states + 1);
}

// Each silent call sends three attempts and adds one failure. After three such calls the next
// keep-alive resolves the registration server again, fetches the server list, and logs in afresh.
TEST_F(ClientSessionTest, ThreeSilentKeepAlivesThenTheRegistrationServerIsResolvedAgain) {
    LoggedIn();
    service_.SetScript(
        [](std::uint16_t, std::span<const std::byte>) { return std::optional<std::vector<std::byte>>{}; });
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        const int sent = service_.Count(CMD_KEEP_ALIVE);
        client_.Session().KeepAlive();
        // Three attempts per call, one failure counted per call.
        EXPECT_EQ(service_.Count(CMD_KEEP_ALIVE) - sent, 3);
        EXPECT_EQ(client_.Session().FailureCount(), call);
        EXPECT_FALSE(client_.Session().OnlineFlag());
    }
    // Three counted failures alone do not trigger a server-list request; it comes only at the next
    // keep-alive.
    EXPECT_EQ(service_.Count(CMD_SERVER_LIST), 0);

    // The registration server has moved: the stored address is stale, the
    // host name still names it.
    client_.Settings().RIP = "127.0.0.9";
    const std::uint16_t port = service_.Port();
    service_.SetScript(
        [port](std::uint16_t code, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
            switch (code) {
            case CMD_SERVER_LIST: {
                TServerListReply list;
                list.Status = kStatusAccepted;
                list.ListVersion = 2;
                list.Entries = {"0:127.0.0.1:" + std::to_string(port)};
                // The new list keeps the same service under group 0 but raises the version to 2,
                // so the book shows whether the reply was applied.
                return BuildServerListReply(list, 1400);
            }
            case CMD_LOGIN:
                return BuildLoginReply(AcceptedLogin());
            case CMD_KEEP_ALIVE:
                return BuildKeepAliveReply(AcceptedKeepAlive());
            default:
                return std::nullopt;
            }
        });
    const int logins = service_.Count(CMD_LOGIN);
    client_.Session().KeepAlive();
    EXPECT_EQ(client_.Settings().RIP.Get(), "127.0.0.1");
    EXPECT_EQ(service_.Count(CMD_SERVER_LIST), 1);
    EXPECT_EQ(client_.Book().ListVersion(), 2);
    EXPECT_EQ(service_.Count(CMD_LOGIN) - logins, 1);
    EXPECT_TRUE(client_.Session().OnlineFlag());
    EXPECT_EQ(client_.Session().FailureCount(), 0);
}

// No Registered call, so the user id is 0: KeepAlive registers (id 4242), then logs in, and sends
// no keep-alive of its own.
TEST_F(ClientSessionTest, KeepAliveWithoutUserIDRegistersAndLogsIn) {
    test::LoadServerList(client_.Book(), 1, {"0:127.0.0.1:" + std::to_string(service_.Port())});
    service_.SetScript(
        [](std::uint16_t code, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
            if (code == CMD_REGISTER) {
                return BuildRegisterReply({kStatusAccepted, 4242, 1});
            }
            if (code == CMD_LOGIN) {
                return BuildLoginReply(AcceptedLogin());
            }
            return std::nullopt;
        });
    client_.Session().KeepAlive();
    EXPECT_EQ(client_.Session().UserID(), 4242U);
    EXPECT_EQ(client_.Settings().UID, 4242U);
    EXPECT_TRUE(client_.Session().OnlineFlag());
    EXPECT_EQ(service_.Count(CMD_KEEP_ALIVE), 0);
}

// A refused or empty list leaves version 1 and group 0 empty; only the accepted two-server list
// sets version 5.
TEST_F(ClientSessionTest, ServerListRepliesReachTheAddressBook) {
    struct TCase {
        const char* Name;
        std::uint8_t Status;
        std::vector<std::string> Entries;
        std::uint16_t Version; // afterwards
        int Group0;
    };
    const std::array cases{
        TCase{"refused", kStatusRefused, {"0:10.0.0.1:1"}, 1, 0},
        TCase{"empty list", kStatusAccepted, {}, 1, 0},
        TCase{"two servers", kStatusAccepted, {"0:10.0.0.1:1", "0:10.0.0.2:2"}, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        service_.SetScript(
            [&c](std::uint16_t, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
                TServerListReply list;
                list.Status = c.Status;
                list.ListVersion = 5;
                list.Entries = c.Entries;
                return BuildServerListReply(list, 1400);
            });
        client_.Session().FetchServerList();
        EXPECT_EQ(client_.Book().ListVersion(), c.Version);
        EXPECT_EQ(client_.Book().GetServerCount(0), c.Group0);
    }
    // The request names the list version the client holds.
    const auto request = ParseServerListRequest(service_.Last(CMD_SERVER_LIST));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->ListVersion, 1);
}

// Six groups of 21 entries each, 126 in all, are built under kMaxMessageSize, and every group must
// arrive complete.
TEST_F(ClientSessionTest, ALongServerListFitsWhole) {
    std::vector<std::string> entries;
    for (int group = 0; group <= 5; ++group) {
        for (int i = 0; i < 21; ++i) {
            entries.push_back(std::to_string(group) + ":10.0." + std::to_string(group) + "." +
                              std::to_string(i) + ":5100");
        }
    }
    service_.SetScript(
        [&entries](std::uint16_t, std::span<const std::byte>) -> std::optional<std::vector<std::byte>> {
            TServerListReply list;
            list.Status = kStatusAccepted;
            list.ListVersion = 8;
            list.Entries = entries;
            return BuildServerListReply(list, kMaxMessageSize);
        });
    client_.Session().FetchServerList();
    EXPECT_EQ(client_.Book().ListVersion(), 8);
    for (int group = 0; group <= 5; ++group) {
        EXPECT_EQ(client_.Book().GetServerCount(group), 21) << "group " << group;
    }
}

TEST_F(ClientSessionTest, PingsAndNoticesOnlyFromGroupZeroServers) {
    Registered();
    // A UDP client that is not in the server list, used to send pings and notices that the client
    // must ignore.
    TUDPClient stranger;
    stranger.SetUserID(0);
    stranger.SetDefaultPort(test::FreeUdpPort());
    stranger.SetActive(true);
    const auto clientPort = static_cast<std::uint16_t>(client_.UDP().DefaultPort());

    // A ping from a stranger is not answered; the service's ping is, with its token.
    stranger.Send(kLoopbackIP, clientPort, BuildServerPing({0x11111111}));
    service_.UDP().Send(kLoopbackIP, clientPort, BuildServerPing({0x2A2B2C2D}));
    // Waits for one pong to reach the service; the pong is 8 bytes and echoes the service's token.
    ASSERT_TRUE(PollUntil([&] { return service_.Count(CMD_PING_REPLY) == 1; }));
    const auto pong = service_.Last(CMD_PING_REPLY);
    ASSERT_EQ(pong.size(), 8U);
    EXPECT_EQ(ParsePingReply(pong), 0x2A2B2C2DU);
    // The pong came from the client's own UDP port.
    EXPECT_EQ(service_.LastPeer().second, clientPort);

    struct TCase {
        const char* Name;
        bool FromService;
        std::size_t Length;
        std::uint8_t NAT; // expected afterwards
    };
    const std::array cases{
        TCase{"stranger", false, 15, 0},
        TCase{"14 bytes", true, 14, 0},
        TCase{"15 bytes", true, 15, 2},
    };
    // NAT starts at 0, so a change to 2 shows that a notice was applied.
    client_.Info().SetNATType(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerNotice notice;
        notice.NATType = 2;
        auto message = BuildServerNotice(notice);
        // Cut to c.Length: 14 bytes from the service are ignored, 15 are applied, and a stranger's
        // 15 bytes are ignored.
        message.resize(c.Length);
        const auto states = client_.NetStates().size();
        (c.FromService ? service_.UDP() : stranger).Send(kLoopbackIP, clientPort, message);
        // A ping from the service after the notice: once it is answered, the
        // notice has been handled (one work thread per side keeps the order
        // on the service; the client's handlers may overlap, hence the poll).
        const int pongs = service_.Count(CMD_PING_REPLY);
        service_.UDP().Send(kLoopbackIP, clientPort, BuildServerPing({7}));
        ASSERT_TRUE(PollUntil([&] { return service_.Count(CMD_PING_REPLY) == pongs + 1; }));
        // An applied notice sets the NAT type and announces net state 0.
        if (c.NAT != 0) {
            ASSERT_TRUE(PollUntil([&] { return client_.Info().NATType() == c.NAT; }));
            EXPECT_EQ(client_.NetStates().size(), states + 1);
            EXPECT_EQ(client_.NetStates().back(), 0);
        } else {
            // An ignored notice leaves nothing to poll for, so a fixed wait comes before checking
            // that nothing changed.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(client_.Info().NATType(), 0);
            EXPECT_EQ(client_.NetStates().size(), states);
        }
    }
    // Deactivated before the test ends, so the stranger receives nothing more while the fixture is
    // torn down.
    stranger.SetActive(false);
}

TEST_F(ClientSessionTest, KeepAliveIntervalFollowsTheNATType) {
    struct TCase {
        std::uint8_t NAT;
        std::chrono::milliseconds Interval;
    };
    const std::array cases{
        TCase{0, std::chrono::milliseconds(120000)}, TCase{1, std::chrono::milliseconds(30000)},
        TCase{2, std::chrono::milliseconds(30000)},  TCase{3, std::chrono::milliseconds(30000)},
        TCase{4, std::chrono::milliseconds(120000)},
    };
    TClientSession& session = client_.Session();
    // Default TSessionTimings: NAT types 1 to 3 give 30000 ms; 0 and 4 give 120000 ms.
    session.SetTimingsForTest(TSessionTimings{});
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.NAT));
        client_.Info().SetNATType(c.NAT);
        EXPECT_EQ(session.KeepAliveInterval(), c.Interval);
    }
}

TEST_F(ClientSessionTest, LogoutCarriesTheSessionKey) {
    LoggedIn();
    client_.Session().Logout();
    EXPECT_FALSE(client_.Session().OnlineFlag());
    // The logout is recorded on the service's work thread, so the count is polled instead of read
    // once.
    ASSERT_TRUE(PollUntil([&] { return service_.Count(CMD_LOGOUT) == 1; }));
    const auto logout = ParseLogout(service_.Last(CMD_LOGOUT));
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->UserID, 500U);
    EXPECT_EQ(logout->SessionKey, 0xC0FFEEU);
}

// With no RIP and no registration hosts, the session sends no register or server-list request,
// keeps user id 0, and Syscfg.ini ends up with an empty host and fallback host.
TEST_F(ClientSessionTest, NoRegistrationHostMeansSilence) {
    client_.Settings().RIP = "";
    client_.Session().SetRegistrationHosts({});
    client_.Session().StartSession();
    client_.Session().KeepAlive();
    EXPECT_EQ(client_.Session().UserID(), 0U);
    EXPECT_EQ(service_.Count(CMD_REGISTER), 0);
    EXPECT_EQ(service_.Count(CMD_SERVER_LIST), 0);
    const auto hosts = LoadRegistrationHosts(client_.DataDir() / "Syscfg.ini");
    EXPECT_TRUE(hosts.Host.empty());
    EXPECT_TRUE(hosts.FallbackHost.empty());
}

} // namespace
} // namespace ravix
