#pragma once

// Switching the computer off when all tasks are done. Code that may power off
// holds a TPowerOff, so tests hand it one that records the request instead.

#include <string>

namespace ravix {

class TPowerOff {
public:
    TPowerOff() = default;
    TPowerOff(const TPowerOff&) = delete;
    TPowerOff& operator=(const TPowerOff&) = delete;
    virtual ~TPowerOff() = default;

    // Asks the system to power off. True when the request was accepted.
    virtual bool PowerOff() = 0;
};

// The programs TSystemPowerOff runs; looked up on PATH unless given with a folder.
struct TPowerOffTools {
    std::string DBusSend = "dbus-send";
    std::string Systemctl = "systemctl";
};

// logind's PowerOff over the system bus (interactive, so that the desktop may
// ask for authorisation), else "systemctl poweroff".
class TSystemPowerOff final : public TPowerOff {
public:
    explicit TSystemPowerOff(TPowerOffTools tools = {});
    bool PowerOff() override;

private:
    TPowerOffTools tools_;
};

} // namespace ravix
