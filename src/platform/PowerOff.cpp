/*
 * Powers the machine off by asking logind over the system bus first and running "systemctl
 * poweroff" only when that attempt fails; the trailing boolean:true is logind's interactive flag.
 */
#include "platform/PowerOff.h"

#include "platform/Shell.h"

#include <utility>

namespace ravix {

TSystemPowerOff::TSystemPowerOff(TPowerOffTools tools) : tools_(std::move(tools)) {}

bool TSystemPowerOff::PowerOff() {
    TSpawnOptions options;
    options.SearchPath = true;
    options.Wait = true;
    options.Quiet = true;
    const auto viaBus =
        SpawnProgram({tools_.DBusSend, "--system", "--print-reply", "--reply-timeout=10000",
                      "--type=method_call", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager.PowerOff", "boolean:true"},
                     options);
    // Only a result that is present and equal to 0 counts as accepted, so a dbus-send that could
    // not run or a refused call falls through to systemctl.
    if (viaBus && *viaBus == 0) {
        return true;
    }
    const auto viaSystemctl = SpawnProgram({tools_.Systemctl, "poweroff"}, options);
    return viaSystemctl && *viaSystemctl == 0;
}

} // namespace ravix
