// ravixd_load: answers per second of ravixd's group-0 and group-1 services
// under a mix of keep-alives (80 %), announcements (10 %) and peer-list
// queries (10 %) from many logged-in clients.
//
//   ravixd_load [--backend sqlite|redis] [--redis-port N] [--mode inprocess|udp]
//               [--clients N] [--seconds S] [--sockets N] [--window N]
//
// inprocess: one thread hands the messages straight to the services (the cost
// of an answer on one core, without the network). udp: the services run as in
// ravixd, on their own UDP port and work threads; the generator sends sealed
// frames from many client ports with at most --window unanswered at a time
// and counts the datagrams that come back; it also reports the answers per
// CPU second of the services alone (the process's CPU time less the
// generator's two threads'), since the generator shares the machine.

#include "core/CmdConstUnit.h"
#include "net/CmdFrame.h"
#include "server/IndexService.h"
#include "server/RedisStateStore.h"
#include "server/SessionService.h"
#include "server/SqliteStateStore.h"
#include "session/SessionMessages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ravix;
using TBytes = std::vector<std::byte>;
using TClock = std::chrono::steady_clock;

// Used unchanged as s_addr for every socket and as the client IP given to the services, so both
// paths see the same value.
constexpr std::uint32_t kIP = 0x0100007F;
// During log-in each client announces 5 files from a pool of 500 hashes. With 2000 clients that
// makes 10000 announcements, 20 per file.
constexpr int kFilesPerClient = 5;
constexpr int kFilePool = 500;

// The defaults are used for any option not given on the command line.
struct TOptions {
    std::string Backend = "sqlite";
    std::uint16_t RedisPort = 6379;
    std::string Mode = "inprocess";
    int Clients = 2000;
    int Seconds = 5;
    int Sockets = 64;
    int Window = 256;
};

// The state that keeps one logged-in client valid: its login request, the session key from the
// reply and its port.
struct TClient {
    TLoginRequest Login;
    std::uint32_t SessionKey = 0;
    std::uint16_t Port = 0;
};

// Appends the value little-endian, e.g. a uint16_t 0x1234 becomes 0x34, 0x12. The unsigned view
// keeps the shifts defined for signed types.
template <typename T>
void Put(TBytes& bytes, T value) {
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    }
}

// The same index always gives the same hash. That lets the load queries reach the files announced
// during log-in.
TSHA1Digest File(int index) {
    return SHA1String("bench file " + std::to_string(index));
}

// Layout: code, a zero word, user id, request number, a byte of 1, session key and the 20 hash
// bytes, all little-endian.
TBytes Announcement(const TClient& client, std::uint32_t request, const TSHA1Digest& file) {
    TBytes bytes;
    Put<std::uint16_t>(bytes, CMD_ANNOUNCE_HASHES);
    Put<std::uint16_t>(bytes, 0);
    Put(bytes, client.Login.UserID);
    Put(bytes, request);
    Put<std::uint8_t>(bytes, 1);
    Put(bytes, client.SessionKey);
    for (const auto b : file) {
        bytes.push_back(static_cast<std::byte>(b));
    }
    return bytes;
}

// Layout: code, a zero word, user id, a zero byte, the 20 hash bytes and a zero 32-bit value.
TBytes PeerQuery(const TClient& client, const TSHA1Digest& file) {
    TBytes bytes;
    Put<std::uint16_t>(bytes, CMD_PEER_LIST_QUERY);
    Put<std::uint16_t>(bytes, 0);
    Put(bytes, client.Login.UserID);
    Put<std::uint8_t>(bytes, 0);
    for (const auto b : file) {
        bytes.push_back(static_cast<std::byte>(b));
    }
    Put<std::uint32_t>(bytes, 0);
    return bytes;
}

// One message of the mix: 0 keep-alive (a request), 1 announcement, 2 peer-list query.
struct TPick {
    int Kind = 0;
    TBytes Message;
    std::uint32_t UserID = 0;
};

// One random draw picks the client and another picks the kind: 0 to 7 is a keep-alive (80 %), 8 an
// announcement and 9 a peer-list query. A keep-alive copies the login request with the current
// session key.
TPick Pick(std::mt19937& random, std::vector<TClient>& clients) {
    auto& client = clients[random() % clients.size()];
    const auto roll = random() % 10;
    if (roll < 8) {
        auto request = client.Login;
        request.SessionKey = client.SessionKey;
        return {0, BuildKeepAliveRequest(request), client.Login.UserID};
    }
    const auto file = File(static_cast<int>(random() % kFilePool));
    if (roll == 8) {
        return {1, Announcement(client, static_cast<std::uint32_t>(random()), file), client.Login.UserID};
    }
    return {2, PeerQuery(client, file), client.Login.UserID};
}

// Registers, logs in and announces through Answer directly, in both modes. If the register reply
// cannot be parsed, the user id is 0. A failed or refused login ends the program.
std::vector<TClient> LogIn(TSessionService& service, TIndexService& index, int count) {
    std::vector<TClient> clients;
    for (int i = 0; i < count; ++i) {
        TClient client;
        // Each client gets its own port, from 20000 upward.
        client.Port = static_cast<std::uint16_t>(20000 + i);
        TRegisterRequest registration;
        registration.Build = 1135;
        registration.MachineID = SHA1String("bench machine " + std::to_string(i));
        const auto registered =
            ParseRegisterReply(service.Answer(BuildRegisterRequest(registration), true, kIP, client.Port));
        client.Login.UserID = registered ? registered->UserID : 0;
        client.Login.LocalIP = kIP;
        client.Login.LocalPort = client.Port;
        client.Login.Build = 1135;
        client.Login.MachineID = registration.MachineID;
        const auto reply =
            ParseLoginReply(service.Answer(BuildLoginRequest(client.Login), true, kIP, client.Port));
        if (!reply || reply->Status != kStatusAccepted) {
            std::fprintf(stderr, "log-in %d failed\n", i);
            std::exit(1);
        }
        client.SessionKey = reply->SessionKey;
        for (int f = 0; f < kFilesPerClient; ++f) {
            index.Answer(Announcement(client, 1, File((i * kFilesPerClient + f) % kFilePool)), kIP,
                         client.Port);
        }
        clients.push_back(client);
    }
    return clients;
}

// Messages are answered in batches of 256 between clock reads. A keep-alive counts 1 if its answer
// is not empty, and an index message adds the size() of index.Answer's result.
double RunInProcess(const TOptions& options, TSessionService& service, TIndexService& index,
                    std::vector<TClient>& clients) {
    std::mt19937 random(1);
    std::uint64_t answers = 0;
    const auto start = TClock::now();
    const auto end = start + std::chrono::seconds(options.Seconds);
    while (TClock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            auto pick = Pick(random, clients);
            // Every message is answered as if from clients[0]'s port. The user id inside the
            // message still varies with the pick.
            const auto& client = clients[0];
            if (pick.Kind == 0) {
                answers += service.Answer(pick.Message, true, kIP, client.Port).empty() ? 0 : 1;
            } else {
                answers += index.Answer(pick.Message, kIP, client.Port).size();
            }
        }
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    return static_cast<double>(answers) / seconds;
}

// RUSAGE_SELF gives the whole process, RUSAGE_THREAD only the calling thread.
double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// PerServiceCpuSecond stays 0 in inprocess mode, and main then leaves it out of the output.
struct TUdpResult {
    double Rate = 0;
    double PerServiceCpuSecond = 0;
};

// Each socket is non-blocking and bound to a kernel-chosen port. The main thread sends round-robin
// over them, and one receiver thread polls them all and counts the answers.
TUdpResult RunUdp(const TOptions& options, std::uint16_t servicePort, std::vector<TClient>& clients) {
    std::vector<int> sockets;
    for (int i = 0; i < options.Sockets; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = kIP;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            std::perror("socket");
            std::exit(1);
        }
        sockets.push_back(fd);
    }
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_addr.s_addr = kIP;
    service.sin_port = htons(servicePort);

    // outstanding rises on every successful send and falls on every datagram received. The sender
    // waits whenever it reaches --window.
    std::atomic<std::int64_t> outstanding = 0;
    std::atomic<std::uint64_t> answers = 0;
    std::atomic<bool> stop = false;
    double receiverCpu = 0;
    const double processCpuBefore = CpuSeconds(RUSAGE_SELF);
    // The main thread is the sender, so its own CPU time is bracketed here.
    const double senderCpuBefore = CpuSeconds(RUSAGE_THREAD);
    std::thread receiver([&] {
        std::vector<pollfd> fds;
        for (const int fd : sockets) {
            fds.push_back({fd, POLLIN, 0});
        }
        std::array<std::byte, 2048> buffer{};
        while (!stop.load()) {
            // With the 100 ms poll timeout, the thread sees the stop flag even when nothing
            // arrives.
            if (::poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (auto& p : fds) {
                if ((p.revents & POLLIN) == 0) {
                    continue;
                }
                // Drains each ready socket until a non-blocking recv finds nothing left.
                while (::recv(p.fd, buffer.data(), buffer.size(), 0) > 0) {
                    answers.fetch_add(1);
                    outstanding.fetch_sub(1);
                }
            }
        }
        // Written before the thread ends. The main thread reads it only after join.
        receiverCpu = CpuSeconds(RUSAGE_THREAD);
    });

    std::mt19937 random(2);
    std::uint32_t sequence = 1;
    std::array<std::byte, 1500> frame{};
    const auto start = TClock::now();
    const auto end = start + std::chrono::seconds(options.Seconds);
    auto lastProgress = TClock::now();
    std::uint64_t lastAnswers = 0;
    std::size_t next = 0;
    while (TClock::now() < end) {
        if (outstanding.load() >= options.Window) {
            // A lost datagram must not stall the window for good.
            if (answers.load() == lastAnswers &&
                TClock::now() - lastProgress > std::chrono::milliseconds(50)) {
                outstanding.store(0);
            }
            std::this_thread::yield();
            continue;
        }
        // Progress is tracked only while below the window. The stall test above measures 50 ms
        // from the last change of answers seen here.
        if (answers.load() != lastAnswers) {
            lastAnswers = answers.load();
            lastProgress = TClock::now();
        }
        auto pick = Pick(random, clients);
        TCmdFrameHeader header;
        // Only keep-alives carry the request flag.
        header.Flags = pick.Kind == 0 ? kFrameFlagRequest : 0;
        header.Sequence = sequence++;
        // The frame carries its sender's user id; 0 is the service's own and would read as a reply.
        header.UserID = pick.UserID;
        const std::size_t length = SealCmdFrame(frame, header, pick.Message);
        // Round-robin over the sockets, e.g. with 64 sockets message 65 leaves again from the
        // first one.
        const int fd = sockets[next++ % sockets.size()];
        if (::sendto(fd, frame.data(), length, 0, reinterpret_cast<sockaddr*>(&service), sizeof(service)) >
            0) {
            outstanding.fetch_add(1);
        }
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    // Answers that arrive after this read are not counted.
    const auto total = answers.load();
    const double senderCpu = CpuSeconds(RUSAGE_THREAD) - senderCpuBefore;
    stop = true;
    receiver.join();
    // For example, 12 s of process time less 3 s for the sender and 2 s for the receiver leaves 7
    // s for the services. 700000 answers then give 100000 per CPU second.
    const double serviceCpu = CpuSeconds(RUSAGE_SELF) - processCpuBefore - senderCpu - receiverCpu;
    for (const int fd : sockets) {
        ::close(fd);
    }
    // A service CPU time of zero or less reports 0 instead of dividing.
    return {static_cast<double>(total) / seconds,
            serviceCpu > 0 ? static_cast<double>(total) / serviceCpu : 0};
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    // Options are read as name and value pairs; a lone trailing argument is ignored. An unknown
    // name ends the program with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--backend") {
            options.Backend = value;
        } else if (name == "--redis-port") {
            options.RedisPort = static_cast<std::uint16_t>(std::stoi(value));
        } else if (name == "--mode") {
            options.Mode = value;
        } else if (name == "--clients") {
            options.Clients = std::stoi(value);
        } else if (name == "--seconds") {
            options.Seconds = std::stoi(value);
        } else if (name == "--sockets") {
            options.Sockets = std::stoi(value);
        } else if (name == "--window") {
            options.Window = std::stoi(value);
        } else {
            std::fprintf(stderr, "ravixd_load: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    // A folder per process id holds the SQLite state. It is removed once the services are gone.
    const auto folder =
        std::filesystem::temp_directory_path() / ("ravixd_load." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::shared_ptr<TStateStore> store;
    if (options.Backend == "redis") {
        store = std::make_shared<TRedisStateStore>("127.0.0.1", options.RedisPort);
    } else {
        store = std::make_shared<TSqliteStateStore>(folder / "state.sqlite");
    }
    TSessionConfig config;
    config.Port = 47100;
    config.RegistrationBurst = 60000;
    config.RegistrationsPerMinute = 10'000'000;
    TUdpResult result;
    {
        TSessionService service(config, store);
        TIndexService index(service);
        // Only udp mode starts the UDP port, and it does so before log-in. Log-in itself always
        // goes through Answer.
        if (options.Mode == "udp") {
            service.Start();
        }
        auto clients = LogIn(service, index, options.Clients);
        if (options.Mode == "udp") {
            result = RunUdp(options, service.Port(), clients);
        } else {
            result.Rate = RunInProcess(options, service, index, clients);
        }
        service.Stop();
    }
    std::filesystem::remove_all(folder);
    std::printf("%s %s: %.0f responses/s", options.Backend.c_str(), options.Mode.c_str(), result.Rate);
    if (result.PerServiceCpuSecond > 0) {
        std::printf(", %.0f per CPU second of the services", result.PerServiceCpuSecond);
    }
    std::printf(" (%d clients, 80%% keep-alives, 10%% announcements, 10%% peer lists)\n", options.Clients);
    return 0;
}
