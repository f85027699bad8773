#pragma once

// The one way the program turns a link or an address into a download task:
// the name, the target path, the existing-file question and the task
// manager's answer. The dialog and the message boxes are hooks: the desktop
// program shows windows, ravix-get answers them itself.

#include "engine/DownTaskParam.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravix {

class TTaskManager;
class TDownTask;
class TDBManager;
struct TDownHistoryRow;

inline constexpr const char* kHintCaption = "提示";
inline constexpr const char* kAskRedownloadText = "文件已经存在，是否重新下载？";
inline constexpr const char* kAlreadyDownloadingText = "文件【%s】正在下载中";
inline constexpr const char* kCreateTargetFailedText = "失败提示: 创建目标文件失败!";

struct TCreateTaskHooks {
    // The new-download dialog on the record; false when not confirmed. Unset: confirmed.
    std::function<bool(TDownTaskParam&)> ShowNewTaskDialog;
    // A yes/no box (text, caption); true for "Yes". Unset: "No".
    std::function<bool(const std::string&, const std::string&)> AskYesNo;
    // Asked in place of AskYesNo, when set, whether to download again what the
    // history row says was finished at the target; true for "Yes".
    std::function<bool(const TDownTaskParam&, const TDownHistoryRow&)> AskRedownload;
    // A message box with an OK button (text, caption). Unset: nothing is shown.
    std::function<void(const std::string&, const std::string&)> ShowHintBox;
    // Brings the program's last active window to the foreground.
    std::function<void()> BringToFront;
};

// What CreateDownTask works with.
struct TCreateTaskContext {
    TTaskManager& TaskManager;
    TDBManager* History = nullptr; // absent: no existing-file check
    std::string DownDir;           // the setting DownDir
    std::filesystem::path AppDataDir;
    const TCreateTaskHooks& Hooks;
};

// The file name a web address gives: trimmed, percent-decoded, the part
// before the first '?', the part after the last '/', each of \ / : * ? " < >
// | made '_', trimmed, then held to the rules of outside names
// (NeutraliseFileName). Empty when the address names a folder. "." and ".."
// give an empty name: they would name a folder, not a file.
std::string DeriveFileName(std::string_view sourceUrl);

// `fileName` in `folder`, with exactly one '/' between them.
std::string TargetPathIn(std::string_view folder, std::string_view fileName);

// True when the finished download `row` is the file `param` asks for: the same
// address, or the same non-zero hash, and the file at its path has the size
// the row recorded.
bool IsSameFinishedFile(const TDownTaskParam& param, const TDownHistoryRow& row);

// Completes `param` and adds the task (see TDM::CreateDownTask). `task`, when
// given, receives the task added or found (nullptr otherwise). Downloading
// again over a finished file keeps that file: the new task takes the next free
// name ("name (1).ext"), so the only good copy stays until a new one is whole.
bool CreateDownTask(TDownTaskParam& param, bool showDialog, bool checkExisting,
                    const TCreateTaskContext& context, TDownTask** task = nullptr);

} // namespace ravix
