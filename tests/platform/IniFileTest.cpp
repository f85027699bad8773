/*
 * Exercises TIniFile against a real file in a temporary folder, checking both what its readers
 * return and the exact bytes its writers leave on disk. Content goes in through WriteText or
 * WriteBytes and comes back through ReadBytes, so the tests pin down parsing rules as well as the
 * layout the writers produce, including comments, line ends and permission bits. Several tests
 * build a second TIniFile on the same path to show that values come from the file and not from the
 * object. The failure tests check that a refused or failed write leaves the file byte for byte as
 * it was, with no temporary file left behind.
 */
#include "platform/IniFile.h"

#include "platform/PlatformTestSupport.h"
#include "platform/TextCodec.h"

#include <array>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadBytes;
using test::WriteBytes;

// Gives each test its own temporary folder, a path Syscfg.ini in it that does not exist yet, and a
// TIniFile bound to that path. The members must stay in this order because members are initialised
// in declaration order: path_ needs dir_, and ini_ needs path_.
class IniFileTest : public ::testing::Test {
protected:
    // Writes `utf8Text` to the file as code page 936 bytes.
    void WriteText(std::string_view utf8Text) { WriteBytes(path_, Utf8ToAnsi(utf8Text)); }

    test::TTempDir dir_;
    fs::path path_ = dir_ / "Syscfg.ini";
    // Built before the file exists; MissingFileSectionOrKeyGivesDefaults relies on this object not
    // creating the file on its own.
    TIniFile ini_{path_};
};

TEST_F(IniFileTest, ValuesReadBackAsWritten) {
    // These values are picked to trip the parser: outer blanks and outer quotes, which the reader
    // trims or strips (see the parse cases), '=', a leading ';' or '[', and non-ASCII text. For
    // them to read back intact, the writer has to protect any value the parser would otherwise
    // change.
    const std::array<std::string_view, 16> values{
        "",
        "plain",
        "中文值",
        "  padded both  ",
        "\ttab led",
        "trailing ",
        "\"quoted\"",
        "'single'",
        "\"",
        "'",
        "\"\"",
        "a=b=c",
        "; not a comment",
        "[not a section]",
        "😀€乚",
        "x\"y'z",
    };
    // The counter gives each value its own key, Key0 to Key15, so all sixteen values sit in the
    // file at the same time.
    int n = 0;
    for (const auto value : values) {
        SCOPED_TRACE(std::string("value [") + std::string(value) + "]");
        const std::string key = "Key" + std::to_string(n++);
        ASSERT_TRUE(ini_.WriteString("Section", key, value));
        EXPECT_EQ(ini_.ReadString("Section", key, "default"), value);
        // A fresh object and a lower-case section name show that the value really came from the
        // file and that section lookups ignore case.
        EXPECT_EQ(TIniFile(path_).ReadString("section", key, "default"), value);
    }
    // Earlier values survive the later rewrites.
    n = 0;
    // Rereads each key after all sixteen writes; a rewrite that disturbed a neighbouring line
    // would show up here.
    for (const auto value : values) {
        EXPECT_EQ(ini_.ReadString("Section", "Key" + std::to_string(n++), "default"), value);
    }
}

// One file content and one lookup. When Expected is empty, ValueExists must be false and
// ReadString must return the default.
struct TParseCase {
    const char* Name;
    std::string_view Content; // UTF-8, stored as code page 936
    std::string_view Section;
    std::string_view Key;
    std::optional<std::string_view> Expected; // nothing: the key is missing
};

// Each case replaces the whole file, so the cases cannot affect each other. The expectations fix
// these rules: names and values are trimmed, names ignore case, one matching pair of outer quotes
// is removed, the first '=' splits, ';' lines are skipped, and keys before any header are ignored.
// The first section and the first key of a name win. The Chinese cases need a multibyte character
// to be skipped as a whole, so that a trailing byte equal to '[' or ']' is not read as a bracket.
TEST_F(IniFileTest, ParsesLikeTheProfileFunctions) {
    const std::array cases{
        TParseCase{"blanks around key and value", "[S]\n  key \t=  value  \n", "S", "key", "value"},
        TParseCase{"case of names", "[TransportSet]\nDownTaskNum=7\n", "transportSET", "DOWNTASKNUM", "7"},
        TParseCase{"double quotes keep blanks", "[S]\nk=\"  spaced  \"\n", "S", "k", "  spaced  "},
        TParseCase{"single quotes", "[S]\nk='x'\n", "S", "k", "x"},
        TParseCase{"unmatched quotes stay", "[S]\nk=\"x'\n", "S", "k", "\"x'"},
        TParseCase{"one quote stays", "[S]\nk=\"\n", "S", "k", "\""},
        TParseCase{"empty value", "[S]\nk=\n", "S", "k", ""},
        TParseCase{"empty quoted value", "[S]\nk=\"\"\n", "S", "k", ""},
        TParseCase{"first '=' splits", "[S]\nk=a=b\n", "S", "k", "a=b"},
        TParseCase{"comment line is no key", "[S]\n;k=1\n", "S", ";k", std::nullopt},
        TParseCase{"commented key", "[S]\n  ; k=1\n", "S", "k", std::nullopt},
        TParseCase{"header with blanks and junk", "  [ Sec ] ; note\nk=1\n", "Sec", "k", "1"},
        TParseCase{"header without bracket", "[Sec\nk=1\n", "Sec", "k", "1"},
        TParseCase{"key before any section", "k=1\n[S]\n", "S", "k", std::nullopt},
        TParseCase{"line without '='", "[S]\nk\n", "S", "k", std::nullopt},
        TParseCase{"first of two keys", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        TParseCase{"first of two sections", "[S]\nk=1\n[s]\nk=2\nj=3\n", "S", "j", std::nullopt},
        TParseCase{"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", "v"},
        TParseCase{"no line end at the end", "[S]\nk=v", "S", "k", "v"},
        TParseCase{"chinese names", "[代理]\n名称=直接连接\n", "代理", "名称", "直接连接"},
        TParseCase{"second byte 0x5D is no ']'", "[乚昡]\n键=值\n", "乚昡", "键", "值"},
        TParseCase{"second byte 0x5B is no '['", "[S]\n乕=1\n", "S", "乕", "1"},
        TParseCase{"names are trimmed in lookups", "[S]\nk=1\n", " S ", " k\t", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteText(c.Content);
        // Checking ValueExists next to ReadString tells a key with an empty value apart from a
        // missing one.
        EXPECT_EQ(ini_.ValueExists(c.Section, c.Key), c.Expected.has_value());
        EXPECT_EQ(ini_.ReadString(c.Section, c.Key, "<missing>"), c.Expected.value_or("<missing>"));
    }
}

// The lookup ignores case, but the rewrite changes only the digit: the stored spellings
// TransportSet and DownTaskNum, and the neighbouring key, stay as they were.
TEST_F(IniFileTest, WriteUpdatesTheExistingKeyWhateverItsCase) {
    WriteText("[TransportSet]\nDownTaskNum=7\nUpTaskNum=5\n");
    ASSERT_TRUE(ini_.WriteInteger("TRANSPORTSET", "downtasknum", 8));
    EXPECT_EQ(ReadBytes(path_), "[TransportSet]\nDownTaskNum=8\nUpTaskNum=5\n");
}

// Expected results of ReadInteger and ReadInt64 for one stored text; nullopt means that reader
// falls back to its default.
struct TIntegerCase {
    std::string_view Text;
    std::optional<std::int32_t> Int32;
    std::optional<std::int64_t> Int64;
};

// Accepted forms are an optional sign, decimal digits with leading zeros, and hex written with 0x,
// 0X or $. A fraction, an inner blank, trailing text or a bare prefix falls back to the default.
// Hex that fits in 32 bits is taken as a bit pattern by ReadInteger, so $FFFFFFFF gives -1 while
// ReadInt64 gives 4294967295. Decimal text out of range falls back instead of wrapping: 2147483648
// gives the default from ReadInteger but is read by ReadInt64.
TEST_F(IniFileTest, ReadsIntegersAndFallsBackOnAnythingElse) {
    // The defaults are negative numbers that no case parses to, so a fallback can never pass for a
    // parsed value.
    constexpr std::int32_t kDefault32 = -777;
    constexpr std::int64_t kDefault64 = -888;
    const std::array cases{
        TIntegerCase{"0", 0, 0},
        TIntegerCase{"42", 42, 42},
        TIntegerCase{"-42", -42, -42},
        TIntegerCase{"+5", 5, 5},
        TIntegerCase{"007", 7, 7},
        TIntegerCase{"0x1F", 31, 31},
        TIntegerCase{"0XfF", 255, 255},
        TIntegerCase{"$ff", 255, 255},
        TIntegerCase{"-$10", -16, -16},
        TIntegerCase{"$FFFFFFFF", -1, 4294967295LL},
        TIntegerCase{"$100000000", std::nullopt, 4294967296LL},
        TIntegerCase{"2147483647", 2147483647, 2147483647},
        TIntegerCase{"2147483648", std::nullopt, 2147483648LL},
        TIntegerCase{"-2147483648", std::numeric_limits<std::int32_t>::min(), -2147483648LL},
        TIntegerCase{"-2147483649", std::nullopt, -2147483649LL},
        TIntegerCase{"9223372036854775807", std::nullopt, std::numeric_limits<std::int64_t>::max()},
        TIntegerCase{"9223372036854775808", std::nullopt, std::nullopt},
        TIntegerCase{"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
        TIntegerCase{"\" 12 \"", 12, 12},
        TIntegerCase{"", std::nullopt, std::nullopt},
        TIntegerCase{"abc", std::nullopt, std::nullopt},
        TIntegerCase{"12abc", std::nullopt, std::nullopt},
        TIntegerCase{"1.5", std::nullopt, std::nullopt},
        TIntegerCase{"0x", std::nullopt, std::nullopt},
        TIntegerCase{"$", std::nullopt, std::nullopt},
        TIntegerCase{"-", std::nullopt, std::nullopt},
        TIntegerCase{"--1", std::nullopt, std::nullopt},
        TIntegerCase{"1 2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text [") + std::string(c.Text) + "]");
        // The quoted case shows that the integer readers also accept the blanks that the quotes
        // keep, while the unquoted "1 2" is still refused.
        WriteText("[S]\nk=" + std::string(c.Text) + "\n");
        EXPECT_EQ(ini_.ReadInteger("S", "k", kDefault32), c.Int32.value_or(kDefault32));
        EXPECT_EQ(ini_.ReadInt64("S", "k", kDefault64), c.Int64.value_or(kDefault64));
    }
}

struct TBoolCase {
    std::string_view Text;
    std::optional<bool> Value; // nothing: the default
};

// ReadBool accepts exactly what the integer reader accepts, including hex: zero gives false, any
// other number gives true, and words such as yes or true give the default.
TEST_F(IniFileTest, ReadsAnyNonZeroIntegerAsTrue) {
    const std::array cases{
        TBoolCase{"1", true},           TBoolCase{"0", false},           TBoolCase{"2", true},
        TBoolCase{"-1", true},          TBoolCase{"0x0", false},         TBoolCase{"$10", true},
        TBoolCase{"yes", std::nullopt}, TBoolCase{"true", std::nullopt}, TBoolCase{"", std::nullopt},
        TBoolCase{"1x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text [") + std::string(c.Text) + "]");
        WriteText("[S]\nk=" + std::string(c.Text) + "\n");
        // Running each case with both defaults shows whether the parsed value or the default
        // decided the result.
        for (const bool defaultValue : {false, true}) {
            EXPECT_EQ(ini_.ReadBool("S", "k", defaultValue), c.Value.value_or(defaultValue));
        }
    }
}

// Starting with no file, the section header and both keys appear with LF line ends and nothing
// else around them.
TEST_F(IniFileTest, WritesBooleansAsOneAndZero) {
    ASSERT_TRUE(ini_.WriteBool("ConfirmSet", "DeleteHint", true));
    ASSERT_TRUE(ini_.WriteBool("ConfirmSet", "ExitDownloading", false));
    EXPECT_EQ(ReadBytes(path_), "[ConfirmSet]\nDeleteHint=1\nExitDownloading=0\n");
    EXPECT_TRUE(ini_.ReadBool("ConfirmSet", "DeleteHint", false));
    EXPECT_FALSE(ini_.ReadBool("ConfirmSet", "ExitDownloading", true));
}

// Writing the extreme values and reading them back catches sign and overflow mistakes in both
// formatting and parsing; the default of 1 differs from each value written.
TEST_F(IniFileTest, IntegersRoundTripAtTheirLimits) {
    for (const std::int32_t value :
         {0, -5, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        ASSERT_TRUE(ini_.WriteInteger("S", "i", value));
        EXPECT_EQ(ini_.ReadInteger("S", "i", 1), value);
    }
    for (const std::int64_t value :
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        ASSERT_TRUE(ini_.WriteInt64("S", "l", value));
        EXPECT_EQ(ini_.ReadInt64("S", "l", 1), value);
    }
}

// Each double must come back exactly equal, which needs enough digits: with six significant
// digits, 1.0/3.0 would come back as 0.333333 and fail.
TEST_F(IniFileTest, FloatsRoundTripAndOnlyFiniteNumbersAreRead) {
    for (const double value : {0.1, 1.0 / 3.0, -0.25, 1e300, 5e-324, 36526.5}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(ini_.WriteFloat("S", "f", value));
        EXPECT_EQ(ini_.ReadFloat("S", "f", -1.0), value);
    }
    const struct {
        std::string_view Text;
        double Expected;
    } reads[] = {{"1.5", 1.5},  {"+2", 2.0},   {"-1e3", -1000.0}, {"1,5", -1.0}, {"inf", -1.0},
                 {"nan", -1.0}, {"abc", -1.0}, {"", -1.0},        {"1.5x", -1.0}};
    for (const auto& r : reads) {
        SCOPED_TRACE(std::string(r.Text));
        WriteText("[S]\nf=" + std::string(r.Text) + "\n");
        EXPECT_EQ(ini_.ReadFloat("S", "f", -1.0), r.Expected);
    }
    // Snapshot taken after the last read case, so the refused writes below can be shown to leave
    // the file unchanged.
    const std::string before = ReadBytes(path_);
    // NaN and infinity are refused, in line with the reader, which would not accept them back.
    EXPECT_FALSE(ini_.WriteFloat("S", "f", std::nan("")));
    EXPECT_FALSE(ini_.WriteFloat("S", "f", std::numeric_limits<double>::infinity()));
    EXPECT_EQ(ReadBytes(path_), before);
}

// With no file, each reader shown returns its default and the listings are empty.
TEST_F(IniFileTest, MissingFileSectionOrKeyGivesDefaults) {
    EXPECT_EQ(ini_.ReadString("S", "k", "def"), "def");
    EXPECT_EQ(ini_.ReadInteger("S", "k", 5), 5);
    EXPECT_EQ(ini_.ReadInt64("S", "k", -5), -5);
    EXPECT_TRUE(ini_.ReadBool("S", "k", true));
    EXPECT_EQ(ini_.ReadFloat("S", "k", 2.5), 2.5);
    EXPECT_FALSE(ini_.SectionExists("S"));
    EXPECT_TRUE(ini_.ReadSections().empty());
    EXPECT_TRUE(ini_.ReadSection("S").empty());
    EXPECT_FALSE(fs::exists(path_)) << "reading must not create the file";
    // Removing from a missing file is no error and creates nothing.
    EXPECT_TRUE(ini_.DeleteKey("S", "k"));
    EXPECT_TRUE(ini_.EraseSection("S"));
    EXPECT_FALSE(fs::exists(path_));

    // Once the file exists, a missing section or key still gives the default.
    WriteText("[S]\nk=1\n");
    EXPECT_EQ(ini_.ReadString("Other", "k", "def"), "def");
    EXPECT_EQ(ini_.ReadString("S", "other", "def"), "def");
    EXPECT_EQ(ini_.ReadInteger("S", "other", 9), 9);
}

// Names and values reach disk as code page 936 bytes, not UTF-8, with LF line ends; the expected
// bytes are the encoded forms of the strings written above.
TEST_F(IniFileTest, StoresCodePage936OnDisk) {
    ASSERT_TRUE(ini_.WriteString("代理", "名称", "直接连接"));
    ASSERT_TRUE(ini_.WriteString("代理", "表情", "😀"));
    EXPECT_EQ(ReadBytes(path_), "[\xB4\xFA\xC0\xED]\n"
                                "\xC3\xFB\xB3\xC6=\xD6\xB1\xBD\xD3\xC1\xAC\xBD\xD3\n"
                                "\xB1\xED\xC7\xE9=\x94\x39\xFC\x36\n");
}

// One starting file with CRLF ends, a comment and a key before any section, blank lines, a byte
// that is not valid UTF-8, and a last line with no line end. Each edit starts again from this file
// and must change only the lines it concerns.
TEST_F(IniFileTest, KeepsCommentsUnknownLinesOrderAndLineEnds) {
    const std::string original = "; top comment\r\n"
                                 "orphan=1\r\n"
                                 "\r\n"
                                 "[A]\r\n"
                                 "; comment in A\r\n"
                                 "x=1\r\n"
                                 "garbage line \xFF\r\n"
                                 "\r\n"
                                 "[B]\r\n"
                                 "y=2";
    struct TEditCase {
        const char* Name;
        std::function<bool(TIniFile&)> Edit;
        std::string Expected;
    };
    // A new key goes after the section's last non-blank line, ahead of the blank line that follows
    // it. A final line with no line end first gets one, a new section is added after a blank line,
    // and new lines use CRLF like the file. Erasing removes the section's own comment and the
    // blank line after it, and writing an unchanged value leaves the file as it was.
    const std::array<TEditCase, 7> cases{{
        {"new key goes after the section's last line",
         [](TIniFile& f) { return f.WriteString("a", "z", "3"); },
         "; top comment\r\norphan=1\r\n\r\n[A]\r\n; comment in A\r\nx=1\r\ngarbage line \xFF\r\nz=3\r\n\r\n"
         "[B]\r\ny=2"},
        {"new key after a last line without line end",
         [](TIniFile& f) { return f.WriteString("B", "w", "4"); },
         "; top comment\r\norphan=1\r\n\r\n[A]\r\n; comment in A\r\nx=1\r\ngarbage line \xFF\r\n\r\n"
         "[B]\r\ny=2\r\nw=4\r\n"},
        {"new section at the end", [](TIniFile& f) { return f.WriteString("C", "k", "v"); },
         original + "\r\n\r\n[C]\r\nk=v\r\n"},
        {"changed key keeps its spelling and place", [](TIniFile& f) { return f.WriteString("A", "X", "9"); },
         "; top comment\r\norphan=1\r\n\r\n[A]\r\n; comment in A\r\nx=9\r\ngarbage line \xFF\r\n\r\n"
         "[B]\r\ny=2"},
        {"deleted key", [](TIniFile& f) { return f.DeleteKey("a", "X"); },
         "; top comment\r\norphan=1\r\n\r\n[A]\r\n; comment in A\r\ngarbage line \xFF\r\n\r\n[B]\r\ny=2"},
        {"erased section", [](TIniFile& f) { return f.EraseSection("A"); },
         "; top comment\r\norphan=1\r\n\r\n[B]\r\ny=2"},
        {"same value again changes nothing", [](TIniFile& f) { return f.WriteString("B", "Y", "2"); },
         original},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Restores the starting file before each case so the edits do not pile up.
        WriteBytes(path_, original);
        ASSERT_TRUE(c.Edit(ini_));
        EXPECT_EQ(ReadBytes(path_), c.Expected);
    }
}

// Duplicates are listed once, under the first spelling: K1 after k1 adds no name, and neither does
// the second [a] or the empty [] header. ReadSectionValues strips quotes as ReadString does.
TEST_F(IniFileTest, ListsSectionsKeysAndValuesOnceEach) {
    // Names with a stray CR cannot be asked for, so they are not listed either.
    WriteText(
        "[A]\nk1=1\nK1=dup\n; c=0\nk2=\"two\"\nbad\rkey=5\n[b]\nz=9\n[a]\nk3=3\n[]\nq=1\n[c\rr]\nw=1\n");
    EXPECT_EQ(ini_.ReadSections(), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(ini_.ReadSection("a"), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(ini_.ReadSectionValues("A"),
              (std::vector<std::pair<std::string, std::string>>{{"k1", "1"}, {"k2", "two"}}));
    EXPECT_TRUE(ini_.SectionExists("B"));
    EXPECT_FALSE(ini_.SectionExists("C"));
    EXPECT_TRUE(ini_.ValueExists("a", "K2"));
    EXPECT_FALSE(ini_.ValueExists("a", "k3")) << "only the first section of a name counts";

    // Erasing and deleting reach every section of the name, so nothing comes back.
    ASSERT_TRUE(ini_.DeleteKey("A", "k1"));
    EXPECT_FALSE(ini_.ValueExists("A", "k1"));
    ASSERT_TRUE(ini_.EraseSection("a"));
    EXPECT_FALSE(ini_.SectionExists("A"));
    // Only b is left, so EraseSection also removed the second [a]; had it stayed, a would be
    // listed again.
    EXPECT_EQ(ini_.ReadSections(), (std::vector<std::string>{"b"}));
}

struct TRefusedCase {
    const char* Name;
    std::string_view Section;
    std::string_view Key;
    std::string_view Value;
};

// Refused writes are those that would need a line break or that the parser would read back
// differently: an '=' in a key, a key starting with ';' or '[', a ']' in a section, or a name that
// is empty after trimming. Each refusal must leave the file byte for byte unchanged.
TEST_F(IniFileTest, RefusesTextThatCannotBeOneLine) {
    WriteText("[S]\nk=1\n");
    const std::string before = ReadBytes(path_);
    const std::array cases{
        TRefusedCase{"line feed in value", "S", "k", "x\n[Evil]\nk=1"},
        TRefusedCase{"carriage return in value", "S", "k", "x\ry"},
        TRefusedCase{"line feed in key", "S", "a\nb", "1"},
        TRefusedCase{"line feed in section", "S\n[T", "k", "1"},
        TRefusedCase{"'=' in key", "S", "a=b", "1"},
        TRefusedCase{"key that reads as a comment", "S", ";k", "1"},
        TRefusedCase{"key that reads as a section", "S", "[k]", "1"},
        TRefusedCase{"']' in section", "S]x", "k", "1"},
        TRefusedCase{"empty key", "S", "  ", "1"},
        TRefusedCase{"empty section", "", "k", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(ini_.WriteString(c.Section, c.Key, c.Value));
        EXPECT_EQ(ReadBytes(path_), before);
    }
    // Written raw, the first case's value would have started a section named Evil; none may
    // appear.
    EXPECT_FALSE(ini_.SectionExists("Evil"));
}

// A file with no write bits is still rewritten, and afterwards has mode 0644: the owner gets write
// permission back and the read bits stay.
TEST_F(IniFileTest, ReadOnlyFileIsWrittenAndStaysWritableByItsOwner) {
    WriteText("[S]\nk=1\n");
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(ini_.WriteString("S", "k", "2"));
    EXPECT_EQ(ini_.ReadString("S", "k", ""), "2");
    EXPECT_EQ(ModeOf(path_), 0644U);
}

TEST_F(IniFileTest, KeepsThePermissionBitsOfTheFile) {
    // The exact mode must survive a rewrite. Removing the file after each case makes the next case
    // start with a new file.
    for (const unsigned mode : {0600U, 0640U, 0664U, 0700U}) {
        SCOPED_TRACE(mode);
        WriteText("[S]\nk=1\n");
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        ASSERT_TRUE(ini_.WriteString("S", "k", std::to_string(mode)));
        EXPECT_EQ(ModeOf(path_), mode);
        fs::remove(path_);
    }
}

TEST_F(IniFileTest, NewFileGetsTheUmaskDefaultAndItsFolder) {
    // umask can only be read by setting it, so it is set and restored at once. A new file then
    // gets 0666 minus the mask, for example 0644 with mask 022, and the missing folders a and b
    // are created.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const fs::path nested = dir_ / "a" / "b" / "New.ini";
    TIniFile ini(nested);
    ASSERT_TRUE(ini.WriteString("S", "k", "v"));
    EXPECT_EQ(ModeOf(nested), 0666U & ~static_cast<unsigned>(mask));
    EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
}

// The rewrite goes to the link target: the path stays a symlink and the real file gets the new
// value.
TEST_F(IniFileTest, WritesThroughASymlink) {
    const fs::path real = dir_ / "real.ini";
    WriteBytes(real, "[S]\nk=1\n");
    fs::create_symlink(real, path_);
    ASSERT_TRUE(ini_.WriteString("S", "k", "2"));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(ReadBytes(real), "[S]\nk=2\n");
}

// Names in the folder other than `keep`: temporary files a failed write left behind.
std::vector<std::string> StrayFiles(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != keep) {
            stray.push_back(entry.path().filename().string());
        }
    }
    return stray;
}

// A write that fails half-way (here: the file size limit, which binds root too)
// leaves the original untouched and no temporary file behind.
TEST_F(IniFileTest, FailedWriteKeepsTheOriginal) {
    const std::string original = "[S]\nk=1\n";
    WriteBytes(path_, original);

    // Lowering the file size limit to 64 bytes makes the 1000-byte value impossible to write.
    // SIGXFSZ is ignored so that going over the limit makes the write fail with an error instead
    // of ending the test process.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = ini_.WriteString("S", "big", std::string(1000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(ReadBytes(path_), original);
    EXPECT_TRUE(StrayFiles(dir_.Path(), "Syscfg.ini").empty());
    // The object still reads the untouched value after the failed write.
    EXPECT_EQ(ini_.ReadString("S", "k", ""), "1");
}

// The file itself stays writable, so a write that fails here must need to create a file in the
// folder. The folder's permissions are restored before the checks so the folder can be read and
// later removed.
TEST_F(IniFileTest, FailsWhenTheFolderIsNotWritable) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into any folder";
    }
    const std::string original = "[S]\nk=1\n";
    WriteBytes(path_, original);
    fs::permissions(dir_.Path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(ini_.WriteString("S", "k", "2"));
    fs::permissions(dir_.Path(), fs::perms::owner_all);
    EXPECT_EQ(ReadBytes(path_), original);
    EXPECT_TRUE(StrayFiles(dir_.Path(), "Syscfg.ini").empty());
}

// With write but no read permission the writer refuses, instead of replacing content it could not
// see, such as the secret line.
TEST_F(IniFileTest, DoesNotOverwriteAFileItCannotRead) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const std::string original = "[S]\nk=1\nsecret=2\n";
    WriteBytes(path_, original);
    fs::permissions(path_, fs::perms::owner_write);
    EXPECT_FALSE(ini_.WriteString("S", "k", "2"));
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadBytes(path_), original);
}

// A folder at the path reads as a missing file, and the write neither replaces it nor leaves a
// file beside it.
TEST_F(IniFileTest, AFolderInPlaceOfTheFileIsNeitherReadNorReplaced) {
    fs::create_directory(path_);
    EXPECT_EQ(ini_.ReadString("S", "k", "def"), "def");
    EXPECT_FALSE(ini_.WriteString("S", "k", "v"));
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_TRUE(StrayFiles(dir_.Path(), "Syscfg.ini").empty());
}

// Concurrent writers through separate objects: no change may be lost.
TEST_F(IniFileTest, ConcurrentWritesAreAllKept) {
    // Four threads, two per section through t % 2, each write 20 keys of their own. Each key must
    // read back afterwards, so no thread's rewrite may drop lines that another thread wrote in the
    // meantime.
    constexpr int kThreads = 4;
    constexpr int kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Each thread builds its own object, so the objects share nothing but the path.
            TIniFile ini(path_);
            for (int k = 0; k < kKeys; ++k) {
                ini.WriteInteger("T" + std::to_string(t % 2),
                                 "K" + std::to_string(t) + "_" + std::to_string(k), k);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(ini_.ReadInteger("T" + std::to_string(t % 2),
                                       "K" + std::to_string(t) + "_" + std::to_string(k), -1),
                      k);
        }
    }
}

} // namespace
} // namespace ravix
