#include "platform/SystemProxy.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::TEnvGuard;

struct TParseCase {
    const char* Text;
    bool Valid;
    TProxyProtocol Protocol = TProxyProtocol::Http;
    const char* Host = "";
    std::uint16_t Port = 0;
    const char* UserName = "";
    const char* Password = "";
};

TEST(SystemProxyTest, ParsesProxyAddresses) {
    constexpr auto kHttp = TProxyProtocol::Http;
    constexpr auto kSocks = TProxyProtocol::Socks5;
    const std::array cases{
        TParseCase{"http://proxy.lan:3128", true, kHttp, "proxy.lan", 3128},
        TParseCase{"http://proxy.lan:3128/", true, kHttp, "proxy.lan", 3128},
        TParseCase{"HTTP://Proxy.Lan:3128", true, kHttp, "Proxy.Lan", 3128},
        TParseCase{"proxy.lan:8080", true, kHttp, "proxy.lan", 8080},
        TParseCase{"proxy.lan", true, kHttp, "proxy.lan", 80},
        TParseCase{"http://10.0.0.1", true, kHttp, "10.0.0.1", 80},
        TParseCase{"  http://proxy.lan:1  \n", true, kHttp, "proxy.lan", 1},
        TParseCase{"socks5://s.lan:1081", true, kSocks, "s.lan", 1081},
        TParseCase{"socks5h://s.lan", true, kSocks, "s.lan", 1080},
        TParseCase{"socks://s.lan", true, kSocks, "s.lan", 1080},
        TParseCase{"http://user:secret@proxy.lan:3128", true, kHttp, "proxy.lan", 3128, "user", "secret"},
        TParseCase{"http://user@proxy.lan:3128", true, kHttp, "proxy.lan", 3128, "user", ""},
        TParseCase{"http://us%3Aer:p%40ss%20w@h:1", true, kHttp, "h", 1, "us:er", "p@ss w"},
        TParseCase{"http://user:p@ss@h:1", true, kHttp, "h", 1, "user", "p@ss"},
        TParseCase{"http://user:pa:ss@h:1", true, kHttp, "h", 1, "user", "pa:ss"},
        TParseCase{"http://user:100%@h:1", true, kHttp, "h", 1, "user", "100%"},
        TParseCase{"socks5://u:%E5%AF%86@s:9", true, kSocks, "s", 9, "u", "密"},
        TParseCase{"http://[::1]:3128", true, kHttp, "::1", 3128},
        TParseCase{"http://[2001:db8::2]", true, kHttp, "2001:db8::2", 80},
        TParseCase{"http://proxy.lan:3128/path?x=1#frag", true, kHttp, "proxy.lan", 3128},
        // Not usable: another scheme, no host, a port that is not 1-65535, an unbracketed IPv6.
        TParseCase{"https://proxy.lan:443", false},
        TParseCase{"socks4://s.lan:1080", false},
        TParseCase{"ftp://proxy.lan", false},
        TParseCase{"", false},
        TParseCase{"http://", false},
        TParseCase{"http://:8080", false},
        TParseCase{"http://user:pw@", false},
        TParseCase{"http://h:0", false},
        TParseCase{"http://h:65536", false},
        TParseCase{"http://h:abc", false},
        TParseCase{"http://h:", false},
        TParseCase{"http://h:80x", false},
        TParseCase{"http://fe80::1:3128", false},
        TParseCase{"http://[::1", false},
        TParseCase{"http://[::1]x", false},
        TParseCase{"http://[not-ipv6]:1", false},
        TParseCase{"http://pro xy:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto entry = ParseProxyUrl(c.Text);
        ASSERT_EQ(entry.has_value(), c.Valid);
        if (!entry) {
            continue;
        }
        EXPECT_EQ(entry->Protocol, c.Protocol);
        EXPECT_EQ(entry->Host, c.Host);
        EXPECT_EQ(entry->Port, c.Port);
        EXPECT_EQ(entry->UserName, c.UserName);
        EXPECT_EQ(entry->Password, c.Password);
    }
}

struct TNoProxyCase {
    const char* List;
    const char* Host;
    bool Excluded;
};

TEST(SystemProxyTest, NoProxyListExcludesHosts) {
    const std::array cases{
        TNoProxyCase{"*", "anything.example", true},
        TNoProxyCase{"localhost,*", "example.com", true},
        TNoProxyCase{"", "example.com", false},
        TNoProxyCase{"example.com", "example.com", true},
        TNoProxyCase{"example.com", "EXAMPLE.com", true},
        TNoProxyCase{"Example.COM", "example.com", true},
        TNoProxyCase{"example.com", "www.example.com", true},
        TNoProxyCase{"example.com", "example.com.", true},
        TNoProxyCase{"example.com", "badexample.com", false},
        TNoProxyCase{"example.com", "example.com.evil", false},
        TNoProxyCase{".example.com", "example.com", true},
        TNoProxyCase{".example.com", "a.b.example.com", true},
        TNoProxyCase{"*.example.com", "a.example.com", true},
        TNoProxyCase{"example.com:8080", "example.com", true},
        TNoProxyCase{"localhost, 127.0.0.1 ,::1", "127.0.0.1", true},
        TNoProxyCase{"localhost 127.0.0.1", "localhost", true},
        TNoProxyCase{"localhost,127.0.0.1,::1", "::1", true},
        TNoProxyCase{"localhost,127.0.0.1,::1", "[::1]", true},
        TNoProxyCase{"[::1]:80", "::1", true},
        TNoProxyCase{"127.0.0.1", "127.0.0.10", false},
        TNoProxyCase{"10.0.0.0/8", "10.200.3.4", true},
        TNoProxyCase{"10.0.0.0/8", "11.0.0.1", false},
        TNoProxyCase{"192.168.1.0/24", "192.168.1.255", true},
        TNoProxyCase{"192.168.1.0/24", "192.168.2.1", false},
        TNoProxyCase{"0.0.0.0/0", "8.8.8.8", true},
        TNoProxyCase{"10.0.0.0/33", "10.0.0.1", false},
        TNoProxyCase{"10.0.0.0/8", "ten.example", false},
        TNoProxyCase{",,, ,", "example.com", false},
        TNoProxyCase{".", "example.com", false},
        TNoProxyCase{"example.com", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.List) + " / " + c.Host);
        EXPECT_EQ(NoProxyMatches(c.List, c.Host), c.Excluded);
    }
}

// Every proxy variable the lookup reads, both cases, cleared for the object's lifetime.
class TProxyEnvironment {
public:
    TProxyEnvironment() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                 "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            guards_.push_back(std::make_unique<TEnvGuard>(name, std::nullopt));
        }
    }

    void Set(const char* name, const char* value) {
        guards_.push_back(std::make_unique<TEnvGuard>(name, std::string(value)));
    }

    TProxyEnvironment(const TProxyEnvironment&) = delete;
    TProxyEnvironment& operator=(const TProxyEnvironment&) = delete;
    // Restored in reverse order, so every variable ends as it was before.
    ~TProxyEnvironment() {
        while (!guards_.empty()) {
            guards_.pop_back();
        }
    }

private:
    std::vector<std::unique_ptr<TEnvGuard>> guards_;
};

struct TKindCase {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Environment;
    // Host:port chosen for kinds 0, 1, 2; empty for none.
    std::array<const char*, 3> Chosen;
};

TEST(SystemProxyEnvTest, EachKindTakesTheFirstUsableProxyOfItsProtocol) {
    const std::vector<TKindCase> cases{
        {"nothing set", {}, {"", "", ""}},
        {"http_proxy", {{"http_proxy", "http://h:3128"}}, {"", "", "h:3128"}},
        {"upper case alone", {{"HTTP_PROXY", "http://up:1"}}, {"", "", "up:1"}},
        {"lower case wins",
         {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}},
         {"", "", "low:1"}},
        {"https_proxy after http_proxy",
         {{"https_proxy", "http://s:2"}, {"http_proxy", "http://h:1"}},
         {"", "", "h:1"}},
        {"https_proxy alone", {{"https_proxy", "s.lan:8443"}}, {"", "", "s.lan:8443"}},
        {"SOCKS all_proxy", {{"all_proxy", "socks5://s:1080"}}, {"s:1080", "s:1080", ""}},
        {"HTTP all_proxy", {{"ALL_PROXY", "http://a:3128"}}, {"", "", "a:3128"}},
        {"HTTP ftp_proxy passed over for SOCKS all_proxy",
         {{"ftp_proxy", "http://f:21"}, {"all_proxy", "socks5://s:1"}},
         {"s:1", "s:1", ""}},
        {"SOCKS ftp_proxy",
         {{"ftp_proxy", "socks5://f:2"}, {"all_proxy", "socks5://s:1"}},
         {"s:1", "f:2", ""}},
        {"SOCKS http_proxy passed over",
         {{"http_proxy", "socks5://x:1"}, {"https_proxy", "http://y:2"}},
         {"", "", "y:2"}},
        {"broken http_proxy passed over",
         {{"http_proxy", "http://h:99999"}, {"https_proxy", "http://ok:3"}},
         {"", "", "ok:3"}},
        {"no_proxy * turns every proxy off",
         {{"http_proxy", "http://h:1"}, {"all_proxy", "socks5://s:1"}, {"no_proxy", "*"}},
         {"", "", ""}},
        {"NO_PROXY * too", {{"http_proxy", "http://h:1"}, {"NO_PROXY", "localhost, *"}}, {"", "", ""}},
        {"a host list leaves the proxy on",
         {{"http_proxy", "http://h:1"}, {"no_proxy", "localhost,127.0.0.1"}},
         {"", "", "h:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxyEnvironment scope;
        for (const auto& [name, value] : c.Environment) {
            scope.Set(name, value);
        }
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(kind);
            const auto entry = SystemProxyForKind(kind);
            const std::string chosen = entry ? entry->Host + ":" + std::to_string(entry->Port) : "";
            EXPECT_EQ(chosen, c.Chosen[static_cast<std::size_t>(kind)]);
        }
        EXPECT_FALSE(SystemProxyForKind(3));
        EXPECT_FALSE(SystemProxyForKind(-1));
    }
}

TEST(SystemProxyEnvTest, CredentialsComeFromTheVariable) {
    TProxyEnvironment env;
    env.Set("http_proxy", "http://alice:s%3Acret@proxy.lan:8080");
    const auto entry = SystemProxyForKind(2);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->UserName, "alice");
    EXPECT_EQ(entry->Password, "s:cret");
}

TEST(SystemProxyEnvTest, NoProxyLowerCaseWins) {
    TProxyEnvironment env;
    EXPECT_EQ(SystemNoProxy(), "");
    env.Set("NO_PROXY", "upper");
    EXPECT_EQ(SystemNoProxy(), "upper");
    env.Set("no_proxy", "lower");
    EXPECT_EQ(SystemNoProxy(), "lower");
}

} // namespace
} // namespace ravix
