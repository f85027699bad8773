// ravix-get: the headless front end of the data module. Each link becomes a
// task through CreateDownTask; the program shows progress and ends when every
// task it was given completed and verified (0) or cannot complete (1, with
// one line per task saying why). Ctrl-C stops the tasks, which keep their
// resume files, and ends with 130; the same command then resumes.

#include "cli/GetTerminal.h"
#include "cli/LinkList.h"
#include "cli/OptionTable.h"
#include "cli/RavixGetApp.h"

#include <cstdio>
#include <thread>

namespace ravix::cli {
namespace {

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TGetOptions options;
    std::string error;
    if (!ParseGetOptions(args, options, error)) {
        std::fprintf(stderr, "ravix-get: %s\n%s", TerminalSafeText(error).c_str(), UsageText().c_str());
        return kExitUsage;
    }
    if (options.Help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (options.Completion) {
        std::fputs(CompletionScript(*options.Completion).c_str(), stdout);
        return kExitOk;
    }
    if (options.Version) {
        std::printf("ravix-get %s (build %u)\n", TAppState::ClientVersion().c_str(), unsigned{kClientBuild});
        return kExitOk;
    }
    if (options.InputFile) {
        std::string text;
        if (!ReadListFile(*options.InputFile, text, error) || !AddListedLinks(text, options, error)) {
            const std::string list = *options.InputFile == "-" ? "standard input" : *options.InputFile;
            std::fprintf(stderr, "ravix-get: %s: %s\n", TerminalSafeText(list).c_str(),
                         TerminalSafeText(error).c_str());
            return kExitUsage;
        }
    }
    if (!CheckLinkOptions(options, error)) {
        std::fprintf(stderr, "ravix-get: %s\n%s", TerminalSafeText(error).c_str(), UsageText().c_str());
        return kExitUsage;
    }
    if (options.Links.empty()) {
        std::fprintf(stderr, "ravix-get: %s\n%s",
                     options.Upload || options.Share ? "no file given" : "no link given",
                     UsageText().c_str());
        return kExitUsage;
    }
    if (options.DataDir) {
        std::error_code ec;
        SetAppDataDirOverride(std::filesystem::absolute(*options.DataDir, ec));
    }
    std::filesystem::path dataDir;
    try {
        dataDir = AppDataDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix-get: no data folder: %s\n", e.what());
        return kExitFailed;
    }
    InstallSignalHandlers();
    TSingleInstance instance(InstanceSocketPath(dataDir));
    // A ravix-get that refuses the links is finishing; once it is gone this
    // one holds the data folder and downloads them itself.
    const auto handOverDeadline = std::chrono::steady_clock::now() + kHandOverLimit;
    while (!instance.Acquire()) {
        if (options.Upload || options.Share) {
            // The upload list and the share table belong to the one that runs;
            // files are not handed over.
            std::fprintf(stderr, "ravix-get: another ravix-get uses %s; %s when it has ended\n",
                         dataDir.c_str(), options.Upload ? "upload" : "share");
            return kExitFailed;
        }
        if (options.Out || !options.Checksums.empty() || options.Json) {
            // A hand-over carries the links alone: what this command asks of
            // their files would be lost on the way.
            std::fprintf(
                stderr,
                "ravix-get: another ravix-get uses %s; --out, --checksum and --json need a run of their "
                "own: start again when it has ended\n",
                dataDir.c_str());
            return kExitFailed;
        }
        if (ShapesRequests(options)) {
            // The running one would fetch them with its own headers and tries.
            std::fprintf(
                stderr,
                "ravix-get: another ravix-get uses %s; --header, --user-agent, --connect-timeout, "
                "--retries, --retry-wait, --max-connection-per-server and -v need a run of their own: "
                "start again when it has ended\n",
                dataDir.c_str());
            return kExitFailed;
        }
        TInstanceRequest request;
        request.Kind = TInstanceRequestKind::HandOverLinks;
        request.Links = options.Links;
        if (TSingleInstance::Send(instance.SocketPath(), request)) {
            if (!options.Quiet) {
                std::printf("handed %zu link%s to the ravix-get already running on %s\n",
                            options.Links.size(), options.Links.size() == 1 ? "" : "s", dataDir.c_str());
            }
            return kExitOk;
        }
        if (gSignal != 0) {
            return gSignal == SIGTERM ? kExitTerminated : kExitInterrupted;
        }
        if (std::chrono::steady_clock::now() >= handOverDeadline) {
            std::fprintf(stderr, "ravix-get: another ravix-get uses %s and did not take the links\n",
                         dataDir.c_str());
            return kExitFailed;
        }
        std::this_thread::sleep_for(100ms);
    }
    try {
        TRavixGet program(std::move(options), dataDir);
        return program.Run(instance);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravix-get: %s\n", e.what());
        return kExitFailed;
    }
}

} // namespace
} // namespace ravix::cli

int main(int argc, char** argv) {
    return ravix::cli::Main(argc, argv);
}
