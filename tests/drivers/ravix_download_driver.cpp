// Downloads one URL with the engine and exits: 0 when the file is complete
// and verified, 2 when the task failed, 3 on time-out, 64 on bad arguments.
// A data folder of an earlier run (killed or not) is resumed.
//
//   ravix_download_driver DATA_DIR URL TARGET_DIR [--workers N] [--max-speed KIB] [--timeout S]

#include "engine/TaskManager.h"
#include "sources/UrlFunc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Downloads a single URL through a TTaskManager and turns the task's final state into the process
// exit code. It reads three positional arguments and optional flag/value pairs, then creates the
// data and target folders. The manager keeps its task list in the data folder and is activated
// before anything else. A task already in that list for the same URL is reused, and restarted if
// it is stopped or failed; otherwise a new one is added. The driver then polls the task every 10
// ms until it completes, fails or the deadline passes, and finally deactivates the manager.
int main(int argc, char** argv) {
    using namespace ravix;
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s DATA_DIR URL TARGET_DIR [--workers N] [--max-speed KIB] [--timeout S]\n",
                     argv[0]);
        return 64;
    }
    const std::filesystem::path dataDir = argv[1];
    const std::string url = argv[2];
    const std::filesystem::path targetDir = argv[3];
    int workers = 2;
    int maxSpeed = 0;
    int timeoutSeconds = 600;
    // Options are read in flag/value pairs. A trailing flag with no value is ignored because i + 1
    // must stay below argc. atoi gives 0 for text that is not a number, so "--workers x" sets
    // workers to 0.
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--workers") {
            workers = value;
        } else if (option == "--max-speed") {
            maxSpeed = value;
        } else if (option == "--timeout") {
            timeoutSeconds = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 64;
        }
    }
    std::error_code ec;
    // Errors from create_directories go into ec and are not checked, so a folder that cannot be
    // created is not reported at this point.
    std::filesystem::create_directories(dataDir, ec);
    std::filesystem::create_directories(targetDir, ec);

    TTaskManager manager;
    // The list file sits inside DATA_DIR, so a later run on the same folder uses the same list
    // when it looks the task up by URL below.
    manager.SetDownListFileName((dataDir / "downlist.dat").string());
    manager.AutoStartOnActive = true;
    manager.Tuning.MaxWorkersPerSource = workers;
    manager.SetMaxDownBandwide(maxSpeed);
    // RAVIX_DRIVER_TRACE=1 prints each state change with the milliseconds since the start.
    const auto started = std::chrono::steady_clock::now();
    if (std::getenv("RAVIX_DRIVER_TRACE") != nullptr) {
        // started is captured by value, so each trace line measures from the same moment that was
        // taken before activation.
        manager.OnTaskStateChange = [started](TTaskManager&, TDownTask&, TTaskState from, TTaskState to) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            std::fprintf(stderr, "%lld ms: %s -> %s\n", static_cast<long long>(ms.count()),
                         TaskStateText(from), TaskStateText(to));
        };
    }
    manager.SetActive(true);

    TDownTask* task = nullptr;
    manager.FindTaskByUrl(url, &task);
    // There is no task for this URL yet. The file name comes from the URL and falls back to
    // "download" when none can be taken, and the destination is TARGET_DIR joined with that name.
    if (task == nullptr) {
        TDownTaskParam param;
        param.SourceUrl = url;
        param.NeedResolve = 1;
        param.FileName = FileNameFromUrl(url);
        if (param.FileName.empty()) {
            param.FileName = "download";
        }
        param.DestFileName = (targetDir / param.FileName).string();
        task = manager.AddDownTask(param);
        if (task == nullptr) {
            // AddResult is printed as the reason the manager refused the task.
            std::fprintf(stderr, "task not added (%u)\n", param.AddResult);
            return 2;
        }
    } else if (task->State() == TTaskState::Stopped || task->State() == TTaskState::Failed) {
        task->Start();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // The code starts at 3 so that running out of time without completing or failing reports a
    // time-out.
    int code = 3;
    while (std::chrono::steady_clock::now() < deadline) {
        const TTaskState state = task->State();
        // Completed alone does not end the wait; DoneFlag must also be set. Until then the loop
        // keeps polling.
        if (state == TTaskState::Completed && task->DoneFlag()) {
            std::printf("%s\n", task->Param().DestFileName.c_str());
            code = 0;
            break;
        }
        if (state == TTaskState::Failed) {
            std::fprintf(stderr, "failed: %s\n", task->FailReason().c_str());
            code = 2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    manager.SetActive(false);
    return code;
}
