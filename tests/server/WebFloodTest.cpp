// The real ravixd's web API while a crowd of slow clients holds connections open: the requests
// of everybody else are answered meanwhile.

#include "support/RavixdServer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

class TSocket {
public:
    explicit TSocket(int fd) : fd_(fd) {}
    ~TSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    [[nodiscard]] int Get() const { return fd_; }

private:
    int fd_;
};

// A connection from `from` that has sent a request's first byte.
std::unique_ptr<TSocket> SlowClient(std::uint16_t port, const std::string& from) {
    auto socket = std::make_unique<TSocket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(socket->Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket->Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(socket->Get(), "G", 1, MSG_NOSIGNAL) != 1) {
        ADD_FAILURE() << "slow client from " << from << ": " << std::strerror(errno);
    }
    return socket;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct TCurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// A request from 127.0.0.2; `form` makes it a POST. The status, 0 when none came.
long Request(const std::string& url, const std::string* form, std::string& body) {
    const std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, "host!127.0.0.2");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (form != nullptr) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
    }
    long status = 0;
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    return status;
}

TEST(WebFlood, TwoHundredSlowClientsDoNotStopTheWebApi) {
    TRavixdConfig config;
    config.Accounts.push_back({.Account = "alice", .Password = "pw", .UserId = 7});
    TRavixdServer server(config);
    ASSERT_TRUE(server.Start()) << server.Diagnostics();

    // Each from an address of its own, so that the bound per address is not what holds them off.
    std::vector<std::unique_ptr<TSocket>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(SlowClient(server.Port(), "127.0.1." + std::to_string(1 + i)));
    }
    // They go on sending a byte of their head every second, never all of it.
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        while (!done) {
            for (const auto& socket : slow) {
                ::send(socket->Get(), "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int i = 0; i < 10 && !done; ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });

    const auto asked = std::chrono::steady_clock::now();
    std::string ip;
    EXPECT_EQ(Request(server.WebUrl() + "/ip", nullptr, ip), 200);
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_NE(ip.find("127.0.0.2"), std::string::npos) << ip;
    std::string login;
    const std::string form = "account=alice&passwd=pw";
    EXPECT_EQ(Request(server.WebUrl() + "/?ct=upload_api&ac=login&version=3", &form, login), 200);
    EXPECT_TRUE(nlohmann::json::parse(login, nullptr, false).value("state", false)) << login;
    std::printf("answered in %lld ms with 200 slow clients connected\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()));

    // The slow ones were all let in and are still held, not turned away to make room.
    int closed = 0;
    for (const auto& socket : slow) {
        pollfd entry{socket->Get(), POLLIN | POLLRDHUP, 0};
        closed += ::poll(&entry, 1, 0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(closed, 0);
    done = true;
    dribble.join();
}

} // namespace
} // namespace ravix::test
