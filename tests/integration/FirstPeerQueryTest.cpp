// The first peer-list query of a link added before the session knows the
// service's servers, against the real ravixd and a real sharing ravix-get:
// it goes out once the session knows the server of the group, instead of
// counting as sent and waiting for an answer that cannot come.

#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "session/SessionTestSupport.h"
#include "support/ChildProcess.h"
#include "support/NetPorts.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/UniqueFd.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The registration server as one client sees it: datagrams to Port() reach
// the service, and its answers come back, once Open() was called; before,
// they are dropped, as by a service that is not reachable yet.
class TGatedRelay {
public:
    explicit TGatedRelay(std::uint16_t target) : target_(target) {
        const sockaddr_in address = Loopback(port_);
        if (::bind(front_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("the relay cannot bind its port");
        }
        thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }

    std::uint16_t Port() const { return port_; }
    void Open() { open_ = true; }

private:
    void Run(const std::stop_token& stop) {
        std::vector<char> buffer(65536);
        sockaddr_in client{};
        while (!stop.stop_requested()) {
            pollfd waits[2] = {{front_.Get(), POLLIN, 0}, {back_.Get(), POLLIN, 0}};
            if (::poll(waits, 2, 50) <= 0) {
                continue;
            }
            if ((waits[0].revents & POLLIN) != 0) {
                socklen_t length = sizeof client;
                const ssize_t got = ::recvfrom(front_.Get(), buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&client), &length);
                if (got > 0 && open_) {
                    const sockaddr_in service = Loopback(target_);
                    ::sendto(back_.Get(), buffer.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<const sockaddr*>(&service), sizeof service);
                }
            }
            if ((waits[1].revents & POLLIN) != 0) {
                const ssize_t got = ::recv(back_.Get(), buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    ::sendto(front_.Get(), buffer.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<const sockaddr*>(&client), sizeof client);
                }
            }
        }
    }

    std::uint16_t target_;
    std::uint16_t port_ = FreeUdpPort();
    TUniqueFd front_{::socket(AF_INET, SOCK_DGRAM, 0)};
    TUniqueFd back_{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::atomic<bool> open_{false};
    std::jthread thread_;
};

TEST(FirstPeerQueryTest, ALinkAddedWhileTheServiceIsUnknownIsAskedForOnceItIsKnown) {
    TAppSandbox root;
    TRavixdServer service;
    service.Config().UdpPort = FreeUdpPort();
    ASSERT_TRUE(service.Start());
    const std::string address = "127.0.0.1:" + std::to_string(service.Config().UdpPort);

    const fs::path file = root / "shared" / "movie.bin";
    fs::create_directories(file.parent_path());
    const std::vector<std::byte> content = MakePatternFile(file, 1024 * 1024 + 321, 17);
    TChildProcess sharer({RAVIX_GET_BINARY, "--data-dir", (root / "sharer").string(), "--service", address,
                          "--share", file.string()},
                         root / "sharer.log");
    ASSERT_TRUE(WaitUntil([&] { return sharer.LogText().find(": announced, ") != std::string::npos; }, 90s))
        << sharer.LogText();
    // Out of reach while the link is added: the downloader's session knows no
    // server of any group then, so its first query finds nowhere to go.
    TGatedRelay relay(service.Config().UdpPort);

    TDMOptions options;
    options.StartKeepAlive = false;
    options.SessionTimings = FastTimings();
    auto dm = std::make_unique<TDM>(options);
    dm->SysParam().DefaultPort = FreeUdpPort();
    dm->SysParam().DownDir = (root / "down").string();
    dm->SetServiceAddress("127.0.0.1", relay.Port());
    // An unanswered query is asked again only after ten minutes: only a query
    // really sent once the server is known brings the peer in time.
    dm->TaskManager().Tuning.IndexAnswerWait = 600000;
    dm->StartEngine();
    const TSHA1Digest digest =
        SHA1String(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    TDownTaskParam link;
    link.SourceUrl =
        "ravix://|file|movie.bin|" + std::to_string(content.size()) + "|" + DigestToHex(digest) + "|/";
    TDownTask* task = nullptr;
    ASSERT_TRUE(dm->CreateDownTask(link, false, true, &task));
    ASSERT_NE(task, nullptr);
    ASSERT_FALSE(AppState().OnlineFlag.load());
    // Queries tried meanwhile went nowhere.
    std::this_thread::sleep_for(1s);

    relay.Open();
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 60s)) << service.Diagnostics();
    const fs::path target = root / "down" / "movie.bin";
    EXPECT_TRUE(PollUntil([&] { return fs::exists(target); }, 90s))
        << "no peer list arrived\n"
        << sharer.LogText() << service.Diagnostics();
    EXPECT_EQ(ReadFileBytes(target), content);
    dm.reset();
    ::kill(sharer.Pid(), SIGINT);
}

} // namespace
} // namespace ravix::test
