#include "sources/UrlLinkClass.h"

#include "platform/TextCodec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

const std::string kHash = "0123456789ABCDEF0123456789abcdef01234567";

struct TParseCase {
    const char* Label;
    std::string Text;
    bool Parses;
    TLinkKind Kind;
    std::string FileName;
    std::int64_t FileSize;
    std::string HashText;
};

TEST(ParseLinkTest, Table) {
    const std::array<TParseCase, 37> cases = {{
        {"plain link", "ravix://|file|a.zip|1024|" + kHash + "|/", true, TLinkKind::File, "a.zip", 1024,
         kHash},
        {"capital scheme and kind", "RAVIX://|FILE|a.zip|1024|" + kHash + "|/", true, TLinkKind::File,
         "a.zip", 1024, kHash},
        {"play kind in capitals", "Ravix://|PLAY|a.zip|1024|" + kHash + "|/", true, TLinkKind::Play, "a.zip",
         1024, kHash},
        {"unknown kind keeps the rest empty", "ravix://|music|a.zip|1024|" + kHash + "|/", true,
         TLinkKind::None, "", 0, ""},
        {"empty kind", "ravix://||a.zip|1024|" + kHash + "|/", true, TLinkKind::None, "", 0, ""},
        {"kind with a blank", "ravix://| file|a.zip|1024|" + kHash + "|/", true, TLinkKind::None, "", 0, ""},
        {"Base64 name", "ravix://|file|dGVzdC56aXA=|8|" + kHash + "|/", true, TLinkKind::File, "test.zip", 8,
         kHash},
        {"name of Base64 letters is decoded although never encoded", "ravix://|file|readme|1|" + kHash + "|/",
         true, TLinkKind::File, AnsiToUtf8("\xAD\xE6\x9D\x99"), 1, kHash},
        {"size with a letter", "ravix://|file|a.zip|12x|" + kHash + "|/", true, TLinkKind::File, "a.zip", 0,
         kHash},
        {"empty size", "ravix://|file|a.zip||" + kHash + "|/", true, TLinkKind::File, "a.zip", 0, kHash},
        {"size above 4 GiB", "ravix://|file|a.iso|5000000000|" + kHash + "|/", true, TLinkKind::File, "a.iso",
         5000000000LL, kHash},
        {"largest 64-bit size", "ravix://|file|a.iso|9223372036854775807|" + kHash + "|/", true,
         TLinkKind::File, "a.iso", std::numeric_limits<std::int64_t>::max(), kHash},
        {"size past 64 bits", "ravix://|file|a.iso|9223372036854775808|" + kHash + "|/", true,
         TLinkKind::File, "a.iso", 0, kHash},
        {"far too long size", "ravix://|file|a.iso|99999999999999999999999|" + kHash + "|/", true,
         TLinkKind::File, "a.iso", 0, kHash},
        {"negative size", "ravix://|file|a.zip|-5|" + kHash + "|/", true, TLinkKind::File, "a.zip", 0, kHash},
        {"size with a plus sign", "ravix://|file|a.zip|+5|" + kHash + "|/", true, TLinkKind::File, "a.zip", 0,
         kHash},
        {"size with blanks", "ravix://|file|a.zip| 5|" + kHash + "|/", true, TLinkKind::File, "a.zip", 0,
         kHash},
        {"no closing bar and slash", "ravix://|file|a.zip|1024|" + kHash, true, TLinkKind::File, "a.zip",
         1024, kHash},
        {"trailing garbage ignored", "ravix://|file|a.zip|1024|" + kHash + "|/junk|more|", true,
         TLinkKind::File, "a.zip", 1024, kHash},
        // Without a '|' the last field is the whole rest, again and again.
        {"name only", "ravix://|file|a.zip", true, TLinkKind::File, "a.zip", 0, "a.zip"},
        {"kind only: the kind text is read as name and hash", "ravix://|file", true, TLinkKind::File, "~)^",
         0, "file"},
        {"scheme only", "ravix://", true, TLinkKind::None, "", 0, ""},
        {"Chinese name as UTF-8", "ravix://|file|中文.zip|10|" + kHash + "|/", true, TLinkKind::File,
         "中文.zip", 10, kHash},
        {"Chinese name as raw code page 936", "ravix://|file|\xD6\xD0\xCE\xC4.zip|10|" + kHash + "|/", true,
         TLinkKind::File, "中文.zip", 10, kHash},
        {"Chinese name Base64 of code page 936", "ravix://|file|1tDOxC56aXA=|10|" + kHash + "|/", true,
         TLinkKind::File, "中文.zip", 10, kHash},
        {"Chinese name Base64 of UTF-8", "ravix://|file|5Lit5paHLnppcA==|10|" + kHash + "|/", true,
         TLinkKind::File, "中文.zip", 10, kHash},
        {"slashes in a plain name cannot make a path", "ravix://|file|../../x.txt|1|" + kHash + "|/", true,
         TLinkKind::File, "_._.._x.txt", 1, kHash},
        {"slash in a Base64 name cannot make a path", "ravix://|file|Li4veA==|1|" + kHash + "|/", true,
         TLinkKind::File, "_._x", 1, kHash},
        {"dot-dot name", "ravix://|file|Li4=|1|" + kHash + "|/", true, TLinkKind::File, "__", 1, kHash},
        {"terminal escapes in a plain name", "ravix://|file|\x1b]0;t\x07\x1b[2Ja.bin|1|" + kHash + "|/", true,
         TLinkKind::File, "_]0;t__[2Ja.bin", 1, kHash},
        {"line break in a Base64 name", "ravix://|file|YQpkb25lOiBi|1|" + kHash + "|/", true, TLinkKind::File,
         "a_done: b", 1, kHash},
        {"a resume file's name", "ravix://|file|x.bin.cf.cfg|1|" + kHash + "|/", true, TLinkKind::File,
         "x.bin.cf_cfg", 1, kHash},
        {"a temp file's name, hidden", "ravix://|file|._tmp_x.bin|1|" + kHash + "|/", true, TLinkKind::File,
         "__tmp_x.bin", 1, kHash},
        {"NUL in a Base64 name", "ravix://|file|AA==|1|" + kHash + "|/", true, TLinkKind::File, "_", 1,
         kHash},
        {"other scheme", "http://h/a.zip", false, TLinkKind::None, "", 0, ""},
        {"scheme cut short", "ravix:/", false, TLinkKind::None, "", 0, ""},
        {"leading blank", " ravix://|file|a.zip|1|" + kHash + "|/", false, TLinkKind::None, "", 0, ""},
    }};
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const auto link = TEd2kLinkManager::ParseLink(c.Text);
        ASSERT_EQ(link != nullptr, c.Parses);
        if (!link) {
            continue;
        }
        EXPECT_EQ(link->Kind, c.Kind);
        EXPECT_EQ(link->FileName, c.FileName);
        EXPECT_EQ(link->FileSize, c.FileSize);
        EXPECT_EQ(link->HashText, c.HashText);
        EXPECT_TRUE(link->Items.empty());
    }
}

TEST(ParseLinkTest, DecodedNameDiffersFromTheWrittenOne) {
    const auto link = TEd2kLinkManager::ParseLink("ravix://|file|readme|1|" + kHash + "|/");
    ASSERT_NE(link, nullptr);
    EXPECT_NE(link->FileName, "readme");
}

TEST(ParseLinkTest, EveryPrefixParsesWithinItsOwnBytes) {
    // Each prefix sits in a heap block of exactly its size, so the address
    // sanitizer sees any read past it.
    const std::string link = "ravix://|file|a.zip|1024|" + kHash + "|/";
    for (std::size_t len = 0; len <= link.size(); ++len) {
        SCOPED_TRACE(len);
        const auto bytes = std::make_unique<char[]>(len);
        std::copy_n(link.data(), len, bytes.get());
        const auto parsed = TEd2kLinkManager::ParseLink(std::string_view(bytes.get(), len));
        EXPECT_EQ(parsed != nullptr, len >= 8);
    }
}

TEST(BuildFileLinkTest, PlainAndHtmlForms) {
    EXPECT_EQ(BuildFileLink(kHash, "a.zip", false, 1024), "ravix://|file|a.zip|1024|" + kHash + "|/");
    EXPECT_EQ(BuildFileLink(kHash, "a.zip", true, 1024),
              "<a href=\"ravix://|file|a.zip|1024|" + kHash + "|/\">a.zip</a><br>");
    EXPECT_EQ(BuildFileLink(kHash, "中文.rar", false, 5000000000LL),
              "ravix://|file|中文.rar|5000000000|" + kHash + "|/");
    EXPECT_EQ(BuildFileLink("", "", false, 0), "ravix://|file||0||/");
}

TEST(BuildFileLinkTest, RoundTripForNamesWithADot) {
    struct TCase {
        std::string Name;
        std::int64_t Size;
    };
    const std::array<TCase, 4> cases = {{
        {"a.zip", 1024},
        {"my file.tar.gz", 0},
        {"中文 资料.rar", std::numeric_limits<std::int64_t>::max()},
        {"v1.2.tar.gz", 7},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool html : {false, true}) {
            std::string text = BuildFileLink(kHash, c.Name, html, c.Size);
            if (html) {
                // The anchor's target is the plain link.
                const std::size_t open = text.find('"') + 1;
                text = text.substr(open, text.find('"', open) - open);
            }
            const auto link = TEd2kLinkManager::ParseLink(text);
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(link->Kind, TLinkKind::File);
            EXPECT_EQ(link->FileName, c.Name);
            EXPECT_EQ(link->FileSize, c.Size);
            EXPECT_EQ(link->HashText, kHash);
        }
    }
}

TEST(Base64DecodeTest, Table) {
    struct TCase {
        const char* Label;
        std::string Text;
        std::string Bytes;
    };
    const std::array<TCase, 16> cases = {{
        {"full group", "YWJj", "abc"},
        {"unpadded pair of bytes", "YWI", "ab"},
        {"padded single byte", "YQ==", "a"},
        {"unpadded single byte", "YQ", "a"},
        {"two groups", "YWJjZGVm", "abcdef"},
        {"unpadded tail after a group", "YWJjZA", "abcd"},
        {"single leftover character ignored", "YWJjZ", "abc"},
        {"lone character", "Y", ""},
        {"empty", "", ""},
        {"pads in the middle end only their group", "YQ==YWJj", "aabc"},
        {"pad in third place skips the fourth", "YQ=x", "a"},
        {"pad in second place still emits", "Y=Jj",
         std::string("`\x02"
                     "c")},
        {"invalid character acts as a pad", "YW*j", "a"},
        {"bytes above 127 act as pads", "\xC3\xA9\xC3\xA9", std::string(1, '\0')},
        {"all 64 values", "+/+/", "\xFB\xFF\xBF"},
        {"Chinese in code page 936", "1tDOxA==", "\xD6\xD0\xCE\xC4"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(Base64Decode(c.Text), c.Bytes);
    }
}

TEST(IsBase64TextTest, Table) {
    struct TCase {
        std::string Text;
        bool Expected;
    };
    const std::array<TCase, 10> cases = {{
        {"", true},
        {"AZaz09+/=", true},
        {"readme", true},
        {"dGVzdC56aXA=", true},
        {"a.zip", false},
        {"a b", false},
        {"a-b", false},
        {"a_b", false},
        {"中文", false},
        {std::string("ab\0", 3), false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(IsBase64Text(c.Text), c.Expected);
    }
}

} // namespace
} // namespace ravix
