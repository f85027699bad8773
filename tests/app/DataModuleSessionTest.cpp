// The data module's server session against the real ravixd on loopback:
// registration, log-in and keep-alives with the process's online state and
// messages, the service going away and coming back, notices and pings from
// addresses that are no group-0 server, the SOCKS5 choice, and the silence of
// a data module without a configured service.

#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/UniqueFd.h"
#include "engine/TaskManager.h"
#include "net/UDPClientClass.h"
#include "platform/AppPaths.h"
#include "platform/PlatformTestSupport.h"
#include "session/ServerAddrManager.h"
#include "session/SessionMessages.h"
#include "session/SessionTestSupport.h"
#include "support/DanteServer.h"
#include "support/NetPorts.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SessionJson(const std::vector<std::string>& servers = {}) {
    std::string json = R"({"session": {"registration_version": 1, "server_list_version": 1)";
    if (!servers.empty()) {
        json += R"(, "servers": [)";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            json += (i == 0 ? "\"" : ", \"") + servers[i] + "\"";
        }
        json += "]";
    }
    return json + "}}";
}

// What the data module said through the message queue, taken as it comes.
class TMessageLog {
public:
    void Drain() {
        while (const auto message = AppMessages().TryTake()) {
            messages_.push_back(*message);
        }
    }
    int Count(std::uint32_t id, std::int64_t wParam = -1) {
        Drain();
        int count = 0;
        for (const TAppMessage& message : messages_) {
            count += message.Id == id && (wParam < 0 || message.WParam == wParam) ? 1 : 0;
        }
        return count;
    }

private:
    std::vector<TAppMessage> messages_;
};

class DataModuleSessionTest : public testing::Test {
protected:
    DataModuleSessionTest() { server_.Config().UdpPort = FreeUdpPort(); }
    ~DataModuleSessionTest() override { dm_.reset(); }

    fs::path Data() const { return root_.Data(); }
    std::uint16_t ServicePort() { return server_.Config().UdpPort; }

    // A data module whose StartEngine runs here and hands the session to its thread.
    TDM& Start(bool withService, TGetProxyEvent getProxy = {}) {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.SessionTimings = FastTimings();
        TDMHooks hooks;
        hooks.GetProxy = std::move(getProxy);
        dm_ = std::make_unique<TDM>(options, std::move(hooks));
        dm_->SysParam().DefaultPort = FreeUdpPort();
        if (withService) {
            dm_->SetServiceAddress("localhost", ServicePort());
        }
        dm_->StartEngine();
        return *dm_;
    }

    TAppSandbox root_;
    TRavixdServer server_;
    std::unique_ptr<TDM> dm_;
    TMessageLog log_;
};

TEST_F(DataModuleSessionTest, RegistersLogsInKeepsAliveAndLogsOutWhenDestroyed) {
    server_.Config().ExtraJson = SessionJson();
    ASSERT_TRUE(server_.Start());
    TDM& dm = Start(true);
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s)) << server_.Diagnostics();
    const std::uint32_t userID = dm.SysParam().UID;
    ASSERT_NE(userID, 0U);
    ASSERT_NE(dm.ClientSession(), nullptr);
    EXPECT_EQ(dm.ClientSession()->UserID(), userID);
    EXPECT_EQ(dm.SysParam().RIP.Get(), "127.0.0.1");
    // The user id reached the registry file at once, not only at shutdown.
    char uidText[32];
    std::snprintf(uidText, sizeof uidText, "UID=dword:%08x", userID);
    EXPECT_NE(ReadBytes(Data() / "Registry.ini").find(uidText), std::string::npos);
    // The bound port is what the next start tries first.
    EXPECT_EQ(dm.SysParam().DefaultPort, dm.UDPClient().DefaultPort());
    ASSERT_NE(dm.AddrManager(), nullptr);
    EXPECT_TRUE(dm.AddrManager()->IsGroupServer(0, kLoopbackIP, ServicePort()));

    // Log-in and every keep-alive announce the versions; the ping after the
    // log-in was answered, so the service's NAT verdict arrived.
    EXPECT_TRUE(PollUntil([&] { return log_.Count(WM_SERVER_VERSIONS) >= 3; }, 20s));
    EXPECT_TRUE(PollUntil([&] { return log_.Count(WM_NET_STATE, 0) >= 1; }, 20s));
    EXPECT_TRUE(AppState().OnlineFlag.load());
    // The engine carries the session's identity.
    dm.ApplySettings();
    EXPECT_EQ(dm.TaskManager().SelfInfo().UserId, userID);
    EXPECT_EQ(dm.TaskManager().SelfInfo().CmdServerPort, ServicePort());
    EXPECT_EQ(dm.TaskManager().SelfInfo().NatType, dm.ClientSession()->SysInfo().NATType());

    dm_.reset();
    EXPECT_FALSE(AppState().OnlineFlag.load());
    // The log-out reached the service.
    const std::string loggedOut = "user " + std::to_string(userID) + " logged out";
    EXPECT_TRUE(PollUntil([&] { return server_.LogText().find(loggedOut) != std::string::npos; }))
        << server_.Diagnostics();
}

// The desktop's way: the keep-alive thread runs StartEngine, the session's
// steps and the loop, on the settings as the data module found them.
TEST_F(DataModuleSessionTest, TheKeepAliveThreadStartsTheEngineAndTheSession) {
    server_.Config().ExtraJson = SessionJson();
    ASSERT_TRUE(server_.Start());
    {
        TSystemParam settings(Data() / "Syscfg.ini");
        settings.RPort = ServicePort();
        settings.DefaultPort = FreeUdpPort();
    }
    SaveRegistrationHosts(Data() / "Syscfg.ini", {"", "localhost"});
    TDMOptions options;
    options.SessionTimings = FastTimings();
    dm_ = std::make_unique<TDM>(options);
    ASSERT_TRUE(dm_->WaitEngineStarted(20s));
    EXPECT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s)) << server_.Diagnostics();
    EXPECT_TRUE(PollUntil([&] { return log_.Count(WM_SERVER_VERSIONS) >= 2; }, 20s));
    const std::uint32_t userID = dm_->SysParam().UID;
    EXPECT_NE(userID, 0U);
    dm_.reset();
    const std::string loggedOut = "user " + std::to_string(userID) + " logged out";
    EXPECT_TRUE(PollUntil([&] { return server_.LogText().find(loggedOut) != std::string::npos; }))
        << server_.Diagnostics();
}

TEST_F(DataModuleSessionTest, TheServiceGoesAwayAndComesBack) {
    server_.Config().ExtraJson = SessionJson();
    ASSERT_TRUE(server_.Start());
    TDM& dm = Start(true);
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s)) << server_.Diagnostics();
    const std::uint32_t userID = dm.SysParam().UID;

    server_.Stop();
    EXPECT_TRUE(PollUntil([] { return !AppState().OnlineFlag.load(); }, 20s));
    const int cameOnline = log_.Count(WM_NET_STATE, 1);

    ASSERT_TRUE(server_.Start());
    EXPECT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 30s)) << server_.Diagnostics();
    EXPECT_EQ(dm.SysParam().UID, userID);
    // The keep-alive that found the service again told the window.
    EXPECT_TRUE(PollUntil([&] { return log_.Count(WM_NET_STATE, 1) > cameOnline; }, 20s));
}

TEST_F(DataModuleSessionTest, NoticesAndPingsFromOtherAddressesAreDropped) {
    // The stranger is even a server of the address book, but of group 1.
    TUDPClient stranger;
    const std::uint16_t strangerPort = FreeUdpPort();
    std::mutex mutex;
    std::vector<std::uint16_t> received;
    stranger.SetUserID(7);
    stranger.SetDefaultPort(strangerPort);
    stranger.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        const std::lock_guard lock(mutex);
        received.push_back(MessageCode({data.Data, static_cast<std::size_t>(data.DataLength)}).value_or(0));
    };
    stranger.SetActive(true);
    const std::string service = "127.0.0.1:" + std::to_string(ServicePort());
    server_.Config().ExtraJson =
        SessionJson({"0:" + service, "1:127.0.0.1:" + std::to_string(strangerPort), "2:" + service,
                     "3:" + service, "4:" + service, "5:" + service});
    ASSERT_TRUE(server_.Start());
    TDM& dm = Start(true);
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s)) << server_.Diagnostics();
    // The service's own ping and verdict were taken.
    ASSERT_TRUE(PollUntil([&] { return log_.Count(WM_NET_STATE, 0) == 1; }, 20s));
    ASSERT_TRUE(dm.AddrManager()->IsGroupServer(1, kLoopbackIP, strangerPort));
    const std::uint8_t natType = AppState().NatType.load();

    const auto clientPort = static_cast<std::uint16_t>(dm.UDPClient().DefaultPort());
    TServerNotice notice;
    notice.UserID = dm.SysParam().UID;
    notice.NATType = natType == 2 ? 1 : 2;
    ASSERT_TRUE(stranger.Send(kLoopbackIP, clientPort, BuildServerNotice(notice)));
    ASSERT_TRUE(stranger.Send(kLoopbackIP, clientPort, BuildServerPing({0x12345678})));
    // Give the datagrams time to be handled; nothing may come of them.
    std::this_thread::sleep_for(1s);
    dm.ApplySettings();
    EXPECT_EQ(AppState().NatType.load(), natType);
    EXPECT_EQ(log_.Count(WM_NET_STATE, 0), 1);
    {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(received.empty()) << "answered with code " << received.front();
    }
    stranger.SetActive(false);
}

TEST_F(DataModuleSessionTest, KeepAlivesKeepTheSocks5Association) {
    server_.Config().ExtraJson = SessionJson();
    ASSERT_TRUE(server_.Start());
    TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    const std::uint16_t proxyPort = dante.Port();
    int udpQuestions = 0;
    TDM& dm =
        Start(true, [&](std::string& host, int& port, std::string& user, std::string& password, int kind) {
            if (kind != kProxyKindUdp) {
                return false;
            }
            ++udpQuestions;
            host = "127.0.0.1";
            port = proxyPort;
            user.clear();
            password.clear();
            return true;
        });
    ASSERT_TRUE(PollUntil([] { return AppState().OnlineFlag.load(); }, 20s))
        << dante.Diagnostics() << server_.Diagnostics();
    TUDP* socket = dm.UDPClient().DefaultSocket();
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(socket->ProxyEnabled());
    const TSocks5Address relay = socket->RelayAddress();
    EXPECT_NE(relay.Port, 0);
    // The service saw the relay, not the client's own port.
    EXPECT_NE(dm.ClientSession()->SysInfo().Block().ExternalPort, dm.UDPClient().DefaultPort());

    const int before = log_.Count(WM_SERVER_VERSIONS);
    ASSERT_TRUE(PollUntil([&] { return log_.Count(WM_SERVER_VERSIONS) >= before + 3; }, 20s));
    EXPECT_GT(udpQuestions, 3);
    // Every keep-alive applied the settings; none of them associated anew.
    EXPECT_EQ(socket->RelayAddress().Port, relay.Port);
    EXPECT_TRUE(AppState().OnlineFlag.load());
}

// A service configured once and then removed: its address, user id and
// address book are still on disk, and none of them may be used.
TEST_F(DataModuleSessionTest, WithoutAServiceNothingIsSentAndNothingIsSaid) {
    TUniqueFd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.Valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopbackIP;
    sockaddr generic{};
    std::memcpy(&generic, &address, sizeof address);
    ASSERT_EQ(::bind(listener.Get(), &generic, sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.Get(), &generic, &length), 0);
    std::memcpy(&address, &generic, sizeof address);
    const std::string stale = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    {
        TSystemParam settings(Data() / "Syscfg.ini");
        settings.RIP = "127.0.0.1";
        settings.RPort = ntohs(address.sin_port);
        settings.UID = 100001;
        TServerAddrManager book(Data() / "bootstap.dat");
        LoadServerList(book, 2, {"0:" + stale, "1:" + stale, "2:" + stale, "3:" + stale});
    }
    timeval wait{0, 200000};
    ASSERT_EQ(::setsockopt(listener.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    const auto received = [&] {
        std::array<std::byte, 2048> buffer{};
        return ::recv(listener.Get(), buffer.data(), buffer.size(), 0) > 0;
    };

    TDM& dm = Start(false);
    EXPECT_TRUE(dm.UDPClient().Active());
    EXPECT_EQ(dm.ClientSession(), nullptr);
    EXPECT_EQ(dm.AddrManager(), nullptr);
    // Several keep-alive intervals of the short timings.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(received());
    }
    dm.CheckServerNotice(99, 99);
    dm_.reset(); // no log-out either
    EXPECT_FALSE(received());
    EXPECT_FALSE(AppState().OnlineFlag.load());
    EXPECT_EQ(log_.Count(WM_SERVER_VERSIONS), 0);
    EXPECT_EQ(log_.Count(WM_NET_STATE), 0);
}

TEST_F(DataModuleSessionTest, AnotherServiceForgetsWhatBelongedToTheOldOne) {
    {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        TDM dm(options);
        dm.SetServiceAddress("reg.old.test", 5100);
        dm.SysParam().UID = 100001;
        dm.SysParam().UVer = 3;
        dm.SysParam().RIP = "10.0.0.1";
        { std::ofstream(Data() / "bootstap.dat") << "old list"; }
        // The same service again keeps them.
        dm.SetServiceAddress("reg.old.test", 5100);
        EXPECT_EQ(dm.SysParam().UID, 100001U);
        EXPECT_EQ(dm.SysParam().RIP.Get(), "10.0.0.1");
        EXPECT_TRUE(fs::exists(Data() / "bootstap.dat"));
        dm.SetServiceAddress("reg.new.test", 5100);
        EXPECT_EQ(dm.ServiceHosts().Host, "reg.new.test");
        EXPECT_EQ(dm.SysParam().UID, 0U);
        EXPECT_EQ(dm.SysParam().UVer, 0U);
        EXPECT_EQ(dm.SysParam().RIP.Get(), "");
        EXPECT_FALSE(fs::exists(Data() / "bootstap.dat"));
        dm.SysParam().UID = 100002;
        // A new port is another service too.
        dm.SetServiceAddress("reg.new.test", 5101);
        EXPECT_EQ(dm.SysParam().UID, 0U);
    }
    const TSystemParam settings(Data() / "Syscfg.ini");
    EXPECT_EQ(settings.RPort, 5101);
    EXPECT_EQ(settings.UID, 0U);
}

} // namespace
} // namespace ravix::test
