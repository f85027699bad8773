// The downloader's peer half over real UDP on loopback: a task manager wired
// to a UDP client as the program wires it, a scripted index server and
// scripted peers on plain sockets that speak the frames byte for byte.

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "net/CmdFrame.h"
#include "net/NetTestUtil.h"
#include "net/UDPClientClass.h"
#include "platform/TextCodec.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::kLoopback;
using test::kLoopback2;
using test::TRawUdp;
using namespace std::chrono_literals;

// The user id the client and task manager run as; it is sent with every encrypted send and appears
// in the expected query bytes of the NAT test.
constexpr std::uint32_t kMyUserId = 7001;
// The user id every scripted socket puts in its command headers, and the id used in peer lists,
// answers and data frames.
constexpr std::uint32_t kPeerUserId = 4242;
// An address that is not this machine's: the peers' first IP differs from it.
constexpr std::uint32_t kMyOuterIp = 0x0909090AU;

// Reads the first two payload bytes as a little-endian command code, so bytes 0x10 0x00 give 16; a
// payload shorter than two bytes gives 0, which no test looks for.
std::uint16_t CodeOf(const std::vector<std::byte>& payload) {
    return payload.size() < 2 ? 0
                              : static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[0]) |
                                                           (std::to_integer<unsigned>(payload[1]) << 8));
}

// Reads the piece count byte at offset 36 of a piece request, then that many 4-byte piece numbers
// from offset 293. It stops early when fewer than 4 bytes remain, so a short request yields fewer
// pieces rather than reading past the end. A count of 0 yields an empty list, which is how a
// finished download's last request looks.
std::vector<std::int32_t> RequestedPieces(const std::vector<std::byte>& request) {
    TCmdStream stream;
    stream.InitRead(request);
    stream.Seek(36, TCmdStream::soBeginning);
    const std::uint8_t count = stream.ReadByte();
    stream.Seek(293, TCmdStream::soBeginning);
    std::vector<std::int32_t> pieces;
    for (std::uint8_t i = 0; i < count && stream.Position() + 4 <= stream.Size(); ++i) {
        pieces.push_back(stream.ReadInteger());
    }
    return pieces;
}

// The body is a 31-byte head (20-byte identity, 4-byte user id, a zero byte, 4-byte piece, 2-byte
// length) followed by the data. `declared` lets the length field disagree with the bytes carried;
// without it the field holds the real data size.
std::vector<std::byte> DataFrame(const TSHA1Digest& identity, std::uint32_t userId, std::int32_t piece,
                                 std::span<const std::byte> data,
                                 std::optional<std::uint16_t> declared = {}) {
    std::vector<std::byte> body(31 + data.size());
    TCmdStream stream;
    stream.InitWrite(body);
    stream.WriteBuffer(identity.data(), static_cast<std::int32_t>(identity.size()));
    stream.WriteCardinal(userId);
    stream.WriteByte(0);
    stream.WriteInteger(piece);
    stream.WriteWord(declared.value_or(static_cast<std::uint16_t>(data.size())));
    stream.WriteBuffer(data);
    // The frame gets 16 bytes more than the body, then is cut to the length SealDataFrame reports
    // having written.
    std::vector<std::byte> frame(body.size() + 16);
    frame.resize(SealDataFrame(frame, body));
    return frame;
}

// One command frame that opened, with the address it came from.
struct TCommand {
    std::vector<std::byte> Payload;
    std::uint32_t Ip = 0;
    std::uint16_t Port = 0;
};

// A plain socket that opens the command frames it receives, keeps them, and
// hands each to a script.
class TScriptedUdp {
public:
    using TScript = std::function<void(TScriptedUdp&, const TCommand&)>;

    // The socket is bound before the thread starts, because the thread reads it straight away.
    explicit TScriptedUdp(std::uint32_t ip = kLoopback) : socket_(ip) {
        thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    // Stopping is noticed within one 50 ms receive timeout, or after a running script returns; the
    // join ends the thread before any member it uses is destroyed.
    ~TScriptedUdp() {
        thread_.request_stop();
        thread_.join();
    }
    TScriptedUdp(const TScriptedUdp&) = delete;
    TScriptedUdp& operator=(const TScriptedUdp&) = delete;

    // Run copies the script under the lock and calls the copy outside it, so a script may call
    // Received or Count on this socket without deadlocking on the non-recursive mutex, and a new
    // script can be set while an old one runs.
    void SetScript(TScript script) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    [[nodiscard]] std::uint32_t Ip() const { return socket_.IP(); }
    [[nodiscard]] std::uint16_t Port() const { return socket_.Port(); }

    // Sequence numbers start at 1 and rise per socket; the counter is atomic because scripts send
    // from the receive thread while tests send from their own thread.
    void SendCommand(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> payload) {
        const auto frame = test::RawCmdFrame(test::Header(kPeerUserId, ++sequence_), payload);
        socket_.SendTo(ip, port, frame);
    }
    // Sends the datagram unchanged; data frames go this way because DataFrame already seals them.
    void SendRaw(std::uint32_t ip, std::uint16_t port, std::span<const std::byte> datagram) {
        socket_.SendTo(ip, port, datagram);
    }

    // Returns, in arrival order, copies of every kept command with this code, so a caller can
    // inspect them while the thread keeps receiving.
    std::vector<TCommand> Received(std::uint16_t code) const {
        const std::lock_guard lock(mutex_);
        std::vector<TCommand> out;
        std::copy_if(received_.begin(), received_.end(), std::back_inserter(out),
                     [code](const TCommand& c) { return CodeOf(c.Payload) == code; });
        return out;
    }
    std::size_t Count(std::uint16_t code) const { return Received(code).size(); }

private:
    // Datagrams that do not open as command frames, such as data frames, are neither kept nor
    // shown to the script. A command is kept before its script runs, so a script's reply can never
    // be counted ahead of the command it answers.
    void Run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            auto datagram = socket_.Receive(50ms);
            if (!datagram) {
                continue;
            }
            const auto opened = OpenCmdFrame(datagram->Data);
            if (!opened) {
                continue;
            }
            TCommand command{
                {opened->Payload.begin(), opened->Payload.end()}, datagram->PeerIP, datagram->PeerPort};
            TScript script;
            {
                const std::lock_guard lock(mutex_);
                received_.push_back(command);
                script = script_;
            }
            if (script) {
                script(*this, command);
            }
        }
    }

    // The mutex guards received_ and script_ only; sockets and the sequence counter are used
    // without it.
    TRawUdp socket_;
    std::atomic<std::uint32_t> sequence_{0};
    mutable std::mutex mutex_;
    // Every opened command since construction; nothing clears it.
    std::vector<TCommand> received_;
    TScript script_;
    // Declared last, so it is destroyed first if the destructor's join were ever skipped.
    std::jthread thread_;
};

// 29 bytes of a peer list entry.
struct TListedPeer {
    // Fields follow the order PeerList writes them; each entry takes 4+4+2+4+2+4+4+2+2+1 = 29
    // bytes, counting the two zero fields it adds.
    std::uint32_t UserId = kPeerUserId;
    std::uint32_t FirstIp = 0;
    std::uint16_t FirstPort = 0;
    std::uint32_t SecondIp = 0;
    std::uint16_t SecondPort = 0;
    std::uint32_t ServerIp = 0;
    std::uint16_t ServerPort = 0;
    std::uint8_t NatType = 0;
};

// The 25-byte head is code, a zero word, the 20-byte hash and a zero byte, so two peers make 25 +
// 2 × 29 = 83 bytes.
std::vector<std::byte> PeerList(const TSHA1Digest& hash, const std::vector<TListedPeer>& peers) {
    std::vector<std::byte> message(25 + 29 * peers.size());
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_PEER_LIST);
    stream.WriteWord(0);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    stream.WriteByte(0);
    for (const TListedPeer& p : peers) {
        stream.WriteCardinal(p.UserId);
        stream.WriteCardinal(p.FirstIp);
        stream.WriteWord(p.FirstPort);
        stream.WriteCardinal(p.SecondIp);
        stream.WriteWord(p.SecondPort);
        // A zero field between the second address and the server address, not held in TListedPeer.
        stream.WriteCardinal(0);
        stream.WriteCardinal(p.ServerIp);
        stream.WriteWord(p.ServerPort);
        stream.WriteWord(0);
        stream.WriteByte(p.NatType);
    }
    return message;
}

// The head is code, a zero word, hash, 64-bit size, the peer's user id, a zero byte and the answer
// byte; the name field follows. Bytes not written stay zero because the vector is
// value-initialised. Every caller in this file passes answer 0.
std::vector<std::byte> Answer18(const TSHA1Digest& hash, std::int64_t size, std::uint8_t answer) {
    std::vector<std::byte> message(294);
    TCmdStream stream;
    stream.InitWrite(message);
    stream.WriteWord(CMD_FILE_QUERY_ANSWER);
    stream.WriteWord(0);
    stream.WriteBuffer(hash.data(), static_cast<std::int32_t>(hash.size()));
    stream.WriteInt64(size);
    stream.WriteCardinal(kPeerUserId);
    stream.WriteByte(0);
    stream.WriteByte(answer);
    std::array<std::byte, kShortStringFieldSize> name{};
    WriteShortString(name, "file.bin");
    stream.WriteBuffer(name.data(), static_cast<std::int32_t>(name.size()));
    return message;
}

class TPeerDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_.SetWorkThreadCount(1); // commands are handled in the order they arrive
        // Payloads under 4 bytes are dropped; the rest reach the manager with the code from their
        // first two bytes, as command frames do in the program.
        client_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            const std::span<const std::byte> payload(data.Data, static_cast<std::size_t>(data.DataLength));
            if (payload.size() >= 4) {
                const auto code = CodeOf({payload.begin(), payload.begin() + 2});
                manager_.ProcessPeerCommand(code, data.PeerPort, data.PeerIP, payload);
            }
        };
        // Data frame bodies go straight to the manager with the sender's address, which the tests
        // rely on to tell a peer from a third socket.
        client_.OnUDPClientFTPData = [this](TUDP&, std::span<const std::byte> body, std::uint32_t ip,
                                            std::uint16_t port) { manager_.ProcessPeerData(body, ip, port); };
        client_.SetUserID(kMyUserId);
        test::ActivateOnLoopback(client_);
        // Encrypted sends get a fresh client sequence number and our user id; unencrypted ones go
        // out as raw datagrams.
        manager_.OnUDPSendBuffer = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                          std::span<const std::byte> buffer, bool encrypt) {
            return encrypt ? client_.Send(ip, port, buffer, client_.NextSequence(), kMyUserId)
                           : client_.SendRaw(ip, port, nullptr, buffer);
        };
        // Whatever address is asked about, the scripted index server is named as the command
        // address, so every server query lands on server_.
        manager_.OnGetCmdAddr = [this](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t& ip,
                                       std::uint16_t& port) {
            ip = server_.Ip();
            port = server_.Port();
            return true;
        };
        // The first IP is kMyOuterIp, so no listed loopback peer looks as if it sits behind our
        // own NAT. The build 321 and NAT type 1 reappear in the bytes the NAT test expects.
        TSelfInfo self;
        self.UserId = kMyUserId;
        self.FirstIp = kMyOuterIp;
        self.FirstPort = static_cast<std::uint16_t>(client_.DefaultPort());
        self.ClientBuild = 321;
        self.NatType = 1;
        manager_.SetSelfInfo(self);
        manager_.SetDownListFileName((dir_ / "downlist.dat").string());
        manager_.SetMaxDownTaskCount(5);
        // Activated last, after every callback it may call is set.
        manager_.SetActive(true);
    }

    void TearDown() override {
        // The manager stops before the client whose sending it uses through OnUDPSendBuffer.
        manager_.SetActive(false);
        client_.SetActive(false);
    }

    // The index server lists these peers for every peer-list query.
    void ServePeerList(std::vector<TListedPeer> peers) {
        // The queried hash sits at payload bytes 9 to 28, hence the 29-byte minimum; the list is
        // answered with that same hash. The peers are captured by copy, so the caller's vector may
        // go.
        server_.SetScript([peers](TScriptedUdp& self, const TCommand& c) {
            if (CodeOf(c.Payload) == CMD_PEER_LIST_QUERY && c.Payload.size() >= 29) {
                TSHA1Digest hash{};
                for (std::size_t i = 0; i < hash.size(); ++i) {
                    hash[i] = std::to_integer<std::uint8_t>(c.Payload[9 + i]);
                }
                self.SendCommand(c.Ip, c.Port, PeerList(hash, peers));
            }
        });
    }

    // A peer that holds `content` whole; `tamper` may change a frame's data before it leaves.
    using TTamper = std::function<bool(std::int32_t piece, std::vector<std::byte>& data)>;
    // File queries of either kind are answered with the content's size. For a piece request,
    // beforeData runs first, so anything it sends leaves ahead of the real pieces. Each piece is
    // the 1024-byte slice at piece × 1024, shorter at the end: 300 × 1024 + 100 bytes give a last
    // piece 300 of 100 bytes. Pieces past the end are skipped, and tamper's return value is not
    // used.
    void ServeFile(TScriptedUdp& peer, const std::vector<std::byte>& content, TTamper tamper = {},
                   std::function<void(TScriptedUdp&, const TCommand&)> beforeData = {}) {
        const TSHA1Digest hash = SHA1Buffer(content);
        peer.SetScript([=](TScriptedUdp& self, const TCommand& c) {
            const std::uint16_t code = CodeOf(c.Payload);
            if (code == CMD_FILE_QUERY || code == CMD_FILE_QUERY_EX) {
                self.SendCommand(c.Ip, c.Port, Answer18(hash, static_cast<std::int64_t>(content.size()), 0));
            } else if (code == CMD_PIECE_REQUEST) {
                if (beforeData) {
                    beforeData(self, c);
                }
                for (const std::int32_t piece : RequestedPieces(c.Payload)) {
                    const auto begin = static_cast<std::size_t>(piece) * 1024;
                    if (begin >= content.size()) {
                        continue;
                    }
                    std::vector<std::byte> data(content.begin() + static_cast<std::ptrdiff_t>(begin),
                                                content.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      begin + 1024, content.size())));
                    if (tamper) {
                        tamper(piece, data);
                    }
                    self.SendRaw(c.Ip, c.Port, DataFrame(hash, kPeerUserId, piece, data));
                }
            }
        });
    }

    // knownSize may differ from the content's size, so tests can give the task a size the peer
    // must match.
    TDownTask* AddHashTask(const std::vector<std::byte>& content, std::int64_t knownSize) {
        TDownTaskParam param;
        param.FileHash = SHA1Buffer(content);
        param.FileSize = knownSize;
        param.FileName = "file.bin";
        param.DestFileName = (dir_ / "file.bin").string();
        return manager_.AddDownTask(param);
    }

    // Only the first address is filled in; the second and server addresses stay zero unless the
    // caller sets them.
    TListedPeer Listed(const TScriptedUdp& peer, std::uint8_t nat = 0) const {
        TListedPeer p;
        p.FirstIp = peer.Ip();
        p.FirstPort = peer.Port();
        p.NatType = nat;
        return p;
    }

    // Both the Completed state and the done flag must hold.
    static bool Finished(TDownTask* task) {
        return task->State() == TTaskState::Completed && task->DoneFlag();
    }

    // Declared first and destroyed last, so the temp directory outlives the manager that writes
    // into it.
    test::TTempDir dir_;
    // The index server: OnGetCmdAddr names it for every query.
    TScriptedUdp server_;
    TUDPClient client_;
    TTaskManager manager_;
};

TEST(PeerWindowSize, FollowsThePeersSpeed) {
    // The cases sit on each side of the two bounds: under 10240 gives 4, 10240 up to 102399 gives
    // 8, and 102400 or more gives 16.
    const std::array<std::pair<std::int64_t, std::int64_t>, 8> cases{{
        {0, 4},
        {9 * 1024, 4},
        {10239, 4},
        {10240, 8},
        {50 * 1024, 8},
        {102399, 8},
        {102400, 16},
        {120 * 1024, 16},
    }};
    for (const auto& [speed, size] : cases) {
        EXPECT_EQ(PeerWindowSize(speed), size) << speed;
    }
}

TEST(AcceptableRemoteSize, RefusesSizesNoBlockMapCanHold) {
    struct TCase {
        std::int64_t Size;
        std::int64_t Known;
        bool Accepted;
    };
    // With a known size of 0, any size from 1 to kMaxBlockMapFileSize passes; with a known size,
    // only an exact 64-bit match passes.
    const std::array cases{
        TCase{1, 0, true},
        TCase{5LL << 30, 0, true}, // above 4 GiB: the whole 64 bits count
        TCase{kMaxBlockMapFileSize, 0, true},
        TCase{kMaxBlockMapFileSize + 1, 0, false},
        TCase{0, 0, false},
        TCase{-1, 0, false},
        TCase{1000, 1000, true},
        TCase{1001, 1000, false},
        TCase{1000 + (1LL << 32), 1000, false}, // agrees in its lower 32 bits only
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(AcceptableRemoteSize(c.Size, c.Known), c.Accepted) << c.Size << " vs " << c.Known;
    }
}

TEST_F(TPeerDownloadTest, CompletesFromOnePeerWithRequestsInWindows) {
    // 300 × 1024 + 100 bytes make 301 pieces, the last 100 bytes long, so the short final piece is
    // exercised too.
    const auto content = test::Pattern(300 * 1024 + 100, 3);
    TScriptedUdp peer;
    ServeFile(peer, content);
    ServePeerList({Listed(peer)});
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(task); }, 60s)) << TaskStateText(task->State());
    EXPECT_EQ(test::ReadFileBytes(task->Param().DestFileName), content);
    // Every byte of the file is counted as coming from the peer.
    EXPECT_EQ(task->PeerBytes(), static_cast<std::int64_t>(content.size()));

    // A finished download tells the peer it is done with it: a request without pieces.
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto requests = peer.Received(CMD_PIECE_REQUEST);
        return !requests.empty() && RequestedPieces(requests.back().Payload).empty();
    }));
    const auto requests = peer.Received(CMD_PIECE_REQUEST);
    for (const TCommand& request : requests) {
        const auto pieces = RequestedPieces(request.Payload);
        // A request carries exactly 293 bytes plus 4 per piece, and never more pieces than the
        // largest window of 16.
        EXPECT_EQ(request.Payload.size(), 293 + 4 * pieces.size());
        EXPECT_LE(pieces.size(), 16U);
        EXPECT_TRUE(std::is_sorted(pieces.begin(), pieces.end()));
        EXPECT_TRUE(std::adjacent_find(pieces.begin(), pieces.end()) == pieces.end());
    }
    // The first request of a new peer uses the initial window.
    EXPECT_EQ(RequestedPieces(requests.front().Payload).size(), 4U);
}

TEST_F(TPeerDownloadTest, SilentPeerIsDroppedAfterFourQueries) {
    const auto content = test::Pattern(10 * 1024, 4);
    // The peer gets no script: it records queries and never answers.
    TScriptedUdp peer;
    ServePeerList({Listed(peer)});
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return peer.Count(CMD_FILE_QUERY) >= 1; }, 10s));
    // Waits until the task has given up on the silent peer; the count of four is checked only
    // after that.
    ASSERT_TRUE(test::WaitUntil([&] { return task->PeerSourceCount() == 0; }, 30s));
    EXPECT_EQ(peer.Count(CMD_FILE_QUERY), 4U);
    const auto queries = peer.Received(CMD_FILE_QUERY);
    EXPECT_TRUE(std::all_of(queries.begin(), queries.end(),
                            [&](const TCommand& q) { return q.Payload == queries.front().Payload; }));
}

// Which query a peer gets and where it goes, against the bytes laid out by hand.
TEST_F(TPeerDownloadTest, QueryKindAndAddressFollowTheNatRule) {
    const auto content = test::Pattern(5000, 5);
    const TSHA1Digest hash = SHA1Buffer(content);
    // 307 bytes: code 16, a zero word, the asked user, our id, outer IP, port, build 321, NAT type
    // 1, a zero byte, the hash, size 5000 and a zero byte; the remaining bytes are zero.
    auto expected16 = [&](std::uint32_t askedUser) {
        std::vector<std::byte> m(307);
        TCmdStream s;
        s.InitWrite(m);
        s.WriteWord(16);
        s.WriteWord(0);
        s.WriteCardinal(askedUser);
        s.WriteCardinal(kMyUserId);
        s.WriteCardinal(kMyOuterIp);
        s.WriteWord(static_cast<std::uint16_t>(client_.DefaultPort()));
        s.WriteWord(321);
        s.WriteByte(1);
        s.WriteByte(0);
        s.WriteBuffer(hash.data(), 20);
        s.WriteInt64(5000);
        s.WriteByte(0);
        return m;
    };
    // 296 bytes: code 17, a zero word, the hash, size 5000, our id, build 321, NAT type 1 and a
    // zero byte; the remaining bytes are zero.
    std::vector<std::byte> expected17(296);
    {
        TCmdStream s;
        s.InitWrite(expected17);
        s.WriteWord(17);
        s.WriteWord(0);
        s.WriteBuffer(hash.data(), 20);
        s.WriteInt64(5000);
        s.WriteCardinal(kMyUserId);
        s.WriteWord(321);
        s.WriteByte(1);
        s.WriteByte(0);
    }
    struct TCase {
        const char* Name;
        std::uint8_t Nat;
        bool SameFirstIp; // the peer's first IP is ours: it sits behind our NAT
        bool ExpectRelay;
    };
    const std::array cases{
        TCase{"NAT 3 elsewhere: 16 to the peer and to its server", 3, false, true},
        TCase{"NAT 0: 17 to the peer", 0, false, false},
        TCase{"NAT 3 behind our own address: 17 to its second address", 3, true, false},
    };
    // Each case gets fresh sockets; `second` binds the other loopback address so its IP differs
    // from the first address.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedUdp first;
        TScriptedUdp second(kLoopback2);
        TScriptedUdp relay;
        TListedPeer listed = Listed(first, c.Nat);
        listed.SecondIp = second.Ip();
        listed.SecondPort = second.Port();
        listed.ServerIp = relay.Ip();
        listed.ServerPort = relay.Port();
        TSelfInfo self = manager_.SelfInfo();
        // Setting our first IP to the peer's makes the peer look as if it sits behind our own NAT.
        self.FirstIp = c.SameFirstIp ? first.Ip() : kMyOuterIp;
        manager_.SetSelfInfo(self);
        ServePeerList({listed});
        TDownTask* task = AddHashTask(content, 5000);
        ASSERT_NE(task, nullptr);
        if (c.ExpectRelay) {
            ASSERT_TRUE(test::WaitUntil([&] { return first.Count(16) > 0 && relay.Count(16) > 0; }, 10s));
            EXPECT_EQ(first.Received(16).front().Payload, expected16(kPeerUserId));
            EXPECT_EQ(relay.Received(16).front().Payload, expected16(kPeerUserId));
            // A relayed query must not also go out as 17, or to the second address.
            EXPECT_EQ(first.Count(17) + second.Count(16) + second.Count(17), 0U);
        } else {
            TScriptedUdp& target = c.SameFirstIp ? second : first;
            TScriptedUdp& other = c.SameFirstIp ? first : second;
            ASSERT_TRUE(test::WaitUntil([&] { return target.Count(17) > 0; }, 10s));
            EXPECT_EQ(target.Received(17).front().Payload, expected17);
            // The query goes only to the chosen address, only as 17.
            EXPECT_EQ(other.Count(16) + other.Count(17) + relay.Count(16) + target.Count(16), 0U);
        }
        // Removes the case's task so the next case starts from a clean set.
        manager_.DeleteDownTask(task, true);
    }
}

// Bytes that did not come from the asked peer for a piece asked of it never
// reach the file. Hashes are not checked here, so nothing else would catch them.
TEST_F(TPeerDownloadTest, OnlyRequestedPiecesFromThePeersAddressAreWritten) {
    // With hash checks off, only the sender and request checks can keep junk out of the file.
    manager_.DefaultCheckHash = false;
    const auto content = test::Pattern(40 * 1024, 6);
    const TSHA1Digest hash = SHA1Buffer(content);
    const std::vector<std::byte> junk(1024, std::byte{0xEE});
    TScriptedUdp third; // outlives the peer whose script uses it
    TScriptedUdp peer;
    // exchange makes the injected frames go out once, on the first request that asks for pieces.
    std::atomic<bool> attacked{false};
    ServeFile(peer, content, {}, [&](TScriptedUdp& self, const TCommand& c) {
        const auto pieces = RequestedPieces(c.Payload);
        if (pieces.empty() || attacked.exchange(true)) {
            return;
        }
        // Ahead of the real bytes: the asked piece from a third address, a
        // piece nobody asked for, and a frame whose length field lies.
        third.SendRaw(c.Ip, c.Port, DataFrame(hash, kPeerUserId, pieces.front(), junk));
        // Piece 39 is the file's last of 40 pieces.
        self.SendRaw(c.Ip, c.Port, DataFrame(hash, kPeerUserId, 39, junk));
        // The frame carries 1030 bytes but its length field says 1024.
        self.SendRaw(
            c.Ip, c.Port,
            DataFrame(hash, kPeerUserId, pieces.back(), std::vector<std::byte>(1030, std::byte{0xEE}), 1024));
    });
    ServePeerList({Listed(peer)});
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(task); }, 60s)) << TaskStateText(task->State());
    EXPECT_TRUE(attacked.load());
    // Byte-for-byte equality shows none of the 0xEE bytes landed.
    EXPECT_EQ(test::ReadFileBytes(task->Param().DestFileName), content);
}

TEST_F(TPeerDownloadTest, ForgedAnswerDoesNotMoveAPeerThatAlreadyAnswered) {
    manager_.DefaultCheckHash = false;
    const auto content = test::Pattern(40 * 1024, 8);
    const TSHA1Digest hash = SHA1Buffer(content);
    const std::vector<std::byte> junk(1024, std::byte{0xEE});
    TScriptedUdp third;
    TScriptedUdp peer;
    std::atomic<bool> attacked{false};
    // Runs before the genuine pieces are sent, so the forged answer and junk pieces arrive first.
    ServeFile(peer, content, {}, [&](TScriptedUdp&, const TCommand& c) {
        const auto pieces = RequestedPieces(c.Payload);
        if (pieces.empty() || attacked.exchange(true)) {
            return;
        }
        // An answer in the peer's name from elsewhere, then "its" pieces from there.
        third.SendCommand(c.Ip, c.Port, Answer18(hash, static_cast<std::int64_t>(content.size()), 0));
        // Gives the manager time to handle the forged answer before the junk frames arrive; the
        // second sleep delays the genuine pieces after the junk.
        std::this_thread::sleep_for(300ms);
        for (const std::int32_t piece : pieces) {
            third.SendRaw(c.Ip, c.Port, DataFrame(hash, kPeerUserId, piece, junk));
        }
        std::this_thread::sleep_for(300ms);
    });
    ServePeerList({Listed(peer)});
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(task); }, 60s)) << TaskStateText(task->State());
    EXPECT_TRUE(attacked.load());
    EXPECT_EQ(test::ReadFileBytes(task->Param().DestFileName), content);
}

TEST_F(TPeerDownloadTest, CorruptedPieceResetsItsSegmentAndTheFileEndsRight) {
    const auto content = test::Pattern(300 * 1024, 7);
    TScriptedUdp peer;
    std::atomic<bool> corrupted{false};
    // Byte 10 of piece 5 is flipped on its first send only, so a re-download of that segment gets
    // good bytes. The tamper's true return is not used.
    ServeFile(peer, content, [&](std::int32_t piece, std::vector<std::byte>& data) {
        if (piece == 5 && !corrupted.exchange(true)) {
            data[10] ^= std::byte{0xFF};
        }
        return true;
    });
    ServePeerList({Listed(peer)});
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    // A longer wait than the clean download, to leave room for the reset segment to be fetched
    // again.
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(task); }, 90s)) << TaskStateText(task->State());
    EXPECT_TRUE(corrupted.load());
    EXPECT_GE(task->SegmentResets(), 1);
    EXPECT_EQ(test::ReadFileBytes(task->Param().DestFileName), content);
}

// Lists, look-up answers and segment hashes are taken from servers of the address book only.
TEST_F(TPeerDownloadTest, ServerMessagesFromOtherAddressesAreIgnored) {
    // Only the scripted server's exact address and port count as a server.
    manager_.OnIsServerAddress = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port) {
        return ip == server_.Ip() && port == server_.Port();
    };
    const auto content = test::Pattern(20 * 1024, 8);
    const TSHA1Digest hash = SHA1Buffer(content);
    TScriptedUdp peer;
    TScriptedUdp rogue;
    ServeFile(peer, content);
    TDownTask* task = AddHashTask(content, static_cast<std::int64_t>(content.size()));
    ASSERT_NE(task, nullptr);
    // Waits until the task has asked for peers, so the lists below reach a task that wants one.
    ASSERT_TRUE(test::WaitUntil([&] { return server_.Count(CMD_PEER_LIST_QUERY) > 0; }, 10s));

    // Expected hashes that no byte of the file matches.
    std::vector<std::byte> hashes(44 + 20);
    {
        TCmdStream s;
        s.InitWrite(hashes);
        s.WriteWord(CMD_SEGMENT_HASHES);
        s.WriteWord(0);
        s.WriteBuffer(hash.data(), 20);
        s.WriteInt64(static_cast<std::int64_t>(content.size()));
        s.WriteInteger(0);
        s.WriteInteger(0);
        s.WriteInteger(1);
        // A digest whose first byte is 1 and the rest zero.
        const std::array<std::byte, 20> wrong{std::byte{1}};
        s.WriteBuffer(wrong.data(), 20);
    }
    // The rogue's false segment hashes and a list naming only itself reach the client before the
    // genuine list.
    rogue.SendCommand(kLoopback, static_cast<std::uint16_t>(client_.DefaultPort()), hashes);
    rogue.SendCommand(kLoopback, static_cast<std::uint16_t>(client_.DefaultPort()),
                      PeerList(hash, {Listed(rogue, 0)}));
    server_.SendCommand(kLoopback, static_cast<std::uint16_t>(client_.DefaultPort()),
                        PeerList(hash, {Listed(peer, 0)}));
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(task); }, 60s)) << TaskStateText(task->State());
    // The rogue was never queried, so its list was not taken.
    EXPECT_EQ(rogue.Count(CMD_FILE_QUERY), 0U);
    // No segment reset means its false hashes were never used.
    EXPECT_EQ(task->SegmentResets(), 0);
    EXPECT_EQ(test::ReadFileBytes(task->Param().DestFileName), content);
}

TEST_F(TPeerDownloadTest, UrlLookupAnswerFromANonServerIsIgnored) {
    manager_.OnIsServerAddress = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port) {
        return ip == server_.Ip() && port == server_.Port();
    };
    TDownTaskParam param;
    // NeedResolve makes the task wait for a lookup answer giving the file's hash and size.
    param.SourceUrl = "http://127.0.0.1:9/file.bin";
    param.NeedResolve = 1;
    param.FileName = "file.bin";
    param.DestFileName = (dir_ / "file.bin").string();
    TDownTask* task = manager_.AddDownTask(param);
    ASSERT_NE(task, nullptr);
    const TSHA1Digest urlHash = task->UrlHash();
    // 73 bytes: code, a zero word, the URL hash, 64-bit size, a zero byte and the file hash; the
    // rest stays zero.
    auto answer = [&](const TSHA1Digest& fileHash, std::int64_t size) {
        std::vector<std::byte> m(73);
        TCmdStream s;
        s.InitWrite(m);
        s.WriteWord(CMD_URL_LOOKUP_ANSWER);
        s.WriteWord(0);
        s.WriteBuffer(urlHash.data(), 20);
        s.WriteInt64(size);
        s.WriteByte(0);
        s.WriteBuffer(fileHash.data(), 20);
        return m;
    };
    const TSHA1Digest forged = SHA1String("forged");
    const TSHA1Digest genuine = SHA1String("genuine");
    TScriptedUdp rogue;
    const auto port = static_cast<std::uint16_t>(client_.DefaultPort());
    // Taken first, the forged size would make the genuine answer disagree.
    rogue.SendCommand(kLoopback, port, answer(forged, 8192));
    server_.SendCommand(kLoopback, port, answer(genuine, 4096));
    // Waits until the task has taken a file hash, then checks it took the server's answer.
    ASSERT_TRUE(test::WaitUntil([&] { return !IsZeroDigest(task->Param().FileHash); }, 10s));
    EXPECT_EQ(task->Param().FileHash, genuine);
    EXPECT_EQ(task->Param().FileSize, 4096);
}

// A peer's answer whose size could not be this file is not taken: the peer is asked again.
TEST_F(TPeerDownloadTest, AnswerWithAnUnsoundSizeIsRefused) {
    const auto content = test::Pattern(6000, 9);
    const TSHA1Digest hash = SHA1Buffer(content);
    struct TCase {
        const char* Name;
        std::int64_t Known;
        std::int64_t Answered;
    };
    const std::array cases{
        TCase{"size disagrees with the known one", 6000, 6001},
        TCase{"agrees in the lower 32 bits only", 6000, 6000 + (1LL << 32)},
        TCase{"more pieces than a block map holds", 6000, kMaxBlockMapFileSize + 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedUdp peer;
        // The peer answers every file query with the case's size and never serves data.
        peer.SetScript([&](TScriptedUdp& self, const TCommand& q) {
            if (CodeOf(q.Payload) == CMD_FILE_QUERY) {
                self.SendCommand(q.Ip, q.Port, Answer18(hash, c.Answered, 0));
            }
        });
        ServePeerList({Listed(peer)});
        TDownTask* task = AddHashTask(content, c.Known);
        ASSERT_NE(task, nullptr);
        // Ends on either outcome: a second query means the answer was refused, and a piece request
        // means it was taken.
        ASSERT_TRUE(test::WaitUntil(
            [&] { return peer.Count(CMD_FILE_QUERY) >= 2 || peer.Count(CMD_PIECE_REQUEST) > 0; }, 15s));
        EXPECT_EQ(peer.Count(CMD_PIECE_REQUEST), 0U);
        // A refused answer leaves the known size as it was.
        EXPECT_EQ(task->Param().FileSize, c.Known);
        // Removes the case's task so the next case's task starts alone.
        manager_.DeleteDownTask(task, true);
    }
}

} // namespace
} // namespace ravix
