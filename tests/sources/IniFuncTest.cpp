/*
 * Tests the INI helpers on a file in a temporary directory. Before any write, a section read is
 * empty and a string read gives the default. Later reads see earlier writes, with section and key
 * names matched regardless of letter case. A value with line breaks is refused, and the file keeps
 * its old content.
 */
#include "sources/IniFunc.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(IniFunc, EachCallSeesWhatTheLastOneWrote) {
    test::TTempDir dir;
    const auto file = dir / "Syscfg.ini";

    EXPECT_TRUE(IniReadSection(file, "Option").empty());
    EXPECT_EQ(IniReadString(file, "Option", "DownDir", "fallback"), "fallback");

    ASSERT_TRUE(IniWriteString(file, "Option", "DownDir", "/srv/下载"));
    ASSERT_TRUE(IniWriteString(file, "Option", "MaxTask", "5"));
    EXPECT_EQ(IniReadString(file, "option", "downdir", ""), "/srv/下载");
    EXPECT_EQ(IniReadSection(file, "Option"), (std::vector<std::string>{"DownDir", "MaxTask"}));
}

TEST(IniFunc, RefusedWriteLeavesTheFileAsItWas) {
    test::TTempDir dir;
    const auto file = dir / "Proxy.ini";
    ASSERT_TRUE(IniWriteString(file, "Proxy", "Host", "127.0.0.1"));
    // The value carries CR LF and a bracketed section line; the write must fail, and no Injected
    // section may appear afterwards.
    EXPECT_FALSE(IniWriteString(file, "Proxy", "Host", "a\r\n[Injected]\r\nx=1"));
    EXPECT_EQ(IniReadString(file, "Proxy", "Host", ""), "127.0.0.1");
    EXPECT_TRUE(IniReadSection(file, "Injected").empty());
}

} // namespace
} // namespace ravix
