// The rules every name from outside follows before it names a file, and the
// escaping of text printed on a terminal.

#include "sources/FileNameRules.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(NeutraliseFileNameTest, Table) {
    struct TCase {
        const char* Label;
        std::string Input;
        std::string Expected;
    };
    const std::array cases{
        TCase{"plain name", "a.zip", "a.zip"},
        TCase{"empty", "", ""},
        TCase{"separators", "a/b\\c", "a_b_c"},
        TCase{"C0 controls and DEL", std::string("a\0b\r\n\x1b\x7F", 7), "a_b____"},
        TCase{"escape sequence that clears the screen", "\x1b[2J\x1b]0;x\x07.bin", "_[2J_]0;x_.bin"},
        TCase{"C1 control as UTF-8 (CSI)",
              "a\xC2\x9B"
              "2Jb",
              "a__2Jb"},
        TCase{"non-control UTF-8 stays", "\xE4\xB8\xAD\xC2\xA0.txt", "\xE4\xB8\xAD\xC2\xA0.txt"},
        TCase{"dots only", "..", "__"},
        TCase{"hidden file", ".bashrc", "_bashrc"},
        TCase{"climbing name", "../x", "_._x"},
        TCase{"temp prefix", "_tmp_file.bin", "_tmp-file.bin"},
        TCase{"temp prefix alone", "_tmp_", "_tmp-"},
        TCase{"similar prefix stays", "_tmpfile.bin", "_tmpfile.bin"},
        TCase{"resume file", "file.bin.cf.cfg", "file.bin.cf_cfg"},
        TCase{"url sidecar", "file.bin.cf.url", "file.bin.cf_url"},
        TCase{"versions sidecar", "file.bin.cf.val", "file.bin.cf_val"},
        TCase{"replacement", "file.bin.cf.cfg.tmp", "file.bin.cf.cfg_tmp"},
        TCase{"replacement of the list", "downlist.dat.tmp", "downlist.dat_tmp"},
        TCase{"suffix alone after a dot", ".cf.cfg", "_cf.cfg"},
        TCase{"hidden, temp-like and a sidecar", "._tmp_x.cf.val", "__tmp_x.cf_val"},
        TCase{"other case is another file on Linux", "file.CF.CFG", "file.CF.CFG"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string once = NeutraliseFileName(c.Input);
        EXPECT_EQ(once, c.Expected);
        EXPECT_EQ(once.size(), c.Input.size());
        EXPECT_EQ(NeutraliseFileName(once), once) << "not idempotent";
        EXPECT_TRUE(IsNeutralFileName(once));
    }
    EXPECT_FALSE(IsNeutralFileName("x.tmp"));
}

TEST(TerminalSafeTextTest, Table) {
    struct TCase {
        const char* Label;
        std::string Input;
        std::string Expected;
    };
    const std::array cases{
        TCase{"plain text", "done: /down/a b.zip", "done: /down/a b.zip"},
        TCase{"UTF-8 stays", "中文.zip", "中文.zip"},
        TCase{"clear screen and title", "\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
        TCase{"forged line", "a\rdone: b\n", "a\\x0ddone: b\\x0a"},
        TCase{"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f"},
        TCase{"C1 CSI as UTF-8",
              "a\xC2\x9B"
              "2J",
              "a\\u009b2J"},
        TCase{"lone 8-bit CSI byte",
              "a\x9B"
              "2J",
              "a\\x9b2J"},
        TCase{"cut UTF-8 sequence", "a\xE4\xB8", "a\\xe4\\xb8"},
        TCase{"overlong form", "\xC0\xAF", "\\xc0\\xaf"},
        TCase{"right-to-left override", "exe.\xE2\x80\xAEtxt", "exe.\\u202etxt"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string safe = TerminalSafeText(c.Input);
        EXPECT_EQ(safe, c.Expected);
        for (const char ch : safe) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "control byte left: " << int{b};
        }
    }
}

} // namespace
} // namespace ravix
