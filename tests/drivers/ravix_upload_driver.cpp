// One file through the upload manager, for the upload benchmark:
//   ravix_upload_driver DATA_DIR FILE HOST PORT USER PASSWORD [REMOTE_DIR]
// Exits 0 once the server holds the whole file, 1 when the upload stopped with
// an error, 2 on bad arguments. A second run on the same data folder resumes
// what an interrupted one left.

#include "upload/FtpUpTaskManager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace ravix;
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s DATA_DIR FILE HOST PORT USER PASSWORD [REMOTE_DIR]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path data = argv[1];
        std::filesystem::create_directories(data);
        TFTPUpFileManager manager;
        manager.UpListFileName = data / "UpList.dat";
        manager.AutoStartOnActive = true;
        manager.DeleteOnCompleted = false;
        std::atomic<bool> finished{false};
        manager.OnUpTaskFinish = [&](TFTPUpFileManager&, TFTPUpTask&) { finished = true; };
        manager.SetActive(true);

        TUpTaskParam param;
        param.LocalPath = std::filesystem::absolute(argv[2]).string();
        param.ServerLabel = "bench";
        param.Host = argv[3];
        param.Port = std::stoi(argv[4]);
        param.UserName = argv[5];
        param.Password = argv[6];
        param.RemoteDir = argc > 7 ? argv[7] : "";
        param.StatePath = (data / "upload.cfg").string();
        TFTPUpTask* task = manager.AddUpTask(param);
        if (task == nullptr) {
            std::fprintf(stderr, "no such file: %s\n", argv[2]);
            return 2;
        }
        if (task->State() == TUpTaskState::Stopped) {
            manager.StartUpTask(task);
        }
        for (;;) {
            if (finished) {
                return 0;
            }
            if (task->State() == TUpTaskState::Stopped) {
                std::fprintf(stderr, "stopped: %s%s\n", UpErrorKindText(task->ErrorKind()).c_str(),
                             task->ErrorText().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
