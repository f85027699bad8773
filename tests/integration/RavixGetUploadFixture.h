// The real ravix-get --upload against the real ravixd (log-in, upload
// servers) and pyftpdlib (the upload server) on loopback, on a temp data
// folder with a temp home.

#pragma once

#include "integration/UploadService.h"
#include "platform/PlatformTestSupport.h"
#include "platform/SecretStore.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "upload/LoginThread.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

class TRavixGetUploadFixture : public testing::Test {
protected:
    // Members are built in declaration order, so root_ exists before the guards build paths from
    // it; moving the guards above root_ would read an unbuilt path. The three nullopt guards name
    // variables to be absent, keeping a session bus address and FTP or catch-all proxies out of
    // the child's environment.
    TRavixGetUploadFixture()
        : home_("HOME", (root_ / "home").string()),
          config_("XDG_CONFIG_HOME", (root_ / "home/.config").string()),
          dataHome_("XDG_DATA_HOME", (root_ / "home/.local/share").string()),
          ravixHome_("RAVIX_HOME", (root_ / "unused-data").string()),
          runtime_("XDG_RUNTIME_DIR", (root_ / "run").string()),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt), proxy_("ftp_proxy", std::nullopt),
          allProxy_("all_proxy", std::nullopt) {
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "run");
        // The runtime folder is limited to its owner, as the XDG Base Directory rules require of
        // XDG_RUNTIME_DIR.
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(Files());
    }

    // The service reads uploadBytesPerSecond_ when it starts, so a subclass must set it before
    // calling this SetUp, as RavixGetSlowUploadTest does.
    void SetUp() override {
        // Nothing listens on port 1: only the second server takes uploads.
        ASSERT_TRUE(service_.Start(ftpHome_.Path(), {{"dead", "127.0.0.1", 1}}, uploadBytesPerSecond_));
    }

    // Alice with her password remembered, as the log-in dialog saves her (no desktop store here).
    void SaveAccount(const std::string& password) {
        // The accounts file goes in Data(), the folder every launch passes with --data-dir, so
        // ravix-get finds it there.
        std::filesystem::create_directories(Data());
        TAccountsFile accounts(Data() / kAccountsFileName, std::make_shared<TPasswordStore>(nullptr));
        ASSERT_TRUE(accounts.Save("alice", password, true, true));
    }

    // Every command line starts with the binary, --data-dir, --api and --upload, and the caller's
    // arguments follow; output is logged under root_ and the caller owns the running child.
    std::unique_ptr<TChildProcess> Launch(std::vector<std::string> args, const std::string& log) {
        std::vector<std::string> argv{
            RAVIX_GET_BINARY, "--data-dir", Data().string(), "--api", service_.Service().WebUrl(),
            "--upload"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<TChildProcess>(argv, root_ / log);
    }

    // Polls every 20 ms and stops the child either way; on timeout the returned text never equals
    // an exit description, so an ASSERT_EQ on it fails with a readable reason.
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

    // The log is read only after WaitExit has stopped the child, so output holds everything it
    // wrote.
    std::string Run(std::vector<std::string> args, const std::string& log, std::string* output = nullptr) {
        auto child = Launch(std::move(args), log);
        const std::string exit = WaitExit(*child);
        if (output != nullptr) {
            *output = child->LogText();
        }
        return exit;
    }

    std::filesystem::path Data() const { return root_ / "data"; }
    std::filesystem::path Files() const { return root_ / "files"; }
    std::filesystem::path Uploaded(const std::string& name) const { return ftpHome_ / "upload" / name; }

    TTempDir root_;
    TTempDir ftpHome_;
    TEnvGuard home_;
    TEnvGuard config_;
    TEnvGuard dataHome_;
    TEnvGuard ravixHome_;
    TEnvGuard runtime_;
    TEnvGuard bus_;
    TEnvGuard proxy_;
    TEnvGuard allProxy_;
    std::int64_t uploadBytesPerSecond_ = 0;
    // Declared last, so it is destroyed first, while the temp folders and environment it started
    // with still exist.
    TUploadService service_;
};

} // namespace ravix::test
