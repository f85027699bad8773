/*
 * Checks how TSystemPowerOff picks between asking logind through dbus-send and running systemctl.
 * Recorder programs in a temporary folder take the place of both tools. Each table case decides
 * which recorders exist and what exit code they give, then compares PowerOff's result and the
 * recorded arguments. A second test shows that callers can swap in their own TPowerOff.
 */
#include "platform/PowerOff.h"

#include "platform/PlatformTestSupport.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Only recorders stand in for dbus-send and systemctl here: nothing can power the machine off.
struct TPowerOffCase {
    const char* Name;
    std::optional<int> DBusExit;      // nothing: the program is missing
    std::optional<int> SystemctlExit; // nothing: the program is missing
    // The result PowerOff must return for this case.
    bool Expected;
    // Whether systemctl should have been run at all, whatever its outcome.
    bool SystemctlRuns;
};

TEST(PowerOff, AsksLogindThenFallsBackToSystemctl) {
    // The exact argument list the logind request must carry. Any change in order, timeout or flags
    // fails every case that has a dbus-send recorder.
    const Args logindCall{"--system",
                          "--print-reply",
                          "--reply-timeout=10000",
                          "--type=method_call",
                          "--dest=org.freedesktop.login1",
                          "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager.PowerOff",
                          "boolean:true"};
    // A missing dbus-send is treated like a refusal and falls through to systemctl. With neither
    // program, systemctl records nothing, because its recorder was never made.
    const std::array cases{
        TPowerOffCase{"logind accepts", 0, 0, true, false},
        TPowerOffCase{"logind refuses, systemctl accepts", 1, 0, true, true},
        TPowerOffCase{"both refuse", 1, 1, false, true},
        TPowerOffCase{"no dbus-send", std::nullopt, 0, true, true},
        TPowerOffCase{"neither program", std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh folder per case, so no recording from an earlier case can satisfy a later check.
        test::TTempDir dir;
        const fs::path dbus = dir / "dbus-send";
        const fs::path systemctl = dir / "systemctl";
        if (c.DBusExit) {
            test::MakeRecorder(dbus, *c.DBusExit);
        }
        if (c.SystemctlExit) {
            test::MakeRecorder(systemctl, *c.SystemctlExit);
        }
        // The tool paths are passed in, so only the recorders can ever be run.
        TSystemPowerOff powerOff(TPowerOffTools{dbus.string(), systemctl.string()});
        EXPECT_EQ(powerOff.PowerOff(), c.Expected);
        if (c.DBusExit) {
            EXPECT_EQ(test::RecordedArgs(dbus), logindCall);
        }
        // Comparing has_value tells "never ran" apart from "ran with no arguments".
        EXPECT_EQ(test::RecordedArgs(systemctl).has_value(), c.SystemctlRuns);
        if (c.SystemctlRuns) {
            EXPECT_EQ(test::RecordedArgs(systemctl), Args{"poweroff"});
        }
    }
}

// What the automatic shutdown holds is the interface, so a test can count the requests.
TEST(PowerOff, CanBeReplaced) {
    class TCountingPowerOff final : public TPowerOff {
    public:
        // Returns false, which shows a failed request is still counted.
        bool PowerOff() override {
            ++Requests;
            return false;
        }
        int Requests = 0;
    };
    TCountingPowerOff counting;
    // Calling through the base reference proves the call reaches the override.
    TPowerOff& powerOff = counting;
    EXPECT_FALSE(powerOff.PowerOff());
    EXPECT_EQ(counting.Requests, 1);
}

} // namespace
} // namespace ravix
