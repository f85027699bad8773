/*
 * Exercises the TUDP socket class over real loopback sockets. The fixture installs read and error
 * handlers that record, under one mutex, what each ReceiveFrom call reports and whether guard
 * bytes after the caller's buffer stayed untouched; the tests then read those records. The tests
 * cover binding and rebinding, refused sends, truncation, bursts and batches, handler failures and
 * the peer set. A derived fixture puts a scripted SOCKS5 proxy in front of the socket and checks
 * the relay header byte by byte in both directions.
 */
#include "NetTestUtil.h"
#include "ScriptedSocks5.h"
#include "net/UDPClass.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

// A socket whose handler reads each datagram into a buffer of `room` bytes
// followed by guard bytes, and records what ReceiveFrom reported.
class TUDPFixture : public testing::Test {
protected:
    // One ReceiveFrom call as the handler saw it; Data holds only the bytes that fit the offered
    // room, while Length is whatever ReceiveFrom returned.
    struct TRead {
        int Length = 0;
        std::vector<std::byte> Data;
        std::uint32_t PeerIP = 0;
        std::uint16_t PeerPort = 0;
        bool GuardIntact = true;
    };

    // Replaces both handlers; they capture this, so the fixture must outlive the socket's
    // activity, and the default room of 4096 suits tests that never truncate.
    void Listen(TUDP& socket, std::size_t room = 4096) {
        socket.OnUDPRead = [this, room](TUDP& sender) {
            // The buffer is room plus 64 bytes, all filled with 0xEE, and only the first room
            // bytes are offered, so any write beyond them changes a guard byte.
            std::vector<std::byte> buffer(room + 64, std::byte{0xEE});
            TRead read;
            read.Length = sender.ReceiveFrom(std::span(buffer).first(room), read.PeerIP, read.PeerPort);
            read.GuardIntact = std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(),
                                           [](std::byte b) { return b == std::byte{0xEE}; });
            if (read.Length > 0) {
                // Length may exceed room when a datagram is cut: 1301 bytes sent into 1300 of room
                // gives Length 1301 but only 1300 bytes copied.
                const auto stored = std::min<std::size_t>(static_cast<std::size_t>(read.Length), room);
                read.Data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(stored));
            }
            // The handler may run while the test thread polls, so reads_ and errors_ are only
            // touched under lock_.
            const std::lock_guard<std::mutex> guard(lock_);
            reads_.push_back(std::move(read));
        };
        socket.OnUDPError = [this](TUDP&, const std::string& message) {
            const std::lock_guard<std::mutex> guard(lock_);
            errors_.push_back(message);
        };
    }

    void Activate(TUDP& socket) {
        // A free port as a starting point plus auto-increment lets activation move to a later port
        // if that one is taken meanwhile.
        socket.SetDefaultPort(FreeUdpPort());
        socket.SetAutoIncPort(true);
        socket.SetActive(true);
    }

    // Counts are cumulative unless a test clears reads_, so callers pass the total they expect so
    // far.
    bool WaitReads(std::size_t count) {
        return WaitUntil([&] {
            const std::lock_guard<std::mutex> guard(lock_);
            return reads_.size() >= count;
        });
    }

    // Returns a copy taken under lock_, so the caller can inspect it while the handler keeps
    // appending.
    std::vector<TRead> Reads() {
        const std::lock_guard<std::mutex> guard(lock_);
        return reads_;
    }

    std::vector<std::string> Errors() {
        const std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }

    std::mutex lock_;
    std::vector<TRead> reads_;
    std::vector<std::string> errors_;
};

TEST_F(TUDPFixture, ActivationBindsOrRaises) {
    TRawUdp taken;
    ASSERT_TRUE(taken.Valid());
    struct TCase {
        const char* Name;
        std::uint32_t IP;
        std::uint16_t Port;
        bool AutoIncPort;
        const char* ErrorPart; // nullptr: binds
    };
    // Port 0 raises even with auto-increment; a taken port raises only when moving on is off; with
    // it on, the socket binds a higher port; the last address cannot be bound locally at all, so
    // auto-increment does not help.
    const std::array cases = {
        TCase{"port 0", 0, 0, true, "监听的端口号为0!"},
        TCase{"port taken, no moving on", kLoopback, taken.Port(), false, "on API 'bind'"},
        TCase{"port taken, next one", kLoopback, taken.Port(), true, nullptr},
        TCase{"address of another host", htonl(0xC0000201), taken.Port(), true, "on API 'bind'"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TUDP socket;
        socket.SetDefaultIP(c.IP);
        socket.SetDefaultPort(c.Port);
        socket.SetAutoIncPort(c.AutoIncPort);
        if (c.ErrorPart != nullptr) {
            try {
                socket.SetActive(true);
                ADD_FAILURE() << "activation did not raise";
            } catch (const EUDPError& error) {
                EXPECT_NE(std::string(error.what()).find(c.ErrorPart), std::string::npos) << error.what();
            }
            // A failed activation must leave the socket inactive and refusing to send.
            EXPECT_FALSE(socket.Active());
            EXPECT_FALSE(socket.SendTo(kLoopback, taken.Port(), Bytes("x")));
            continue;
        }
        socket.SetActive(true);
        EXPECT_TRUE(socket.Active());
        // Auto-increment moved past the port held by taken, so DefaultPort reports the port
        // actually bound.
        EXPECT_GT(socket.DefaultPort(), taken.Port());
        EXPECT_TRUE(socket.SendTo(kLoopback, taken.Port(), Bytes("hello")));
        const auto got = taken.Receive();
        ASSERT_TRUE(got.has_value());
        // The datagram's source port proves the socket sends from the port it reports.
        EXPECT_EQ(got->PeerPort, socket.DefaultPort());
    }
}

TEST_F(TUDPFixture, DeactivationStopsAndAllowsANewActivation) {
    TUDP socket;
    Listen(socket);
    Activate(socket);
    TRawUdp peer;
    // reads_ is never cleared here, so round n waits for n+1 reads in total; the port is re-read
    // each round because reactivation may bind a different one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = socket.DefaultPort();
        ASSERT_TRUE(peer.SendTo(kLoopback, port, Bytes("ping")));
        ASSERT_TRUE(WaitReads(static_cast<std::size_t>(round) + 1));
        socket.SetActive(false);
        EXPECT_FALSE(socket.Active());
        // While inactive, SendTo returns false instead of sending.
        EXPECT_FALSE(socket.SendTo(kLoopback, peer.Port(), Bytes("x")));
        socket.SetActive(true);
    }
}

TEST_F(TUDPFixture, SendToRefusesWhatCannotBeSent) {
    TUDP socket;
    Activate(socket);
    TRawUdp peer;
    struct TCase {
        const char* Name;
        std::uint32_t IP;
        std::uint16_t Port;
        bool Sent;
    };
    // Address 0, the broadcast address and port 0 are refused; only the loopback case is sent.
    const std::array cases = {
        TCase{"address 0", 0, peer.Port(), false},
        TCase{"broadcast address", 0xFFFFFFFFU, peer.Port(), false},
        TCase{"port 0", kLoopback, 0, false},
        TCase{"loopback peer", kLoopback, peer.Port(), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(socket.SendTo(c.IP, c.Port, Bytes("data")), c.Sent);
    }
    const auto got = peer.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Data, Bytes("data"));
    // Exactly one datagram arrives within the wait, so the three refused cases really sent
    // nothing.
    EXPECT_FALSE(peer.Receive(50ms).has_value());
}

TEST_F(TUDPFixture, ReceiveNeverWritesPastTheBufferOrBufferSize) {
    struct TCase {
        const char* Name;
        std::size_t Room;
        int BufferSize;
        std::size_t Sent;
    };
    // Stored bytes are the minimum of sent, room and BufferSize: "longer than BufferSize" sends
    // 500 into 4096 of room with BufferSize 100, so 100 bytes are stored while Length still
    // reports 500.
    const std::array cases = {
        TCase{"fits", 1300, TUDP::kDefaultBufferSize, 1300},
        TCase{"longer than the buffer", 1300, TUDP::kDefaultBufferSize, 1301},
        TCase{"longer than BufferSize", 4096, 100, 500},
        TCase{"far longer than anything", 1300, TUDP::kDefaultBufferSize, 9000},
        TCase{"empty datagram", 1300, TUDP::kDefaultBufferSize, 0},
    };
    TRawUdp peer;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared before each new socket so Reads()[0] is this case's datagram; the previous
        // socket was destroyed at the end of the last iteration.
        reads_.clear();
        TUDP socket;
        socket.SetBufferSize(c.BufferSize);
        Listen(socket, c.Room);
        Activate(socket);
        const std::vector<std::byte> data = Pattern(c.Sent);
        ASSERT_TRUE(peer.SendTo(kLoopback, socket.DefaultPort(), data));
        ASSERT_TRUE(WaitReads(1));
        const TRead read = Reads()[0];
        EXPECT_TRUE(read.GuardIntact);
        // The real length, so that the caller can tell a cut datagram from a whole one.
        EXPECT_EQ(read.Length, static_cast<int>(c.Sent));
        // For the empty datagram stored is 0 and std::equal compares nothing; only Length 0 and
        // the guard are checked.
        const std::size_t stored = std::min({c.Sent, c.Room, static_cast<std::size_t>(c.BufferSize)});
        EXPECT_TRUE(
            std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(stored), read.Data.begin()));
        EXPECT_EQ(read.PeerPort, peer.Port());
    }
}

TEST_F(TUDPFixture, ABurstIsHandedOverOnceEachAndInOrder) {
    // More than one read batch waits at once; each datagram must reach the
    // handler exactly once, whole, with its own sender, and a cut one with
    // its real length.
    TUDP socket;
    // BufferSize 2000 exceeds the largest datagram of 1500, so only the room of 1300 cuts; the 1
    // MiB system buffer keeps the 90 datagrams from being dropped before they are read.
    socket.SetBufferSize(2000);
    socket.SetRecvBufSize(1 << 20);
    Listen(socket, 1300);
    Activate(socket);
    TRawUdp first;
    TRawUdp second;
    constexpr std::size_t kCount = 90;
    std::vector<std::vector<std::byte>> sent;
    for (std::size_t i = 0; i < kCount; ++i) {
        // Sizes run from 1 to 1500: i = 36 gives 1 + 1332 = 1333, longer than 1300, so that
        // datagram arrives cut; byte 0 tags its index.
        std::vector<std::byte> data = Pattern(1 + (i * 37) % 1500);
        data[0] = static_cast<std::byte>(i);
        // Every third datagram goes out from second, so 30 come from second and 60 from first.
        ASSERT_TRUE((i % 3 == 0 ? second : first).SendTo(kLoopback, socket.DefaultPort(), data));
        sent.push_back(std::move(data));
    }
    ASSERT_TRUE(WaitReads(kCount));
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), kCount);
    std::vector<TRead> fromFirst;
    std::vector<TRead> fromSecond;
    // Arrivals from two senders may interleave in any way, so reads are split by sender and order
    // is checked only within each.
    for (const TRead& read : reads) {
        EXPECT_TRUE(read.GuardIntact);
        (read.PeerPort == second.Port() ? fromSecond : fromFirst).push_back(read);
    }
    ASSERT_EQ(fromSecond.size(), kCount / 3);
    std::size_t nextFirst = 0;
    std::size_t nextSecond = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        // Walking sent in order and taking the next read of the matching sender checks that each
        // sender's datagrams arrive once each, in order.
        const TRead& read = i % 3 == 0 ? fromSecond[nextSecond++] : fromFirst[nextFirst++];
        EXPECT_EQ(read.Length, static_cast<int>(sent[i].size()));
        const std::size_t stored = std::min<std::size_t>(sent[i].size(), 1300);
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].begin() + static_cast<std::ptrdiff_t>(stored),
                               read.Data.begin(), read.Data.end()));
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(TUDPFixture, AnswersSentFromTheHandlerReachEachSenderInOrder) {
    // The handler answers every datagram at once; the answers of a batch
    // leave together and must each reach their own sender, in order.
    TUDP socket;
    socket.SetRecvBufSize(1 << 20);
    // Echoes each datagram straight back from inside the handler; the 1500-byte buffer exceeds the
    // largest datagram of 10 + 39 * 20 + 2 = 792 bytes.
    socket.OnUDPRead = [](TUDP& sender) {
        std::array<std::byte, 1500> buffer{};
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        const int length = sender.ReceiveFrom(buffer, ip, port);
        if (length > 0) {
            sender.SendTo(ip, port, std::span(buffer).first(static_cast<std::size_t>(length)));
        }
    };
    Activate(socket);
    std::array<TRawUdp, 3> peers;
    constexpr std::size_t kEach = 40;
    for (std::size_t i = 0; i < kEach; ++i) {
        for (std::size_t p = 0; p < peers.size(); ++p) {
            std::vector<std::byte> data = Pattern(10 + i * 20 + p);
            data[0] = static_cast<std::byte>(i);
            ASSERT_TRUE(peers[p].SendTo(kLoopback, socket.DefaultPort(), data));
        }
    }
    // Each peer must get its own 40 answers in send order, checked by size and by the index tag in
    // byte 0.
    for (std::size_t p = 0; p < peers.size(); ++p) {
        SCOPED_TRACE(p);
        for (std::size_t i = 0; i < kEach; ++i) {
            const auto echo = peers[p].Receive();
            ASSERT_TRUE(echo.has_value()) << "answer " << i;
            EXPECT_EQ(echo->Data.size(), 10 + i * 20 + p);
            EXPECT_EQ(echo->Data.at(0), static_cast<std::byte>(i));
        }
    }
}

TEST_F(TUDPFixture, ABatchLeavesWholeAndInOrderOrNotAtAll) {
    TUDP receiver;
    receiver.SetRecvBufSize(1 << 20);
    Listen(receiver, 1300);
    Activate(receiver);
    TUDP sender;
    Activate(sender);
    // More than the system takes in one call.
    std::vector<std::vector<std::byte>> datagrams;
    for (std::size_t i = 0; i < 70; ++i) {
        // Sizes run from 100 to 100 + 69 * 13 = 997, all below the room of 1300, so every datagram
        // must arrive whole.
        std::vector<std::byte> data = Pattern(100 + i * 13);
        data[0] = static_cast<std::byte>(i);
        datagrams.push_back(std::move(data));
    }
    const std::vector<std::span<const std::byte>> views(datagrams.begin(), datagrams.end());
    // Address 0 or port 0 makes SendBatch send nothing and return 0.
    EXPECT_EQ(sender.SendBatch(0, receiver.DefaultPort(), views), 0U);
    EXPECT_EQ(sender.SendBatch(kLoopback, 0, views), 0U);
    // The return value counts datagrams sent; all 70 must go out.
    ASSERT_EQ(sender.SendBatch(kLoopback, receiver.DefaultPort(), views), views.size());
    ASSERT_TRUE(WaitReads(views.size()));
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), views.size());
    // With one sender the reads must match the batch position by position.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].Data, datagrams[i]);
        EXPECT_EQ(reads[i].PeerPort, sender.DefaultPort());
    }
    sender.SetActive(false);
    // An inactive socket sends no part of a batch.
    EXPECT_EQ(sender.SendBatch(kLoopback, receiver.DefaultPort(), views), 0U);
}

TEST_F(TUDPFixture, AFailingHandlerIsReportedAndListeningGoesOn) {
    TUDP socket;
    Listen(socket);
    std::atomic<int> calls = 0;
    // The first call throws before reading; the listener must neither spin on
    // that datagram nor stop.
    const auto reader = socket.OnUDPRead;
    socket.OnUDPRead = [&](TUDP& sender) {
        if (calls++ == 0) {
            throw std::runtime_error("boom");
        }
        reader(sender);
    };
    Activate(socket);
    TRawUdp peer;
    ASSERT_TRUE(peer.SendTo(kLoopback, socket.DefaultPort(), Bytes("lost")));
    // The throw must surface through OnUDPError before the second datagram is sent.
    ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }));
    ASSERT_TRUE(peer.SendTo(kLoopback, socket.DefaultPort(), Bytes("second")));
    ASSERT_TRUE(WaitReads(1));
    EXPECT_EQ(Reads()[0].Data, Bytes("second"));
    // Two calls and a first read of "second" show that the unread "lost" datagram did not trigger
    // another handler call.
    EXPECT_EQ(calls.load(), 2);
    // The whole message is compared, so its wording is fixed by this expectation.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"OnUDPRead \"runtime_error\" Excpetion: boom"}));
}

TEST_F(TUDPFixture, PeerSetExistsOnlyForASocketBoundToOneAddress) {
    TUDP any;
    Activate(any);
    // A socket bound to any address keeps no set: every peer counts as known and RememberPeer
    // stores nothing.
    EXPECT_TRUE(any.KnowsPeer(kLoopback2));
    any.RememberPeer(kLoopback2);
    EXPECT_EQ(any.PeerCount(), 0U);

    TUDP bound;
    bound.SetDefaultIP(kLoopback);
    Activate(bound);
    EXPECT_FALSE(bound.KnowsPeer(kLoopback2));
    bound.RememberPeer(kLoopback2);
    EXPECT_TRUE(bound.KnowsPeer(kLoopback2));
    // The socket's own address is not known until remembered.
    EXPECT_FALSE(bound.KnowsPeer(kLoopback));
    bound.SetActive(false);
    EXPECT_TRUE(bound.KnowsPeer(kLoopback)); // no set while inactive
    bound.SetActive(true);
    EXPECT_FALSE(bound.KnowsPeer(kLoopback2)); // a new activation starts empty
}

TEST_F(TUDPFixture, AFullPeerSetIsRenewedAndRefreshedAboveNinetyPercent) {
    TUDP socket;
    socket.SetDefaultIP(kLoopback);
    Activate(socket);
    // Integer division: with a capacity of 1000 the limit would be 900.
    const std::uint32_t limit = TUDP::kPeerSetCapacity * 9 / 10;
    for (std::uint32_t ip = 1; ip <= limit; ++ip) {
        socket.RememberPeer(ip);
    }
    // At exactly 90 % the set is kept; one more entry pushes it above and RefreshPeerSet empties
    // it.
    socket.RefreshPeerSet(); // exactly 90 %: kept
    EXPECT_EQ(socket.PeerCount(), limit);
    EXPECT_TRUE(socket.KnowsPeer(1));
    socket.RememberPeer(limit + 1);
    socket.RefreshPeerSet(); // above 90 %: renewed
    EXPECT_EQ(socket.PeerCount(), 0U);

    for (std::uint32_t ip = 1; ip <= TUDP::kPeerSetCapacity; ++ip) {
        socket.RememberPeer(ip);
    }
    EXPECT_EQ(socket.PeerCount(), TUDP::kPeerSetCapacity);
    // One more: the set starts over with the newcomer instead of failing.
    EXPECT_NO_THROW(socket.RememberPeer(0x7F000009));
    EXPECT_TRUE(socket.KnowsPeer(0x7F000009));
    EXPECT_FALSE(socket.KnowsPeer(1));
    EXPECT_EQ(socket.PeerCount(), 1U);
}

TEST_F(TUDPFixture, ProxyCredentialsThatCannotBeSentAreRefusedWhenConfigured) {
    TUDP socket;
    // SOCKS5 username/password authentication sends each field behind a single length byte, so 256
    // or more bytes cannot be sent and are refused when the proxy is configured.
    EXPECT_THROW(socket.SetProxyInfo({"127.0.0.1", 1080, std::string(256, 'u'), "p", true}), EUDPError);
    EXPECT_THROW(socket.SetProxyInfo({"127.0.0.1", 1080, "u", std::string(300, 'p'), true}), EUDPError);
    // A refused configuration leaves the proxy disabled.
    EXPECT_FALSE(socket.ProxyEnabled());
    // 255 bytes is the most that fits and is accepted and stored as given.
    EXPECT_NO_THROW(socket.SetProxyInfo({"127.0.0.1", 1080, std::string(255, 'u'), "p", false}));
    EXPECT_EQ(socket.ProxyInfo().User.size(), 255U);
}

// A scripted proxy names one of the test's sockets as the relay, so that the
// relay header can be checked byte by byte in both directions.
class TUDPRelayTest : public TUDPFixture {
protected:
    // relay_ plays the proxy's relay; the 2000 ms proxy timeout bounds how long activation waits
    // for the association.
    void SetUp() override {
        ASSERT_TRUE(relay_.Valid());
        Listen(socket_, 1300);
        socket_.SetProxyTimeoutForTest(2000ms);
    }

    // Builds what the relay exchanges: a SOCKS5 UDP header naming ip and port, then the payload.
    std::vector<std::byte> Wrapped(std::uint32_t ip, std::uint16_t port, std::string_view text) {
        std::vector<std::byte> datagram(kSocks5UdpHeaderSize);
        WriteSocks5UdpHeader(
            std::span<std::byte, kSocks5UdpHeaderSize>(datagram.data(), kSocks5UdpHeaderSize), {ip, port});
        const auto body = Bytes(text);
        datagram.insert(datagram.end(), body.begin(), body.end());
        return datagram;
    }

    TRawUdp relay_;
    TUDP socket_;
};

TEST_F(TUDPRelayTest, DatagramsTravelBehindTheRelayHeaderAndOnlyTheRelayIsHeard) {
    TSocks5Script script;
    script.AssociateAnswer = TScriptedSocks5::RelayAnswer(relay_.Port());
    TScriptedSocks5 proxy(script);
    socket_.SetProxyInfo({"127.0.0.1", proxy.Port(), "", "", true});
    // Activation completes the association before returning, since ProxyState is already
    // Connected.
    Activate(socket_);
    ASSERT_EQ(socket_.ProxyState(), TProxyState::Connected);
    EXPECT_EQ(socket_.RelayAddress(), (TSocks5Address{kLoopback, relay_.Port()}));
    // The association names the socket's own address and port as the system reports them.
    const std::uint16_t port = socket_.DefaultPort();
    // A SOCKS5 UDP ASSOCIATE request: version 5, command 3, reserved 0, IPv4 address type, address
    // 0, then the socket's port in big-endian order.
    EXPECT_EQ(proxy.Heard().Associate,
              (std::vector<std::uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8),
                                         static_cast<std::uint8_t>(port & 0xFF)}));

    // An outgoing datagram goes to the relay, not to its destination, with the destination in the
    // header.
    ASSERT_TRUE(socket_.SendTo(kLoopback2, 4010, Bytes("out")));
    const auto out = relay_.Receive();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->Data, Wrapped(kLoopback2, 4010, "out"));
    // A batch too: every datagram behind its own header.
    const std::array<std::vector<std::byte>, 2> batch{Bytes("one"), Bytes("two")};
    const std::array<std::span<const std::byte>, 2> views{batch[0], batch[1]};
    ASSERT_EQ(socket_.SendBatch(kLoopback2, 4010, views), 2U);
    for (const char* text : {"one", "two"}) {
        const auto relayed = relay_.Receive();
        ASSERT_TRUE(relayed.has_value());
        EXPECT_EQ(relayed->Data, Wrapped(kLoopback2, 4010, text));
    }

    TRawUdp stranger;
    // Bound to the relay's port on another address, so a check on the port alone would accept it.
    TRawUdp strangerOnRelayPort(kLoopback2, relay_.Port());
    ASSERT_TRUE(strangerOnRelayPort.Valid());
    struct TCase {
        const char* Name;
        const TRawUdp* From;
        std::vector<std::byte> Datagram;
        int Length; // what ReceiveFrom reports
    };
    std::vector<std::byte> badFrag = Wrapped(kLoopback2, 4010, "frag");
    // Byte 2 of a SOCKS5 UDP header is the fragment number; a nonzero value must be rejected.
    badFrag[2] = std::byte{1};
    // Only a well-formed datagram from the relay's exact address and port yields data; the others
    // still reach the handler, with ReceiveFrom reporting 0.
    const std::vector<TCase> cases = {
        {"from the relay", &relay_, Wrapped(kLoopback2, 4010, "back"), 4},
        {"empty behind the header", &relay_, Wrapped(kLoopback2, 4010, ""), 0},
        {"not from the relay", &stranger, Wrapped(kLoopback2, 4010, "forged"), 0},
        {"the relay's port on another address", &strangerOnRelayPort, Wrapped(kLoopback2, 4010, "forged"), 0},
        {"header cut short", &relay_, std::vector<std::byte>(9), 0},
        {"fragmented relay datagram", &relay_, badFrag, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        reads_.clear();
        ASSERT_TRUE(c.From->SendTo(kLoopback, port, c.Datagram));
        ASSERT_TRUE(WaitReads(1));
        const TRead read = Reads()[0];
        EXPECT_EQ(read.Length, c.Length);
        if (c.Length > 0) {
            EXPECT_EQ(read.Data, Bytes("back"));
            // The peer reported is the one named in the relay header, not the relay itself.
            EXPECT_EQ(read.PeerIP, kLoopback2);
            EXPECT_EQ(read.PeerPort, 4010);
        }
    }

    // Without the proxy the socket speaks directly again.
    socket_.SetProxyEnabled(false);
    // Disabling the proxy forgets the relay, and sends go out raw to their destination.
    EXPECT_EQ(socket_.RelayAddress(), TSocks5Address{});
    ASSERT_TRUE(socket_.SendTo(kLoopback, stranger.Port(), Bytes("direct")));
    const auto direct = stranger.Receive();
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->Data, Bytes("direct"));
}

TEST_F(TUDPRelayTest, AFailedAssociationLeavesSendingRefused) {
    struct TCase {
        const char* Name;
        TSocks5Script Script;
    };
    TSocks5Script refused;
    // Reply code 1 makes the proxy refuse the association; the silent script never answers, and
    // the 300 ms timeout keeps that case short.
    refused.AssociateAnswer = TScriptedSocks5::RelayAnswer(relay_.Port(), 1);
    TSocks5Script silent;
    silent.Silent = true;
    const std::array cases = {TCase{"reply code 1", refused}, TCase{"silent proxy", silent}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        errors_.clear();
        TScriptedSocks5 proxy(c.Script);
        TUDP socket;
        socket.SetProxyTimeoutForTest(300ms);
        Listen(socket, 1300);
        socket.SetProxyInfo({"127.0.0.1", proxy.Port(), "", "", true});
        Activate(socket);
        // A failed association does not stop activation; the socket stays active with ProxyState
        // Failed.
        EXPECT_TRUE(socket.Active());
        EXPECT_EQ(socket.ProxyState(), TProxyState::Failed);
        // A retry against the same proxy fails too, and sends stay refused instead of going out
        // directly.
        EXPECT_FALSE(socket.ConnectProxy());
        EXPECT_FALSE(socket.SendTo(kLoopback, relay_.Port(), Bytes("x")));
        EXPECT_FALSE(relay_.Receive(50ms).has_value());
        ASSERT_FALSE(Errors().empty());
        // The refused send is reported through OnUDPError with a message naming sendto.
        EXPECT_NE(Errors().back().find("on API 'sendto'"), std::string::npos);
    }
}

} // namespace
} // namespace ravix::test
