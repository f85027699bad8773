#include "sources/UrlFunc.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

struct TPairCase {
    std::string Input;
    std::string Expected;
};

TEST(FileNameFromUrlTest, Table) {
    const std::array<TPairCase, 5> cases = {{
        {"http://h/a/b.zip", "b.zip"},
        {"b.zip", "b.zip"},
        {"http://h/", ""},
        {"http://h/get.php?f=a/b.zip", "b.zip"},
        {"", ""},
    }};
    for (const TPairCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(FileNameFromUrl(c.Input), c.Expected);
    }
}

TEST(FtpDirFromUrlTest, Table) {
    const std::array<TPairCase, 11> cases = {{
        {"ftp://user:pass@host:2121/dir/sub/file.zip", "/dir/sub/"},
        {"ftp://host/file.zip", "//"},
        {"ftp://user:pass@host:21/file.zip", "//"},
        {"FTP://host/dir/file.zip", "/dir/"},
        {"ftp://host", "//"},
        {"ftp://host/dir/", "/dir/"},
        {"ftp://user@mail.com:pw@host/pub/f.zip", "/pub/"},
        // An '@' in the path belongs to a folder name, not to a login.
        {"ftp://host/pub/a@b/f.zip", "/pub/a@b/"},
        {"ftp://u:p@host/pub/a@b/f.zip", "/pub/a@b/"},
        {"host/dir/f.zip", "/dir/"},
        {"ftp://h/中文/文件.zip", "/中文/"},
    }};
    for (const TPairCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(FtpDirFromUrl(c.Input), c.Expected);
    }
}

TEST(ResolveRelativeUrlTest, Table) {
    struct TCase {
        const char* Label;
        std::string Base;
        std::string Location;
        std::string Expected;
    };
    const std::array<TCase, 24> cases = {{
        {"relative name, query in base", "http://h/d/f.php?x=1", "g.zip", "http://h/d/g.zip"},
        {"one level up", "http://h/a/b/c.php", "../y.zip", "http://h/a/y.zip"},
        {"two levels up", "http://h/a/b/c.php", "../../y.zip", "http://h/y.zip"},
        {"climbing stops at the host", "http://h/a/b/c.php", "../../../../y.zip", "http://h/y.zip"},
        {"climbing from a folder base", "http://h/a/", "../x.zip", "http://h/x.zip"},
        {"only leading ../ climb", "http://h/a/b/c.php", "../x.php?next=../y", "http://h/a/x.php?next=../y"},
        {"at most ten steps up", "http://h/1/2/3/4/5/6/7/8/9/10/11/12/13/f",
         "../../../../../../../../../../../../x", "http://h/1/2/3/../../x"},
        {"root-relative starts at the host", "http://h/a/b/c.php", "/x/y.zip", "http://h/x/y.zip"},
        {"root-relative keeps the port", "http://h:8080/a/b.php?q=/z", "/x.zip", "http://h:8080/x.zip"},
        {"root-relative with a query", "http://h/a/b.php", "/dl.php?id=7&n=a/b",
         "http://h/dl.php?id=7&n=a/b"},
        {"scheme-relative", "https://h/a/b.php", "//cdn.h/x.zip", "https://cdn.h/x.zip"},
        {"absolute", "http://h/a/b.php", "http://other/x.zip", "http://other/x.zip"},
        {"absolute in capitals", "http://h/a/b.php", "FTP://other/x.zip", "FTP://other/x.zip"},
        {"absolute of another scheme", "http://h/a/b.php", "https://o:1/x?y=1", "https://o:1/x?y=1"},
        {"'://' inside a query is not a scheme", "http://h/a/b.php", "x.php?u=http://o/y",
         "http://h/a/x.php?u=http://o/y"},
        {"two characters are kept", "http://h/a/b.php", "ab", "ab"},
        {"a lone slash is kept", "http://h/a/b.php", "/", "/"},
        {"empty location", "http://h/a/b.php", "", ""},
        {"slashes in the base's query", "http://h/a/b.php?r=http://x/y/z", "c.zip", "http://h/a/c.zip"},
        {"query starts at the first '?'", "http://h/a/b.php?x=1?y=2/3", "c.zip", "http://h/a/c.zip"},
        {"fragment in the base", "http://h/a/b.php#p/q", "c.zip", "http://h/a/c.zip"},
        {"base without a path keeps its host", "http://h", "x.zip", "http://h/x.zip"},
        {"base with an empty path", "http://h/", "x.zip", "http://h/x.zip"},
        {"base without a scheme", "dir/sub/f.php", "/x.zip", "dir/sub/x.zip"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(ResolveRelativeUrl(c.Base, c.Location), c.Expected);
    }
}

TEST(DecodeUrlTextTest, Table) {
    const std::array<TPairCase, 16> cases = {{
        {"%E4%BD%A0+a%26b", "\xE4\xBD\xA0 a&b"},
        {"a&b", "a\r\nb"},
        {"%2B", "+"},
        {"%41%42", "AB"},
        {"%00", std::string(1, '\0')},
        {"%FF", "\xFF"},
        // Escapes that are not "%" and two upper-case hex digits stay as written.
        {"%e4%bd", "%e4%bd"},
        {"%E4%bd", "\xE4%bd"},
        {"%4", "%4"},
        {"%", "%"},
        {"100%", "100%"},
        {"%G0", "%G0"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"a%2", "a%2"},
        {"", ""},
    }};
    for (const TPairCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(DecodeUrlText(c.Input), c.Expected);
    }
}

TEST(IsUrlTextTest, Table) {
    struct TCase {
        std::string S;
        std::string Head;
        bool Expected;
    };
    const std::array<TCase, 16> cases = {{
        {"ravix://|file|a|1|h|/", "ravix://", true},
        {"RAVIX://|file|a|1|h|/", "ravix://", true},
        {"ravix://|file|a|1|h|/", "", false},
        {"HTTP://x", "", true},
        {"https://x", "", true},
        {"ftp://x", "", true},
        {"file:///x", "", true},
        {"mailto:a@b", "", true},
        {"news:x", "", true},
        {"WWW.x.com", "", true},
        {"ftp.x.com", "", true},
        {"htp://x", "", false},
        {" http://x", "", false},
        {"http:/x", "ravix://", false},
        {"", "", false},
        {"www", "", false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.S + " / " + c.Head);
        EXPECT_EQ(IsUrlText(c.S, c.Head), c.Expected);
    }
}

// The password comes out of the authority alone, and goes back where it was:
// an '@' or ':' in the path or query is no user information.
TEST(UrlPasswordTest, SplitAndPutBack) {
    struct TCase {
        const char* Url;
        const char* Stripped;
        const char* Password;
    };
    const std::vector<TCase> cases{
        {"http://user:pass@host/f", "http://user@host/f", "pass"},
        {"ftp://user:p:a@ss@host:21/dir/f.bin", "ftp://user@host:21/dir/f.bin", "p:a@ss"},
        {"http://user@host/f", "http://user@host/f", ""},
        {"http://:pass@host/f", "http://@host/f", "pass"},
        {"http://host/a:b@c?x=u:p@q", "http://host/a:b@c?x=u:p@q", ""},
        {"http://user:pass@host", "http://user@host", "pass"},
        {"user:pass@host/f", "user:pass@host/f", ""},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        const TUrlPassword parts = SplitUrlPassword(c.Url);
        EXPECT_EQ(parts.Url, c.Stripped);
        EXPECT_EQ(parts.Password, c.Password);
        EXPECT_EQ(StripUrlPassword(c.Url), c.Stripped);
        if (*c.Password != '\0') {
            EXPECT_EQ(WithUrlPassword(parts.Url, parts.Password), c.Url);
        }
    }
    // Nothing is put into a URL that has a password already or no user at all.
    EXPECT_EQ(WithUrlPassword("http://u:old@host/f", "new"), "http://u:old@host/f");
    EXPECT_EQ(WithUrlPassword("http://host/f", "new"), "http://host/f");
    EXPECT_EQ(WithUrlPassword("http://u@host/f", ""), "http://u@host/f");
}

} // namespace
} // namespace ravix
