// The main window's word on tasks that went wrong: a notice for each
// download that failed, with the engine's reason in the program's words.

#include "app/DataModulefrm.h"
#include "engine/TaskManager.h"
#include "ui/RavixMainFrm.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace ravix::ui {

void TRavixMainForm::NoticeFailures() {
    std::vector<const TDownTask*> failed;
    std::vector<std::pair<std::string, std::string>> fresh; // target, reason
    {
        TTaskManager& manager = dm_.TaskManager();
        const std::lock_guard listLock(manager.TaskListLock());
        for (int i = 0, count = manager.TaskCount(); i < count; ++i) {
            const TDownTask* task = manager.GetTask(i);
            if (task == nullptr || task->State() != TTaskState::Failed) {
                continue;
            }
            failed.push_back(task);
            if (std::find(failedTasks_.begin(), failedTasks_.end(), task) == failedTasks_.end()) {
                fresh.emplace_back(task->DestFileNameCopy(), task->FailReason());
            }
        }
    }
    failedTasks_ = std::move(failed);
    for (const auto& [target, reason] : fresh) {
        ShowNotice(QStringLiteral("下载失败"),
                   Q(FileNamePart(target)) + QStringLiteral("\r\n") +
                       Q(reason.empty() ? std::string("原因不明") : FailReasonText(reason)));
    }
}

} // namespace ravix::ui
