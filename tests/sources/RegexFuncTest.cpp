/*
 * Tests RegexFirstMatch and RegexAllMatches, which run a pattern over UTF-8 text and return the
 * first match or append every match to a list. The tables pin down the dialect. \w is ASCII-only,
 * while \S, \W and case folding cover non-ASCII characters. $ matches only at the very end, and
 * bytes that are not valid UTF-8 are never matched. A pattern that fails to compile makes both
 * calls return false and leave their output unchanged. Results must not depend on which other
 * patterns were used before.
 */
#include "sources/RegexFunc.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// The pick-code expression with a stand-in for the service's domain.
const std::string kPickCode = "(http://(\\S)+?.example.com/(file|folder)/)?(t|f)[\\w]{6,9}";
const std::string kDownloadUrl =
    "(\\S)*://(\\S)*(:\\d+)?/(\\S)*\\.(dmg|asf|avi|exe|iso|mp3|mpeg|mpg|mpga|ra|rar|rm|"
    "rmvb|tar|wma|wmp|wmv|mov|zip|3gp|chm|mdf)(\\W)?"
    "?(\\S)*"; // split to avoid a trigraph
// Expects a lower-case "file" literal, any name without a bar, a number, exactly 40 word
// characters and "|/". The test link spells FILE in capitals, so it matches only with IgnoreCase.
const std::string kFileLink = "ravix://\\|file\\|[^|]*\\|\\d+\\|\\w{40}\\|/";

TEST(RegexFirstMatchTest, Table) {
    struct TCase {
        const char* Label;
        std::string Text;
        std::string Pattern;
        bool IgnoreCase;
        bool Matches;
        std::string Expected;
    };
    const std::string link = "ravix://|FILE|a.zip|12|0123456789abcdef0123456789ABCDEF01234567|/";
    // {6,9} takes at most nine word characters after t, so "t1234567890123" yields "t123456789".
    // "x*" on "abc" matches empty at the start and still counts as a match. A line feed stops "."
    // and a trailing one stops "$".
    const std::array<TCase, 25> cases = {{
        {"pick code in an address", "see http://www.example.com/file/tabc1234 now", kPickCode, true, true,
         "http://www.example.com/file/tabc1234"},
        {"bare pick code", "code: fAbc_12345", kPickCode, false, true, "fAbc_12345"},
        {"pick code too short", "tab12", kPickCode, false, false, ""},
        {"word characters stop at nine", "t1234567890123", kPickCode, false, true, "t123456789"},
        {"download address", "http://h.com:81/a/b.zip?x=1 tail", kDownloadUrl, true, true,
         "http://h.com:81/a/b.zip?x=1"},
        {"download address in capitals", "HTTP://H.COM/A.RAR", kDownloadUrl, true, true,
         "HTTP://H.COM/A.RAR"},
        {"not a download address", "http://h.com/a.html", kDownloadUrl, true, false, ""},
        {"file link, letter case ignored", link, kFileLink, true, true, link},
        {"file link, letter case significant", link, kFileLink, false, false, ""},
        {"lazy quoted token", "x \"1.2.3.4\" y \"z\"", "\"\\S*?\"", false, true, "\"1.2.3.4\""},
        {"case significant", "xabcx", "ABC", false, false, ""},
        {"case ignored", "xabcx", "ABC", true, true, "abc"},
        {"case ignored beyond ASCII", "café", "CAFÉ", true, true, "café"},
        {"\\w is ASCII only", "中文abc", "\\w{3}", false, true, "abc"},
        {"\\S takes Chinese", " 中文 ", "\\S+", false, true, "中文"},
        {"Chinese literal", "这个文件很大", "文件", true, true, "文件"},
        {"\\u escape", "x中y", "\\u4E2D", false, true, "中"},
        {"alternation with end anchor", "a.rar", "(zip|rar)$", false, true, "rar"},
        {"end anchor only at the very end", "a.rar\n", "(zip|rar)$", false, false, ""},
        {"dot stops at a line feed", "a\nc", "a.c", false, false, ""},
        {"empty first match", "abc", "x*", false, true, ""},
        {"invalid UTF-8 never matches",
         "\xFF"
         "abc\xFE",
         "\\w+", false, true, "abc"},
        {"\\S takes Chinese beside broken bytes", "\xFF 中文 ", "\\S+", false, true, "中文"},
        {"\\W takes Chinese beside broken bytes", "ab中文cd\xFF", "\\W+", false, true, "中文"},
        {"dot does not take a broken byte", "\xFF", ".", false, false, ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // Starting from "untouched" shows that a failed search leaves the result alone.
        std::string result = "untouched";
        EXPECT_EQ(RegexFirstMatch(c.Text, c.Pattern, c.IgnoreCase, result), c.Matches);
        EXPECT_EQ(result, c.Matches ? c.Expected : "untouched");
    }
}

TEST(RegexFirstMatchTest, InvalidPatternsAreSwallowed) {
    // None of these compiles: unclosed group or class, reversed bounds, a lone backslash, a byte
    // that is not UTF-8, and a quantifier with nothing before it.
    for (const std::string pattern : {"(", "[a-", "a{2,1}", "\\", "\xFF", "*a"}) {
        SCOPED_TRACE(pattern);
        std::string result = "untouched";
        EXPECT_FALSE(RegexFirstMatch("aab", pattern, true, result));
        EXPECT_EQ(result, "untouched");
        // RegexAllMatches must likewise keep the list's earlier entry.
        std::vector<std::string> list{"kept"};
        EXPECT_FALSE(RegexAllMatches("aab", pattern, list));
        EXPECT_EQ(list, std::vector<std::string>{"kept"});
    }
}

TEST(RegexAllMatchesTest, Table) {
    struct TCase {
        const char* Label;
        std::string Text;
        std::string Pattern;
        bool Matches;
        std::vector<std::string> Expected;
    };
    // RegexAllMatches ignores case and appends after existing entries. After an empty match it
    // moves on by one whole character. So "a*" on "bab" gives "", "a", "" and a last empty match
    // at the end. On "中" it gives one empty match before the character and one after, never one
    // inside its three bytes.
    const std::array<TCase, 10> cases = {{
        {"quoted tokens of an answer", "{\"ip\":\"1.2.3.4\"}", "\"\\S*?\"", true, {"\"ip\"", "\"1.2.3.4\""}},
        {"numbers", "a1b22c333", "\\d+", true, {"1", "22", "333"}},
        {"case always ignored", "AB ab Ab", "ab", true, {"AB", "ab", "Ab"}},
        {"no match", "abc", "\\d", false, {}},
        {"empty matches advance", "bab", "a*", true, {"", "a", "", ""}},
        {"empty matches step over whole characters", "中", "x*", true, {"", ""}},
        {"Chinese", "中文字文件", "文.", true, {"文字", "文件"}},
        {"non-word runs beside broken bytes",
         "a中b\xFF"
         "c文",
         "\\W+",
         true,
         {"中", "文"}},
        {"broken bytes split matches",
         "ab\xFF"
         "cd",
         "\\w+",
         true,
         {"ab", "cd"}},
        {"groups and alternation", "a.zip b.rar c.txt", "\\w+\\.(zip|rar)", true, {"a.zip", "b.rar"}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // The "earlier" entry shows matches are appended rather than replacing the list.
        std::vector<std::string> list{"earlier"};
        EXPECT_EQ(RegexAllMatches(c.Text, c.Pattern, list), c.Matches);
        std::vector<std::string> expected{"earlier"};
        expected.insert(expected.end(), c.Expected.begin(), c.Expected.end());
        EXPECT_EQ(list, expected);
    }
}

TEST(RegexFirstMatchTest, ManyPatternsInTurnKeepTheirOwnResults) {
    // More patterns than the per-thread cache holds, used twice over.
    for (int round = 0; round < 2; ++round) {
        // Each of a{1} to a{12} must give exactly n letters on both rounds, so a cached expression
        // is never used for the wrong pattern text.
        for (int n = 1; n <= 12; ++n) {
            SCOPED_TRACE(n);
            const std::string pattern = "a{" + std::to_string(n) + "}";
            std::string result;
            ASSERT_TRUE(RegexFirstMatch(std::string(20, 'a'), pattern, false, result));
            EXPECT_EQ(result, std::string(static_cast<std::size_t>(n), 'a'));
        }
    }
    std::string result = "x";
    // The same pattern text must fail case-sensitively and then match when case is ignored, so the
    // two settings are kept apart.
    EXPECT_FALSE(RegexFirstMatch("ABC", "abc", false, result));
    EXPECT_TRUE(RegexFirstMatch("ABC", "abc", true, result));
    EXPECT_EQ(result, "ABC");
}

} // namespace
} // namespace ravix
