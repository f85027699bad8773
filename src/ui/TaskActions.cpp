/*
 * Carries out user actions on download tasks, FTP upload tasks and the download, upload and
 * recycle-bin history tables. UI rows name live tasks, and each action finds the task again under
 * the owning manager's list lock before touching it, skipping rows whose task is gone. Deleting
 * unfinished downloads, or history rows without their files, moves them into the recycle table,
 * which Restore and DeleteRecycled read back by branching on SrcFileState. Every file removal goes
 * through RemoveOwnFile.
 */
#include "ui/TaskActions.h"

#include "app/DataModulefrm.h"
#include "core/SHA1.h"
#include "engine/FileManager.h"
#include "engine/TaskManager.h"
#include "platform/DateTime.h"
#include "platform/Shell.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlLinkClass.h"
#include "ui/UiText.h"
#include "upload/FtpUpTaskManager.h"

#include <algorithm>
#include <mutex>

namespace ravix::ui {

// Removes only a regular file: an empty path, a missing path, a directory and a symlink all return
// false untouched, since symlink_status does not follow the link.
bool RemoveOwnFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return false;
    }
    // True only when a file was actually removed and no error was reported.
    return std::filesystem::remove(path, ec) && !ec;
}

namespace {

// The listed task a row names, under the caller's hold of the list lock.
TDownTask* FindListed(TTaskManager& manager, const TDownRow& row) {
    // Linear search by address; a row whose task has left the list gives null.
    const int count = manager.TaskCount();
    for (int i = 0; i < count; ++i) {
        TDownTask* task = manager.GetTask(i);
        if (task == row.Task) {
            // The same address may hold a newer task after the old one was freed.
            return task->DestFileNameCopy() == row.DestFileName ? task : nullptr;
        }
    }
    return nullptr;
}

TFTPUpTask* FindUpload(TFTPUpFileManager& manager, const TUpRow& row) {
    const int count = manager.UpTaskCount();
    for (int i = 0; i < count; ++i) {
        TFTPUpTask* task = manager.GetUpTask(i);
        // Uploads are matched by local path and server label, not by address; the first match
        // wins.
        if (task != nullptr && task->LocalPath() == row.LocalPath && task->ServerLabel() == row.ServerLabel) {
            return task;
        }
    }
    return nullptr;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

} // namespace

void TTaskActions::StartTasks(const std::vector<TDownRow>& rows) {
    TTaskManager& manager = dm_.TaskManager();
    // The lock is held for the whole loop so no task can be freed between being found and being
    // started.
    const std::lock_guard listLock(manager.TaskListLock());
    for (const TDownRow& row : rows) {
        if (TDownTask* task = FindListed(manager, row)) {
            task->Start();
        }
    }
}

void TTaskActions::StopTasks(const std::vector<TDownRow>& rows) {
    TTaskManager& manager = dm_.TaskManager();
    const std::lock_guard listLock(manager.TaskListLock());
    for (const TDownRow& row : rows) {
        if (TDownTask* task = FindListed(manager, row)) {
            task->Stop();
        }
    }
}

void TTaskActions::DeleteDownTasks(const std::vector<TDownRow>& rows, bool deleteFiles) {
    TTaskManager& manager = dm_.TaskManager();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        TDownTask* task = nullptr;
        TDownTaskParam param;
        int percent = 0;
        std::int32_t avgSpeed = 0;
        double createTime = 0;
        bool finished = false;
        {
            const std::lock_guard listLock(manager.TaskListLock());
            task = FindListed(manager, *it);
            if (task == nullptr) {
                continue;
            }
            param = task->Param();
            percent = ShownPercent(task->DownloadedBytes(), param.FileSize);
            avgSpeed = task->AvgSpeed();
            createTime = task->CreateTime();
            finished = task->State() == TTaskState::Completed;
        }
        // Only unfinished tasks whose files are kept go to the recycle table, with the percent as
        // text, e.g. 37 becomes "37%", and 0 in the position where DeleteDownHistory passes 1.
        if (!deleteFiles && !finished && dm_.DBManager() != nullptr) {
            dm_.DBManager()->AddRecycled(FileNamePart(param.DestFileName), DigestToHex(param.FileHash),
                                         param.FileSize, param.SourceUrl, param.RefererUrl,
                                         param.DestFileName, param.TempFileName, createTime, 0, Now(), 0,
                                         std::to_string(percent) + "%", param.DownType, avgSpeed);
        }
        // The manager frees the task: it must not hold our list lock then.
        manager.DeleteDownTask(task, deleteFiles);
        // Only a completed download's file is removed here; param was copied before the task was
        // freed.
        if (deleteFiles && finished) {
            RemoveOwnFile(param.DestFileName);
        }
    }
}

void TTaskActions::StartUpTasks(const std::vector<TUpRow>& rows) {
    TFTPUpFileManager& manager = dm_.FTPUpFileManager();
    // The guard ListLock returns is held until the loop ends.
    const auto listLock = manager.ListLock();
    for (const TUpRow& row : rows) {
        if (TFTPUpTask* task = FindUpload(manager, row)) {
            manager.StartUpTask(task);
        }
    }
}

void TTaskActions::StopUpTasks(const std::vector<TUpRow>& rows) {
    TFTPUpFileManager& manager = dm_.FTPUpFileManager();
    const auto listLock = manager.ListLock();
    for (const TUpRow& row : rows) {
        if (TFTPUpTask* task = FindUpload(manager, row)) {
            manager.StopUpTask(task);
        }
    }
}

void TTaskActions::DeleteDownHistory(const std::vector<std::int64_t>& ids, bool deleteFiles) {
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return;
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        std::optional<TDownHistoryRow> row;
        // A row that fails to load or no longer exists is skipped, and the rest still go on.
        try {
            row = history->GetDownHistory(*it);
        } catch (const std::exception&) {
            continue;
        }
        if (!row) {
            continue;
        }
        // With deleteFiles the finished file is removed and no recycle entry is made; otherwise
        // the row goes to the recycle table with "100%" and state 1. The history row is deleted
        // either way.
        if (deleteFiles) {
            RemoveOwnFile(row->FileName);
        } else {
            history->AddRecycled(FileNamePart(row->FileName), row->FileHash, row->FileSize, row->SourceUrl,
                                 row->RefererUrl, row->FileName, "", row->DownTime, row->FinishTime, Now(), 1,
                                 "100%", row->DownType, row->AvgSpeed);
        }
        history->DeleteDownHistory(row->ID);
    }
}

void TTaskActions::DeleteUpHistory(const std::vector<std::int64_t>& ids) {
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return;
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        history->DeleteUpHistory(*it);
    }
}

void TTaskActions::DeleteRecycled(const std::vector<std::int64_t>& ids, bool deleteFiles) {
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return;
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        std::optional<TRecycledRow> row;
        try {
            row = history->GetRecycled(*it);
        } catch (const std::exception&) {
            continue;
        }
        if (!row) {
            continue;
        }
        // The recycle row is removed first, so it is gone even if removing its files fails.
        history->DeleteRecycled(row->ID);
        if (!deleteFiles) {
            continue;
        }
        // State 1 rows name a finished file; other rows a temp file plus a resume file derived
        // from the destination.
        if (row->SrcFileState == 1) {
            RemoveOwnFile(row->DestFileName);
        } else {
            RemoveOwnFile(row->TempFileName);
            const std::string cfg = ResumeFileNameOf(row->DestFileName);
            // The resume file's side files go with it; a path that is no file is left alone.
            if (std::error_code ec;
                std::filesystem::is_regular_file(std::filesystem::symlink_status(cfg, ec))) {
                TFileManager::DeleteResumeFiles(cfg);
            }
        }
    }
}

TTaskActions::TRestoreResult TTaskActions::Restore(std::int64_t recycledId) {
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return TRestoreResult::NotFound;
    }
    std::optional<TRecycledRow> row;
    try {
        row = history->GetRecycled(recycledId);
    } catch (const std::exception&) {
        return TRestoreResult::NotFound;
    }
    if (!row) {
        return TRestoreResult::NotFound;
    }
    // A state 1 row goes back to download history; any other is re-added as a task from its resume
    // file, and if that fails the recycle row is kept and ResumeMissing returned.
    if (row->SrcFileState == 1) {
        history->AddDownHistory(row->DestFileName, row->FileHash, row->FileSize, row->DownTime,
                                row->FinishTime, row->SourceUrl, row->RefererUrl, row->AvgSpeed,
                                row->DownType);
    } else if (dm_.TaskManager().AddTaskFromResumeFile(ResumeFileNameOf(row->DestFileName)) < 0) {
        return TRestoreResult::ResumeMissing;
    }
    history->DeleteRecycled(row->ID);
    return TRestoreResult::Restored;
}

std::string TTaskActions::CopyLinkText(std::int64_t downHistoryId) {
    // An empty string means no link: no database, a failed read or a missing row.
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return {};
    }
    std::optional<TDownHistoryRow> row;
    try {
        row = history->GetDownHistory(downHistoryId);
    } catch (const std::exception&) {
        return {};
    }
    if (!row) {
        return {};
    }
    // Links starting with the task manager's UrlProtocolHead, matched case-insensitively, or
    // containing PickCodeDomain() are returned as stored.
    if (StartsWithNoCase(row->SourceUrl, dm_.TaskManager().UrlProtocolHead) ||
        row->SourceUrl.find(PickCodeDomain()) != std::string::npos) {
        return row->SourceUrl;
    }
    // Parsing and printing the hash again gives the link a uniform hex form; a hash that parses to
    // all zeros falls back to the source URL.
    const TSHA1Digest hash = HexToDigest(row->FileHash);
    if (IsZeroDigest(hash)) {
        return row->SourceUrl;
    }
    return BuildFileLink(DigestToHex(hash), FileNamePart(row->FileName), false, row->FileSize);
}

bool TTaskActions::Redownload(std::int64_t downHistoryId) {
    TDBManager* history = dm_.DBManager();
    if (history == nullptr) {
        return false;
    }
    std::optional<TDownHistoryRow> row;
    try {
        row = history->GetDownHistory(downHistoryId);
    } catch (const std::exception&) {
        return false;
    }
    if (!row) {
        return false;
    }
    TDownTaskParam param;
    param.SourceUrl = row->SourceUrl;
    param.RefererUrl = row->RefererUrl;
    param.FileName = FileNamePart(row->FileName);
    param.DestFileName = row->FileName;
    param.DownType = static_cast<std::uint8_t>(row->DownType);
    // The history row is deleted before the task is created, so it is gone whatever CreateDownTask
    // returns.
    history->DeleteDownHistory(row->ID);
    return dm_.CreateDownTask(param, false, true);
}

bool TTaskActions::ImportResumeFile(const std::string& cfgPath) {
    std::error_code ec;
    // The path must be a regular file, following symlinks here; a negative result from the task
    // manager means failure.
    return std::filesystem::is_regular_file(cfgPath, ec) &&
           dm_.TaskManager().AddTaskFromResumeFile(cfgPath) >= 0;
}

bool TTaskActions::OpenFolder(const std::string& path) {
    std::error_code ec;
    // Empty or missing paths return false without calling the shell.
    return !path.empty() && std::filesystem::exists(path, ec) && shell_.ShowInExplorer(path);
}

bool TTaskActions::OpenFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) && shell_.OpenDocument(path);
}

} // namespace ravix::ui
