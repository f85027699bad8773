/*
 * Tests the URL helpers. ClassifyUrl sorts a text into pick code, HTTP, FTP or other, using a
 * pick-code domain that can be changed. ContentDispositionName and NeutraliseServerName turn
 * server-supplied names into file names by replacing separators and other characters.
 * EscapeUrlForCurl and HeaderSafeText fit text into a request address or header. The last test
 * checks a TResolveUrl right after construction.
 */
#include "sources/ResolveUrlClass.h"

#include "sources/CurlEasy.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(ClassifyUrlTest, Table) {
    struct TCase {
        std::string Text;
        TUrlKind Expected;
    };
    // A bare pick code is t or f, in either case, followed by 6 to 9 word characters, and the
    // first match must cover the whole text. With ten the match stops at nine, so the text is
    // Other. An address is a pick code only under the domain's file or folder path. Other paths
    // fall back to the scheme, compared regardless of case.
    const std::array<TCase, 14> cases = {{
        {"tabc1234", TUrlKind::PickCode},
        {"fABCDEF", TUrlKind::PickCode},    // 6 word characters after the letter
        {"T123456789", TUrlKind::PickCode}, // 9, any case
        {"tabcde", TUrlKind::Other},        // 5 are too few
        {"tabcdefghij", TUrlKind::Other},   // 10: the first match is not the whole text
        {"xabcdefg", TUrlKind::Other},
        {"http://www.ravix.example/file/tabc1234", TUrlKind::PickCode},
        {"http://www.ravix.example/folder/fabc1234", TUrlKind::PickCode},
        {"HTTP://www.ravix.example/file/tabc1234", TUrlKind::PickCode},
        {"http://www.ravix.example/other/tabc1234", TUrlKind::Http},
        {"http://host/a.zip", TUrlKind::Http},
        {"Https://host/a.zip", TUrlKind::Http},
        {"FTP://host/a.zip", TUrlKind::Ftp},
        {"ravix://|file|a|1|", TUrlKind::Other},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ClassifyUrl(c.Text), c.Expected);
    }
}

TEST(ClassifyUrlTest, DomainIsASetting) {
    // The domain is process-wide state, so it is restored at the end; EXPECT failures do not stop
    // the test, so the restore still runs.
    const std::string saved = PickCodeDomain();
    EXPECT_EQ(saved, kDefaultPickCodeDomain);
    SetPickCodeDomain("disk.test");
    EXPECT_EQ(ClassifyUrl("http://www.disk.test/file/tabc1234"), TUrlKind::PickCode);
    EXPECT_EQ(ClassifyUrl("http://www.ravix.example/file/tabc1234"), TUrlKind::Http);
    // The domain's dots match any character.
    EXPECT_EQ(ClassifyUrl("http://www.diskXtest/file/tabc1234"), TUrlKind::PickCode);
    SetPickCodeDomain(saved);
}

TEST(ContentDispositionNameTest, Table) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        std::string Expected;
    };
    const std::array<TCase, 10> cases = {{
        {"plain", {"Content-Type: x", "Content-Disposition: attachment; filename=a.zip"}, "a.zip"},
        {"any case", {"content-disposition: ATTACHMENT; FILENAME=a.zip"}, "a.zip"},
        {"quotes become underscores", {"Content-Disposition: attachment; filename=\"a b.zip\""}, "_a b.zip_"},
        {"inline kept whole", {"Content-Disposition: inline; filename=a.zip"}, "inline; filename=a.zip"},
        {"nine characters replaced, comma kept",
         {"Content-Disposition: attachment; filename=a\\/:*?<>|,b"},
         "a________,b"},
        {"path in the name",
         {"Content-Disposition: attachment; filename=../../etc/passwd"},
         ".._.._etc_passwd"},
        {"first of two",
         {"Content-Disposition: attachment; filename=1.zip",
          "Content-Disposition: attachment; filename=2.zip"},
         "1.zip"},
        {"leading blanks before the name", {"  Content-Disposition: attachment; filename=a.zip"}, ""},
        {"no such line", {"Content-Length: 10"}, ""},
        {"empty value", {"Content-Disposition:"}, ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ContentDispositionName(c.Lines), c.Expected);
    }
}

TEST(NeutraliseServerNameTest, Table) {
    struct TCase {
        std::string Input;
        std::string Expected;
    };
    // Dot-only names become as many underscores, and "../x" becomes "_._x". A backslash, NUL, CR,
    // LF and DEL each become one underscore. Dots inside a name and multi-byte UTF-8 bytes stay.
    const std::array<TCase, 9> cases = {{
        {"a.zip", "a.zip"},
        {"..", "__"},
        {".", "_"},
        {"...", "___"},
        {"a..b.zip", "a..b.zip"},
        {"../x", "_._x"},
        {"a\\b", "a_b"},
        {std::string("a\0b\r\n\x7F", 6), "a_b___"},
        {"\xE4\xBD\xA0.zip", "\xE4\xBD\xA0.zip"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(NeutraliseServerName(c.Input), c.Expected);
    }
}

TEST(EscapeUrlForCurlTest, Table) {
    struct TCase {
        std::string Input;
        std::string Expected;
    };
    // Existing %XX sequences and the query's ? & = stay. Spaces, braces, bar, quotes, angle
    // brackets, caret, backtick, CR, LF and non-ASCII bytes are percent-encoded in capitals.
    const std::array<TCase, 5> cases = {{
        {"http://h/a%20b.zip?x=1&y=2", "http://h/a%20b.zip?x=1&y=2"},
        {"http://h/{a}|\"b\"<c>^`", "http://h/%7Ba%7D%7C%22b%22%3Cc%3E%5E%60"},
        {"http://h/a b.zip", "http://h/a%20b.zip"},
        {"http://h/\xE4\xBD\xA0", "http://h/%E4%BD%A0"},
        {"http://h/a\r\nb", "http://h/a%0D%0Ab"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(EscapeUrlForCurl(c.Input), c.Expected);
    }
}

TEST(HeaderSafeTextTest, LineBreaksCannotStartAnotherHeader) {
    // CR and LF are dropped, not replaced, so the rest stays on the same header line; ordinary
    // spaces are kept.
    EXPECT_EQ(HeaderSafeText("http://a/\r\nCookie: x=1"), "http://a/Cookie: x=1");
    EXPECT_EQ(HeaderSafeText("http://a/b?c=d e"), "http://a/b?c=d e");
}

TEST(ResolveUrlTest, ConstructionFixesKindAndFinalUrl) {
    // An HTTP address is its own FinalUrl at construction; before any request, State is NoAnswer
    // and FileSize is 0.
    TResolveUrl http("http://ref/", false, "http://h/a.zip");
    EXPECT_EQ(http.Kind, TUrlKind::Http);
    EXPECT_EQ(http.FinalUrl, "http://h/a.zip");
    EXPECT_EQ(http.State, TResolveState::NoAnswer);
    EXPECT_EQ(http.FileSize, 0);
    TResolveUrl pick("", false, "tabc1234");
    EXPECT_EQ(pick.Kind, TUrlKind::PickCode);
}

} // namespace
} // namespace ravix
