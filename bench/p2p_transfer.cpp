// One side of a peer-to-peer transfer on loopback, for bench/bench_p2p.sh,
// and the loopback UDP limit it is compared with. Each side is a task manager
// behind a UDP client, wired as the program wires them, in its own process so
// that the CPU time of each side is its own:
//
//   ravix_p2p_transfer udp-limit SECONDS
//   ravix_p2p_transfer seed FILE SHA1          serves FILE until stdin closes
//   ravix_p2p_transfer fetch PORT SHA1 SIZE DIR
//
// The fetching side names the seeder through a peer list from an index
// server of its own (a third UDP client), so that the whole peer path runs:
// peer list, file query and answer, piece requests, data, verification.

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "net/UDPClientClass.h"
#include "platform/TextCodec.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ravix;
using TClock = std::chrono::steady_clock;

// The user ids of the three UDP clients. The index reply in Fetch names the seeder by kSeederId,
// so both processes must agree on it.
constexpr std::uint32_t kSeederId = 5001;
constexpr std::uint32_t kFetcherId = 5002;
constexpr std::uint32_t kIndexId = 5003;
// The size of every udp-limit datagram. It is also the factor that turns datagrams per second into
// MB/s in the printed line.
constexpr std::size_t kLimitDatagram = 1060;
// The reference receiver's buffer: room for the bursts of a sender at full speed.
constexpr int kSocketBuffer = 4 << 20;

// Already in network byte order. It is stored straight into s_addr and handed to the clients and
// the peer list as an IP.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// User plus system time of the whole process, all threads included. The difference of two calls is
// the CPU cost of this side of the transfer.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname and
// closes the socket. Returns 0 if any step fails.
std::uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    sockaddr raw{};
    // The address goes through a plain sockaddr for bind and getsockname, and is copied back
    // before the port is read.
    std::memcpy(&raw, &address, sizeof address);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, &raw, sizeof address) == 0 && ::getsockname(fd, &raw, &length) == 0) {
        std::memcpy(&address, &raw, sizeof address);
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Accepts exactly 2 hex characters per digest byte and anything else returns nullopt. Each pair is
// read in base 16, e.g. "0a" gives 10. A pair that stoul cannot parse throws, and main reports it.
std::optional<TSHA1Digest> ParseDigest(const std::string& hex) {
    TSHA1Digest digest{};
    if (hex.size() != 2 * digest.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

// Reads the command code as a little-endian word from the first two bytes, e.g. 0x34 0x12 gives
// 0x1234. The caller must supply at least two bytes.
std::uint16_t CodeOf(std::span<const std::byte> payload) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[0]) |
                                      (std::to_integer<unsigned>(payload[1]) << 8U));
}

// A UDP client on loopback that hands commands and data to `manager`, and a
// manager that sends through it, as the data module wires them.
void Wire(TUDPClient& client, TTaskManager& manager, std::uint32_t userId) {
    client.SetUserID(userId);
    client.OnUDPClientRead = [&manager](TUDPWorkThread&, TRecvData& data) {
        const std::span<const std::byte> payload(data.Data, static_cast<std::size_t>(data.DataLength));
        // Datagrams shorter than 4 bytes never reach the manager.
        if (payload.size() >= 4) {
            manager.ProcessPeerCommand(CodeOf(payload), data.PeerPort, data.PeerIP, payload);
        }
    };
    client.OnUDPClientInline = [](std::span<const std::byte> payload) {
        return TTaskManager::HandledWithoutWaiting(payload);
    };
    client.OnUDPClientFTPData = [&manager](TUDP&, std::span<const std::byte> body, std::uint32_t ip,
                                           std::uint16_t port) { manager.ProcessPeerData(body, ip, port); };
    client.OnUDPClientError = [](TUDPClient&, const std::string& text) {
        std::cerr << "udp: " << text << '\n';
    };
    // Encrypted buffers go through Send with the client's next sequence number and this side's
    // user id. The others go out raw.
    manager.OnUDPSendBuffer = [&client, userId](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                                std::span<const std::byte> buffer, bool encrypt) {
        return encrypt ? client.Send(ip, port, buffer, client.NextSequence(), userId)
                       : client.SendRaw(ip, port, nullptr, buffer);
    };
    // Batches of frames are always sent raw.
    manager.OnUDPSendBatch = [&client](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                       std::span<const std::span<const std::byte>> frames) {
        return client.SendRawBatch(ip, port, nullptr, frames);
    };
    manager.OnLogInfoOutput = [](TTaskManager&, const std::string& text) {
        std::cerr << "engine: " << text << '\n';
    };
    client.SetBindIP(kLoopback);
    // The port must be chosen before SetActive. DefaultPort() is read back below for the self info
    // and, in Seed, for the PORT line.
    client.SetDefaultPort(FreeUdpPort());
    client.SetActive(true);
    TSelfInfo self;
    self.UserId = userId;
    // Not this machine's address: the engine's own-address shortcut stays out of the way.
    self.FirstIp = htonl(0x0A000001U);
    // Unlike FirstIp, the port is the one actually bound, so peers that learn it can reach this
    // client.
    self.FirstPort = static_cast<std::uint16_t>(client.DefaultPort());
    self.NatType = 0;
    manager.SetSelfInfo(self);
}

// What the sender of `seconds` of datagrams got across, in datagrams per second.
int UdpLimit(double seconds) {
    // The main thread sends in bursts while a reader thread counts arrivals. The rate is the
    // datagrams received divided by the sending time only.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::uint16_t port = FreeUdpPort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    address.sin_port = htons(port);
    sockaddr raw{};
    std::memcpy(&raw, &address, sizeof address);
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    // Connecting the sender fixes its destination, so plain send works in the loop. A failure
    // prints the error and returns 1.
    if (::bind(receiver, &raw, sizeof address) != 0 || ::connect(sender, &raw, sizeof address) != 0) {
        std::perror("udp-limit");
        return 1;
    }
    // The 200 ms receive timeout lets the reader see the stop flag even when no datagram arrives.
    const timeval wait{0, 200000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::vector<std::byte> buffer(2048);
        while (!stop.load()) {
            // A timed-out recv returns -1 and is not counted.
            if (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
                received.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    const std::vector<std::byte> datagram(kLimitDatagram, std::byte{0x5A});
    const auto start = TClock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::uint64_t sent = 0;
    while (TClock::now() < end) {
        // The clock is read only once per 64 sends. Failed sends are left out of the sent count.
        for (int i = 0; i < 64; ++i) {
            if (::send(sender, datagram.data(), datagram.size(), 0) > 0) {
                ++sent;
            }
        }
    }
    // Elapsed time is taken before the drain pause, so the pause does not lower the rate.
    const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
    // The 300 ms pause lets the reader collect datagrams still queued before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    reader.join();
    ::close(sender);
    ::close(receiver);
    // For example, 1,000,000 datagrams received over 2.0 s give 500000 per second, and 500000 ×
    // 1060 / 1e6 = 530 MB/s.
    const double rate = static_cast<double>(received.load()) / elapsed;
    std::printf("udp-limit datagrams/s %.0f MB/s %.1f sent/s %.0f\n", rate, rate * kLimitDatagram / 1e6,
                static_cast<double>(sent) / elapsed);
    return 0;
}

int Seed(const std::string& file, const TSHA1Digest& digest) {
    // file_size throws if FILE is missing, and main turns that into exit status 1.
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    TUDPClient client;
    TTaskManager manager;
    manager.ReadyReadBlockSize = 256;
    // Only the digest given on the command line is answered. For any other digest, name and found
    // are left as they came.
    manager.OnLocateFile = [&](TTaskManager&, const TSHA1Digest& asked, std::string& name,
                               std::int64_t& found) {
        if (SameDigest(asked, digest)) {
            name = file;
            found = size;
        }
    };
    // Wire comes after the manager's own callbacks are set and before SetActive.
    Wire(client, manager, kSeederId);
    manager.SetActive(true);
    // The calling script reads this line to learn the seeder's port. The flush pushes it through
    // the pipe at once.
    std::printf("PORT %d\n", client.DefaultPort());
    std::fflush(stdout);
    const double cpuStart = CpuSeconds();
    std::string line;
    // The lines are thrown away. Only the end of stdin ends the seeding.
    while (std::getline(std::cin, line)) {
    }
    // CPU time counts from after start-up until stdin closes.
    const double cpu = CpuSeconds() - cpuStart;
    manager.SetActive(false);
    client.SetActive(false);
    std::printf("seed-cpu %.3f\n", cpu);
    return 0;
}

int Fetch(std::uint16_t seederPort, const TSHA1Digest& digest, std::int64_t size, const std::string& dir) {
    // This third client plays the index server. It answers every peer-list query with one entry
    // that points at the seeder.
    TUDPClient index;
    index.SetUserID(kIndexId);
    index.SetBindIP(kLoopback);
    index.SetDefaultPort(FreeUdpPort());
    index.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        const std::span<const std::byte> query(data.Data, static_cast<std::size_t>(data.DataLength));
        // A query must hold at least 29 bytes, so that the 20 bytes at offset 9 exist before they
        // are echoed back.
        if (query.size() < 29 || CodeOf(query) != CMD_PEER_LIST_QUERY) {
            return;
        }
        // 25 bytes of header (two words, the echoed 20-byte hash and one byte) plus one 29-byte
        // entry. The writes below fill exactly 54 bytes.
        std::array<std::byte, 25 + 29> list{};
        TCmdStream stream;
        stream.InitWrite(list);
        stream.WriteWord(CMD_PEER_LIST);
        stream.WriteWord(0);
        stream.WriteBuffer(query.subspan(9, 20));
        stream.WriteByte(0);
        // The entry begins with the seeder's id, loopback address and port. Every other field of
        // the entry is zero.
        stream.WriteCardinal(kSeederId);
        stream.WriteCardinal(kLoopback);
        stream.WriteWord(seederPort);
        stream.WriteCardinal(0);
        stream.WriteWord(0);
        stream.WriteCardinal(0);
        stream.WriteCardinal(0);
        stream.WriteWord(0);
        stream.WriteWord(0);
        stream.WriteByte(0);
        index.Send(data.PeerIP, data.PeerPort, list);
    };
    index.SetActive(true);

    TUDPClient client;
    TTaskManager manager;
    Wire(client, manager, kFetcherId);
    // Whatever address is asked about, the manager is sent to this index client on loopback. That
    // is how the fetch finds its peer list here.
    manager.OnGetCmdAddr = [&](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t& ip,
                               std::uint16_t& port) {
        ip = kLoopback;
        port = static_cast<std::uint16_t>(index.DefaultPort());
        return true;
    };
    // The manager keeps its download list inside DIR.
    manager.SetDownListFileName((std::filesystem::path(dir) / "downlist.dat").string());
    manager.SetActive(true);

    TDownTaskParam param;
    param.FileHash = digest;
    param.FileSize = size;
    param.FileName = "fetched.bin";
    param.DestFileName = (std::filesystem::path(dir) / "fetched.bin").string();
    // CPU time and the clock both start just before the task is added, so the set-up of the
    // clients is left out.
    const double cpuStart = CpuSeconds();
    const auto start = TClock::now();
    TDownTask* task = manager.AddDownTask(param);
    // A refused task exits with status 1.
    if (task == nullptr) {
        std::fprintf(stderr, "fetch: the task was refused\n");
        return 1;
    }
    // The transfer ends with the last piece; verification (a whole-file SHA-1) follows.
    std::optional<double> transferred;
    // A transfer that has neither completed nor failed gives up after 10 minutes.
    const auto deadline = start + std::chrono::minutes(10);
    while (TClock::now() < deadline) {
        const TTaskState state = task->State();
        // The transfer time is recorded once, at the first 2 ms poll that finds the task Verifying
        // or Completed.
        if (!transferred && (state == TTaskState::Verifying || state == TTaskState::Completed)) {
            transferred = std::chrono::duration<double>(TClock::now() - start).count();
        }
        // Completed is not enough to stop: DoneFlag must also be set. Failed stops the wait as
        // well.
        if ((state == TTaskState::Completed && task->DoneFlag()) || state == TTaskState::Failed) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double total = std::chrono::duration<double>(TClock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    const bool done = task->State() == TTaskState::Completed && task->DoneFlag();
    const std::int64_t peerBytes = task->PeerBytes();
    // The drop count is read while the client is still active.
    const std::uint64_t drops = client.DroppedDatagramCount();
    manager.SetActive(false);
    client.SetActive(false);
    index.SetActive(false);
    if (!done) {
        std::fprintf(stderr, "fetch: not finished (%s) after %.1f s, %lld bytes from the peer\n",
                     TaskStateText(task->State()), total, static_cast<long long>(peerBytes));
        return 1;
    }
    // If Verifying or Completed was never seen during a poll, the transfer time falls back to the
    // total time.
    std::printf("fetch-transfer %.3f fetch-total %.3f fetch-cpu %.3f peer-bytes %lld drops %llu\n",
                transferred.value_or(total), total, cpu, static_cast<long long>(peerBytes),
                static_cast<unsigned long long>(drops));
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: ravix_p2p_transfer udp-limit SECONDS\n"
                         "       ravix_p2p_transfer seed FILE SHA1\n"
                         "       ravix_p2p_transfer fetch PORT SHA1 SIZE DIR\n");
    return 2;
}

} // namespace

// The mode is picked by its name and its exact argument count; any other shape prints the usage
// and returns 2.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "udp-limit") {
            // stod, stoi and stoll throw on text that is not a number. The catch below reports it
            // and returns 1.
            return UdpLimit(std::stod(args[1]));
        }
        if (args.size() == 3 && args[0] == "seed") {
            const auto digest = ParseDigest(args[2]);
            return digest ? Seed(args[1], *digest) : Usage();
        }
        if (args.size() == 5 && args[0] == "fetch") {
            const auto digest = ParseDigest(args[2]);
            return digest ? Fetch(static_cast<std::uint16_t>(std::stoi(args[1])), *digest,
                                  std::stoll(args[3]), args[4])
                          : Usage();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ravix_p2p_transfer: %s\n", error.what());
        return 1;
    }
    return Usage();
}
