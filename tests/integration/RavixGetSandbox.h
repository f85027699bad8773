// The real ravix-get run as a child on a temp data folder, download folder and
// home, with no proxy from the environment: the base of the tests that drive
// the command as a user would.

#pragma once

#include "platform/PlatformTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

class TRavixGetSandbox : public testing::Test {
protected:
    TRavixGetSandbox()
        : home_("HOME", (root_ / "home").string()),
          config_("XDG_CONFIG_HOME", (root_ / "home/.config").string()),
          dataHome_("XDG_DATA_HOME", (root_ / "home/.local/share").string()),
          ravixHome_("RAVIX_HOME", (root_ / "unused-data").string()),
          runtime_("XDG_RUNTIME_DIR", (root_ / "run").string()), proxy_("http_proxy", std::nullopt),
          allProxy_("all_proxy", std::nullopt) {
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    }

    // ravix-get on the sandbox's folders, then `args` (a later --dir wins).
    std::vector<std::string> Command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{RAVIX_GET_BINARY, "--data-dir", Data().string(), "--dir",
                                      Down().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::unique_ptr<TChildProcess> Launch(const std::vector<std::string>& args, const std::string& log) {
        return std::make_unique<TChildProcess>(Command(args), root_ / log);
    }

    // The child's exit as Describe() tells it, after it ended by itself; one
    // that outlives the limit is stopped.
    static std::string WaitExit(TChildProcess& child,
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (child.IsRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool ended = !child.IsRunning();
        child.Stop();
        return ended ? child.Describe() : "still running after the limit";
    }

    std::string Run(const std::vector<std::string>& args, const std::string& log,
                    std::string* output = nullptr, std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto child = Launch(args, log);
        const std::string exit = WaitExit(*child, limit);
        if (output != nullptr) {
            *output = child->LogText();
        }
        return exit;
    }

    std::filesystem::path Data() const { return root_ / "data"; }
    std::filesystem::path Down() const { return root_ / "down"; }

    TTempDir root_;
    TTempDir web_;

private:
    TEnvGuard home_;
    TEnvGuard config_;
    TEnvGuard dataHome_;
    TEnvGuard ravixHome_;
    TEnvGuard runtime_;
    TEnvGuard proxy_;
    TEnvGuard allProxy_;
};

} // namespace ravix::test
