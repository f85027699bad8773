/*
 * Checks the SOCKS5 client helpers against the protocol's byte layouts: the greeting, the
 * user/password sub-negotiation and the UDP ASSOCIATE request are built; the UDP relay header is
 * written and parsed; and each kind of proxy answer is judged. The last two tests run
 * Socks5Associate against a TScriptedSocks5 proxy. That proxy plays back fixed replies and records
 * what it heard, so each case can compare both the outcome and the exact bytes the client sent. U8
 * and B only convert between std::byte and integers, so expectations can be written as plain
 * number lists.
 */
#include "net/Socks5.h"

#include "NetTestUtil.h"
#include "ScriptedSocks5.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

// Copies bytes out as integers so that gtest prints a failing message as readable numbers.
std::vector<std::uint8_t> U8(std::span<const std::byte> bytes) {
    std::vector<std::uint8_t> out;
    for (const std::byte b : bytes) {
        out.push_back(std::to_integer<std::uint8_t>(b));
    }
    return out;
}

// Builds a byte vector from int literals, each int taken as one byte.
std::vector<std::byte> B(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

TEST(Socks5Test, MessagesAreTheBytesTheExchangeExpects) {
    // A greeting is version 5, the method count, then the methods: 0 is no authentication, and 2
    // (user/password) is added only when credentials are offered.
    EXPECT_EQ(U8(Socks5Greeting(false)), (std::vector<std::uint8_t>{5, 1, 0}));
    EXPECT_EQ(U8(Socks5Greeting(true)), (std::vector<std::uint8_t>{5, 2, 0, 2}));
    // The sub-negotiation is version 1, user length, user, password length, password; an empty
    // password still gets its zero length byte.
    EXPECT_EQ(U8(*Socks5UserPassword("bob", "pa55")),
              (std::vector<std::uint8_t>{1, 3, 'b', 'o', 'b', 4, 'p', 'a', '5', '5'}));
    EXPECT_EQ(U8(*Socks5UserPassword("u", "")), (std::vector<std::uint8_t>{1, 1, 'u', 0}));
    // Each length is one byte, so 255 is the longest part: 3 version and length bytes plus 255 +
    // 255 gives 513, while 256 in either part yields no message at all.
    EXPECT_EQ(Socks5UserPassword(std::string(255, 'u'), std::string(255, 'p'))->size(), 3U + 255 + 255);
    EXPECT_FALSE(Socks5UserPassword(std::string(256, 'u'), "p").has_value());
    EXPECT_FALSE(Socks5UserPassword("u", std::string(256, 'p')).has_value());
    // Command 3 is UDP ASSOCIATE and address type 1 an IPv4 address; the port goes in network
    // order, 0x1234 as 0x12, 0x34.
    EXPECT_EQ(U8(Socks5UdpAssociate({kLoopback, 0x1234})),
              (std::vector<std::uint8_t>{5, 3, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));

    std::array<std::byte, kSocks5UdpHeaderSize> header{};
    // The relay header is two reserved zero bytes, fragment 0, address type 1, then address and
    // port; 4010 is 0x0FAA, hence the bytes 0x0F, 0xAA.
    WriteSocks5UdpHeader(header, {kLoopback2, 4010});
    EXPECT_EQ(U8(header), (std::vector<std::uint8_t>{0, 0, 0, 1, 127, 0, 0, 2, 0x0F, 0xAA}));
    EXPECT_EQ(ParseSocks5UdpHeader(header), (TSocks5Address{kLoopback2, 4010}));
}

TEST(Socks5Test, AnswersAreAcceptedOnlyAsTheExchangeAllows) {
    struct TCase {
        const char* Name;
        std::vector<std::byte> Reply;
        bool OfferedCredentials;
        TSocks5Method Expected;
    };
    // A greeting reply is judged against what was offered: user/password chosen without being
    // offered, 0xFF and a one-byte reply all count as refused, yet the proxy may pick no
    // authentication even when credentials were offered.
    const std::array greetings = {
        TCase{"no authentication", B({5, 0}), false, TSocks5Method::NoAuthentication},
        TCase{"user/password chosen", B({5, 2}), true, TSocks5Method::UserPassword},
        TCase{"no authentication although credentials were offered", B({5, 0}), true,
              TSocks5Method::NoAuthentication},
        TCase{"user/password not offered", B({5, 2}), false, TSocks5Method::Refused},
        TCase{"no acceptable method", B({5, 0xFF}), true, TSocks5Method::Refused},
        TCase{"one byte", B({5}), false, TSocks5Method::Refused},
    };
    for (const TCase& c : greetings) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ParseSocks5GreetingReply(c.Reply, c.OfferedCredentials), c.Expected);
    }
    // An auth reply is accepted only when it is complete and its status byte is 0.
    EXPECT_TRUE(ParseSocks5AuthReply(B({1, 0})));
    EXPECT_FALSE(ParseSocks5AuthReply(B({1, 1})));
    EXPECT_FALSE(ParseSocks5AuthReply(B({1})));

    struct TRelayCase {
        const char* Name;
        std::vector<std::byte> Reply;
        bool Accepted;
    };
    // Only a complete version-5 reply with code 0 and a nonzero IPv4 address and port yields a
    // relay; a domain-name address is refused here although it is well formed.
    const std::array relays = {
        TRelayCase{"relay given", B({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x01}), true},
        TRelayCase{"reply code 1", B({5, 1, 0, 1, 127, 0, 0, 1, 0x10, 0x01}), false},
        TRelayCase{"wrong version", B({4, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x01}), false},
        TRelayCase{"address 0", B({5, 0, 0, 1, 0, 0, 0, 0, 0x10, 0x01}), false},
        TRelayCase{"port 0", B({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}), false},
        TRelayCase{"domain name address", B({5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0x10, 0x01}), false},
        TRelayCase{"short", B({5, 0, 0, 1, 127, 0, 0, 1, 0x10}), false},
    };
    for (const TRelayCase& c : relays) {
        SCOPED_TRACE(c.Name);
        const auto relay = ParseSocks5AssociateReply(c.Reply);
        EXPECT_EQ(relay.has_value(), c.Accepted);
        if (relay) {
            EXPECT_EQ(*relay, (TSocks5Address{kLoopback, 0x1001}));
        }
    }

    // In order: one byte short, a nonzero fragment number, a nonzero reserved byte, and a
    // domain-name address type; none may give an address.
    const std::array badHeaders = {B({0, 0, 0, 1, 127, 0, 0, 1, 0}), B({0, 0, 1, 1, 127, 0, 0, 1, 0, 1}),
                                   B({1, 0, 0, 1, 127, 0, 0, 1, 0, 1}), B({0, 0, 0, 3, 127, 0, 0, 1, 0, 1})};
    for (const auto& header : badHeaders) {
        EXPECT_FALSE(ParseSocks5UdpHeader(header).has_value());
    }
}

TEST(Socks5Test, CredentialsMustFitTheirLengthByteAsCodePage936) {
    struct TCase {
        const char* Name;
        std::string User;
        std::string Password;
        bool Fits;
    };
    // Limits count code page 936 bytes, not UTF-8: 127 copies are 381 UTF-8 bytes but 254 in code
    // page 936, which fit, while 128 copies make 256, one too many.
    std::string chinese127;
    std::string chinese128;
    for (int i = 0; i < 127; ++i) {
        chinese127 += "用"; // 3 bytes in UTF-8, 2 in code page 936
    }
    chinese128 = chinese127 + "用";
    const std::array cases = {
        TCase{"255 bytes each", std::string(255, 'u'), std::string(255, 'p'), true},
        TCase{"user of 256", std::string(256, 'u'), "", false},
        TCase{"password of 256", "u", std::string(256, 'p'), false},
        TCase{"254 bytes of Chinese", chinese127, chinese127, true},
        TCase{"256 bytes of Chinese", chinese128, "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Socks5CredentialsFit({"127.0.0.1", 1080, c.User, c.Password, true}), c.Fits);
    }
    // A user of only blanks and a tab counts as none even with a password, while a user with
    // spaces around it still wants credentials even with an empty password.
    EXPECT_FALSE(Socks5WantsCredentials({"h", 1, "  \t", "secret", true}));
    EXPECT_TRUE(Socks5WantsCredentials({"h", 1, " bob ", "", true}));
}

TEST(Socks5Test, NegotiationFollowsTheScript) {
    const TSocks5Address local{kLoopback, 0x2345};
    const std::vector<std::uint8_t> associate = {5, 3, 0, 1, 127, 0, 0, 1, 0x23, 0x45};
    struct TCase {
        const char* Name;
        TSocks5Script Script;
        std::string User;
        std::string Password;
        bool Associated;
        std::vector<std::uint8_t> Greeting;
        std::vector<std::uint8_t> Auth;
    };
    const std::vector<std::uint8_t> withCredentials = {5, 2, 0, 2};
    const std::vector<std::uint8_t> without = {5, 1, 0};
    const std::vector<std::uint8_t> bobAuth = {1, 3, 'b', 'o', 'b', 4, 'p', 'a', '5', '5'};
    // Each script gives the proxy's greeting reply, auth reply and associate reply in turn. The
    // expected Auth is empty wherever the client must skip the sub-negotiation: when the proxy
    // waives credentials, refuses every method, or picks one that was not offered.
    const std::vector<TCase> cases = {
        {"no authentication", {{5, 0}, {}, TScriptedSocks5::RelayAnswer(4444)}, "", "", true, without, {}},
        {"user/password accepted",
         {{5, 2}, {1, 0}, TScriptedSocks5::RelayAnswer(4444)},
         "bob",
         "pa55",
         true,
         withCredentials,
         bobAuth},
        {"proxy waives the credentials",
         {{5, 0}, {}, TScriptedSocks5::RelayAnswer(4444)},
         "bob",
         "pa55",
         true,
         withCredentials,
         {}},
        {"credentials refused",
         {{5, 2}, {1, 1}, TScriptedSocks5::RelayAnswer(4444)},
         "bob",
         "pa55",
         false,
         withCredentials,
         bobAuth},
        {"no acceptable method", {{5, 0xFF}, {}, {}}, "bob", "pa55", false, withCredentials, {}},
        {"user/password chosen though not offered", {{5, 2}, {1, 0}, {}}, "", "", false, without, {}},
        {"reply code 1", {{5, 0}, {}, TScriptedSocks5::RelayAnswer(4444, 1)}, "", "", false, without, {}},
        {"relay address 0", {{5, 0}, {}, {5, 0, 0, 1, 0, 0, 0, 0, 0x11, 0x5C}}, "", "", false, without, {}},
        {"answer cut short", {{5, 0}, {}, {5, 0, 0, 1, 127, 0}}, "", "", false, without, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedSocks5 proxy(c.Script);
        ASSERT_NE(proxy.Port(), 0);
        const auto association =
            Socks5Associate({"127.0.0.1", proxy.Port(), c.User, c.Password, true}, local, 2000ms);
        EXPECT_EQ(association.has_value(), c.Associated);
        const TSocks5Heard heard = proxy.Heard();
        EXPECT_EQ(heard.Greeting, c.Greeting);
        EXPECT_EQ(heard.Auth, c.Auth);
        // On success the relay comes from the scripted answer, port 4444, and the control
        // connection stays open, since a SOCKS5 UDP association lasts only as long as that TCP
        // connection.
        if (c.Associated) {
            EXPECT_EQ(heard.Associate, associate);
            EXPECT_EQ(association->Relay, (TSocks5Address{kLoopback, 4444}));
            EXPECT_TRUE(association->Control.IsOpen());
        }
    }
}

TEST(Socks5Test, NegotiationEndsWhenTheProxyIsSilentOrAbsent) {
    // A silent proxy reads the greeting but never answers, so only the 300 ms limit ends the
    // negotiation; the greeting it heard shows that the client got that far.
    TSocks5Script script;
    script.Silent = true;
    TScriptedSocks5 silent(script);
    EXPECT_FALSE(
        Socks5Associate({"127.0.0.1", silent.Port(), "", "", true}, {kLoopback, 1}, 300ms).has_value());
    EXPECT_EQ(silent.Heard().Greeting, (std::vector<std::uint8_t>{5, 1, 0}));
    // Nobody listens on a port that was free a moment ago.
    EXPECT_FALSE(
        Socks5Associate({"127.0.0.1", FreeTcpPort(), "", "", true}, {kLoopback, 1}, 300ms).has_value());
    // An empty proxy host also yields no association.
    EXPECT_FALSE(Socks5Associate({"", 1080, "", "", true}, {kLoopback, 1}, 300ms).has_value());
}

} // namespace
} // namespace ravix::test
