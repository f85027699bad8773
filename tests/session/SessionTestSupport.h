#pragma once

// A complete client session for tests: settings, address book, identity block,
// a UDP client on a free loopback port, and the session on top, with its
// events recorded.

#include "app/SystemOptionUnit.h"
#include "net/UDPClientClass.h"
#include "session/ClientCmdUnit.h"
#include "session/NetUtilsEx.h"
#include "session/ServerAddrManager.h"
#include "session/SysInfoClass.h"
#include "support/NetPorts.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ravix::test {

inline const std::uint32_t kLoopbackIP = htonl(INADDR_LOOPBACK);

// Polls `condition` until it holds or `timeout` passes.
inline bool PollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Short intervals: every protocol wait of a test ends in well under a second.
inline TSessionTimings FastTimings() {
    TSessionTimings timings;
    timings.RequestTimeoutMs = 300;
    timings.KeepAliveBehindNAT = std::chrono::milliseconds(200);
    timings.KeepAlivePublic = std::chrono::milliseconds(400);
    timings.WaitStep = std::chrono::milliseconds(20);
    return timings;
}

class TTestClient {
public:
    // `dataDir` keeps Syscfg.ini, Registry.ini and bootstap.dat; a fresh
    // folder when empty. The machine identity is made from `machineName`.
    explicit TTestClient(const std::string& machineName = "test-machine", std::filesystem::path dataDir = {})
        : dataDir_(dataDir.empty() ? own_.Path() : std::move(dataDir)),
          settings_(std::make_unique<TSystemParam>(dataDir_ / "Syscfg.ini")),
          book_(std::make_unique<TServerAddrManager>(dataDir_ / "bootstap.dat")) {
        info_.SetMachineID(SHA1String(machineName));
        session_ = std::make_unique<TClientSession>(udp_, *book_, *settings_, info_);
        session_->SetTimingsForTest(FastTimings());
        session_->SetShutdownFlag(&shutdown_);
        session_->OnServerVersions = [this](TClientSession&, std::uint16_t reg, std::uint16_t list) {
            const std::lock_guard lock(mutex_);
            versions_.emplace_back(reg, list);
        };
        session_->OnNetState = [this](TClientSession&, int state) {
            const std::lock_guard lock(mutex_);
            netStates_.push_back(state);
        };
        session_->OnUpdateAvailable = [this](TClientSession&) { ++updates_; };
        session_->OnApplySettings = [this](TClientSession&) { ++applied_; };
        udp_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& recvData) {
            session_->HandleServerMessage(recvData);
        };
    }

    ~TTestClient() {
        shutdown_ = true;
        udp_.SetActive(false);
    }
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    // Binds a free port and hands it to the session, as start-up does.
    void Activate() {
        udp_.SetDefaultPort(FreeUdpPort());
        udp_.SetActive(true);
        session_->SetBoundPort(static_cast<std::uint16_t>(udp_.DefaultPort()));
        settings_->DefaultPort = static_cast<std::uint16_t>(udp_.DefaultPort());
        // The client claims loopback as its own address, so the service sees
        // it where it says it is.
        info_.Update([](TIdentityBlock& block) { block.LocalIP = kLoopbackIP; });
    }

    // The registration server at 127.0.0.1:`port`, named by host name.
    void UseService(std::uint16_t port, const std::string& host = "127.0.0.1") {
        session_->SetRegistrationHosts({host, ""});
        settings_->RPort = port;
    }

    TClientSession& Session() { return *session_; }
    TSystemParam& Settings() { return *settings_; }
    TServerAddrManager& Book() { return *book_; }
    TUDPClient& UDP() { return udp_; }
    TSysInfo& Info() { return info_; }
    std::atomic<bool>& Shutdown() { return shutdown_; }
    const std::filesystem::path& DataDir() const { return dataDir_; }

    std::vector<std::pair<std::uint16_t, std::uint16_t>> Versions() const {
        const std::lock_guard lock(mutex_);
        return versions_;
    }
    std::vector<int> NetStates() const {
        const std::lock_guard lock(mutex_);
        return netStates_;
    }
    int Updates() const { return updates_.load(); }
    int Applied() const { return applied_.load(); }

private:
    TTempDir own_;
    std::filesystem::path dataDir_;
    std::unique_ptr<TSystemParam> settings_;
    std::unique_ptr<TServerAddrManager> book_;
    TSysInfo info_;
    TUDPClient udp_;
    std::unique_ptr<TClientSession> session_;
    std::atomic<bool> shutdown_ = false;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> versions_;
    std::vector<int> netStates_;
    std::atomic<int> updates_ = 0;
    std::atomic<int> applied_ = 0;
};

// Puts "group:host:port" entries into the client's address book.
inline void LoadServerList(TServerAddrManager& book, std::uint16_t version,
                           const std::vector<std::string>& entries) {
    std::vector<std::byte> bytes(16384);
    TCmdStream stream;
    stream.InitWrite(bytes);
    for (const auto& entry : entries) {
        stream.WriteAnsiString(entry);
    }
    bytes.resize(static_cast<std::size_t>(stream.Size()));
    stream.InitRead(bytes);
    book.UpdateList(version, static_cast<int>(entries.size()), stream);
}

} // namespace ravix::test
