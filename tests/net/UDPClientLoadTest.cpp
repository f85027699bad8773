// A client under a flood of valid and invalid datagrams from several senders:
// it must keep answering requests, stay within its pools and give every
// buffer back.

#include "NetTestUtil.h"
#include "net/UDPClientClass.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

// Each sender stops after 200000 datagrams or when the 2.5 s flood ends, whichever comes first.
constexpr int kSenders = 4;
constexpr auto kFloodTime = 2500ms;
constexpr int kMaxDatagramsPerSender = 200000;

// One sender's mix: plain messages, forged first fragments of ever new
// messages, damaged frames, data frames good and bad, noise, oversized datagrams.
std::vector<std::byte> NextDatagram(std::mt19937& random, std::uint32_t& sequence) {
    // Kinds 0 and 1 share the plain case, so a quarter of all datagrams are plain one-fragment
    // messages.
    const int kind = static_cast<int>(random() % 8);
    const std::vector<std::byte> payload = Pattern(1 + random() % 200, static_cast<unsigned>(random()));
    switch (kind) {
    case 0:
    case 1:
        return RawCmdFrame(Header(random(), 0), payload);
    case 2:
        // Each call advances sequence, so every forged first fragment opens a new 8-fragment
        // message that never completes, which fills the partial-message pool.
        return RawCmdFrame(Header(random(), ++sequence, 8, 0), Pattern(kMaxFragmentPayload));
    case 3: {
        std::vector<std::byte> frame = RawCmdFrame(Header(random(), 0), payload);
        // Flips one bit somewhere from byte 6 to the end, leaving the first six bytes as built.
        frame[6 + random() % (frame.size() - 6)] ^= std::byte{0x20};
        return frame;
    }
    case 4: {
        std::vector<std::byte> frame(kMaxDatagramSize);
        // SealDataFrame writes into a buffer of the largest datagram size and returns the sealed
        // length; half of these frames get their last byte altered, so their checksum fails.
        frame.resize(SealDataFrame(frame, payload));
        if (random() % 2 == 0) {
            frame.back() ^= std::byte{1};
        }
        return frame;
    }
    case 5:
        return Pattern(random() % 1400, static_cast<unsigned>(random()));
    case 6:
        // Sizes from 1301 to 4300 bytes.
        return Pattern(1301 + random() % 3000);
    default:
        // Fragment indices 0 to 3 against a count of 3, so one in four names a fragment that
        // cannot exist.
        return RawCmdFrame(Header(random(), ++sequence, 3, static_cast<std::uint8_t>(random() % 4)),
                           Pattern(kMaxFragmentPayload));
    }
}

TEST(UDPClientLoadTest, AFloodedClientKeepsAnsweringWithinItsPools) {
    TUDPClient target;
    std::atomic<long> handled = 0;
    std::atomic<long> dataFrames = 0;
    // Only requests are answered, with the payload reversed, so a reply cannot be mistaken for its
    // question.
    target.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        ++handled;
        if ((data.Flags & kFrameFlagRequest) != 0) {
            std::reverse_copy(data.Data, data.Data + data.DataLength, data.ReplyBuffer);
            data.ReplyLength = data.DataLength;
        }
    };
    target.OnUDPClientFTPData = [&](TUDP&, std::span<const std::byte>, std::uint32_t, std::uint16_t) {
        ++dataFrames;
    };
    std::mutex errorLock;
    std::vector<std::string> errors;
    target.OnUDPClientError = [&](TUDPClient&, const std::string& message) {
        // A flood may overrun the receive queue; the client says how much it dropped.
        if (message.starts_with("receive queue full: ")) {
            return;
        }
        const std::lock_guard<std::mutex> guard(errorLock);
        errors.push_back(message);
    };
    ActivateOnLoopback(target);
    const auto port = static_cast<std::uint16_t>(target.DefaultPort());

    TUDPClient asker;
    ActivateOnLoopback(asker);
    // Counts a 64-byte question as answered only if the full reversed payload comes back within
    // the time limit.
    const auto ask = [&](unsigned seed, std::uint32_t timeoutMs) {
        const std::vector<std::byte> question = Pattern(64, seed);
        const std::vector<std::byte> expected(question.rbegin(), question.rend());
        std::array<std::byte, 1400> reply{};
        int length = 0;
        return asker.Request(kLoopback, port, question, reply, length, 0, 0, timeoutMs) && length == 64 &&
               std::equal(expected.begin(), expected.end(), reply.begin());
    };

    std::atomic<bool> flooding = true;
    std::atomic<long> sent = 0;
    std::atomic<std::size_t> mostPartials = 0;
    std::atomic<int> mostBuffers = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            TRawUdp socket;
            std::mt19937 random(static_cast<unsigned>(s + 1));
            // The sender number in the top byte keeps each sender's forged sequences apart from
            // those of the others.
            std::uint32_t sequence = static_cast<std::uint32_t>(s) << 24U;
            for (int i = 0; i < kMaxDatagramsPerSender && flooding.load(); ++i) {
                if (socket.SendTo(kLoopback, port, NextDatagram(random, sequence))) {
                    ++sent;
                }
                // Pausing 1 ms after every 64 datagrams bounds each sender's rate.
                if (i % 64 == 63) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    const auto floodEnds = std::chrono::steady_clock::now() + kFloodTime;
    int answeredDuringFlood = 0;
    unsigned seed = 0;
    while (std::chrono::steady_clock::now() < floodEnds) {
        if (ask(++seed, 200)) {
            ++answeredDuringFlood;
        }
        // Peaks are sampled only between requests, so they are lower bounds of what the pools
        // reached.
        mostPartials = std::max(mostPartials.load(), target.PartialMessageCount());
        mostBuffers = std::max(mostBuffers.load(), target.BuffersInUse());
    }
    flooding = false;
    for (auto& sender : senders) {
        sender.join();
    }

    RecordProperty("sent", std::to_string(sent.load()));
    RecordProperty("handled", std::to_string(handled.load()));
    RecordProperty("answeredDuringFlood", std::to_string(answeredDuringFlood));
    EXPECT_GT(sent.load(), 1000);
    EXPECT_GT(handled.load(), 0);
    EXPECT_GT(dataFrames.load(), 0);
    EXPECT_GT(answeredDuringFlood, 0);
    // Peaks must stay within the configured limits, and some partial messages must have been held,
    // which shows that the forged fragments reached assembly.
    EXPECT_LE(mostPartials.load(), target.MaxPartialMessages());
    EXPECT_GT(mostPartials.load(), 0U);
    EXPECT_LE(mostBuffers.load(), target.MaxBufferCount());
    // Once the flood is over, every buffer is back in the pool and requests are answered at once.
    EXPECT_TRUE(WaitUntil([&] { return target.BuffersInUse() == 0; }));
    // The socket's own buffer may still hold the flood's tail; once that is read, all is answered.
    unsigned drainSeed = 20000;
    EXPECT_TRUE(WaitUntil([&] { return ask(++drainSeed, 500); }, std::chrono::seconds(20)));
    int answeredAfter = 0;
    for (int i = 0; i < 20; ++i) {
        answeredAfter += ask(10000 + static_cast<unsigned>(i), 2000) ? 1 : 0;
    }
    EXPECT_EQ(answeredAfter, 20);
    // Requests that timed out during the flood must have left the pending table as well.
    EXPECT_EQ(asker.PendingRequestCount(), 0U);
    const std::lock_guard<std::mutex> guard(errorLock);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace
} // namespace ravix::test
