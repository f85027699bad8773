#pragma once

// What the main window's task actions do to the engine and the history, apart
// from the questions the window asks first. Rows are named as the lists last
// showed them; each operation finds its tasks again under the engine's list
// lock and skips what has gone meanwhile.
//
// Deleting "with files" removes only a task's own files (its temp file, its
// resume files and, for a finished download, the finished file) and only when
// they are plain files: never a folder, never what a path names through a
// symbolic link.

#include "ui/TaskModels.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ravix {
class TDM;
class TShell;
} // namespace ravix

namespace ravix::ui {

// Removes `path` when it is a regular file (not a folder, not a link); true when it is gone.
bool RemoveOwnFile(const std::string& path);

class TTaskActions {
public:
    TTaskActions(TDM& dm, TShell& shell) : dm_(dm), shell_(shell) {}

    void StartTasks(const std::vector<TDownRow>& rows);
    void StopTasks(const std::vector<TDownRow>& rows);
    // Last to first. Without deleteFiles each task is first written to the
    // recycle bin as an unfinished task, and its files stay.
    void DeleteDownTasks(const std::vector<TDownRow>& rows, bool deleteFiles);

    void StartUpTasks(const std::vector<TUpRow>& rows);
    void StopUpTasks(const std::vector<TUpRow>& rows);

    // Finished downloads: with deleteFiles the finished file goes, else the row
    // moves to the recycle bin as a finished task.
    void DeleteDownHistory(const std::vector<std::int64_t>& ids, bool deleteFiles);
    // Finished uploads: the rows only; the files are never touched.
    void DeleteUpHistory(const std::vector<std::int64_t>& ids);
    // Recycle-bin rows; with deleteFiles an unfinished task's temp and resume
    // files, or a finished task's file, go too.
    void DeleteRecycled(const std::vector<std::int64_t>& ids, bool deleteFiles);

    enum class TRestoreResult { Restored, ResumeMissing, NotFound };
    // One recycle-bin row back into the downloads or the finished list.
    TRestoreResult Restore(std::int64_t recycledId);

    // The text "复制URL到剪贴板" puts on the clipboard for a finished download; empty when none.
    std::string CopyLinkText(std::int64_t downHistoryId);
    // A finished download whose file has gone, downloaded again under its old
    // path; the history row is removed. True when the task was added.
    bool Redownload(std::int64_t downHistoryId);
    // A resume file picked by the user; false when no task could be made of it.
    bool ImportResumeFile(const std::string& cfgPath);

    // The shell's file manager with the file selected; false when it does not exist.
    bool OpenFolder(const std::string& path);
    bool OpenFile(const std::string& path);

private:
    TDM& dm_;
    TShell& shell_;
};

} // namespace ravix::ui
