// A sharing ravix-get and the real ravixd under attack from plain UDP sockets
// on loopback: requests by name for files outside the share table, piece
// floods from an address that never asked, and malformed datagrams. Nothing
// leaks, nothing is amplified, and both still serve a proper client after.

#include "core/CmdConstUnit.h"
#include "core/SHA1.h"
#include "integration/RavixGetPeerFixture.h"
#include "net/CmdFrame.h"
#include "net/NetTestUtil.h"
#include "support/PatternFile.h"
#include "support/PeerMessages.h"
#include "support/RavixdServer.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kAttackerId = 66601;
constexpr std::int64_t kSharedSize = 64 * 1024 + 100;

// What one socket received: data frames and opened command payloads.
struct TSeen {
    std::size_t Datagrams = 0;
    std::vector<std::vector<std::byte>> Frames;
    std::vector<std::vector<std::byte>> Commands;
};

// One attacker: a plain socket that sends command frames as a peer would.
class TAttacker {
public:
    void Send(std::uint16_t port, std::span<const std::byte> payload) {
        ASSERT_TRUE(socket_.SendTo(kLoopback, port, RawCmdFrame(Header(kAttackerId, ++sequence_), payload)));
    }
    void SendRaw(std::uint16_t port, std::span<const std::byte> datagram) {
        socket_.SendTo(kLoopback, port, datagram);
    }

    // Everything that arrives until nothing came for `quiet`.
    TSeen Collect(std::chrono::milliseconds quiet = 3000ms) {
        TSeen seen;
        while (const std::optional<TDatagram> datagram = socket_.Receive(quiet)) {
            ++seen.Datagrams;
            if (datagram->Data.empty()) {
                continue;
            }
            if (datagram->Data[0] == std::byte{kFrameKindData}) {
                if (const auto body = OpenDataFrame(datagram->Data)) {
                    seen.Frames.emplace_back(body->begin(), body->end());
                }
                continue;
            }
            std::vector<std::byte> copy = datagram->Data;
            if (const auto opened = OpenCmdFrame(copy)) {
                seen.Commands.emplace_back(opened->Payload.begin(), opened->Payload.end());
            }
        }
        return seen;
    }

private:
    TRawUdp socket_;
    std::uint32_t sequence_ = 0;
};

// The UDP ports a process has open, from /proc.
std::set<std::uint16_t> UdpPortsOf(int pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string skip;
        fields >> slot >> local;
        for (int i = 0; i < 7; ++i) {
            fields >> skip;
        }
        std::string inode;
        fields >> inode;
        if (inodes.contains(inode)) {
            ports.insert(
                static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

bool Contains(const std::vector<std::byte>& haystack, std::span<const std::byte> needle) {
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class PeerAttackTest : public RavixGetPeerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartIndex(service_));
        shared_ = root_ / "share" / "movie.bin";
        fs::create_directories(shared_.parent_path());
        content_ = MakePatternFile(shared_, kSharedSize, 31);
        // Beside the shared file, never shared.
        secret_ = MakePatternFile(root_ / "share" / "private.bin", 4096, 32);
        digest_ = SHA1Buffer(content_);
        sharer_ = StartSharing("a", Service(service_), shared_);
        ASSERT_FALSE(HasFailure());
        // The client's peer port: the one of its sockets that answers a query for the shared file.
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::uint16_t port : UdpPortsOf(sharer_->Pid())) {
                    TAttacker probe;
                    probe.Send(port, Query17(digest_, kSharedSize, kAttackerId));
                    if (!probe.Collect(1000ms).Commands.empty()) {
                        peerPort_ = port;
                        return true;
                    }
                }
                return false;
            },
            30s))
            << sharer_->LogText();
    }

    void TearDown() override {
        if (sharer_ != nullptr) {
            Interrupt(*sharer_);
        }
    }

    // A second ravix-get fetches the shared file from the sharer through the index.
    void ExpectAProperClientIsServed() {
        auto fetcher = LaunchAs("b", {"--service", Service(service_), FileLink("movie.bin", content_)});
        EXPECT_EQ(WaitExit(*fetcher, 180s), "exited with status 0")
            << fetcher->LogText() << "\n--- sharer ---\n"
            << sharer_->LogText() << service_.Diagnostics();
        EXPECT_EQ(ReadFileBytes(Dirs("b").Down / "movie.bin"), content_);
    }

    TRavixdServer service_;
    fs::path shared_;
    std::vector<std::byte> content_;
    std::vector<std::byte> secret_;
    TSHA1Digest digest_{};
    std::unique_ptr<TChildProcess> sharer_;
    std::uint16_t peerPort_ = 0;
};

TEST_F(PeerAttackTest, RequestsByNameGetNoByteOfFilesOutsideTheShareTable) {
    std::vector<std::byte> passwd;
    {
        std::ifstream in("/etc/passwd", std::ios::binary);
        for (char c = 0; in.get(c);) {
            passwd.push_back(static_cast<std::byte>(c));
        }
    }
    const std::string privatePath = (root_ / "share" / "private.bin").string();
    struct TCase {
        std::string Path;
        std::span<const std::byte> Content;
        bool Served;
    };
    // The shared file by name shows the requests are ones the client serves.
    const std::vector<TCase> cases{
        {shared_.string(), content_, true},
        {"/etc/passwd", passwd, false},
        {privatePath, secret_, false},
        {(root_ / "share" / ".." / "share" / "private.bin").string(), secret_, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        TAttacker attacker;
        attacker.Send(peerPort_, Query17(TSHA1Digest{}, static_cast<std::int64_t>(c.Content.size()),
                                         kAttackerId, 2, c.Path));
        // As a downloader does, the request follows the answer (the two would
        // otherwise race on the client's work threads).
        const TSeen answered = attacker.Collect(1000ms);
        attacker.Send(peerPort_, PieceRequest(TSHA1Digest{}, kAttackerId, {0, 1, 2}, 2, c.Path));
        TSeen seen = attacker.Collect();
        seen.Commands.insert(seen.Commands.end(), answered.Commands.begin(), answered.Commands.end());
        seen.Frames.insert(seen.Frames.end(), answered.Frames.begin(), answered.Frames.end());
        const std::span<const std::byte> head = c.Content.first(std::min<std::size_t>(c.Content.size(), 64));
        if (c.Served) {
            ASSERT_FALSE(seen.Frames.empty());
            EXPECT_TRUE(Contains(seen.Frames[0], head));
            continue;
        }
        EXPECT_TRUE(seen.Frames.empty());
        for (const auto& command : seen.Commands) {
            EXPECT_FALSE(Contains(command, head));
        }
    }
}

TEST_F(PeerAttackTest, APieceFloodFromAnAddressThatNeverAskedGetsNothingBack) {
    TAttacker attacker;
    const std::int32_t pieces = static_cast<std::int32_t>((kSharedSize + 1023) / 1024);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::int32_t> request;
        for (int i = 0; i < 16; ++i) {
            request.push_back((round * 16 + i) % pieces);
        }
        attacker.Send(peerPort_, PieceRequest(digest_, kAttackerId, request));
    }
    EXPECT_EQ(attacker.Collect(4000ms).Datagrams, 0U);
    // Another address that did ask is served: the flood closed nothing.
    TAttacker asker;
    asker.Send(peerPort_, Query17(digest_, kSharedSize, kAttackerId));
    ASSERT_FALSE(asker.Collect(1000ms).Commands.empty());
    asker.Send(peerPort_, PieceRequest(digest_, kAttackerId, {0}));
    EXPECT_FALSE(asker.Collect().Frames.empty());
}

TEST_F(PeerAttackTest, MalformedDatagramsLeaveTheIndexAndTheSharerServing) {
    std::mt19937 random(20261214);
    const auto bytes = [&](std::size_t size) {
        std::vector<std::byte> out(size);
        for (std::byte& b : out) {
            b = static_cast<std::byte>(random() & 0xFF);
        }
        return out;
    };
    const std::uint16_t indexPort = service_.Config().UdpPort;
    TAttacker attacker;
    for (const std::uint16_t port : {indexPort, peerPort_}) {
        for (int i = 0; i < 300; ++i) {
            // Random, short, long.
            attacker.SendRaw(port, bytes(1 + random() % 1500));
            attacker.SendRaw(port, bytes(random() % 17));
            if (i % 30 == 0) {
                attacker.SendRaw(port, bytes(60000));
            }
            // Well-formed frames of every command code with random bodies, some cut short.
            std::vector<std::byte> payload = bytes(2 + random() % 400);
            Put(payload, 0, random() % 48, 2);
            attacker.Send(port, payload);
            // A data frame with a right checksum and a body of noise.
            std::vector<std::byte> frame(kMaxDatagramSize);
            const std::vector<std::byte> body = bytes(random() % 1100);
            frame.resize(SealDataFrame(frame, body));
            attacker.SendRaw(port, frame);
        }
    }
    static_cast<void>(attacker.Collect(1000ms));
    EXPECT_TRUE(service_.IsRunning()) << service_.Diagnostics();
    EXPECT_TRUE(sharer_->IsRunning()) << sharer_->LogText();
    ExpectAProperClientIsServed();
}

} // namespace
} // namespace ravix::test
