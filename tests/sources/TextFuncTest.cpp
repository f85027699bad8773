/*
 * Tests the text helpers: the last position of a substring, cutting text at the first or last mark
 * with trimming, counting overlapping occurrences, replacing characters not allowed in file names,
 * and expanding path macros. Positions count bytes.
 */
#include "sources/TextFunc.h"

#include <array>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(LastPosTest, Table) {
    struct TCase {
        std::string Sub;
        std::string S;
        std::size_t Expected;
    };
    // LastPos gives the 1-based byte position of the last hit, or 0: "/" in "a/b/c" is 4. "文" in
    // "中文文" is 7, because the two earlier characters take three bytes each. An empty needle or an
    // empty text gives 0.
    const std::array<TCase, 8> cases = {{
        {"/", "a/b/c", 4},
        {"ab", "abab", 3},
        {"abab", "abab", 1},
        {"x", "abc", 0},
        {"abc", "ab", 0},
        {"", "abc", 0},
        {"/", "", 0},
        {"文", "中文文", 7}, // positions count bytes
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sub + " in " + c.S);
        EXPECT_EQ(LastPos(c.Sub, c.S), c.Expected);
    }
}

TEST(TextCutTest, Table) {
    enum class TCut { BeforeFirst, BeforeLast, AfterLast };
    struct TCase {
        const char* Label;
        TCut Cut;
        std::string S;
        std::string Ch;
        std::string Expected;
    };
    // When the mark is found, the cut part is trimmed of blanks and control bytes below 0x20 at
    // both ends; 0x7F stays, as the control-character case shows. When the mark is missing, or
    // empty, the text comes back untouched and untrimmed. Non-ASCII bytes stop the trim.
    const std::array<TCase, 14> cases = {{
        {"before first, trimmed", TCut::BeforeFirst, "  a ? b ? c", "?", "a"},
        {"before first, missing: untouched and untrimmed", TCut::BeforeFirst, " a b ", "?", " a b "},
        {"before first at the start", TCut::BeforeFirst, "?x", "?", ""},
        {"before last keeps earlier marks", TCut::BeforeLast, "http://h/a?x=1?y", "?", "http://h/a?x=1"},
        {"before last, trimmed", TCut::BeforeLast, "\t name \x01?q", "?", "name"},
        {"before last, missing", TCut::BeforeLast, " a ", "?", " a "},
        {"after last, trimmed", TCut::AfterLast, "a/b/ c.zip \t", "/", "c.zip"},
        {"after last at the end", TCut::AfterLast, "a/", "/", ""},
        {"after last, missing", TCut::AfterLast, " c.zip ", "/", " c.zip "},
        {"after last, longer mark", TCut::AfterLast, "a::b::c", "::", "c"},
        {"after last, empty mark leaves the text", TCut::AfterLast, "a/b", "", "a/b"},
        {"trim stops at non-ASCII text", TCut::AfterLast, "x/ 中文\r\n", "/", "中文"},
        {"trim removes control characters", TCut::BeforeFirst,
         "\x1F\x7F"
         "a\x02|b",
         "|",
         "\x7F"
         "a"},
        {"empty text", TCut::BeforeLast, "", "/", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        switch (c.Cut) {
        case TCut::BeforeFirst:
            EXPECT_EQ(TextBeforeFirst(c.S, c.Ch), c.Expected);
            break;
        case TCut::BeforeLast:
            EXPECT_EQ(TextBeforeLast(c.S, c.Ch), c.Expected);
            break;
        case TCut::AfterLast:
            EXPECT_EQ(TextAfterLast(c.S, c.Ch), c.Expected);
            break;
        }
    }
}

TEST(TextCutTest, SingleCharacterMarks) {
    // The single-character overloads cut the same way; with no mark, TextAfterLast returns the
    // whole text.
    EXPECT_EQ(TextBeforeFirst(" x ?y?z", '?'), "x");
    EXPECT_EQ(TextBeforeLast("http://h/a/f.zip?x=1", '?'), "http://h/a/f.zip");
    EXPECT_EQ(TextAfterLast("http://h/a/f.zip", '/'), "f.zip");
    EXPECT_EQ(TextAfterLast("f.zip", '/'), "f.zip");
}

TEST(CountOccurrencesTest, OverlappingHitsCount) {
    struct TCase {
        std::string Sub;
        std::string S;
        std::size_t Expected;
    };
    // "aa" in "aaaa" is found at offsets 0, 1 and 2, giving 3; an empty needle gives 0.
    const std::array<TCase, 7> cases = {{
        {"aa", "aaaa", 3},
        {"aba", "ababa", 2},
        {"/", "http://h/a/b", 4},
        {"x", "abc", 0},
        {"", "abc", 0},
        {"x", "", 0},
        {"abc", "ab", 0},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sub + " in " + c.S);
        EXPECT_EQ(CountOccurrences(c.Sub, c.S), c.Expected);
    }
}

TEST(SanitizeFileNameTest, Table) {
    struct TCase {
        std::string S;
        std::string Expected;
    };
    const std::array<TCase, 6> cases = {{
        {"a:b,c", "a_b_c"},
        {"\\/:*?\"<>|,", "__________"},
        {"中文 资料.rar", "中文 资料.rar"},
        {";'[]{}!@#$%^&()=+~`", ";'[]{}!@#$%^&()=+~`"},
        {"server 1 / 电信", "server 1 _ 电信"},
        {"", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.S);
        EXPECT_EQ(SanitizeFileName(c.S), c.Expected);
    }
}

TEST(ExpandPathMacrosTest, Table) {
    struct TCase {
        std::string S;
        std::string Expected;
    };
    // Macro names match regardless of case: here {sys} becomes "/usr/bin" and {win} becomes
    // "/usr". Every occurrence is expanded, while unknown or unclosed braces stay literal.
    const std::array<TCase, 8> cases = {{
        {"{sys}/drivers", "/usr/bin/drivers"},
        {"{SYS}/x", "/usr/bin/x"},
        {"{Win}/fonts", "/usr/fonts"},
        {"{sys}{win}{sys}", "/usr/bin/usr/usr/bin"},
        {"{sy}/x", "{sy}/x"},
        {"a{sys", "a{sys"},
        {"/home/u/{notes}", "/home/u/{notes}"},
        {"", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.S);
        EXPECT_EQ(ExpandPathMacros(c.S), c.Expected);
    }
}

} // namespace
} // namespace ravix
