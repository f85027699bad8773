#include "platform/TextCodec.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct TRoundTripCase {
    const char* Name;
    std::string_view Utf8;
    std::string_view Ansi;
};

TEST(TextCodec, ConvertsBothWaysByteExactly) {
    const std::array cases{
        TRoundTripCase{"empty", "", ""},
        TRoundTripCase{"ascii", "Hello, [world]=1;", "Hello, [world]=1;"},
        TRoundTripCase{"chinese", "直接连接", "\xD6\xB1\xBD\xD3\xC1\xAC\xBD\xD3"},
        TRoundTripCase{"mixed", "a正在下载b",
                       "a\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8"
                       "b"},
        TRoundTripCase{"second byte 0x40", "丂", "\x81\x40"},
        TRoundTripCase{"kana", "あ", "\xA4\xA2"},
        TRoundTripCase{"hangul, four bytes", "한", "\x83\x36\x84\x33"},
        TRoundTripCase{"emoji, four bytes", "😀", "\x94\x39\xFC\x36"},
        TRoundTripCase{"extension B ideograph, four bytes", "𠀀", "\x95\x32\x82\x36"},
        TRoundTripCase{"euro sign as code page 936 has it", "€", "\x80"},
        TRoundTripCase{"euro between others", "中€😀", "\xD6\xD0\x80\x94\x39\xFC\x36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Utf8ToAnsi(c.Utf8), c.Ansi);
        EXPECT_EQ(AnsiToUtf8(c.Ansi), c.Utf8);
    }
}

TEST(TextCodec, ReadsTheGb18030EuroToo) {
    EXPECT_EQ(AnsiToUtf8("\xA2\xE3"), "€");
}

struct TMalformedCase {
    const char* Name;
    std::string_view Input;
    std::string Expected;
};

TEST(TextCodec, MalformedAnsiBecomesReplacementAndTheRestSurvives) {
    const std::string r(kReplacement);
    const std::array cases{
        TMalformedCase{"lone lead byte at the end", "ab\x81", "ab" + r},
        TMalformedCase{"0xFF",
                       "a\xFF"
                       "b",
                       "a" + r + "b"},
        TMalformedCase{"lead byte before a blank", "\x81 x", r + " x"},
        TMalformedCase{"truncated four-byte sequence", "\x94\x39", r + "9"},
        TMalformedCase{"good character after a bad byte", "\xFF\xD6\xD0", r + "中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(AnsiToUtf8(c.Input), c.Expected);
    }
}

TEST(TextCodec, MalformedUtf8BecomesQuestionMarks) {
    const std::array cases{
        TMalformedCase{"truncated character", "a\xE4\xB8", "a??"},
        TMalformedCase{"lone continuation byte", "\x80x", "?x"},
        TMalformedCase{"overlong slash", "\xC0\xAF", "??"},
        TMalformedCase{"encoded surrogate", "\xED\xA0\x80", "???"},
        TMalformedCase{"good character after a bad byte", "\xFF中", "?\xD6\xD0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Utf8ToAnsi(c.Input), c.Expected);
    }
}

struct TBoundaryCase {
    const char* Name;
    std::string_view Utf8;
    std::size_t MaxBytes;
    std::size_t Expected;
};

TEST(TextCodec, AnsiBoundaryNeverCutsACharacter) {
    const std::array cases{
        TBoundaryCase{"ascii", "abc", 2, 2},
        TBoundaryCase{"limit beyond the text", "abc", 10, 3},
        TBoundaryCase{"empty", "", 5, 0},
        TBoundaryCase{"zero limit", "abc", 0, 0},
        TBoundaryCase{"inside a two-byte character", "中文", 3, 2},
        TBoundaryCase{"only half of the first character", "中文", 1, 0},
        TBoundaryCase{"exactly two characters", "中文", 4, 4},
        TBoundaryCase{"inside a four-byte character", "a😀", 4, 1},
        TBoundaryCase{"second byte of a four-byte character", "a😀", 2, 1},
        TBoundaryCase{"whole four-byte character", "a😀", 5, 5},
        TBoundaryCase{"two-byte after four-byte", "😀中", 5, 4},
        TBoundaryCase{"single-byte euro", "a€b", 2, 2},
        TBoundaryCase{"trail byte looks like '['", "乕x", 2, 2}, // 乕 is 81 5B
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(AnsiBoundary(Utf8ToAnsi(c.Utf8), c.MaxBytes), c.Expected);
    }
}

// For every limit, the cut is the longest whole-character prefix that fits.
TEST(TextCodec, CutIsTheLongestWholePrefixAtEveryLimit) {
    const std::vector<std::string> samples{"ab中😀c€文𠀀", "😀😀", "x丂乕y"};
    for (const auto& sample : samples) {
        const std::string full = Utf8ToAnsi(sample);
        // Character boundaries found by converting growing UTF-8 prefixes.
        std::vector<std::size_t> boundaries{0};
        for (std::size_t i = 1; i <= sample.size(); ++i) {
            if (i == sample.size() || (static_cast<unsigned char>(sample[i]) & 0xC0U) != 0x80U) {
                boundaries.push_back(Utf8ToAnsi(sample.substr(0, i)).size());
            }
        }
        for (std::size_t limit = 0; limit <= full.size() + 1; ++limit) {
            SCOPED_TRACE(sample + " limit " + std::to_string(limit));
            const std::string cut = Utf8ToAnsiCut(sample, limit);
            const auto best = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), limit));
            EXPECT_EQ(cut.size(), best);
            EXPECT_EQ(cut, full.substr(0, cut.size()));
            EXPECT_EQ(AnsiToUtf8(cut).find(kReplacement), std::string::npos);
        }
    }
}

struct TShortStringCase {
    const char* Name;
    std::string Utf8;
    std::size_t StoredBytes;
};

TEST(TextCodec, ShortStringFieldsCutOnCharacterBoundaries) {
    const std::string a255(255, 'a');
    const std::array cases{
        TShortStringCase{"empty", "", 0},
        TShortStringCase{"255 ascii bytes", a255, 255},
        TShortStringCase{"256 ascii bytes", a255 + "b", 255},
        TShortStringCase{"300 ascii bytes", std::string(300, 'c'), 255},
        TShortStringCase{"two-byte character ends at byte 255", std::string(253, 'a') + "中", 255},
        TShortStringCase{"two-byte character ends at byte 256", std::string(254, 'a') + "中", 254},
        TShortStringCase{"four-byte character ends at byte 255", std::string(251, 'a') + "😀", 255},
        TShortStringCase{"four-byte character ends at byte 256", std::string(252, 'a') + "😀", 252},
        TShortStringCase{"four-byte character ends at byte 258", std::string(254, 'a') + "😀", 254},
        TShortStringCase{"150 two-byte characters, 300 bytes",
                         [] {
                             std::string s;
                             for (int i = 0; i < 150; ++i) {
                                 s += "中";
                             }
                             return s;
                         }(),
                         254},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::array<std::byte, kShortStringFieldSize> field{};
        field.fill(std::byte{0xCC});
        WriteShortString(field, c.Utf8);
        const std::string ansi = Utf8ToAnsi(c.Utf8);
        ASSERT_EQ(std::to_integer<std::size_t>(field[0]), c.StoredBytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data() + 1), c.StoredBytes),
                  ansi.substr(0, c.StoredBytes));
        EXPECT_TRUE(std::all_of(field.begin() + 1 + static_cast<std::ptrdiff_t>(c.StoredBytes), field.end(),
                                [](std::byte b) { return b == std::byte{0}; }));
        EXPECT_EQ(ReadShortString(field), AnsiToUtf8(ansi.substr(0, c.StoredBytes)));
    }
}

TEST(TextCodec, ReadShortStringTakesOnlyTheCountedBytes) {
    std::array<std::byte, kShortStringFieldSize> field{};
    field.fill(std::byte{'z'});
    field[0] = std::byte{2};
    field[1] = std::byte{0xD6};
    field[2] = std::byte{0xD0};
    EXPECT_EQ(ReadShortString(field), "中");
}

// Each thread has its own converters; a shared one would mix up conversion state.
TEST(TextCodec, ConvertsConcurrently) {
    const std::array<std::string, 4> texts{"中文下载", "😀€abc", "한국어", "直接连接𠀀"};
    std::vector<std::thread> threads;
    std::array<bool, 4> ok{};
    for (std::size_t t = 0; t < texts.size(); ++t) {
        threads.emplace_back([&, t] {
            bool good = true;
            for (int i = 0; i < 2000 && good; ++i) {
                good = AnsiToUtf8(Utf8ToAnsi(texts[t])) == texts[t];
            }
            ok[t] = good;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < texts.size(); ++t) {
        EXPECT_TRUE(ok[t]) << texts[t];
    }
}

} // namespace
} // namespace ravix
