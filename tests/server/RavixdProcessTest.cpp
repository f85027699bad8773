// ravixd as a process: its configuration checks, its exit statuses and its clean stop.

#include "support/ChildProcess.h"
#include "support/NetPorts.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Waits for the child to end by itself; a child that hangs fails the test instead of the run.
bool WaitForExit(const TChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !child.IsRunning();
}

std::string MinimalConfig(std::uint16_t port, const std::string& extra = {}) {
    return R"({"web": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(}, "store": {"path": "state.sqlite"})" + extra + "}";
}

TEST(RavixdProcess, BadConfigurationExitsWithStatusTwoAndOneClearLine) {
    struct TCase {
        const char* Name;
        const char* Text; // nullptr: the file does not exist
        const char* Expected;
    };
    const std::array<TCase, 22> cases{{
        {"missing file", nullptr, "cannot be read"},
        {"not JSON", "{\"web\": {", "not valid JSON"},
        {"empty file", "", "not valid JSON"},
        {"array at the top", "[1, 2]", "(top level): must be an object"},
        {"no web section", R"({"store": {"path": "s"}})", "web: missing"},
        {"port as text", R"({"web": {"port": "80"}, "store": {"path": "s"}})",
         "web.port: must be an integer"},
        {"port too large", R"({"web": {"port": 70000}, "store": {"path": "s"}})", "web.port: out of range"},
        {"port zero", R"({"web": {"port": 0}, "store": {"path": "s"}})", "web.port: out of range"},
        {"no store", R"({"web": {"port": 80}})", "store: missing"},
        {"udp port negative", R"({"web": {"port": 80}, "udp": {"port": -1}, "store": {"path": "s"}})",
         "udp.port: out of range"},
        {"account without password",
         R"({"web": {"port": 80}, "store": {"path": "s"}, "accounts": [{"account": "a", "user_id": 1}]})",
         "accounts[0]: give exactly one of"},
        {"hash not hex",
         R"({"web": {"port": 80}, "store": {"path": "s"}, "accounts": [{"account": "a", "user_id": 1,
             "password_sha256": "XYZ"}]})",
         "accounts[0].password_sha256: must be 64 lower-case hex digits"},
        {"two password forms",
         R"({"web": {"port": 80}, "store": {"path": "s"}, "accounts": [{"account": "a", "user_id": 1,
             "password": "x", "password_hash": "pbkdf2-sha256$1000$00$00"}]})",
         "accounts[0]: give exactly one of"},
        {"password hash of another form",
         R"({"web": {"port": 80}, "store": {"path": "s"}, "accounts": [{"account": "a", "user_id": 1,
             "password_hash": "sha256$00"}]})",
         "accounts[0].password_hash: is not what ravixd --hash-password prints"},
        {"session lifetime zero", R"({"web": {"port": 80, "session_lifetime": 0}, "store": {"path": "s"}})",
         "web.session_lifetime: out of range"},
        {"pick code without code",
         R"({"web": {"port": 80}, "store": {"path": "s"}, "pick_codes": [{"file_name": "a"}]})",
         "pick_codes[0].code: missing"},
        {"certificate without key", R"({"web": {"port": 80, "tls_cert": "c.pem"}, "store": {"path": "s"}})",
         "web: give both \"tls_cert\" and \"tls_key\" or neither"},
        {"isp with a blank", R"({"web": {"port": 80, "isp": "a b"}, "store": {"path": "s"}})", "web.isp"},
        {"cluster node without a port",
         R"({"web": {"port": 80}, "store": {"path": "s", "backend": "redis",
             "redis_cluster": ["127.0.0.1:7000", "127.0.0.1"]}})",
         "store.redis_cluster[1]: must be \"host:port\""},
        {"cluster node as a number",
         R"({"web": {"port": 80}, "store": {"path": "s", "redis_cluster": [7000]}})",
         "store.redis_cluster[0]: must be \"host:port\""},
        {"empty cluster", R"({"web": {"port": 80}, "store": {"path": "s", "redis_cluster": []}})",
         "store.redis_cluster: must name at least one node"},
        {"cluster and one server",
         R"({"web": {"port": 80}, "store": {"path": "s", "redis_host": "h", "redis_cluster": ["h:1"]}})",
         "store: give \"redis_cluster\" or \"redis_host\" and \"redis_port\", not both"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::filesystem::path file = dir / "ravixd.json";
        if (c.Text != nullptr) {
            WriteFile(file, c.Text);
        }
        TChildProcess child({TRavixdServer::BinaryPath().string(), "--config", file.string()}, dir / "log");
        ASSERT_TRUE(WaitForExit(child)) << child.Diagnostics();
        EXPECT_EQ(child.Describe(), "exited with status 2");
        const std::string log = child.LogText();
        EXPECT_NE(log.find(c.Expected), std::string::npos) << log;
        EXPECT_NE(log.find(file.string()), std::string::npos) << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    }
}

TEST(RavixdProcess, BadCommandLineExitsWithStatusTwo) {
    const std::array<std::vector<std::string>, 3> commands{{
        {},
        {"--config"},
        {"--conf", "x.json"},
    }};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args.front());
        TTempDir dir;
        std::vector<std::string> argv{TRavixdServer::BinaryPath().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        TChildProcess child(argv, dir / "log");
        ASSERT_TRUE(WaitForExit(child)) << child.Diagnostics();
        EXPECT_EQ(child.Describe(), "exited with status 2");
        EXPECT_NE(child.LogText().find("usage: ravixd --config FILE"), std::string::npos) << child.LogText();
    }
}

TEST(RavixdProcess, TermAndIntEndItCleanlyWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TTempDir dir;
        const std::uint16_t port = FreeTcpPort();
        WriteFile(dir / "ravixd.json", MinimalConfig(port));
        TChildProcess child(
            {TRavixdServer::BinaryPath().string(), "--config", (dir / "ravixd.json").string()}, dir / "log");
        ASSERT_TRUE(child.WaitUntilListening(port));
        ASSERT_EQ(::kill(child.Pid(), signal), 0);
        ASSERT_TRUE(WaitForExit(child)) << child.Diagnostics();
        EXPECT_EQ(child.Describe(), "exited with status 0");
        const std::string log = child.LogText();
        EXPECT_NE(log.find("stopping on signal " + std::to_string(signal)), std::string::npos) << log;
        EXPECT_NE(log.find("ravixd stopped"), std::string::npos) << log;
    }
}

TEST(RavixdProcess, UnknownSectionsAreIgnoredAndTheStorePathIsBesideTheFile) {
    TTempDir dir;
    const std::uint16_t port = FreeTcpPort();
    WriteFile(dir / "ravixd.json",
              MinimalConfig(port, R"(, "groups": [{"id": 0}], "comment": "free-form", "accounts": [])"));
    TChildProcess child({TRavixdServer::BinaryPath().string(), "--config", (dir / "ravixd.json").string()},
                        dir / "log");
    ASSERT_TRUE(child.WaitUntilListening(port));
    EXPECT_TRUE(std::filesystem::exists(dir / "state.sqlite"));
}

// Accounts the clients cannot upload with are named at start with what they lack;
// the service still runs, since pick-code accounts need no upload.
TEST(RavixdProcess, AccountsThatCannotUploadAreNamedAtStart) {
    TTempDir dir;
    const std::uint16_t port = FreeTcpPort();
    const std::string account = R"("password": "pw", "user_id": 1, "ftp_username": "f")";
    WriteFile(dir / "ravixd.json",
              MinimalConfig(port, R"(, "upload_servers": [{"desc": "one", "ip": "127.0.0.1"}], "accounts": [)"
                                  R"({"account": "full", "email": "a@b.test", "score": 1, )" +
                                      account +
                                      R"(},)"
                                      R"({"account": "nomail", "score": "5", )" +
                                      account +
                                      R"(},)"
                                      R"({"account": "noscore", "email": "c@d.test", )" +
                                      account +
                                      R"(},)"
                                      R"({"account": "bare", )" +
                                      account + "}]"));
    TChildProcess child({TRavixdServer::BinaryPath().string(), "--config", (dir / "ravixd.json").string()},
                        dir / "log");
    ASSERT_TRUE(child.WaitUntilListening(port)) << child.Diagnostics();
    const std::string log = child.LogText();
    EXPECT_EQ(log.find("\"full\""), std::string::npos) << log;
    EXPECT_NE(log.find("account \"nomail\" cannot upload: it has no \"email\""), std::string::npos) << log;
    EXPECT_NE(log.find("account \"noscore\" cannot upload: it has no \"score\""), std::string::npos) << log;
    EXPECT_NE(log.find("account \"bare\" cannot upload: it has no \"email\" (the client does not count the "
                       "log-in) and no \"score\""),
              std::string::npos)
        << log;
}

TEST(RavixdProcess, NoUploadServerIsSaidOnceWhenAccountsExist) {
    TTempDir dir;
    const std::uint16_t port = FreeTcpPort();
    WriteFile(dir / "ravixd.json",
              MinimalConfig(port, R"(, "accounts": [{"account": "a", "password": "pw", "user_id": 1, )"
                                  R"("email": "a@b.test", "score": 1}])"));
    TChildProcess child({TRavixdServer::BinaryPath().string(), "--config", (dir / "ravixd.json").string()},
                        dir / "log");
    ASSERT_TRUE(child.WaitUntilListening(port)) << child.Diagnostics();
    const std::string log = child.LogText();
    EXPECT_NE(log.find("no \"upload_servers\" are listed"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot upload"), std::string::npos) << log;
}

TEST(RavixdProcess, APortInUseFailsWithStatusOne) {
    TRavixdServer first;
    ASSERT_TRUE(first.Start());
    TTempDir dir;
    WriteFile(dir / "ravixd.json", MinimalConfig(first.Port()));
    TChildProcess child({TRavixdServer::BinaryPath().string(), "--config", (dir / "ravixd.json").string()},
                        dir / "log");
    ASSERT_TRUE(WaitForExit(child)) << child.Diagnostics();
    EXPECT_EQ(child.Describe(), "exited with status 1");
    EXPECT_NE(child.LogText().find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())),
              std::string::npos)
        << child.LogText();
}

} // namespace
} // namespace ravix::test
