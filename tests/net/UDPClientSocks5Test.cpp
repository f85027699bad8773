// The client through a real SOCKS5 proxy (UDP ASSOCIATE) on loopback.

#include "NetTestUtil.h"
#include "net/UDPClientClass.h"
#include "support/DanteServer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

// Runs the SOCKS5 server fixture dante_, a far-side client server_ and the client under test on
// loopback; each test sets client_'s proxy itself.
class UDPClientSocks5Test : public testing::Test {
protected:
    void SetUp() override {
        // Without the proxy running, every test below would fail, so the fixture stops here.
        ASSERT_TRUE(dante_.Start());
        // The far side answers every message with its bytes reversed and
        // remembers where the message came from.
        server_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            {
                const std::lock_guard<std::mutex> guard(lock_);
                seenFrom_ = {data.PeerIP, data.PeerPort};
            }
            std::reverse_copy(data.Data, data.Data + data.DataLength, data.ReplyBuffer);
            data.ReplyLength = data.DataLength;
        };
        ActivateOnLoopback(server_);
        // Messages that client_ receives unasked land in inbox_ for the notice checks.
        CollectInto(client_, inbox_);
    }

    std::uint16_t ServerPort() const { return static_cast<std::uint16_t>(server_.DefaultPort()); }

    // Sends a patterned message of the given size and checks the reversed echo; 12288 bytes of
    // reply room cover the largest size asked here.
    bool RoundTrip(std::size_t size) {
        const std::vector<std::byte> question = Pattern(size, static_cast<unsigned>(size));
        const std::vector<std::byte> expected(question.rbegin(), question.rend());
        std::vector<std::byte> reply(12288);
        int length = 0;
        if (!client_.Request(kLoopback, ServerPort(), question, reply, length, 0, 0, 3000)) {
            return false;
        }
        reply.resize(static_cast<std::size_t>(length));
        return reply == expected;
    }

    TSocks5Address SeenFrom() {
        const std::lock_guard<std::mutex> guard(lock_);
        return seenFrom_;
    }

    TDanteServer dante_;
    TUDPClient server_;
    TUDPClient client_;
    TInbox inbox_;
    std::mutex lock_;
    TSocks5Address seenFrom_;
};

TEST_F(UDPClientSocks5Test, RequestsAndRepliesTravelThroughTheRelay) {
    client_.SetProxy({"127.0.0.1", dante_.Port(), "", "", true});
    ActivateOnLoopback(client_);
    TUDP* socket = client_.DefaultSocket();
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(socket->ProxyState(), TProxyState::Connected) << dante_.Diagnostics();
    // Sizes from one byte to several thousand, so messages of more than one fragment also cross
    // the relay.
    for (const std::size_t size : {std::size_t{1}, std::size_t{1284}, std::size_t{5000}}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(RoundTrip(size)) << dante_.Diagnostics();
    }
    // The server saw the relay, not the client's own port.
    EXPECT_NE(SeenFrom().Port, client_.DefaultPort());

    // A message the server sends to where the requests came from reaches the
    // client, with the server as its sender.
    ASSERT_TRUE(server_.Send(SeenFrom().IP, SeenFrom().Port, Bytes("notice")));
    ASSERT_TRUE(inbox_.WaitFor(1)) << dante_.Diagnostics();
    const TReceived notice = inbox_.Items()[0];
    EXPECT_EQ(notice.Data, Bytes("notice"));
    // The client must strip the relay header and report the server, not the relay, as the sender.
    EXPECT_EQ(notice.PeerIP, kLoopback);
    EXPECT_EQ(notice.PeerPort, ServerPort());
    inbox_.Clear();

    // Sent straight to the client's socket, bypassing the relay: not heard.
    TRawUdp stranger;
    // Sent before "after", the bypass frame would be counted first if it were accepted; a single
    // item in the inbox shows that it was discarded.
    ASSERT_TRUE(stranger.SendTo(kLoopback, static_cast<std::uint16_t>(client_.DefaultPort()),
                                RawCmdFrame(Header(1, 0), Bytes("bypass"))));
    ASSERT_TRUE(server_.Send(SeenFrom().IP, SeenFrom().Port, Bytes("after")));
    ASSERT_TRUE(inbox_.WaitFor(1));
    EXPECT_FALSE(inbox_.WaitFor(2, 100ms));
    EXPECT_EQ(inbox_.Items()[0].Data, Bytes("after"));
}

TEST_F(UDPClientSocks5Test, CredentialsTheProxyDoesNotAskForDoNotStandInTheWay) {
    // This proxy only offers "no authentication"; offering user/password as well must still work.
    client_.SetProxy({"127.0.0.1", dante_.Port(), "bob", "pa55", true});
    ActivateOnLoopback(client_);
    ASSERT_EQ(client_.DefaultSocket()->ProxyState(), TProxyState::Connected) << dante_.Diagnostics();
    EXPECT_TRUE(RoundTrip(100)) << dante_.Diagnostics();
}

TEST_F(UDPClientSocks5Test, TheProxyQueryConfiguresTheProgramsOwnConnection) {
    ActivateOnLoopback(client_);
    ASSERT_TRUE(RoundTrip(10)); // directly first
    const std::uint16_t direct = SeenFrom().Port;
    std::vector<int> kinds;
    // Returning false means no proxy is wanted; kind is recorded to check what the client asks
    // for.
    const TGetProxyEvent none = [&](std::string&, int&, std::string&, std::string&, int kind) {
        kinds.push_back(kind);
        return false;
    };
    EXPECT_FALSE(client_.ApplyProxy(none));
    EXPECT_FALSE(client_.DefaultSocket()->ProxyEnabled());
    const TGetProxyEvent longUser = [&](std::string& host, int& port, std::string& user, std::string&, int) {
        host = "127.0.0.1";
        port = dante_.Port();
        user = std::string(256, 'u');
        return true;
    };
    // A 256-byte user cannot fit its length byte and 70000 is beyond the port range; both throw
    // and leave the proxy off.
    EXPECT_THROW(client_.ApplyProxy(longUser), EUDPError);
    const TGetProxyEvent badPort = [&](std::string& host, int& port, std::string&, std::string&, int) {
        host = "127.0.0.1";
        port = 70000;
        return true;
    };
    EXPECT_THROW(client_.ApplyProxy(badPort), EUDPError);
    EXPECT_FALSE(client_.DefaultSocket()->ProxyEnabled());
    const TGetProxyEvent dante = [&](std::string& host, int& port, std::string&, std::string&, int kind) {
        kinds.push_back(kind);
        host = "127.0.0.1";
        port = dante_.Port();
        return true;
    };
    EXPECT_TRUE(client_.ApplyProxy(dante));
    // Only none and dante record their kind, and both were called with 0.
    EXPECT_EQ(kinds, (std::vector<int>{0, 0}));
    ASSERT_EQ(client_.DefaultSocket()->ProxyState(), TProxyState::Connected) << dante_.Diagnostics();
    EXPECT_TRUE(RoundTrip(10)) << dante_.Diagnostics();
    // The server now sees the relay's port instead of the one used by the direct request.
    EXPECT_NE(SeenFrom().Port, direct);
}

} // namespace
} // namespace ravix::test
