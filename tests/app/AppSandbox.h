#pragma once

#include "app/AppMessages.h"
#include "platform/AppPaths.h"
#include "platform/PlatformTestSupport.h"
#include "support/TempDir.h"

#include <filesystem>
#include <optional>

namespace ravix::test {

// A temp folder that stands in for the user's home and the program's data
// folder ("data" inside it) while it lives, so that a data module touches
// nothing of the real account; the message queue starts and ends empty.
class TAppSandbox : public TTempDir {
public:
    TAppSandbox()
        : home_("HOME", (*this / "home").string()),
          config_("XDG_CONFIG_HOME", (*this / "home/.config").string()),
          dataHome_("XDG_DATA_HOME", (*this / "home/.local/share").string()),
          ravixHome_("RAVIX_HOME", Data().string()), runtime_("XDG_RUNTIME_DIR", std::nullopt) {
        std::filesystem::create_directories(*this / "home");
        SetAppDataDirOverride(Data());
        AppMessages().Clear();
    }
    ~TAppSandbox() {
        SetAppDataDirOverride({});
        AppMessages().Clear();
    }
    TAppSandbox(const TAppSandbox&) = delete;
    TAppSandbox& operator=(const TAppSandbox&) = delete;

    [[nodiscard]] std::filesystem::path Data() const { return *this / "data"; }

private:
    TEnvGuard home_;
    TEnvGuard config_;
    TEnvGuard dataHome_;
    TEnvGuard ravixHome_;
    TEnvGuard runtime_;
};

} // namespace ravix::test
