#include "platform/SingleInstance.h"

#include "platform/PlatformTestSupport.h"
#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a listener received, with a wait for it.
class TReceived {
public:
    // Takes the request, as a listener's handler does.
    bool Add(const TInstanceRequest& request) {
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        cv_.notify_all();
        return true;
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= count; });
    }
    std::vector<TInstanceRequest> Requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TInstanceRequest> requests_;
};

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777U;
}

// Raw bytes to the socket; the one-byte answer, or 0 when none came.
char SendRaw(const fs::path& socketPath, const std::vector<std::byte>& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    char answer = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        if (::recv(fd, &answer, 1, 0) != 1) {
            answer = 0;
        }
    }
    ::close(fd);
    return answer;
}

std::vector<std::byte> Bytes(std::string_view text) {
    std::vector<std::byte> out;
    for (const char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

TEST(InstanceRequestTest, RoundTripAndMalformedRequests) {
    TInstanceRequest links;
    links.Kind = TInstanceRequestKind::HandOverLinks;
    links.Links = {"http://a/x.bin", "ravix://|file|b|1|0123456789ABCDEF0123456789ABCDEF01234567|/", ""};
    const std::vector<std::byte> good = EncodeInstanceRequest(links);
    const auto decoded = DecodeInstanceRequest(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Kind, TInstanceRequestKind::HandOverLinks);
    EXPECT_EQ(decoded->Links, links.Links);

    struct TCase {
        const char* Name;
        std::vector<std::byte> Bytes;
    };
    std::vector<TCase> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"bad magic", Bytes("RVX2\x01\0\0\0\0")});
    cases.push_back({"unknown kind", Bytes(std::string_view("RVX1\x09\0\0\0\0", 9))});
    cases.push_back({"kind zero", Bytes(std::string_view("RVX1\x00\0\0\0\0", 9))});
    cases.push_back({"activate with a link", Bytes(std::string_view("RVX1\x02\x01\0\0\0\x01\0\0\0x", 14))});
    cases.push_back({"count beyond the bytes", Bytes(std::string_view("RVX1\x01\x02\0\0\0\x01\0\0\0x", 14))});
    cases.push_back(
        {"length beyond the bytes", Bytes(std::string_view("RVX1\x01\x01\0\0\0\xFF\0\0\0x", 14))});
    cases.push_back({"too many links", Bytes(std::string_view("RVX1\x01\xFF\xFF\xFF\xFF", 9))});
    std::vector<std::byte> trailing = good;
    trailing.push_back(std::byte{0});
    cases.push_back({"trailing byte", trailing});
    std::vector<std::byte> truncated(good.begin(), good.end() - 1);
    cases.push_back({"truncated", truncated});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(DecodeInstanceRequest(c.Bytes).has_value());
    }
}

class SingleInstanceTest : public testing::Test {
protected:
    SingleInstanceTest() : runtime_("XDG_RUNTIME_DIR", (root_ / "run").string()) {
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
    }

    TTempDir root_;
    TEnvGuard runtime_;
};

TEST_F(SingleInstanceTest, SocketPathFollowsTheRuntimeFolderAndTheDataFolder) {
    const fs::path a = InstanceSocketPath(root_ / "dataA");
    const fs::path b = InstanceSocketPath(root_ / "dataB");
    EXPECT_EQ(a.parent_path(), root_ / "run" / "ravix");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, InstanceSocketPath(root_ / "dataA" / "." / ""));
    const TEnvGuard noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(InstanceSocketPath(root_ / "dataA"), root_ / "dataA" / "run" / "instance.sock");
}

TEST_F(SingleInstanceTest, FirstHoldsSecondHandsLinksOverPrivately) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    TSingleInstance first(path);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.Listening());
    EXPECT_EQ(ModeOf(path), 0600U);
    EXPECT_EQ(ModeOf(path.parent_path()), 0700U);
    TReceived received;
    first.Listen([&received](const TInstanceRequest& request) { return received.Add(request); });

    TSingleInstance second(path);
    EXPECT_FALSE(second.Acquire());
    TInstanceRequest request;
    request.Kind = TInstanceRequestKind::HandOverLinks;
    request.Links = {"http://host/one.bin", "http://host/two.bin"};
    ASSERT_TRUE(TSingleInstance::Send(second.SocketPath(), request));
    TInstanceRequest activate;
    activate.Kind = TInstanceRequestKind::Activate;
    ASSERT_TRUE(TSingleInstance::Send(path, activate));
    ASSERT_TRUE(received.WaitFor(2));
    const auto requests = received.Requests();
    EXPECT_EQ(requests[0].Links, request.Links);
    EXPECT_EQ(requests[1].Kind, TInstanceRequestKind::Activate);
}

TEST_F(SingleInstanceTest, TheAnswerIsTheHandlersVerdict) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    TSingleInstance first(path);
    ASSERT_TRUE(first.Acquire());
    std::atomic<bool> closing{false};
    TReceived received;
    first.Listen([&](const TInstanceRequest& request) {
        // Slow on purpose: a sender told yes before this ran could lose its links.
        std::this_thread::sleep_for(200ms);
        if (request.Links.size() == 1 && request.Links[0] == "throw") {
            throw std::runtime_error("handler failed");
        }
        return !closing.load() && received.Add(request);
    });
    TInstanceRequest request;
    request.Kind = TInstanceRequestKind::HandOverLinks;
    request.Links = {"http://host/early.bin"};
    ASSERT_TRUE(TSingleInstance::Send(path, request));
    EXPECT_EQ(received.Requests().size(), 1U) << "accepted before the handler took it";

    TInstanceRequest failing = request;
    failing.Links = {"throw"};
    EXPECT_FALSE(TSingleInstance::Send(path, failing));
    closing = true;
    request.Links = {"http://host/late.bin"};
    EXPECT_FALSE(TSingleInstance::Send(path, request)) << "a refused request counts as handed over";
    ASSERT_EQ(received.Requests().size(), 1U);
    EXPECT_EQ(received.Requests()[0].Links[0], "http://host/early.bin");
}

TEST_F(SingleInstanceTest, UnknownRequestsAreRefusedAndTheListenerGoesOn) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    TSingleInstance first(path);
    ASSERT_TRUE(first.Acquire());
    TReceived received;
    first.Listen([&received](const TInstanceRequest& request) { return received.Add(request); });
    EXPECT_EQ(SendRaw(path, Bytes(std::string_view("RVX1\x07\0\0\0\0", 9))), 'R');
    EXPECT_EQ(SendRaw(path, Bytes("rm -rf /\n")), 'R');
    TInstanceRequest quit;
    quit.Kind = TInstanceRequestKind::Quit;
    ASSERT_TRUE(TSingleInstance::Send(path, quit));
    ASSERT_TRUE(received.WaitFor(1));
    const auto requests = received.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].Kind, TInstanceRequestKind::Quit);
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadProcessIsTakenOver) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    {
        TSingleInstance crashed(path);
        ASSERT_TRUE(crashed.Acquire());
    }
    // A process that died leaves its socket file; nothing listens on it.
    fs::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));

    TSingleInstance next(path);
    ASSERT_TRUE(next.Acquire());
    ASSERT_TRUE(next.Listening());
    TReceived received;
    next.Listen([&received](const TInstanceRequest& request) { return received.Add(request); });
    TInstanceRequest activate;
    activate.Kind = TInstanceRequestKind::Activate;
    EXPECT_TRUE(TSingleInstance::Send(path, activate));
    EXPECT_TRUE(received.WaitFor(1));
}

TEST_F(SingleInstanceTest, NobodyListeningMeansSendFails) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    TInstanceRequest activate;
    activate.Kind = TInstanceRequestKind::Activate;
    EXPECT_FALSE(TSingleInstance::Send(path, activate, 200ms));
}

TEST_F(SingleInstanceTest, SocketFileGoesWithTheFirstInstance) {
    const fs::path path = InstanceSocketPath(root_ / "data");
    {
        TSingleInstance first(path);
        ASSERT_TRUE(first.Acquire());
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    TSingleInstance again(path);
    EXPECT_TRUE(again.Acquire());
}

} // namespace
} // namespace ravix::test
