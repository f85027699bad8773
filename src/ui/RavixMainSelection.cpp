// The main window's commands on the selected rows: start, stop, delete,
// restore, open, copy the link, import a resume file, properties.

#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/TaskManager.h"
#include "platform/IniFile.h"
#include "platform/PowerOff.h"
#include "platform/Shell.h"
#include "sources/FormatFunc.h"
#include "ui/ClipboardWatch.h"
#include "ui/ColumnFit.h"
#include "ui/FgBlockState.h"
#include "ui/FileInfofrm.h"
#include "ui/FlowWindow.h"
#include "ui/Optionfrm.h"
#include "ui/ProgressDelegate.h"
#include "ui/RavixMainFrm.h"
#include "upload/FtpUpTaskManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDBusInterface>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace ravix::ui {

namespace {

constexpr const char* kConfirmDeleteText = "您确定要删除选定的记录吗？";
constexpr const char* kConfirmDeleteTaskText = "请确定是否要删除当前下载任务？";
constexpr const char* kConfirmEmptyBinText = "您确定要清空垃圾箱吗？";
constexpr const char* kConfirmDeleteUpText = "请确定是否要删除当前选中记录？";
constexpr const char* kRestoreFailedText = "任务还原失败，该任务的下载临时文件已经从本地硬盘删除或移动！";
constexpr const char* kImportFailedText =
    "任务导入失败，该任务的下载临时文件已经从本地硬盘删除或断点续传文件格式不对！";

} // namespace

// Appends a copy of each selected row whose model entry exists, without clearing either vector
// first; only the page now shown is read, so on a history page both vectors stay as the caller
// passed them.
void TRavixMainForm::SelectedTaskRows(std::vector<TDownRow>& downs, std::vector<TUpRow>& ups) const {
    for (int i : SelectedRows(page_)) {
        if (page_ == TPage::Downloading && downModel_->Row(i) != nullptr) {
            downs.push_back(*downModel_->Row(i));
        } else if (page_ == TPage::Uploading && upModel_->Row(i) != nullptr) {
            ups.push_back(*upModel_->Row(i));
        }
    }
}

// Since page_ is a single page, at most one of the two vectors gets rows; the RefreshTick at the
// end shows the new states without waiting for the timer.
void TRavixMainForm::StartSelected() {
    std::vector<TDownRow> downs;
    std::vector<TUpRow> ups;
    SelectedTaskRows(downs, ups);
    actions_.StartTasks(downs);
    actions_.StartUpTasks(ups);
    RefreshTick();
}

void TRavixMainForm::StopSelected() {
    std::vector<TDownRow> downs;
    std::vector<TUpRow> ups;
    SelectedTaskRows(downs, ups);
    actions_.StopTasks(downs);
    actions_.StopUpTasks(ups);
    RefreshTick();
}

// The check box starts from the saved DeleteHint; on "取消" the setting is left untouched, and on OK
// the box's state is stored and saved, so the next question opens with the last choice.
bool TRavixMainForm::AskDelete(const QString& text, bool& deleteFiles) {
    TSystemParam& settings = dm_.SysParam();
    deleteFiles = settings.DeleteHint;
    if (!hooks_.AskDelete(text, deleteFiles)) {
        return false;
    }
    settings.DeleteHint = deleteFiles;
    settings.SaveConfirmSet();
    return true;
}

// Every branch asks first and returns on cancel, so the details and action states are reset only
// after a delete went ahead or on a page that deletes nothing.
void TRavixMainForm::DeleteSelected() {
    const std::vector<int> rows = SelectedRows(page_);
    if (rows.empty()) {
        return;
    }
    bool deleteFiles = false;
    switch (page_) {
    case TPage::Downloading: {
        // With Shift held the user gets the question with the delete-files box; without it a plain
        // OK/Cancel, so deleteFiles stays false and the files are kept.
        if (hooks_.ShiftHeld()) {
            if (!AskDelete(QString::fromUtf8(kConfirmDeleteText), deleteFiles)) {
                return;
            }
        } else if (!hooks_.AskOkCancel(QString::fromUtf8(kConfirmDeleteTaskText),
                                       QString::fromUtf8(kHintCaption))) {
            return;
        }
        // Copies of the rows are collected before the deletion, which removes those tasks from the
        // model.
        std::vector<TDownRow> selected;
        for (int i : rows) {
            if (const TDownRow* row = downModel_->Row(i)) {
                selected.push_back(*row);
            }
        }
        // The refresh timer is stopped across the deletion and started again afterwards, which
        // restarts its interval; the explicit RefreshTick below then updates the list at once.
        refreshTimer_->stop();
        actions_.DeleteDownTasks(selected, deleteFiles);
        refreshTimer_->start();
        // The old selection would point at row indexes that the deletion shifted.
        PageList(page_)->clearSelection();
        RefreshTick();
        break;
    }
    // Both pages delete through the download history and reload the same model.
    case TPage::DownHistory:
    case TPage::Finished:
        if (!AskDelete(QString::fromUtf8(kConfirmDeleteText), deleteFiles)) {
            return;
        }
        actions_.DeleteDownHistory(SelectedIds(page_), deleteFiles);
        downHistory_->Reload();
        break;
    // Upload records get no file question, so no files are deleted with them.
    case TPage::UpHistory:
        if (!hooks_.AskOkCancel(QString::fromUtf8(kConfirmDeleteUpText), QString::fromUtf8(kHintCaption))) {
            return;
        }
        actions_.DeleteUpHistory(SelectedIds(page_));
        upHistory_->Reload();
        break;
    case TPage::Recycled:
        if (!AskDelete(QString::fromUtf8(kConfirmDeleteText), deleteFiles)) {
            return;
        }
        actions_.DeleteRecycled(SelectedIds(page_), deleteFiles);
        recycled_->Reload();
        break;
    // Nothing is deleted on these pages, yet control still reaches the details reset after the
    // switch.
    case TPage::Root:
    case TPage::Uploading:
        break;
    }
    ClearDetails();
    UpdateActionStates();
}

// An empty bin returns before any question; otherwise every row's id is gathered, not only the
// selected ones.
void TRavixMainForm::ClearRecycled() {
    if (recycled_->rowCount() == 0) {
        return;
    }
    bool deleteFiles = false;
    if (!AskDelete(QString::fromUtf8(kConfirmEmptyBinText), deleteFiles)) {
        return;
    }
    std::vector<std::int64_t> ids;
    for (int i = 0; i < recycled_->rowCount(); ++i) {
        ids.push_back(recycled_->RowId(i));
    }
    actions_.DeleteRecycled(ids, deleteFiles);
    recycled_->Reload();
    UpdateActionStates();
}

void TRavixMainForm::RestoreSelected() {
    if (page_ != TPage::Recycled) {
        return;
    }
    const std::vector<std::int64_t> ids = SelectedIds(page_);
    bool toDownloads = false;
    // Ids are walked from the last to the first, e.g. {5, 8, 9} restores 9, then 8, then 5.
    // NotFound ends the loop, so the ids before it are never tried; ResumeMissing shows a box for
    // that task and goes on.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        const TTaskActions::TRestoreResult result = actions_.Restore(*it);
        if (result == TTaskActions::TRestoreResult::NotFound) {
            break;
        }
        if (result == TTaskActions::TRestoreResult::ResumeMissing) {
            hooks_.ShowMessage(QString::fromUtf8(kRestoreFailedText), QStringLiteral("错误"));
        } else {
            toDownloads = true;
        }
    }
    recycled_->Reload();
    // The page switches only when at least one task went back to the downloads.
    if (toDownloads) {
        ShowPage(TPage::Downloading);
        RefreshTick();
    }
}

// Acts only on pages whose list uses a THistoryModel, and uses the last selected row.
void TRavixMainForm::OpenSelectedFile() {
    const std::vector<int> rows = SelectedRows(page_);
    const auto* model = qobject_cast<const THistoryModel*>(PageList(page_)->model());
    if (rows.empty() || model == nullptr) {
        return;
    }
    const std::string path = model->RowPath(rows.back());
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        if (!actions_.OpenFile(path)) {
            hooks_.ShowMessage(QStringLiteral("系统中没有可以打开这个文件的程序：\n%1").arg(Q(path)),
                               kMainTitle);
        }
        return;
    }
    // A missing file offers choices only on the download history; on other pages nothing happens.
    if (page_ != TPage::DownHistory) {
        return;
    }
    const std::int64_t id = model->RowId(rows.back());
    // 3 tries a new download and reloads the history either way, switching pages only on success;
    // 4 deletes the record in the database when there is one; any other answer does nothing.
    switch (hooks_.AskMissingFile()) {
    case 3:
        if (actions_.Redownload(id)) {
            downHistory_->Reload();
            ShowPage(TPage::Downloading);
            RefreshTick();
        } else {
            downHistory_->Reload();
        }
        break;
    case 4:
        if (dm_.DBManager() != nullptr) {
            dm_.DBManager()->DeleteDownHistory(id);
        }
        downHistory_->Reload();
        break;
    default:
        break;
    }
}

void TRavixMainForm::OpenSelectedFolder() {
    const std::vector<int> rows = SelectedRows(page_);
    if (rows.empty()) {
        return;
    }
    // The path stays empty when the row is gone and is passed on as it is; downloads use the
    // temporary file, uploads the local path.
    std::string path;
    if (page_ == TPage::Downloading) {
        if (const TDownRow* row = downModel_->Row(rows.back())) {
            path = row->TempFileName;
        }
    } else if (page_ == TPage::Uploading) {
        if (const TUpRow* row = upModel_->Row(rows.back())) {
            path = row->LocalPath;
        }
    } else if (const auto* model = qobject_cast<const THistoryModel*>(PageList(page_)->model())) {
        path = model->RowPath(rows.back());
    }
    actions_.OpenFolder(path);
}

void TRavixMainForm::CopySelectedLink() {
    // The ids are read from the download history list before the page is checked, and the last
    // selected one is used.
    const std::vector<std::int64_t> ids = SelectedIds(TPage::DownHistory);
    if (page_ != TPage::DownHistory || ids.empty()) {
        return;
    }
    const std::string link = actions_.CopyLinkText(ids.back());
    if (link.empty()) {
        return;
    }
    // The watch must not take back what the program put there itself.
    seenClipboardTexts_.insert(0, link + ";");
    QGuiApplication::clipboard()->setText(Q(link));
}

void TRavixMainForm::ImportResumeFile(const QString& path) {
    // On failure the box is shown and the current page stays.
    if (!actions_.ImportResumeFile(S(path))) {
        hooks_.ShowMessage(QString::fromUtf8(kImportFailedText), QStringLiteral("错误"));
        return;
    }
    ShowPage(TPage::Downloading);
    RefreshTick();
}

void TRavixMainForm::ShowSelectedProperties() {
    // The rows are read from the downloading list; the page check right after makes them count
    // only while that list is shown.
    const std::vector<int> rows = SelectedRows(TPage::Downloading);
    if (page_ != TPage::Downloading || rows.empty()) {
        return;
    }
    const TDownRow* row = downModel_->Row(rows.back());
    if (row == nullptr) {
        return;
    }
    // The dialog gets the window as its parent and is shown modeless, so this method returns at
    // once.
    auto* dialog = new TdlgFileInfo(dm_.TaskManager(), row->Task, shell_, this);
    dialog->show();
}

} // namespace ravix::ui
