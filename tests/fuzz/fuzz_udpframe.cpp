// Received datagrams through the client's frame processing: unscrambling,
// checks, reassembly, reply matching and delivery, on arbitrary bytes and on
// frames sealed with arbitrary headers (random bytes almost never carry a
// right checksum). Reassembly also runs alone on a clock the input drives.

#include "FuzzRecords.h"
#include "core/CmdConstUnit.h"
#include "core/Encrypt.h"
#include "net/FrameAssembler.h"
#include "net/UDPClientClass.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ravix;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A loopback port nobody reads: immediate replies go there.
std::uint16_t SinkPort(int& fd) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so bind takes a free port from the kernel, which getsockname then
    // reports.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind and getsockname take a generic sockaddr, so the address is copied in and out rather
    // than pointer-cast.
    sockaddr address{};
    std::memcpy(&address, &local, sizeof local);
    socklen_t length = sizeof local;
    if (fd < 0 || ::bind(fd, &address, sizeof local) != 0 || ::getsockname(fd, &address, &length) != 0) {
        std::abort();
    }
    std::memcpy(&local, &address, sizeof local);
    return ntohs(local.sin_port);
}

struct TTarget {
    TTarget() {
        sinkPort = SinkPort(sinkFd);
        otherSinkPort = SinkPort(otherSinkFd);
        int probe = -1;
        // The probe is closed at once, so replies sent to the client's default port reach no
        // socket.
        client.SetDefaultPort(SinkPort(probe));
        ::close(probe);
        client.SetWorkThreadCount(1);
        // Every delivered message must be 1 to kMessageCapacity bytes; its byte sum then decides
        // whether to reply at once.
        client.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& data) {
            Check(data.DataLength >= 1 &&
                  data.DataLength <= static_cast<int>(TFrameAssembler::kMessageCapacity));
            unsigned sum = 0;
            for (int i = 0; i < data.DataLength; ++i) {
                sum += std::to_integer<unsigned>(data.Data[i]);
            }
            // Sometimes answer at once, with lengths up to and beyond the reply buffer.
            if (sum % 7 == 0) {
                // Example: a sum of 14 passes 14 % 7 == 0 and sets ReplyLength to 1834 modulo
                // kReplyBufferSize + 64, which can exceed the buffer.
                data.ReplyLength = static_cast<int>((sum * 131) % (TUDPWorkThread::kReplyBufferSize + 64));
            }
        };
        client.SetActive(true);
    }
    ~TTarget() {
        client.SetActive(false);
        ::close(sinkFd);
        ::close(otherSinkFd);
    }
    TTarget(const TTarget&) = delete;
    TTarget& operator=(const TTarget&) = delete;

    int sinkFd = -1;
    std::uint16_t sinkPort = 0;
    // A second sender, so that messages from two peers interleave.
    int otherSinkFd = -1;
    std::uint16_t otherSinkPort = 0;
    TUDPClient client;
    TFrameAssembler assembler{16};
    std::vector<std::byte> message = std::vector<std::byte>(TFrameAssembler::kMessageCapacity);
    TFrameAssembler::TClock::time_point now = TFrameAssembler::TClock::now();
};

// One target serves every input, so client and assembler state carries from one input to the next.
TTarget& Target() {
    static TTarget target;
    return target;
}

// Makes a record pass the client's frame checks: kind byte, optionally its own user id at offset 6
// with the request flag, a fragment count and index, then the checksum.
void Seal(std::span<std::byte> datagram, std::uint8_t control, std::uint32_t ownUserID) {
    if (datagram.size() <= kCmdFrameHeaderSize) {
        return;
    }
    datagram[0] = std::byte{kFrameKindCmd};
    if ((control & 0x02U) != 0) {
        std::memcpy(datagram.data() + 6, &ownUserID, 4); // little-endian host
        datagram[1] |= std::byte{kFrameFlagRequest};
    }
    if ((control & 0x04U) != 0) {
        // Example: byte 14 = 20 gives count 1 + 20 % 8 = 5, and byte 15 = 13 becomes 13 % 5 = 3,
        // below the count.
        const auto count = static_cast<std::uint8_t>(1 + std::to_integer<unsigned>(datagram[14]) % 8);
        datagram[14] = std::byte{count};
        datagram[15] = static_cast<std::byte>(std::to_integer<unsigned>(datagram[15]) % count);
    }
    const std::uint32_t sum = ScrambleFrame(datagram.subspan(kCmdFrameScrambledOffset));
    // The sum ScrambleFrame returns is stored low byte first in bytes 2 to 5.
    for (std::size_t i = 0; i < 4; ++i) {
        datagram[2 + i] = static_cast<std::byte>((sum >> (8 * i)) & 0xFFU);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TTarget& target = Target();
    std::span<const std::uint8_t> input(data, size);
    std::uint8_t control = 0;
    std::vector<std::byte> datagram;
    // Bit 0 seals, bits 1 and 2 shape the seal, bit 3 picks the sender port, and bits 4 to 7
    // advance the clock by 0 to 15 seconds.
    while (ravix::test::NextFuzzRecord(input, control, datagram)) {

        if ((control & 0x01U) != 0) {
            Seal(datagram, control, target.client.UserID());
        }
        const std::uint16_t port = (control & 0x08U) != 0 ? target.sinkPort : target.otherSinkPort;
        target.client.ProcessDatagramForTest(datagram, htonl(INADDR_LOOPBACK), port);

        // The assembler alone, with time moving by whole seconds.
        target.now += std::chrono::seconds(control >> 4U);
        // Fields are read after sealing: count at 14, index at 15, sequence at 10 to 13; sequence
        // % 4 leaves four keys per port, so records often meet in one partial.
        if (datagram.size() > kCmdFrameHeaderSize) {
            const auto count = std::to_integer<std::uint8_t>(datagram[14]);
            const auto index = std::to_integer<std::uint8_t>(datagram[15]);
            std::uint32_t sequence = 0;
            std::memcpy(&sequence, datagram.data() + 10, 4);
            const std::size_t delivered = target.assembler.Add(
                {1, sequence % 4, 1, port}, count, index, std::span(datagram).subspan(kCmdFrameHeaderSize),
                target.now, target.message);
            // The last fragment must hold 1 to kMaxFragmentPayload bytes: with count 3, a
            // delivered length exceeds 2 * kMaxFragmentPayload and stays within 3 times it.
            Check(delivered == 0 || (delivered > (count - 1U) * kMaxFragmentPayload &&
                                     delivered <= count * kMaxFragmentPayload));
            // However many partials the records open, no more than MaxPartials may be held.
            Check(target.assembler.PartialCount() <= target.assembler.MaxPartials());
        }
    }
    return 0;
}
