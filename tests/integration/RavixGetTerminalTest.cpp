// ravix-get's progress on a real terminal (tmux, 80 columns): lines longer than
// the terminal, a resize while it runs, and Ctrl-C, read off the screen.

#include "integration/RavixGetSandbox.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TmuxTerminal.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

using RavixGetTerminalTest = TRavixGetSandbox;

// Rows of the screen that start with `head`.
std::size_t RowsStartingWith(const std::vector<std::string>& screen, const std::string& head) {
    return static_cast<std::size_t>(std::count_if(
        screen.begin(), screen.end(), [&](const std::string& row) { return row.starts_with(head); }));
}

TEST_F(RavixGetTerminalTest, ProgressLinesFitTheTerminalAndLeaveNoStaleRows) {
    // Names far wider than the terminal: one plain, one of wide characters.
    const std::string plain = "Qz7-report-of-the-quarter-" + std::string(70, 'x') + "-final-version.bin";
    std::string wide;
    for (int i = 0; i < 20; ++i) {
        wide += "资料报告";
    }
    wide += ".bin";
    MakePatternFile(web_ / plain, 24 * 1024 * 1024, 1);
    MakePatternFile(web_ / wide, 24 * 1024 * 1024, 2);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    std::string wideUrl = "/";
    for (const unsigned char c : wide) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        if (c < 0x80) {
            wideUrl += static_cast<char>(c);
        } else {
            wideUrl += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    TTmuxTerminal terminal;
    // Slow enough that it is still running when it is interrupted.
    ASSERT_TRUE(terminal.Start(
        Command({"--max-download-speed", "1M", nginx.Url("/" + plain), nginx.Url(wideUrl)}), 80, 24));
    // What of each name stays in front of its cut, however narrow.
    const std::string plainHead = "Qz7-";
    const std::string wideHead = "资料";
    const auto bothShown = [&](std::size_t columns) {
        const auto screen = terminal.Screen();
        if (!screen) {
            return false;
        }
        bool plainShown = false;
        bool wideShown = false;
        for (const std::string& row : *screen) {
            const bool cut = row.find("...") != std::string::npos && row.find('%') != std::string::npos;
            plainShown = plainShown || (row.starts_with(plainHead) && cut && row.size() < columns);
            wideShown = wideShown || (row.starts_with(wideHead) && cut);
        }
        return plainShown && wideShown;
    };
    ASSERT_TRUE(WaitUntil([&] { return bothShown(80); }, 60s)) << terminal.ScreenText();

    // Redrawn many times: each name on one row, and nothing else left of it.
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(300ms);
        const auto screen = terminal.Screen();
        ASSERT_TRUE(screen.has_value());
        ASSERT_EQ(RowsStartingWith(*screen, plainHead), 1U) << terminal.ScreenText();
        ASSERT_EQ(RowsStartingWith(*screen, wideHead), 1U) << terminal.ScreenText();
        ASSERT_EQ(RowsStartingWith(*screen, "[exit"), 0U) << terminal.ScreenText();
    }

    // Narrower: the lines are fitted to the new width and the old ones go.
    ASSERT_TRUE(terminal.Resize(50, 24));
    ASSERT_TRUE(WaitUntil([&] { return bothShown(50); }, 30s)) << terminal.ScreenText();
    std::this_thread::sleep_for(600ms);
    {
        const auto screen = terminal.Screen();
        ASSERT_TRUE(screen.has_value());
        EXPECT_EQ(RowsStartingWith(*screen, plainHead), 1U) << terminal.ScreenText();
        EXPECT_EQ(RowsStartingWith(*screen, wideHead), 1U) << terminal.ScreenText();
    }

    // Ctrl-C: the progress goes and the interrupt line starts its own row.
    ASSERT_TRUE(terminal.SendKeys("C-c"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto screen = terminal.Screen();
            return screen && RowsStartingWith(*screen, "[exit") == 1;
        },
        60s))
        << terminal.ScreenText();
    const auto screen = terminal.Screen();
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(RowsStartingWith(*screen, "[exit 130]"), 1U) << terminal.ScreenText();
    EXPECT_EQ(RowsStartingWith(*screen, "ravix-get: interrupted"), 1U) << terminal.ScreenText();
    EXPECT_EQ(RowsStartingWith(*screen, plainHead), 0U) << terminal.ScreenText();
    EXPECT_EQ(RowsStartingWith(*screen, wideHead), 0U) << terminal.ScreenText();
}

} // namespace
} // namespace ravix::test
