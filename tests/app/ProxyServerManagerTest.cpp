#include "app/ProxyServerManagerClass.h"
#include "core/Encrypt.h"
#include "platform/PlatformTestSupport.h"
#include "platform/TextCodec.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadBytes;
using test::TEnvGuard;
using test::WriteBytes;

// What GetProxy returned; the outputs start as "untouched" markers.
struct TAnswer {
    bool Use = false;
    std::string Host = "untouched";
    int Port = -1;
    std::string UserName = "untouched";
    std::string Password = "untouched";

    bool operator==(const TAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TAnswer& a) {
    return out << (a.Use ? "use " : "direct ") << a.Host << ":" << a.Port << " user=" << a.UserName
               << " password=" << a.Password;
}

const TAnswer kDirect{};

TAnswer Proxy(std::string host, int port, std::string user = "", std::string password = "") {
    return TAnswer{true, std::move(host), port, std::move(user), std::move(password)};
}

// Proxy.ini in a temporary folder, every proxy variable of the environment cleared.
class ProxyServerManagerTest : public ::testing::Test {
protected:
    ProxyServerManagerTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                 "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            env_.push_back(std::make_unique<TEnvGuard>(name, std::nullopt));
        }
    }
    ~ProxyServerManagerTest() override {
        while (!env_.empty()) {
            env_.pop_back();
        }
    }

    // Writes `utf8Text` as Proxy.ini in code page 936, as the options dialog keeps it.
    void WriteProxyIni(std::string_view utf8Text) { WriteBytes(path_, Utf8ToAnsi(utf8Text)); }

    void SetEnv(const char* name, const char* value) {
        env_.push_back(std::make_unique<TEnvGuard>(name, std::string(value)));
    }

    TAnswer Ask(const TProxyServerManager& manager, std::uint8_t kind) const {
        TAnswer answer;
        answer.Use = manager.GetProxy(kind, answer.Host, answer.Port, answer.UserName, answer.Password);
        return answer;
    }

    test::TTempDir dir_;
    fs::path path_ = dir_ / "Proxy.ini";
    std::vector<std::unique_ptr<TEnvGuard>> env_;
};

// Three named proxies as the options dialog writes them.
const std::string kProxies = "[Socks]\nProxyIP=10.0.0.5\nProxyPort=1080\nProxyType=0\nUserName=  alice  \n"
                             "Password=" +
                             ScrambleText("s3cret") +
                             "\n\n"
                             "[Web]\nProxyIP=proxy.lan\nProxyPort=3128\nProxyType=1\nUserName=\nPassword=\n\n"
                             "[公司代理]\nProxyIP=192.168.1.1\nProxyPort=8080\nProxyType=0\nUserName=张三\n"
                             "Password=" +
                             ScrambleText("密码") + "\n";

struct TNamedCase {
    const char* Name;
    std::string ProxySet;
    std::array<TAnswer, 3> Answers; // kinds 0, 1, 2
};

TEST_F(ProxyServerManagerTest, NamedProxiesPerConnectionKind) {
    const std::vector<TNamedCase> cases{
        {"no ProxySet section", "", {kDirect, kDirect, kDirect}},
        {"option 0 ignores the names",
         "Option=0\nRavixServerConn=Socks\nFtpConn=Socks\nHttpConn=Web\n",
         {kDirect, kDirect, kDirect}},
        {"option 2 with a name per kind",
         "Option=2\nRavixServerConn=Socks\nFtpConn=公司代理\nHttpConn=Web\n",
         {Proxy("10.0.0.5", 1080, "alice", "s3cret"), Proxy("192.168.1.1", 8080, "张三", "密码"),
          Proxy("proxy.lan", 3128)}},
        {"any option but 0 and 1 means the named proxies",
         "Option=7\nHttpConn=Web\n",
         {kDirect, kDirect, Proxy("proxy.lan", 3128)}},
        {"negative option too", "Option=-1\nHttpConn=Web\n", {kDirect, kDirect, Proxy("proxy.lan", 3128)}},
        {"option not a number is 0", "Option=two\nHttpConn=Web\n", {kDirect, kDirect, kDirect}},
        {"direct connection by name",
         "Option=2\nRavixServerConn=直接连接\nFtpConn=直接连接\nHttpConn=直接连接\n",
         {kDirect, kDirect, kDirect}},
        {"missing names mean a direct connection", "Option=2\n", {kDirect, kDirect, kDirect}},
        {"a deleted proxy means a direct connection",
         "Option=2\nRavixServerConn=Gone\nFtpConn=Gone\nHttpConn=Gone\n",
         {kDirect, kDirect, kDirect}},
        {"an empty name means a direct connection", "Option=2\nHttpConn=\n", {kDirect, kDirect, kDirect}},
        {"names match sections without regard to case",
         "Option=2\nHttpConn=WEB\nFtpConn=socks\n",
         {kDirect, Proxy("10.0.0.5", 1080, "alice", "s3cret"), Proxy("proxy.lan", 3128)}},
        // GetProxy hands over what is named; only the dialog filters by type.
        {"an HTTP proxy named for the server connection",
         "Option=2\nRavixServerConn=Web\n",
         {Proxy("proxy.lan", 3128), kDirect, kDirect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteProxyIni((c.ProxySet.empty() ? std::string() : "[ProxySet]\n" + c.ProxySet + "\n") + kProxies);
        const TProxyServerManager manager(path_, path_);
        for (std::uint8_t kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(static_cast<int>(kind));
            EXPECT_EQ(Ask(manager, kind), c.Answers[kind]);
        }
        EXPECT_EQ(Ask(manager, 3), kDirect);
        EXPECT_EQ(Ask(manager, 255), kDirect);
    }
}

struct TSectionCase {
    const char* Name;
    const char* Section;
    TAnswer Answer;
};

// A proxy section with values missing or not of their type reads as the defaults.
TEST_F(ProxyServerManagerTest, MistypedProxySectionsReadAsTheirDefaults) {
    const std::array cases{
        TSectionCase{"port not a number", "ProxyIP=h\nProxyPort=80a\n", Proxy("h", 0)},
        TSectionCase{"no port", "ProxyIP=h\n", Proxy("h", 0)},
        TSectionCase{"hexadecimal port", "ProxyIP=h\nProxyPort=0x50\n", Proxy("h", 80)},
        TSectionCase{"no password key", "ProxyIP=h\nProxyPort=1\nUserName=u\n", Proxy("h", 1, "u", "")},
        TSectionCase{"blank user name", "ProxyIP=h\nProxyPort=1\nUserName=\" \t \"\n", Proxy("h", 1, "", "")},
        TSectionCase{"empty section", "", Proxy("", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteProxyIni(std::string("[ProxySet]\nOption=2\nHttpConn=P\n\n[P]\n") + c.Section);
        const TProxyServerManager manager(path_, path_);
        EXPECT_EQ(Ask(manager, 2), c.Answer);
    }
}

TEST_F(ProxyServerManagerTest, ListAndSelectionMayBeTwoFiles) {
    const fs::path selection = dir_ / "Selection.ini";
    WriteBytes(selection, "[ProxySet]\nOption=2\nHttpConn=Web\n");
    WriteProxyIni(kProxies);
    const TProxyServerManager manager(path_, selection);
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128));
    // The list file's own ProxySet is not consulted.
    WriteProxyIni("[ProxySet]\nOption=0\n" + kProxies);
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128));
}

TEST_F(ProxyServerManagerTest, ChangesApplyToTheNextQuery) {
    WriteProxyIni("[ProxySet]\nOption=2\nHttpConn=Web\n\n" + kProxies);
    const TProxyServerManager manager(path_, path_);
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128));
    WriteProxyIni("[ProxySet]\nOption=0\nHttpConn=Web\n\n" + kProxies);
    EXPECT_EQ(Ask(manager, 2), kDirect);
}

struct TSystemCase {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Environment;
    std::array<TAnswer, 3> Answers;
};

TEST_F(ProxyServerManagerTest, OptionOneUsesTheProxyEnvironment) {
    const std::vector<TSystemCase> cases{
        {"nothing set", {}, {kDirect, kDirect, kDirect}},
        {"host:8080", {{"http_proxy", "proxy.lan:8080"}}, {kDirect, kDirect, Proxy("proxy.lan", 8080)}},
        {"credentials",
         {{"http_proxy", "http://bob:p%40ss@proxy.lan:3128/"}},
         {kDirect, kDirect, Proxy("proxy.lan", 3128, "bob", "p@ss")}},
        {"SOCKS for the server connection and FTP",
         {{"all_proxy", "socks5://s.lan"}, {"http_proxy", "http://h.lan"}},
         {Proxy("s.lan", 1080), Proxy("s.lan", 1080), Proxy("h.lan", 80)}},
        {"no_proxy *", {{"http_proxy", "http://h.lan"}, {"no_proxy", "*"}}, {kDirect, kDirect, kDirect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t kept = env_.size();
        for (const auto& [name, value] : c.Environment) {
            SetEnv(name, value);
        }
        // The named proxies do not count with option 1.
        WriteProxyIni("[ProxySet]\nOption=1\nRavixServerConn=Socks\nFtpConn=Socks\nHttpConn=Web\n\n" +
                      kProxies);
        const TProxyServerManager manager(path_, path_);
        for (std::uint8_t kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(static_cast<int>(kind));
            EXPECT_EQ(Ask(manager, kind), c.Answers[kind]);
        }
        while (env_.size() > kept) {
            env_.pop_back();
        }
    }
}

TEST_F(ProxyServerManagerTest, StoredPasswordsKeepTheScrambledFormatInAPrivateFile) {
    WriteProxyIni(
        "[ProxySet]\nOption=2\nHttpConn=Web\n\n[Web]\nProxyIP=proxy.lan\nProxyPort=3128\nUserName=u\n");
    fs::permissions(path_, fs::perms(0644));
    TProxyServerManager manager(path_, path_);
    ASSERT_TRUE(manager.StoreProxyPassword("Web", "新密码"));
    EXPECT_EQ(ModeOf(path_), 0600U);
    EXPECT_EQ(ReadBytes(path_),
              "[ProxySet]\nOption=2\nHttpConn=Web\n\n[Web]\nProxyIP=proxy.lan\nProxyPort=3128\n"
              "UserName=u\nPassword=" +
                  ScrambleText("新密码") + "\n");
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128, "u", "新密码"));

    ASSERT_TRUE(manager.RemoveProxyPassword("Web"));
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128, "u", ""));
}

// The desktop's store stands in memory here; what is under test is that GetProxy asks it.
class TMemoryStore final : public TSecretStore {
public:
    std::optional<std::string> Lookup(const TSecretRef& ref) override {
        const auto it = Kept.find(ref.Section);
        return it == Kept.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool Store(const TSecretRef& ref, std::string_view secret) override {
        Kept[ref.Section] = std::string(secret);
        return true;
    }
    bool Remove(const TSecretRef& ref) override {
        Kept.erase(ref.Section);
        return true;
    }
    std::map<std::string, std::string> Kept;
};

TEST_F(ProxyServerManagerTest, WithADesktopStoreThePasswordLeavesTheFile) {
    WriteProxyIni(
        "[ProxySet]\nOption=2\nHttpConn=Web\n\n[Web]\nProxyIP=proxy.lan\nProxyPort=3128\nUserName=u\n"
        "Password=" +
        ScrambleText("old") + "\n");
    TProxyServerManager manager(path_, path_,
                                std::make_shared<TPasswordStore>(std::make_unique<TMemoryStore>()));
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128, "u", "old"));
    ASSERT_TRUE(manager.StoreProxyPassword("Web", "new"));
    EXPECT_EQ(ReadBytes(path_),
              "[ProxySet]\nOption=2\nHttpConn=Web\n\n[Web]\nProxyIP=proxy.lan\nProxyPort=3128\n"
              "UserName=u\nPassword=\n");
    EXPECT_EQ(Ask(manager, 2), Proxy("proxy.lan", 3128, "u", "new"));
}

} // namespace
} // namespace ravix
