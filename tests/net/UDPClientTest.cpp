/*
 * Tests TUDPClient against plain TRawUdp sockets that play the far side, so frames can be built,
 * damaged and reordered by hand. The fixture starts the client with a chosen number of work
 * threads and test timings. It collects delivered messages in inbox_, data frames in dataFrames_
 * and error texts in errors_. DrainWith sends a marker and waits for it, which yields the set of
 * messages handled before it. The tests cover fragmenting and reassembly, dropping unsound frames,
 * immediate and inline replies, binding to one or several addresses, running out of buffers, and
 * how Request matches its replies.
 */
#include "NetTestUtil.h"
#include "net/UDPClientClass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

// Short name for the most payload one fragment carries; every fragment count below follows from
// it.
constexpr std::size_t kFrag = kMaxFragmentPayload;

// A message that marks the end of a test's datagrams: with one work thread
// datagrams are handled in arrival order, so once the marker is seen,
// everything sent before it has been handled (or dropped).
const std::vector<std::byte> kMarker = Bytes("marker");

// One client under test, receiving from plain sockets that play the other side.
class UDPClientTest : public testing::Test {
protected:
    // Everything is set before ActivateOnLoopback, so the handlers are in place before the first
    // datagram can arrive.
    void Start(int workThreads = 1, TUDPClientTimings timings = {}) {
        client_.SetWorkThreadCount(workThreads);
        client_.SetTimingsForTest(std::move(timings));
        CollectInto(client_, inbox_, &dataFrames_);
        // The lock guards errors_, since the handler runs on the client's threads while a test
        // reads the list.
        client_.OnUDPClientError = [this](TUDPClient&, const std::string& message) {
            const std::lock_guard<std::mutex> guard(errorLock_);
            errors_.push_back(message);
        };
        ActivateOnLoopback(client_);
        ASSERT_TRUE(client_.Active());
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(client_.DefaultPort()); }

    void SendDatagram(std::span<const std::byte> datagram, const TRawUdp& from) {
        ASSERT_TRUE(from.SendTo(kLoopback, Port(), datagram));
    }

    // Sends the marker from `from` and waits until it was handled; returns
    // everything handled before it.
    std::vector<TReceived> DrainWith(const TRawUdp& from) {
        // User id 77 and sequence 0 make the marker a plain one-fragment message.
        SendDatagram(RawCmdFrame(Header(77, 0), kMarker), from);
        EXPECT_TRUE(inbox_.WaitForData(kMarker));
        std::vector<TReceived> items = inbox_.Items();
        EXPECT_FALSE(items.empty());
        if (!items.empty()) {
            EXPECT_EQ(items.back().Data, kMarker);
            items.pop_back();
        }
        // Cleared so that the next DrainWith or WaitFor counts from zero.
        inbox_.Clear();
        return items;
    }

    TUDPClient client_;
    TInbox inbox_;
    TInbox dataFrames_;
    std::mutex errorLock_;
    std::vector<std::string> errors_;
    TRawUdp peer_;
};

TEST_F(UDPClientTest, MessagesTravelInAsManyFragmentsAsTheirSizeNeeds) {
    Start(5);
    TUDPClient sender;
    ActivateOnLoopback(sender);
    struct TCase {
        std::size_t Size;
        std::size_t Fragments; // 0: refused
    };
    // kFrag+1 needs 2 fragments, 3000 needs 3, 10271 needs the most, 8, and 10272 is one byte too
    // many, so Send refuses it and nothing arrives.
    const std::array cases = {TCase{1, 1},    TCase{kFrag, 1}, TCase{kFrag + 1, 2},
                              TCase{3000, 3}, TCase{10271, 8}, TCase{10272, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Size);
        const std::vector<std::byte> message = Pattern(c.Size, static_cast<unsigned>(c.Size));
        // To a plain socket first, to see the frames themselves.
        EXPECT_EQ(sender.Send(kLoopback, peer_.Port(), message), c.Fragments != 0);
        std::vector<std::vector<std::byte>> frames;
        std::optional<std::uint32_t> sequence;
        for (std::size_t i = 0; i < c.Fragments; ++i) {
            auto frame = peer_.Receive();
            ASSERT_TRUE(frame.has_value());
            std::vector<std::byte> copy = frame->Data;
            const auto opened = OpenCmdFrame(copy);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(opened->Header.FragmentCount, c.Fragments);
            EXPECT_EQ(opened->Header.FragmentIndex, i);
            EXPECT_EQ(opened->Header.UserID, sender.UserID());
            EXPECT_EQ(opened->Header.Flags, 0);
            const std::size_t expected = std::min(kFrag, c.Size - i * kFrag);
            EXPECT_EQ(opened->Payload.size(), expected);
            EXPECT_TRUE(std::equal(opened->Payload.begin(), opened->Payload.end(),
                                   message.begin() + static_cast<std::ptrdiff_t>(i * kFrag)));
            // One sequence for all fragments; a fresh one for a message that needs several.
            if (!sequence) {
                sequence = opened->Header.Sequence;
            }
            EXPECT_EQ(opened->Header.Sequence, *sequence);
            // A one-fragment message carries sequence 0; only a message of several fragments gets
            // a nonzero sequence shared by all its parts.
            EXPECT_EQ(opened->Header.Sequence != 0, c.Fragments > 1);
            frames.push_back(frame->Data);
        }
        // No frame follows the expected ones.
        EXPECT_FALSE(peer_.Receive(30ms).has_value());
        if (c.Fragments == 0) {
            continue;
        }
        // Then the same frames to the client, last first.
        std::reverse(frames.begin(), frames.end());
        for (const auto& frame : frames) {
            SendDatagram(frame, peer_);
        }
        ASSERT_TRUE(inbox_.WaitFor(1));
        const TReceived got = inbox_.Items()[0];
        EXPECT_EQ(got.Data, message);
        // The user id comes from the frames, while the peer port is that of peer_, which forwarded
        // them.
        EXPECT_EQ(got.UserID, sender.UserID());
        EXPECT_EQ(got.PeerPort, peer_.Port());
        inbox_.Clear();
    }
}

TEST_F(UDPClientTest, FragmentsAreDeliveredOnceInEveryOrderAndWithDuplicates) {
    Start(5);
    const std::vector<std::byte> message = Pattern(3000, 5);
    // All six orders of three fragments, then orders with repeats: one before the message is
    // complete, as in {1, 0, 1, 2}, and repeats at both ends.
    std::vector<int> order = {0, 1, 2};
    std::vector<std::vector<int>> orders;
    do {
        orders.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    orders.push_back({0, 0, 1, 2});
    orders.push_back({1, 0, 1, 2});
    orders.push_back({2, 2, 0, 0, 1});
    std::uint32_t sequence = 5000;
    for (const auto& c : orders) {
        SCOPED_TRACE(testing::PrintToString(c));
        // A fresh sequence per order keeps one round's fragments from joining another round's
        // message.
        ++sequence;
        for (const int index : c) {
            const auto offset = static_cast<std::size_t>(index) * kFrag;
            const auto payload = std::span(message).subspan(offset, std::min(kFrag, message.size() - offset));
            SendDatagram(RawCmdFrame(Header(42, sequence, 3, static_cast<std::uint8_t>(index)), payload),
                         peer_);
        }
        ASSERT_TRUE(inbox_.WaitFor(1));
        // No second delivery within 30 ms, so duplicates neither complete a new message nor
        // deliver the old one again.
        EXPECT_FALSE(inbox_.WaitFor(2, 30ms));
        const TReceived got = inbox_.Items()[0];
        EXPECT_EQ(got.Data, message);
        EXPECT_EQ(got.Sequence, sequence);
        inbox_.Clear();
    }
}

TEST_F(UDPClientTest, AnIncompleteMessageIsNeverDeliveredAndExpires) {
    TUDPClientTimings timings;
    // A short expiry, so the test can wait it out in 300 ms.
    timings.PartialExpiry = 200ms;
    Start(1, timings);
    const std::vector<std::byte> message = Pattern(3000);
    const auto fragment = [&](int index) {
        const auto offset = static_cast<std::size_t>(index) * kFrag;
        return RawCmdFrame(Header(42, 9, 3, static_cast<std::uint8_t>(index)),
                           std::span(message).subspan(offset, std::min(kFrag, message.size() - offset)));
    };
    SendDatagram(fragment(0), peer_);
    SendDatagram(fragment(1), peer_);
    EXPECT_TRUE(DrainWith(peer_).empty());
    // The two fragments are held as one partial message, but nothing is delivered.
    EXPECT_EQ(client_.PartialMessageCount(), 1U);
    std::this_thread::sleep_for(300ms);
    // The first two fragments have expired: the last one now begins a new message.
    SendDatagram(fragment(2), peer_);
    EXPECT_TRUE(DrainWith(peer_).empty());
    // Still one partial: the old one expired, and the last fragment, with the same sequence,
    // opened a new one of its own.
    EXPECT_EQ(client_.PartialMessageCount(), 1U);
}

TEST_F(UDPClientTest, DatagramsThatAreNoSoundFrameAreDropped) {
    Start(1);
    const std::vector<std::byte> payload = Pattern(40);
    std::vector<std::byte> flipped = RawCmdFrame(Header(5, 0), payload);
    // Damaged copies with a bit flipped at byte 30 and at byte 3, used below as the payload-bit
    // and checksum-bit cases.
    flipped[30] ^= std::byte{0x04};
    std::vector<std::byte> flippedChecksum = RawCmdFrame(Header(5, 0), payload);
    flippedChecksum[3] ^= std::byte{0x80};
    std::vector<std::byte> kind0 = RawCmdFrame(Header(5, 0), payload);
    // Byte 0 is overwritten with kinds 0, 3 and 255, none of which may be accepted.
    kind0[0] = std::byte{0};
    std::vector<std::byte> kind3 = kind0;
    kind3[0] = std::byte{3};
    std::vector<std::byte> kind255 = kind0;
    kind255[0] = std::byte{255};
    std::vector<std::byte> headerOnly = RawCmdFrame(Header(5, 0), payload);
    headerOnly.resize(kCmdFrameHeaderSize);
    struct TCase {
        const char* Name;
        std::vector<std::byte> Datagram;
    };
    // Each case must leave nothing delivered: too short, a payload over kFrag, fragment counts of
    // 0 or 9, an index equal to the count, a broken checksum, or an unknown kind.
    const std::vector<TCase> cases = {
        {"empty datagram", {}},
        {"1301 bytes", RawCmdFrame(Header(5, 0), Pattern(kFrag + 1))},
        {"9000 bytes", RawCmdFrame(Header(5, 0), Pattern(9000 - kCmdFrameHeaderSize))},
        {"header without payload", headerOnly},
        {"FragmentCount 9", RawCmdFrame(Header(5, 3, 9, 0), Pattern(kFrag))},
        {"FragmentIndex = FragmentCount", RawCmdFrame(Header(5, 3, 2, 2), payload)},
        {"FragmentCount 0", RawCmdFrame(Header(5, 3, 0, 0), payload)},
        {"flipped payload bit", flipped},
        {"flipped checksum bit", flippedChecksum},
        {"kind 0", kind0},
        {"kind 3", kind3},
        {"kind 255", kind255},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SendDatagram(c.Datagram, peer_);
        EXPECT_TRUE(DrainWith(peer_).empty());
    }
    // The largest sound datagram passes.
    const std::vector<std::byte> largest = Pattern(kFrag);
    SendDatagram(RawCmdFrame(Header(5, 0), largest), peer_);
    const auto handled = DrainWith(peer_);
    ASSERT_EQ(handled.size(), 1U);
    EXPECT_EQ(handled[0].Data, largest);
    EXPECT_TRUE(dataFrames_.Items().empty());
    // Dropped datagrams must also give back their buffers.
    EXPECT_TRUE(WaitUntil([&] { return client_.BuffersInUse() == 0; }));
}

TEST_F(UDPClientTest, EverySingleFlippedBitAfterTheFlagsIsDropped) {
    Start(1);
    const std::vector<std::byte> payload = Pattern(24, 3);
    const std::vector<std::byte> frame = RawCmdFrame(Header(5, 0), payload);
    // Starts four bytes before the scrambled part and runs to the end, flipping each of the 8 bits
    // alone, so every single-bit error in that range must be caught.
    for (std::size_t at = kCmdFrameScrambledOffset - 4; at < frame.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::byte> damaged = frame;
            damaged[at] ^= static_cast<std::byte>(1 << bit);
            client_.ProcessDatagramForTest(damaged, kLoopback, peer_.Port());
        }
    }
    // Counts are read right after the calls: 0 after all the damaged copies, then 1 once the
    // intact frame is processed.
    EXPECT_EQ(inbox_.Count(), 0U);
    client_.ProcessDatagramForTest(frame, kLoopback, peer_.Port());
    EXPECT_EQ(inbox_.Count(), 1U);
}

TEST_F(UDPClientTest, DataFramesGoStraightToTheEngineWhenTheirChecksumHolds) {
    Start(1);
    // A body that fills the data frame's room exactly.
    const std::vector<std::byte> body =
        Pattern(kDataFrameHeaderSize - kDataFrameBodyOffset + kMaxDataFramePayload, 8);
    std::vector<std::byte> frame(kMaxDatagramSize);
    frame.resize(SealDataFrame(frame, body));
    std::vector<std::byte> damaged = frame;
    // One bit damaged at byte 40 and a four-byte stub, both sent ahead of the intact frame and
    // both to be dropped.
    damaged[40] ^= std::byte{1};
    SendDatagram(damaged, peer_);
    SendDatagram(std::span(frame).first(4), peer_);
    SendDatagram(frame, peer_);
    ASSERT_TRUE(dataFrames_.WaitFor(1));
    // Only the intact frame arrives, with the whole body, the sender's port and the receiving
    // socket; the message inbox gets nothing either.
    EXPECT_FALSE(dataFrames_.WaitFor(2, 50ms));
    const TReceived got = dataFrames_.Items()[0];
    EXPECT_EQ(got.Data, body);
    EXPECT_EQ(got.PeerPort, peer_.Port());
    EXPECT_EQ(got.Socket, client_.DefaultSocket());
    EXPECT_TRUE(DrainWith(peer_).empty());
}

TEST_F(UDPClientTest, AHandlersImmediateReplyAnswersAsItsSenderExpects) {
    Start(1);
    client_.OnUDPClientRead = [this](TUDPWorkThread& thread, TRecvData& data) {
        inbox_.Add({std::vector<std::byte>(data.Data, data.Data + data.DataLength), data.UserID,
                    data.Sequence, data.PeerIP, data.PeerPort, data.Flags, data.Socket});
        // The handler writes its reply into ReplyBuffer through the work thread's stream and sets
        // ReplyLength; the client sends whatever length is set.
        thread.Stream.InitWrite(data.ReplyBuffer,
                                static_cast<std::int32_t>(TUDPWorkThread::kReplyBufferSize));
        // WriteAnsiString puts a two-byte length, 2 then 0, before the characters, so the reply
        // payload is the four bytes {2, 0, 'r', 'e'}.
        thread.Stream.WriteAnsiString("re");
        const std::string_view text(reinterpret_cast<const char*>(data.Data),
                                    static_cast<std::size_t>(data.DataLength));
        if (text == "big") {
            data.ReplyLength = 3000;
        } else if (text == "too big") {
            data.ReplyLength = static_cast<int>(TUDPWorkThread::kReplyBufferSize) + 1;
        } else {
            data.ReplyLength = thread.Stream.Size();
        }
    };
    const auto ask = [&](std::string_view text, std::uint8_t flags, std::chrono::milliseconds wait = 3000ms) {
        // User id 31 and sequence 600 in a one-fragment frame; the reply must carry them back so
        // the sender can match it.
        SendDatagram(RawCmdFrame(Header(31, 600, 1, 0, flags), Bytes(text)), peer_);
        return peer_.Receive(wait);
    };
    const auto plain = ask("hello", 0);
    ASSERT_TRUE(plain.has_value());
    std::vector<std::byte> copy = plain->Data;
    auto opened = OpenCmdFrame(copy);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->Header, (TCmdFrameHeader{1, 0, opened->Header.Checksum, 31, 600, 1, 0}));
    EXPECT_EQ(std::vector<std::byte>(opened->Payload.begin(), opened->Payload.end()),
              (std::vector<std::byte>{std::byte{2}, std::byte{0}, std::byte{'r'}, std::byte{'e'}}));
    const auto request = ask("hello", kFrameFlagRequest);
    ASSERT_TRUE(request.has_value());
    copy = request->Data;
    opened = OpenCmdFrame(copy);
    ASSERT_TRUE(opened.has_value());
    // A request flag on the question comes back on the reply.
    EXPECT_EQ(opened->Header.Flags, kFrameFlagRequest);
    // A reply of 3000 bytes goes in three fragments; one beyond the buffer is not sent.
    ASSERT_TRUE(ask("big", 0).has_value());
    // Three fragments, so two more follow the one that ask already received.
    EXPECT_TRUE(peer_.Receive().has_value());
    EXPECT_TRUE(peer_.Receive().has_value());
    // With ReplyLength one past kReplyBufferSize, nothing arrives within 300 ms.
    EXPECT_FALSE(ask("too big", 0, 300ms).has_value());
}

TEST_F(UDPClientTest, MessagesTheOwnerWantsAtOnceAreHandledOnTheListenerAndAnswered) {
    Start(2);
    // Messages starting with "q" are quick; a message in several fragments
    // never is (its parts may be spread over the work threads' assembly).
    client_.OnUDPClientInline = [](std::span<const std::byte> payload) {
        return !payload.empty() && payload[0] == std::byte{'q'};
    };
    std::mutex lock;
    std::vector<std::pair<std::string, int>> handled; // first bytes, thread index
    client_.OnUDPClientRead = [&](TUDPWorkThread& thread, TRecvData& data) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            // Records the first five bytes and the handling thread's index; every message here has
            // at least five bytes.
            handled.emplace_back(std::string(reinterpret_cast<const char*>(data.Data), 5), thread.Index());
        }
        std::memcpy(data.ReplyBuffer, "re", 2);
        data.ReplyLength = 2;
    };
    // Over kFrag bytes, so it needs two fragments while still starting with "q".
    std::vector<std::byte> bigQuick = Pattern(kFrag + 10);
    std::memcpy(bigQuick.data(), "qbig!", 5);
    SendDatagram(RawCmdFrame(Header(31, 700), Bytes("quick")), peer_);
    SendDatagram(RawCmdFrame(Header(31, 701), Bytes("slow!")), peer_);
    SendDatagram(RawCmdFrame(Header(31, 702, 2, 0), std::span(bigQuick).first(kFrag)), peer_);
    SendDatagram(RawCmdFrame(Header(31, 702, 2, 1), std::span(bigQuick).subspan(kFrag)), peer_);
    // Three replies, one per message, including the two-fragment one.
    for (int i = 0; i < 3; ++i) {
        const auto reply = peer_.Receive();
        ASSERT_TRUE(reply.has_value());
        std::vector<std::byte> copy = reply->Data;
        const auto opened = OpenCmdFrame(copy);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(std::vector<std::byte>(opened->Payload.begin(), opened->Payload.end()), Bytes("re"));
    }
    const std::lock_guard<std::mutex> guard(lock);
    std::map<std::string, int> threadOf(handled.begin(), handled.end());
    ASSERT_EQ(threadOf.size(), 3U);
    EXPECT_LT(threadOf["quick"], 0); // the listener's own
    EXPECT_GE(threadOf["slow!"], 0); // a work thread
    EXPECT_GE(threadOf["qbig!"], 0);
}

TEST_F(UDPClientTest, AThrowingHandlerIsReportedAndTheBufferReturns) {
    Start(1);
    client_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
        // Replaces the fixture's collector, so the marker also lands in inbox_ and DrainWith finds
        // "boom" before it.
        inbox_.Add({std::vector<std::byte>(data.Data, data.Data + data.DataLength)});
        if (data.DataLength == 4) {
            // Only the four-byte "boom" throws; the six-byte marker is handled normally.
            throw std::invalid_argument("bad message");
        }
    };
    SendDatagram(RawCmdFrame(Header(1, 0), Bytes("boom")), peer_);
    ASSERT_EQ(DrainWith(peer_).size(), 1U);
    // The buffer of the throwing handler must come back to the pool.
    EXPECT_TRUE(WaitUntil([&] { return client_.BuffersInUse() == 0; }));
    const std::lock_guard<std::mutex> guard(errorLock_);
    EXPECT_EQ(
        errors_,
        (std::vector<std::string>{
            "\"DoUDPClientRead\" raised exception class [invalid_argument] with message \"bad message\""}));
}

TEST_F(UDPClientTest, ActivationFailsLoudlyWhenNoSocketCanBind) {
    TRawUdp taken;
    client_.SetServerMode(true); // no moving on to the next port
    client_.SetDefaultPort(taken.Port());
    // Taken on 127.0.0.1 only; the client binds all addresses, which Linux refuses as well.
    EXPECT_THROW(client_.SetActive(true), EUDPError);
    // A failed activation leaves the client inactive and unable to send.
    EXPECT_FALSE(client_.Active());
    EXPECT_FALSE(client_.Send(kLoopback, taken.Port(), Bytes("x")));
    client_.SetServerMode(false);
    // Without server mode the client moves past the taken port and binds a higher one.
    client_.SetActive(true);
    EXPECT_TRUE(client_.Active());
    EXPECT_GT(client_.DefaultPort(), taken.Port());
}

TEST_F(UDPClientTest, SeveralAddressesGetASocketEachAndPeersAreAnsweredFromTheOneTheyKnow) {
    TUDPClientTimings timings;
    // Two local addresses give one socket each; the short maintenance wait and step let
    // maintenance rounds run during the test's 50 ms sleep.
    timings.LocalAddresses = [] { return std::vector<std::uint32_t>{kLoopback, kLoopback2}; };
    timings.MaintenanceWaits = 2;
    timings.MaintenanceStep = 5ms;
    client_.SetUsedMulIPBind(true);
    Start(2, timings);
    const auto sockets = client_.Sockets();
    ASSERT_EQ(sockets.size(), 2U);
    EXPECT_EQ(sockets[0]->DefaultIP(), kLoopback);
    EXPECT_EQ(sockets[1]->DefaultIP(), kLoopback2);
    // Event indices start at 1, in address order.
    EXPECT_EQ(sockets[0]->EventIndex(), 1);
    EXPECT_EQ(sockets[1]->EventIndex(), 2);
    EXPECT_EQ(client_.DefaultSocket(), sockets[0]);
    EXPECT_EQ(client_.DefaultPort(), sockets[0]->DefaultPort());

    // A peer on 127.0.0.3 talks to the second socket; the answer comes from there.
    TRawUdp peer(htonl(INADDR_LOOPBACK + 2));
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(peer.SendTo(kLoopback2, sockets[1]->DefaultPort(), RawCmdFrame(Header(3, 0), Bytes("hi"))));
    ASSERT_TRUE(inbox_.WaitFor(1));
    EXPECT_EQ(inbox_.Items()[0].Socket, sockets[1]);
    // Receiving from a peer records it on the socket that heard it, and only there.
    EXPECT_TRUE(sockets[1]->KnowsPeer(peer.IP()));
    EXPECT_FALSE(sockets[0]->KnowsPeer(peer.IP()));
    // Send picks the socket that knows the peer, so the answer comes from 127.0.0.2.
    ASSERT_TRUE(client_.Send(peer.IP(), peer.Port(), Bytes("answer")));
    const auto answer = peer.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->PeerIP, kLoopback2);
    // An unknown peer is answered from the default socket.
    ASSERT_TRUE(client_.Send(kLoopback, peer_.Port(), Bytes("first contact")));
    const auto first = peer_.Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->PeerIP, kLoopback);
    // The maintenance thread runs its rounds without disturbing what is known.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sockets[1]->KnowsPeer(peer.IP()));
    // Deactivation closes and forgets every socket.
    client_.SetActive(false);
    EXPECT_TRUE(client_.Sockets().empty());
}

TEST_F(UDPClientTest, AddressListsDecideTheBindingMode) {
    struct TCase {
        const char* Name;
        std::optional<std::vector<std::uint32_t>> Addresses;
        bool Active;
        bool MulIPBind;
    };
    // A failed look-up leaves the client inactive. A single address falls back to one socket on
    // all addresses (0) and turns MulIPBind off. When the non-local address is skipped, one
    // address remains, but the mode stays on and the socket binds that address.
    const std::array cases = {
        TCase{"look-up failed", std::nullopt, false, true},
        TCase{"one address", std::vector<std::uint32_t>{kLoopback}, true, false},
        TCase{"an address that is not local is skipped",
              std::vector<std::uint32_t>{htonl(0xC0000201), kLoopback2}, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TUDPClient client;
        TUDPClientTimings timings;
        // Captures the case by reference; it outlives the client, which is declared inside the
        // loop body.
        timings.LocalAddresses = [&c] { return c.Addresses; };
        client.SetTimingsForTest(timings);
        client.SetUsedMulIPBind(true);
        ActivateOnLoopback(client);
        EXPECT_EQ(client.Active(), c.Active);
        EXPECT_EQ(client.UsedMulIPBind(), c.MulIPBind);
        if (c.Active) {
            ASSERT_EQ(client.Sockets().size(), 1U);
            EXPECT_EQ(client.Sockets()[0]->DefaultIP(), c.MulIPBind ? kLoopback2 : 0U);
        }
    }
}

TEST_F(UDPClientTest, DatagramsDroppedForWantOfBuffersAreCountedAndReported) {
    // Four buffers, a held handler and 40 datagrams: only a few can be in the client at once, and
    // the test expects at least 36 drops.
    client_.SetMaxBufferCount(4);
    TUDPClientTimings timings;
    // Reports come every 20 ms, so one arrives while the handler is still held.
    timings.DropReportInterval = 20ms;
    Start(1, timings);
    // The only work thread is held, so the buffers run out and later datagrams are dropped.
    std::atomic<bool> release = false;
    client_.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData&) {
        while (!release.load()) {
            std::this_thread::sleep_for(1ms);
        }
    };
    constexpr int kSent = 40;
    for (int i = 0; i < kSent; ++i) {
        SendDatagram(RawCmdFrame(Header(5, 0), Bytes("flood")), peer_);
    }
    const auto reports = [this] {
        const std::lock_guard<std::mutex> guard(errorLock_);
        std::uint64_t total = 0;
        for (const std::string& error : errors_) {
            const std::string head = "receive queue full: ";
            EXPECT_EQ(error.rfind(head, 0), 0U) << error;
            // Each report ends in a number of drops, and their sum must equal the client's total.
            total += std::stoull(error.substr(head.size()));
        }
        return total;
    };
    // Reported while the flood is still stuck, not only at the end.
    EXPECT_TRUE(WaitUntil([&] { return reports() > 0; }));
    // Every datagram is read before the work thread lets go: released
    // earlier, the last ones could still find a buffer free.
    EXPECT_TRUE(
        WaitUntil([&] { return client_.DroppedDatagramCount() >= static_cast<std::uint64_t>(kSent - 4); }));
    release = true;
    EXPECT_TRUE(WaitUntil([&] { return client_.BuffersInUse() == 0; }));
    // Deactivated before the final comparison, so the count can no longer change.
    client_.SetActive(false);
    // Every datagram was either handled or counted once, and every drop reached the log.
    EXPECT_GE(client_.DroppedDatagramCount(), static_cast<std::uint64_t>(kSent - 4));
    EXPECT_LE(client_.DroppedDatagramCount(), static_cast<std::uint64_t>(kSent));
    EXPECT_EQ(reports(), client_.DroppedDatagramCount());
}

TEST_F(UDPClientTest, TheConfiguredAddressIsBoundAndNoOther) {
    client_.SetServerMode(true);
    client_.SetBindIP(kLoopback);
    Start(1);
    ASSERT_EQ(client_.DefaultSocket()->DefaultIP(), kLoopback);
    // Bound to every address, the same port on 127.0.0.2 could not be taken.
    TRawUdp other(kLoopback2, Port());
    EXPECT_TRUE(other.Valid());
    ASSERT_TRUE(other.SendTo(kLoopback, Port(), RawCmdFrame(Header(3, 0), Bytes("hi"))));
    ASSERT_TRUE(inbox_.WaitFor(1));
    // The sender is reported as the second loopback address.
    EXPECT_EQ(inbox_.Items()[0].PeerIP, kLoopback2);
}

// ---------------------------------------------------------------- requests

class UDPClientRequestTest : public UDPClientTest {
protected:
    // Every request test runs one work thread with the fixture's default timings.
    void SetUp() override { Start(1); }

    struct TAsked {
        std::vector<std::byte> Frame; // as received, still sealed
        TCmdFrameHeader Header;
        std::vector<std::byte> Payload;
    };

    // Receives the request at `server` and opens it.
    static std::optional<TAsked> Ask(const TRawUdp& server) {
        const auto datagram = server.Receive();
        if (!datagram) {
            return std::nullopt;
        }
        std::vector<std::byte> copy = datagram->Data;
        const auto opened = OpenCmdFrame(copy);
        if (!opened) {
            return std::nullopt;
        }
        return TAsked{datagram->Data, opened->Header,
                      std::vector<std::byte>(opened->Payload.begin(), opened->Payload.end())};
    }

    // A reply echoes the asked user id and sequence with the request flag, as a single fragment.
    std::vector<std::byte> Reply(const TAsked& asked, std::span<const std::byte> payload) const {
        return RawCmdFrame(Header(asked.Header.UserID, asked.Header.Sequence, 1, 0, kFrameFlagRequest),
                           payload);
    }

    struct TOutcome {
        bool Answered = false;
        int Length = -1;
        std::vector<std::byte> Reply;
    };

    std::future<TOutcome> RequestAsync(const TRawUdp& server, std::vector<std::byte> message,
                                       std::uint32_t timeoutMs, std::size_t replyRoom = 1400,
                                       std::uint32_t sequence = 0) {
        // server is captured by reference, so it must outlive the returned future.
        return std::async(std::launch::async, [=, this, &server] {
            TOutcome outcome;
            // 16 bytes of 0xEE beyond replyRoom act as a guard; only the first replyRoom bytes are
            // handed to Request.
            std::vector<std::byte> reply(replyRoom + 16, std::byte{0xEE});
            outcome.Answered =
                client_.Request(kLoopback, server.Port(), message, std::span(reply).first(replyRoom),
                                outcome.Length, sequence, 0, timeoutMs);
            // Nothing may be written past the room the caller gave.
            EXPECT_TRUE(std::all_of(reply.begin() + static_cast<std::ptrdiff_t>(replyRoom), reply.end(),
                                    [](std::byte b) { return b == std::byte{0xEE}; }));
            // A negative length is taken as 0, so Reply is empty on failure.
            reply.resize(static_cast<std::size_t>(std::max(outcome.Length, 0)));
            outcome.Reply = reply;
            return outcome;
        });
    }
};

TEST_F(UDPClientRequestTest, AReplyIsMatchedToItsNewSequenceAndASecondCopyIsDropped) {
    std::uint32_t previous = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto outcome = RequestAsync(peer_, Bytes("question"), 5000);
        const auto asked = Ask(peer_);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->Header.Flags, kFrameFlagRequest);
        EXPECT_EQ(asked->Header.UserID, client_.UserID());
        EXPECT_NE(asked->Header.Sequence, 0U);
        // Each request draws a new nonzero sequence, different from the previous round's.
        EXPECT_NE(asked->Header.Sequence, previous);
        previous = asked->Header.Sequence;
        EXPECT_EQ(asked->Payload, Bytes("question"));
        const auto reply = Reply(*asked, Bytes("answer"));
        SendDatagram(reply, peer_);
        const TOutcome got = outcome.get();
        EXPECT_TRUE(got.Answered);
        EXPECT_EQ(got.Reply, Bytes("answer"));
        EXPECT_EQ(got.Length, 6);
        // The same reply again matches nothing and never reaches the application.
        SendDatagram(reply, peer_);
        EXPECT_TRUE(DrainWith(peer_).empty());
        // The matched request has left the pending table.
        EXPECT_EQ(client_.PendingRequestCount(), 0U);
    }
}

TEST_F(UDPClientRequestTest, AGivenSequenceIsUsedAndAFragmentedReplyIsMatched) {
    // The caller's sequence 0x01020304 must be used for all three fragments of the 3000-byte
    // question; 12288 bytes of room fit the 5000-byte answer.
    auto outcome = RequestAsync(peer_, Pattern(3000), 5000, 12288, 0x01020304);
    std::vector<TAsked> fragments;
    for (int i = 0; i < 3; ++i) {
        auto asked = Ask(peer_);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->Header.Sequence, 0x01020304U);
        EXPECT_EQ(asked->Header.FragmentCount, 3);
        fragments.push_back(*asked);
    }
    const std::vector<std::byte> answer = Pattern(5000, 4);
    // The answer goes back in four fragments, out of order and with the request flag; Request must
    // reassemble it under the given sequence.
    for (std::uint8_t index : {3, 1, 0, 2}) {
        const auto offset = static_cast<std::size_t>(index) * kFrag;
        SendDatagram(RawCmdFrame(Header(client_.UserID(), 0x01020304, 4, index, kFrameFlagRequest),
                                 std::span(answer).subspan(offset, std::min(kFrag, answer.size() - offset))),
                     peer_);
    }
    const TOutcome got = outcome.get();
    EXPECT_TRUE(got.Answered);
    EXPECT_EQ(got.Reply, answer);
}

TEST_F(UDPClientRequestTest, ARequestTimesOutAndItsLateReplyIsDropped) {
    auto outcome = RequestAsync(peer_, Bytes("anyone?"), 200);
    const auto asked = Ask(peer_);
    ASSERT_TRUE(asked.has_value());
    const TOutcome got = outcome.get();
    EXPECT_FALSE(got.Answered);
    // A timed-out request reports length 0 and leaves no pending entry.
    EXPECT_EQ(got.Length, 0);
    EXPECT_EQ(client_.PendingRequestCount(), 0U);
    SendDatagram(Reply(*asked, Bytes("too late")), peer_);
    EXPECT_TRUE(DrainWith(peer_).empty());
}

TEST_F(UDPClientRequestTest, OnlyTheAskedAddressAndPortMayAnswer) {
    // Another port on the same address.
    TRawUdp thirdPort;
    // The asked port on another address.
    TRawUdp thirdAddress(kLoopback2, peer_.Port());
    ASSERT_TRUE(thirdAddress.Valid());
    auto outcome = RequestAsync(peer_, Bytes("question"), 400);
    const auto asked = Ask(peer_);
    ASSERT_TRUE(asked.has_value());
    // Right user id and sequence, wrong sender: a forgery, whatever it says.
    SendDatagram(Reply(*asked, Bytes("forged")), thirdPort);
    SendDatagram(Reply(*asked, Bytes("forged")), thirdAddress);
    const TOutcome got = outcome.get();
    // The forgeries leave the request unanswered until its 400 ms are up, and they reach no
    // handler either.
    EXPECT_FALSE(got.Answered);
    EXPECT_TRUE(DrainWith(peer_).empty());

    // And the real server's answer still gets through when it comes in time.
    auto second = RequestAsync(peer_, Bytes("again"), 5000);
    const auto again = Ask(peer_);
    ASSERT_TRUE(again.has_value());
    SendDatagram(Reply(*again, Bytes("forged")), thirdPort);
    SendDatagram(Reply(*again, Bytes("genuine")), peer_);
    const TOutcome real = second.get();
    EXPECT_TRUE(real.Answered);
    EXPECT_EQ(real.Reply, Bytes("genuine"));
}

TEST_F(UDPClientRequestTest, AReplyLongerThanTheCallersBufferIsRefused) {
    auto outcome = RequestAsync(peer_, Bytes("question"), 5000, 100);
    const auto asked = Ask(peer_);
    ASSERT_TRUE(asked.has_value());
    // 101 bytes do not fit the 100 that the caller gave and are refused, yet the request keeps
    // waiting and takes the 100-byte reply that follows.
    SendDatagram(Reply(*asked, Pattern(101)), peer_);
    SendDatagram(Reply(*asked, Pattern(100, 2)), peer_);
    const TOutcome got = outcome.get();
    EXPECT_TRUE(got.Answered);
    EXPECT_EQ(got.Reply, Pattern(100, 2));
}

TEST_F(UDPClientRequestTest, WaitsEndOnDeactivationAndOnTheShutdownFlag) {
    std::atomic<bool> shutdown = false;
    // The client checks this flag while it waits.
    client_.SetShutdownFlag(&shutdown);
    struct TCase {
        const char* Name;
        std::function<void()> Stop;
    };
    const std::array cases = {
        TCase{"shutdown flag", [&] { shutdown = true; }},
        TCase{"deactivation", [&] { client_.SetActive(false); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reset for each case, because the first case sets it.
        shutdown = false;
        const auto started = std::chrono::steady_clock::now();
        auto outcome = RequestAsync(peer_, Bytes("question"), 60000);
        ASSERT_TRUE(Ask(peer_).has_value());
        c.Stop();
        const TOutcome got = outcome.get();
        EXPECT_FALSE(got.Answered);
        // Far below the time-out: the wait was ended, not run out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(client_.PendingRequestCount(), 0U);
    }
    int length = 7;
    std::array<std::byte, 16> reply{};
    // After the deactivation case the client is inactive: Request fails at once and sets length to
    // 0, though it came in as 7.
    EXPECT_FALSE(client_.Request(kLoopback, peer_.Port(), Bytes("x"), reply, length, 0, 0, 1000));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(client_.PendingRequestCount(), 0U);
}

TEST(UDPClientPairTest, ConcurrentRequestsBetweenTwoClientsGetTheirOwnReplies) {
    TUDPClient server;
    server.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& data) {
        // Echo, reversed, so that a reply cannot be mistaken for its request.
        std::reverse_copy(data.Data, data.Data + data.DataLength, data.ReplyBuffer);
        data.ReplyLength = data.DataLength;
    };
    ActivateOnLoopback(server);
    TUDPClient client;
    ActivateOnLoopback(client);
    // 6 threads of 25 rounds make 150 requests, and every one must come back with its own reversed
    // payload.
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Every few rounds a message that needs fragments.
                const std::size_t size = round % 5 == 0 ? 2500 : 40;
                const std::vector<std::byte> question =
                    Pattern(size, static_cast<unsigned>(t * 1000 + round));
                std::vector<std::byte> expected(question.rbegin(), question.rend());
                std::array<std::byte, 4096> reply{};
                int length = 0;
                // Up to three attempts of 3000 ms each, so a single lost datagram does not spoil
                // the count.
                for (int attempt = 0; attempt < 3; ++attempt) {
                    if (client.Request(kLoopback, static_cast<std::uint16_t>(server.DefaultPort()), question,
                                       reply, length, 0, 0, 3000)) {
                        break;
                    }
                }
                // Only the last attempt's reply is checked; its length and bytes must both match.
                if (length == static_cast<int>(size) &&
                    std::equal(expected.begin(), expected.end(), reply.begin())) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kRounds);
    EXPECT_EQ(client.PendingRequestCount(), 0U);
}

} // namespace
} // namespace ravix::test
