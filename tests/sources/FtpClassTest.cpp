#include "sources/FtpClass.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(FtpPercentDecodeTest, Table) {
    struct TCase {
        std::string Input;
        std::string Expected;
    };
    const std::array<TCase, 9> cases = {{
        {"a%20b.zip", "a b.zip"},
        {"%e4%bd%a0.txt", "\xE4\xBD\xA0.txt"},
        {"%E4%BD%A0.txt", "\xE4\xBD\xA0.txt"},
        {"a%00b", "ab"},    // a zero byte never reaches a command
        {"a%zzb", "ab"},    // not hexadecimal: dropped
        {"a%2", "a"},       // cut short by the end
        {"a+b&c", "a+b&c"}, // no blank or line break from '+' and '&'
        {"%0D%0A", "\r\n"}, // decoded; CurlFtpUrl refuses such names
        {"", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(FtpPercentDecode(c.Input), c.Expected);
    }
}

TEST(ParseFtpUrlTest, Table) {
    struct TCase {
        std::string Url;
        bool Valid;
        std::string Host;
        int Port;
        std::string User;
        std::string Password;
        bool Anonymous;
        std::string Dir;
        std::string FileName;
    };
    const std::string anon = FtpAnonymousPassword();
    const std::array<TCase, 9> cases = {{
        {"ftp://host/pub/a.zip", true, "host", 21, "anonymous", anon, true, "/pub/", "a.zip"},
        {"FTP://u:p@host:2121/a%20b/c%20d.zip", true, "host", 2121, "u", "p", false, "/a%20b/", "c%20d.zip"},
        {"ftp://user%40mail:p%3Aw@10.0.0.1/f", true, "10.0.0.1", 21, "user@mail", "p:w", false, "//", "f"},
        {"ftp://[::1]:2100/d/f", true, "::1", 2100, "anonymous", anon, true, "/d/", "f"},
        {"ftp://host", true, "host", 21, "anonymous", anon, true, "//", ""},
        {"ftp://host:0/f", false, "", 0, "", "", false, "", ""},
        {"ftp://host:99999/f", false, "", 0, "", "", false, "", ""},
        {"ftp:///f", false, "", 0, "", "", false, "", ""},
        {"http://host/f", false, "", 0, "", "", false, "", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        const std::optional<TFtpAddress> address = ParseFtpUrl(c.Url);
        ASSERT_EQ(address.has_value(), c.Valid);
        if (!address) {
            continue;
        }
        EXPECT_EQ(address->Host, c.Host);
        EXPECT_EQ(address->Port, c.Port);
        EXPECT_EQ(address->User, c.User);
        EXPECT_EQ(address->Password, c.Password);
        EXPECT_EQ(address->Anonymous, c.Anonymous);
        EXPECT_EQ(address->Dir, c.Dir);
        EXPECT_EQ(address->FileName, c.FileName);
    }
}

TEST(FtpAnonymousPasswordTest, IsASettingReadAtEachParse) {
    const std::string saved = FtpAnonymousPassword();
    EXPECT_EQ(saved, kDefaultFtpAnonymousPassword);
    SetFtpAnonymousPassword("someone@ravix.example");
    EXPECT_EQ(ParseFtpUrl("ftp://host/f")->Password, "someone@ravix.example");
    SetFtpAnonymousPassword(saved);
    EXPECT_EQ(ParseFtpUrl("ftp://host/f")->Password, saved);
}

TEST(CurlFtpUrlTest, Table) {
    struct TCase {
        std::string Dir;
        std::string FileName;
        std::string Expected;
    };
    const TFtpAddress address = *ParseFtpUrl("ftp://u:p@host:2121/x");
    const std::array<TCase, 9> cases = {{
        {"/pub/sub/", "a.zip", "ftp://host:2121/%2Fpub/sub/a.zip"},
        {"//", "a.zip", "ftp://host:2121/%2Fa.zip"},
        {"/", "", "ftp://host:2121/%2F"},
        {"/pub/", "", "ftp://host:2121/%2Fpub/"},
        {"/a b/", "c%20d;type=a", "ftp://host:2121/%2Fa%20b/c%2520d%3Btype%3Da"},
        {"/\xE4\xBD\xA0/", "?#.zip", "ftp://host:2121/%2F%E4%BD%A0/%3F%23.zip"},
        {"/pub/", "a\r\nDELE x", ""},
        {"/p\nx/", "a", ""},
        {"/pub/", "a/b", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Dir + " " + c.FileName);
        EXPECT_EQ(CurlFtpUrl(address, c.Dir, c.FileName), c.Expected);
    }
    TFtpAddress v6 = address;
    v6.Host = "::1";
    EXPECT_EQ(CurlFtpUrl(v6, "/", "f"), "ftp://[::1]:2121/%2Ff");
}

} // namespace
} // namespace ravix
