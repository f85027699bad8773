// ravixd --config FILE: the reference service. Exit status 0 after SIGTERM or SIGINT, 1 when
// a service cannot start, 2 for a bad command line or configuration.
// ravixd --hash-password: reads a password from the first line of standard input and prints
// the "password_hash" an account of the configuration keeps for it.

#include "server/PasswordHash.h"
#include "server/Ravixd.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/StopSignal.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage = "usage: ravixd --config FILE\n       ravixd --hash-password < PASSWORD\n";

int HashPassword() {
    std::string password;
    if (!std::getline(std::cin, password) || password.empty()) {
        std::fputs("ravixd: give the password on the first line of standard input\n", stderr);
        return 2;
    }
    if (password.back() == '\r') {
        password.pop_back();
    }
    std::printf("%s\n", ravix::TPasswordHash::Make(password).c_str());
    return 0;
}

int Run(int argc, char** argv) {
    std::string configFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--hash-password" && argc == 2) {
            return HashPassword();
        }
        if (arg == "--config" && i + 1 < argc && configFile.empty()) {
            configFile = argv[++i];
        } else {
            std::fprintf(stderr, "ravixd: unexpected argument \"%s\"\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (configFile.empty()) {
        std::fprintf(stderr, "ravixd: no configuration file given\n%s", kUsage);
        return 2;
    }

    ravix::TServerConfig config;
    try {
        config = ravix::LoadServerConfig(configFile);
    } catch (const ravix::EServerConfig& e) {
        std::fprintf(stderr, "ravixd: bad configuration: %s\n", e.what());
        return 2;
    }

    for (const std::string& warning : ravix::UploadAccountWarnings(config)) {
        ravix::ServerLog("configuration: " + warning);
    }
    // Before any thread exists, so that every thread inherits the blocked signals.
    ravix::TStopSignal stopSignal;
    ravix::TRavixd service(std::move(config));
    try {
        service.Start();
    } catch (const std::exception& e) {
        ravix::ServerLog(std::string("cannot start: ") + e.what());
        return 1;
    }
    ravix::ServerLog("ravixd running");
    const int signal = stopSignal.Wait();
    ravix::ServerLog("stopping on signal " + std::to_string(signal));
    service.Stop();
    ravix::ServerLog("ravixd stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravixd: %s\n", e.what());
        return 1;
    }
}
