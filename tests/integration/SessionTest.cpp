// The client session against the real ravixd on loopback: registration,
// log-in, keep-alives, the service going away and coming back, version
// changes, a restart that keeps the store, and all of it through dante.

#include "session/KeepLiveThread.h"
#include "session/SessionTestSupport.h"
#include "support/DanteServer.h"
#include "support/RavixdServer.h"

#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::kLoopbackIP;
using test::PollUntil;

// Builds the service's session block. For example, SessionJson(1, 3) gives {"session":
// {"registration_version": 1, "server_list_version": 3}}.
std::string SessionJson(int registrationVersion, int listVersion) {
    return R"({"session": {"registration_version": )" + std::to_string(registrationVersion) +
           R"(, "server_list_version": )" + std::to_string(listVersion) + "}}";
}

class SessionTest : public ::testing::Test {
protected:
    // The UDP port and the starting versions 1 and 1 must be set in Config before Start.
    void SetUp() override {
        server_.Config().UdpPort = test::FreeUdpPort();
        server_.Config().ExtraJson = SessionJson(1, 1);
        ASSERT_TRUE(server_.Start());
    }

    std::uint16_t UdpPort() { return server_.Config().UdpPort; }

    // The proxy is set before Activate and UseService, so every packet of the client goes through
    // it. UseService points the client at the daemon's UDP port under the host name "localhost".
    std::unique_ptr<test::TTestClient> Client(const std::string& machine, const TProxyInfo* proxy = nullptr) {
        auto client = std::make_unique<test::TTestClient>(machine);
        if (proxy != nullptr) {
            client->UDP().SetProxy(*proxy);
        }
        client->Activate();
        client->UseService(UdpPort(), "localhost");
        return client;
    }

    // Stops, rewrites the session block, then starts again. TheStoreSurvivesARestart shows that
    // registrations outlive this.
    void Restart(const std::string& sessionJson) {
        server_.Stop();
        server_.Config().ExtraJson = sessionJson;
        ASSERT_TRUE(server_.Start());
    }

    test::TRavixdServer server_;
};

TEST_F(SessionTest, TheKeepAliveThreadRegistersLogsInAndStaysOnline) {
    auto client = Client("machine-a");
    TKeepLiveThread thread(client->Session());
    thread.Start();
    // Three keep-alives let registration, log-in and repeated keep-alive all happen before the
    // checks. Diagnostics explains a timeout.
    ASSERT_TRUE(PollUntil([&] { return thread.KeepAliveCount() >= 3; })) << server_.Diagnostics();
    EXPECT_TRUE(client->Session().OnlineFlag());
    EXPECT_EQ(client->Session().FailureCount(), 0);
    EXPECT_EQ(client->Settings().UID, client->Session().UserID());
    EXPECT_NE(client->Session().UserID(), 0U);
    // RIP holds the address the host name resolved to.
    EXPECT_EQ(client->Settings().RIP.Get(), "127.0.0.1");
    EXPECT_EQ(client->Info().Block().ExternalIP, kLoopbackIP);
    EXPECT_TRUE(client->Book().IsGroupServer(0, kLoopbackIP, UdpPort()));
    thread.Stop();
    EXPECT_TRUE(thread.Finished());
    // The address book was saved and reloads as it was.
    TServerAddrManager reloaded(client->DataDir() / "bootstap.dat");
    // The reloaded book holds exactly the one group-0 service.
    EXPECT_EQ(reloaded.GetServerCount(0), 1);
}

TEST_F(SessionTest, TheShutdownFlagEndsTheKeepAliveThread) {
    auto client = Client("machine-a");
    TKeepLiveThread thread(client->Session());
    thread.Start();
    ASSERT_TRUE(PollUntil([&] { return thread.KeepAliveCount() >= 1; }));
    // Shutdown() returns the flag itself, so assigning to it is what stops the thread.
    client->Shutdown() = true;
    EXPECT_TRUE(PollUntil([&] { return thread.Finished(); }));
}

TEST_F(SessionTest, TheServiceGoesAwayAndComesBack) {
    auto client = Client("machine-a");
    TClientSession& session = client->Session();
    session.StartSession();
    ASSERT_TRUE(session.OnlineFlag()) << server_.Diagnostics();
    const std::uint32_t userID = session.UserID();

    server_.Stop();
    // With the service gone, each keep-alive raises FailureCount by one (1, 2, 3) and keeps the
    // session offline.
    for (int call = 1; call <= 3; ++call) {
        session.KeepAlive();
        EXPECT_EQ(session.FailureCount(), call);
        EXPECT_FALSE(session.OnlineFlag());
    }
    // Meanwhile the stored address went stale; the host name still holds.
    client->Settings().RIP = "127.0.0.9";
    ASSERT_TRUE(server_.Start());
    // One keep-alive after the restart resolves "localhost" again, replacing the stale RIP. It
    // brings the session back online with FailureCount reset to 0 and the same user id.
    session.KeepAlive();
    EXPECT_EQ(client->Settings().RIP.Get(), "127.0.0.1");
    EXPECT_TRUE(session.OnlineFlag());
    EXPECT_EQ(session.FailureCount(), 0);
    EXPECT_EQ(session.UserID(), userID);
}

TEST_F(SessionTest, VersionChangesFetchTheListAndRegisterAgain) {
    auto client = Client("machine-a");
    TClientSession& session = client->Session();
    // Routes reported versions into CheckServerVersions, so the keep-alives below act on version
    // changes.
    session.OnServerVersions = [](TClientSession& sender, std::uint16_t reg, std::uint16_t list) {
        sender.CheckServerVersions(reg, list);
    };
    session.StartSession();
    ASSERT_TRUE(session.OnlineFlag()) << server_.Diagnostics();
    EXPECT_EQ(client->Book().ListVersion(), 1);
    EXPECT_EQ(client->Settings().UVer, 1U);
    const std::uint32_t userID = session.UserID();

    // Raising only the list version to 3 refreshes the book's list version while UVer stays 1.
    Restart(SessionJson(1, 3));
    session.KeepAlive();
    EXPECT_EQ(client->Book().ListVersion(), 3);
    EXPECT_EQ(client->Settings().UVer, 1U);

    // Raising the registration version to 2 moves UVer to 2 and keeps the UID.
    Restart(SessionJson(2, 3));
    session.KeepAlive();
    EXPECT_EQ(client->Settings().UVer, 2U);
    // The same machine keeps its id.
    EXPECT_EQ(client->Settings().UID, userID);
    EXPECT_TRUE(session.OnlineFlag());
}

TEST_F(SessionTest, AnIdOfAnotherMachineIsRefusedAndTheClientRegistersAnew) {
    auto owner = Client("machine-a");
    owner->Session().StartSession();
    ASSERT_TRUE(owner->Session().OnlineFlag()) << server_.Diagnostics();
    const std::uint32_t ownerID = owner->Session().UserID();

    // A client that holds the owner's id (its machine identity changed since,
    // or the id was copied) is not let in under it, and comes online under an
    // id of its own; the owner's session is untouched.
    auto other = Client("machine-b");
    // The owner's id is planted before the session starts.
    other->Settings().UID = ownerID;
    other->Session().StartSession();
    EXPECT_TRUE(other->Session().OnlineFlag()) << server_.Diagnostics();
    EXPECT_NE(other->Session().UserID(), ownerID);
    EXPECT_NE(other->Session().UserID(), 0U);
    EXPECT_EQ(other->Settings().UID, other->Session().UserID());
    EXPECT_EQ(other->Info().Block().UserID, other->Session().UserID());

    // A keep-alive from the owner shows its session kept both its id and its online state.
    owner->Session().KeepAlive();
    EXPECT_TRUE(owner->Session().OnlineFlag());
    EXPECT_EQ(owner->Session().UserID(), ownerID);
}

TEST_F(SessionTest, StatusThreeAfterTheSessionEnded) {
    auto client = Client("machine-a");
    client->Session().StartSession();
    ASSERT_TRUE(client->Session().OnlineFlag());
    // After Logout, keep-alives are repeated until one takes the session offline. FailureCount
    // must stay 0, so this answer is not counted as a failure.
    client->Session().Logout();
    ASSERT_TRUE(PollUntil([&] {
        client->Session().KeepAlive();
        return !client->Session().OnlineFlag();
    }));
    EXPECT_EQ(client->Session().FailureCount(), 0);
}

TEST_F(SessionTest, TheStoreSurvivesARestart) {
    auto first = Client("machine-a");
    first->Session().StartSession();
    const std::uint32_t userID = first->Session().UserID();
    ASSERT_NE(userID, 0U);

    Restart(SessionJson(1, 1));
    // The session from before the restart is still known.
    first->Session().KeepAlive();
    EXPECT_TRUE(first->Session().OnlineFlag());
    EXPECT_EQ(first->Session().FailureCount(), 0);
    auto second = Client("machine-b");
    second->Session().StartSession();
    // A new machine after the restart gets the id right after the first one, so the store kept its
    // counter.
    EXPECT_EQ(second->Session().UserID(), userID + 1);
    auto again = Client("machine-a");
    again->Session().StartSession();
    // machine-a registering again from a fresh client gets back the id it already had.
    EXPECT_EQ(again->Session().UserID(), userID);
    EXPECT_TRUE(again->Session().OnlineFlag());
}

TEST_F(SessionTest, RegistrationLogInAndKeepAliveThroughSocks5) {
    test::TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    // A dante relay on loopback with an empty user and password.
    const TProxyInfo proxy{"127.0.0.1", dante.Port(), "", "", true};
    auto client = Client("machine-proxied", &proxy);
    TClientSession& session = client->Session();
    session.StartSession();
    ASSERT_TRUE(session.OnlineFlag()) << dante.Diagnostics() << server_.Diagnostics();
    session.KeepAlive();
    EXPECT_TRUE(session.OnlineFlag());
    EXPECT_EQ(session.FailureCount(), 0);
    // The service saw the relay, not the client's own port.
    const auto block = client->Info().Block();
    EXPECT_EQ(block.ExternalIP, kLoopbackIP);
    // The daemon recorded the relay's port, not the client's own default UDP port.
    EXPECT_NE(block.ExternalPort, client->UDP().DefaultPort());
    // The ping went through the relay too, and the verdict names the changed port.
    EXPECT_TRUE(PollUntil([&] { return client->Info().NATType() == 4; }));
}

} // namespace
} // namespace ravix
