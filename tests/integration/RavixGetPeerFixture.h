// Ravix-get users on data folders of their own, meeting through a real
// ravixd on loopback: the base of the peer tests that drive the binaries.

#pragma once

#include "core/SHA1.h"
#include "integration/RavixGetSandbox.h"
#include "support/NetPorts.h"
#include "support/RavixdServer.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

// One ravix-get user: a data folder and a download folder of its own.
struct TClientDirs {
    std::filesystem::path Data;
    std::filesystem::path Down;
};

// Each name passed to these helpers stands for one client, so tests that reuse a name share its
// folders and its log.
class RavixGetPeerTest : public TRavixGetSandbox {
protected:
    // Only builds the paths and creates nothing: "a" gives root_/a-data and root_/a-down.
    TClientDirs Dirs(const std::string& name) const {
        return {root_ / (name + "-data"), root_ / (name + "-down")};
    }

    std::unique_ptr<TChildProcess> LaunchAs(const std::string& name, const std::vector<std::string>& args) {
        const TClientDirs dirs = Dirs(name);
        // The folder options come before the caller's arguments, and the log goes to
        // root_/<name>.log.
        std::vector<std::string> argv{RAVIX_GET_BINARY, "--data-dir", dirs.Data.string(), "--dir",
                                      dirs.Down.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<TChildProcess>(argv, root_ / (name + ".log"));
    }

    static std::string Service(TRavixdServer& service) {
        // Reads the port StartIndex set, so it gives the right address only after StartIndex.
        return "127.0.0.1:" + std::to_string(service.Config().UdpPort);
    }

    static testing::AssertionResult StartIndex(TRavixdServer& service) {
        // The port must be set in the config before Start, since the service binds it when it
        // starts.
        service.Config().UdpPort = FreeUdpPort();
        return service.Start();
    }

    // A `ravix-get --share` whose file the service accepted.
    std::unique_ptr<TChildProcess> StartSharing(const std::string& name, const std::string& service,
                                                const std::filesystem::path& file) {
        auto child = LaunchAs(name, {"--service", service, "--share", file.string()});
        // Waits up to 90 seconds for the announcement in the log. On timeout it records a failure
        // but still returns the child, so the caller can stop it.
        const bool announced =
            WaitUntil([&] { return child->LogText().find(": announced, ") != std::string::npos; },
                      std::chrono::seconds(90));
        EXPECT_TRUE(announced) << child->LogText();
        return child;
    }

    static std::string FileLink(const std::string& name, std::span<const std::byte> content) {
        const TSHA1Digest digest =
            SHA1String(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
        return "ravix://|file|" + name + "|" + std::to_string(content.size()) + "|" + DigestToHex(digest) +
               "|/";
    }

    static void Interrupt(TChildProcess& child) {
        if (child.IsRunning()) {
            ::kill(child.Pid(), SIGINT);
        }
        // Expects status 130 even if the child was already gone, so an earlier exit with any other
        // status shows up as a failure.
        EXPECT_EQ(WaitExit(child, std::chrono::seconds(60)), "exited with status 130") << child.LogText();
    }
};

} // namespace ravix::test
