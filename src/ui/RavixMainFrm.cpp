/*
 * The main window's core: it sets up hooks, models, parts and timers, switches pages, and reads
 * selections, action states, details, keys and column widths. The constructor fills any missing
 * hooks with dialog defaults, creates the five list models, and then runs BuildActions,
 * BuildLayout, LoadColumnWidths and BuildTray in that order, since each step uses what the earlier
 * ones made. page_ is the shared state that ShowPage sets; PageList, SelectedRows,
 * UpdateActionStates and UpdateDetails all read it to pick the list and model. A one-second timer
 * refreshes the visible page and a 100 ms timer drains engine messages; the shutdown timer is only
 * started by the countdown. Column widths are loaded from the settings file at start and saved
 * from the destructor.
 */
#include "ui/RavixMainFrm.h"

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

// Returns false unless Ok was clicked, closing the box included. deleteFiles goes both ways: it
// presets the check box and is written back only on Ok.
bool DefaultAskDelete(QWidget* parent, const QString& text, bool& deleteFiles) {
    QMessageBox box(QMessageBox::Question, kMainTitle, text, QMessageBox::NoButton, parent);
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    auto* check = new QCheckBox(QStringLiteral("同时删除文件(&D)"));
    check->setChecked(deleteFiles);
    box.setCheckBox(check);
    box.exec();
    if (box.clickedButton() != ok) {
        return false;
    }
    deleteFiles = check->isChecked();
    return true;
}

} // namespace

TRavixMainForm::TRavixMainForm(TDM& dm, TPowerOff& powerOff, TShell& shell, TMainFormOptions options,
                               TMainFormHooks hooks)
    : dm_(dm), powerOff_(powerOff), shell_(shell), options_(options), hooks_(std::move(hooks)),
      actions_(dm, shell) {
    // Each hook left empty gets a default that shows a dialog, so a caller can supply its own
    // answers instead.
    if (!hooks_.AskDelete) {
        hooks_.AskDelete = [this](const QString& text, bool& deleteFiles) {
            return DefaultAskDelete(this, text, deleteFiles);
        };
    }
    if (!hooks_.AskOkCancel) {
        hooks_.AskOkCancel = [this](const QString& text, const QString& caption) {
            return QMessageBox::question(this, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                                         QMessageBox::Cancel) == QMessageBox::Ok;
        };
    }
    if (!hooks_.ShowMessage) {
        hooks_.ShowMessage = [this](const QString& text, const QString& caption) {
            QMessageBox::information(this, caption, text);
        };
    }
    if (!hooks_.AskMissingFile) {
        hooks_.AskMissingFile = [this] {
            QMessageBox box(QMessageBox::Warning, kMainTitle,
                            QStringLiteral("该文件已经从本地硬盘删除或移动，您可以选择"),
                            QMessageBox::NoButton, this);
            QPushButton* again = box.addButton(QStringLiteral("重新下载"), QMessageBox::AcceptRole);
            QPushButton* remove = box.addButton(QStringLiteral("删除记录"), QMessageBox::DestructiveRole);
            box.addButton(QStringLiteral("关闭"), QMessageBox::RejectRole);
            box.setDefaultButton(remove);
            box.exec();
            // Returns 3 for download again, 4 for remove the record, and 5 for close or any other
            // way of dismissing the box.
            return box.clickedButton() == again ? 3 : box.clickedButton() == remove ? 4 : 5;
        };
    }
    if (!hooks_.ShiftHeld) {
        hooks_.ShiftHeld = [] {
            return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
        };
    }

    // The models must exist before BuildLayout, because MakeList takes their raw pointers.
    downModel_ = std::make_unique<TDownListModel>(dm_.TaskManager());
    upModel_ = std::make_unique<TUpListModel>(dm_.FTPUpFileManager());
    downHistory_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Downloads, dm_.DBManager());
    upHistory_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Uploads, dm_.DBManager());
    recycled_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Recycled, dm_.DBManager());

    setWindowTitle(kMainTitle);
    setMinimumSize(800, 600);
    resize(800, 600);
    // BuildLayout adds the actions from BuildActions. LoadColumnWidths refits through the
    // columnFits_ that BuildLayout fills. BuildTray uses the same actions for its menu.
    BuildActions();
    BuildLayout();
    LoadColumnWidths();
    BuildTray();
    BuildWorld();
    ShowFlowWindow(dm_.SysParam().ShowFlowWind);

    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(1000);
    // Refresh work runs under Guarded. A failure in the floating window, which RefreshTick
    // rethrows, therefore becomes a message box instead of escaping the timer.
    connect(refreshTimer_, &QTimer::timeout, this, [this] { Guarded([this] { RefreshTick(); }); });
    refreshTimer_->start();
    messageTimer_ = new QTimer(this);
    messageTimer_->setInterval(100);
    connect(messageTimer_, &QTimer::timeout, this, [this] { DrainMessages(); });
    messageTimer_->start();
    // Created stopped. Only StartShutdownCountdown starts it.
    shutdownTimer_ = new QTimer(this);
    shutdownTimer_->setInterval(1000);
    connect(shutdownTimer_, &QTimer::timeout, this, [this] { ShutdownTick(); });

    SetWatchClipboard(dm_.SysParam().WatchClipbord);
    ShowPage(TPage::Downloading);
    RefreshTick();
    // The final size comes after the column widths are loaded and the first page is shown, because
    // FullSize sums the downloading list's widths.
    resize(DefaultSize());
    // WindowStatus 2 is the value the destructor writes for a maximized window.
    if (dm_.SysParam().WindowStatus == 2) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

TRavixMainForm::~TRavixMainForm() {
    // The floating window goes first and both timers stop before teardown, so no tick runs against
    // half-destroyed parts. The window status is put into the settings and the column widths are
    // written to the settings file.
    flow_.reset();
    refreshTimer_->stop();
    messageTimer_->stop();
    StopWorld();
    StopShutdownCountdown();
    dm_.SysParam().WindowStatus = isMaximized() ? 2 : 0;
    SaveColumnWidths();
}

std::filesystem::path TRavixMainForm::SettingsFile() const {
    return dm_.DataDir() / std::string(TSystemParam::kFileName);
}

void TRavixMainForm::Guarded(const std::function<void()>& body) {
    // Catches every exception the body throws and shows it through the ShowMessage hook. Anything
    // that is not a std::exception is shown as an unknown error.
    try {
        body();
    } catch (const std::exception& e) {
        hooks_.ShowMessage(QString::fromUtf8(e.what()), QStringLiteral("错误"));
    } catch (...) {
        hooks_.ShowMessage(QStringLiteral("未知错误"), QStringLiteral("错误"));
    }
}

void TRavixMainForm::ShowFlowWindow(bool show) {
    {
        const QSignalBlocker quiet(actShowFlowWindow_);
        actShowFlowWindow_->setChecked(show);
    }
    if (!show) {
        flow_.reset();
        return;
    }
    // An existing floating window is kept. Only a missing one is created, with hooks that route
    // its toggle to the show/hide action, its menu to the tray menu, and dropped files to
    // AddDroppedFiles under Guarded.
    if (flow_) {
        return;
    }
    TFlowHooks hooks;
    hooks.ToggleMain = [this] { actShowHide_->trigger(); };
    hooks.ShowMenu = [this](const QPoint& at) { trayMenu_->popup(at); };
    hooks.DropFiles = [this](const std::vector<std::string>& files) {
        QStringList paths;
        for (const std::string& file : files) {
            paths << Q(file);
        }
        Guarded([this, &paths] { AddDroppedFiles(paths); });
    };
    flow_ = std::make_unique<TFlowWindow>(dm_, std::move(hooks));
    flow_->show();
}

QTableView* TRavixMainForm::PageList(TPage page) const {
    // Root maps to the downloading list and Finished to the download history. A value outside the
    // enum also falls back to the downloading list.
    switch (page) {
    case TPage::Root:
    case TPage::Downloading:
        return downList_;
    case TPage::Uploading:
        return upList_;
    case TPage::Finished:
    case TPage::DownHistory:
        return downHisList_;
    case TPage::UpHistory:
        return upHisList_;
    case TPage::Recycled:
        return recycledList_;
    }
    return downList_;
}

void TRavixMainForm::ShowPage(TPage page) {
    // Root never becomes a page, and Finished is stored as DownHistory. page_ therefore never
    // holds either value. The history and recycled pages are reloaded from the database each time
    // they are shown.
    if (page == TPage::Root) {
        return;
    }
    page_ = page == TPage::Finished ? TPage::DownHistory : page;
    if (page_ == TPage::DownHistory) {
        downHistory_->Reload();
    } else if (page_ == TPage::UpHistory) {
        upHistory_->Reload();
    } else if (page_ == TPage::Recycled) {
        recycled_->Reload();
    }
    pages_->setCurrentWidget(PageList(page_));
    // The tree follows pages shown by code.
    for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
        // The isValid check is needed because an item with no page data, such as the root, reads
        // as 0 and would otherwise match whichever page converts to 0.
        if ((*it)->data(0, Qt::UserRole).toInt() == static_cast<int>(page_) &&
            (*it)->data(0, Qt::UserRole).isValid()) {
            tree_->setCurrentItem(*it);
        }
    }
    ClearDetails();
    UpdateActionStates();
}

void TRavixMainForm::RefreshTick() {
    // Nothing refreshes once the shutdown flag is set. Only the visible page's model refreshes. On
    // the downloading page the details are refilled every tick so progress stays current, and they
    // are cleared when the list is empty.
    if (AppState().ShutdownFlag.load()) {
        return;
    }
    NoticeFailures();
    if (page_ == TPage::Downloading) {
        downModel_->Refresh();
        if (downModel_->rowCount() == 0) {
            ClearDetails();
        } else {
            UpdateDetails();
        }
    } else if (page_ == TPage::Uploading) {
        upModel_->Refresh();
    }
    RefreshP2PUploads();
    UpdateActionStates();
    if (flow_ && dm_.SysParam().ShowFlowWind) {
        try {
            // A failure in the floating window is rethrown as one runtime_error with a fixed
            // message, which Guarded in the timer handler shows.
            flow_->Tick(dm_.TaskManager());
        } catch (const std::exception&) {
            throw std::runtime_error("浮动窗口出错");
        }
    }
}

std::vector<int> TRavixMainForm::SelectedRows(TPage page) const {
    // Returns the selected row numbers in ascending order, so rows.back() is the highest one. A
    // view without a selection model gives an empty list.
    std::vector<int> rows;
    const QTableView* view = PageList(page);
    if (view->selectionModel() == nullptr) {
        return rows;
    }
    for (const QModelIndex& index : view->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::int64_t> TRavixMainForm::SelectedIds(TPage page) const {
    std::vector<std::int64_t> ids;
    // Only history models have row ids. The downloading and uploading pages give an empty list.
    const auto* model = qobject_cast<const THistoryModel*>(PageList(page)->model());
    if (model == nullptr) {
        return ids;
    }
    for (int row : SelectedRows(page)) {
        ids.push_back(model->RowId(row));
    }
    return ids;
}

void TRavixMainForm::UpdateActionStates() {
    const std::vector<int> rows = SelectedRows(page_);
    const bool any = !rows.empty();
    bool canStart = false;
    bool canStop = false;
    // Selecting one stopped row and one downloading row enables both start and stop. A failed row
    // enables both on its own. On the uploading page a stopped row enables start, and a row in any
    // other state enables stop.
    if (page_ == TPage::Downloading) {
        for (int i : rows) {
            if (const TDownRow* row = downModel_->Row(i)) {
                // A failed task may be retried, or stopped to stay as it is.
                if (row->State == TTaskState::Stopped || row->State == TTaskState::Failed) {
                    canStart = true;
                }
                if (row->State != TTaskState::Stopped) {
                    canStop = true;
                }
            }
        }
    } else if (page_ == TPage::Uploading) {
        for (int i : rows) {
            if (const TUpRow* row = upModel_->Row(i)) {
                (row->Info.State == TUpTaskState::Stopped ? canStart : canStop) = true;
            }
        }
    }
    actStartTask_->setEnabled(canStart);
    actStopTask_->setEnabled(canStop);
    // Delete stays off on the uploading page. Clearing the recycle bin depends only on the
    // recycled model's row count, whatever page is shown.
    actDeleteTask_->setEnabled(any && page_ != TPage::Uploading);
    actOpenFolder_->setEnabled(any);
    actOpenFile_->setEnabled(any && page_ != TPage::Downloading && page_ != TPage::Uploading);
    actRestore_->setEnabled(any && page_ == TPage::Recycled);
    actCopyLink_->setEnabled(any && page_ == TPage::DownHistory);
    actFileInfo_->setEnabled(any && page_ == TPage::Downloading);
    actClearRecycled_->setEnabled(recycled_->rowCount() > 0);
}

void TRavixMainForm::ClearDetails() {
    infoText_->clear();
    infoIcon_->clear();
    blockFlash_->ClearBlocks();
    sourceList_->setRowCount(0);
}

void TRavixMainForm::UpdateDetails() {
    // The details describe the highest selected row. With no selection, or a downloading row that
    // no longer exists, everything is cleared.
    const std::vector<int> rows = SelectedRows(page_);
    if (rows.empty()) {
        ClearDetails();
        return;
    }
    const int last = rows.back();
    QString text;
    std::string name;
    if (page_ == TPage::Downloading) {
        const TDownRow* row = downModel_->Row(last);
        if (row == nullptr) {
            ClearDetails();
            return;
        }
        name = row->FileName;
        text = QStringLiteral("%1\n%2\n%3\n%4\n临时文件名：%5\n%6")
                   .arg(Q(row->FileName), FileTypeName(row->FileName), Q(SizeWithBytesText(row->Size)),
                        Q(row->DestFileName), Q(row->TempFileName), Q(row->SourceUrl));
        if (const std::string hint =
                DownRowHintText(row->State, row->ResolveAttempts, row->FailReason, row->LastResolveError);
            !hint.empty()) {
            text += QStringLiteral("\n") + Q(hint);
        }
        // The block and source tabs are filled only while they are the current tab. Switching tabs
        // calls this method again.
        if (details_->currentWidget() == blockFlash_) {
            blockFlash_->ShowListed(dm_.TaskManager(), row->Task);
        } else if (details_->currentWidget() == sourceList_) {
            TDownSpeedInfos infos;
            bool listed = false;
            {
                // The task pointer is compared against the listed tasks, and its speed infos are
                // copied, while the task list lock is held. A task that is no longer listed gets
                // zero source rows.
                TTaskManager& manager = dm_.TaskManager();
                const std::lock_guard listLock(manager.TaskListLock());
                for (int i = 0, count = manager.TaskCount(); i < count; ++i) {
                    if (manager.GetTask(i) == row->Task) {
                        infos = manager.GetTask(i)->SpeedInfos();
                        listed = true;
                        break;
                    }
                }
            }
            sourceList_->setRowCount(listed ? infos.InfoCount : 0);
            for (int i = 0; listed && i < infos.InfoCount; ++i) {
                const TSpeedInfo& source = infos.Infos[static_cast<std::size_t>(i)];
                // A source without a URL is shown as its first IP and port.
                const QString address =
                    source.Url.empty() ? QStringLiteral("%1:%2").arg(source.FirstIp).arg(source.FirstPort)
                                       : Q(source.Url);
                const std::array<QString, 5> cells = {Q(row->FileName), Q(FormatSpeed(source.CurSpeed)),
                                                      address, Q(SourceStateText(source.State)),
                                                      Q(FormatSize(source.Bytes))};
                for (std::size_t c = 0; c < cells.size(); ++c) {
                    sourceList_->setItem(i, static_cast<int>(c), new QTableWidgetItem(cells[c]));
                }
            }
        }
    } else if (page_ == TPage::Uploading) {
        const TUpRow* row = upModel_->Row(last);
        if (row == nullptr) {
            // Returns without clearing, so the previous details stay shown.
            return;
        }
        name = row->LocalPath;
        text = QStringLiteral("%1\n%2\n%3\n%4")
                   .arg(Q(FileNamePart(row->LocalPath)), FileTypeName(row->LocalPath),
                        Q(SizeWithBytesText(row->Size)), Q(row->LocalPath));
    } else {
        const auto* model = qobject_cast<const THistoryModel*>(PageList(page_)->model());
        name = model->RowPath(last);
        const auto at = static_cast<std::size_t>(last);
        // The size comes from the model list that matches the page. It is 0 when the row lies past
        // the end of that list.
        const std::int64_t size =
            page_ == TPage::DownHistory && at < model->Downloads().size() ? model->Downloads()[at].FileSize
            : page_ == TPage::UpHistory && at < model->Uploads().size()   ? model->Uploads()[at].FileSize
            : at < model->Recycled().size()                               ? model->Recycled()[at].FileSize
                                                                          : 0;
        text = QStringLiteral("%1\n%2\n%3\n%4")
                   .arg(Q(FileNamePart(name)), FileTypeName(name), Q(SizeWithBytesText(size)), Q(name));
        if (page_ == TPage::DownHistory && last < static_cast<int>(model->Downloads().size())) {
            text += QStringLiteral("\n下载地址：%1")
                        .arg(Q(model->Downloads()[static_cast<std::size_t>(last)].SourceUrl));
        }
    }
    infoIcon_->setPixmap(FileTypeIcon(name).pixmap(32, 32));
    infoText_->setText(text);
}

bool TRavixMainForm::eventFilter(QObject* watched, QEvent* event) {
    // Installed on each list by MakeList. The select-all keys are handled here before the list
    // uses them for its own search by first letter.
    if (event->type() == QEvent::KeyPress && qobject_cast<QTableView*>(watched) != nullptr) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (IsSelectAllKey(*key)) {
            static_cast<QTableView*>(watched)->selectAll();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TRavixMainForm::IsSelectAllKey(const QKeyEvent& key) {
    // The keypad modifier is ignored. A plain A or Ctrl+Space matches; Shift+A or Ctrl+A does not.
    const Qt::KeyboardModifiers held = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_A && held == Qt::NoModifier) ||
           (key.key() == Qt::Key_Space && held == Qt::ControlModifier);
}

void TRavixMainForm::keyPressEvent(QKeyEvent* event) {
    // Keys that reach the window: Delete removes the selection on the current page, and the
    // select-all keys select the current list.
    if (event->key() == Qt::Key_Delete) {
        Guarded([this] { DeleteSelected(); });
        return;
    }
    if (IsSelectAllKey(*event)) {
        PageList(page_)->selectAll();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// --- column widths ---

void TRavixMainForm::LoadColumnWidths() {
    // Each list's section is named after its object name, and keys are column indexes. A missing
    // section keeps the fitted widths. A stored width of 0 or less falls back to
    // kDefaultColumnWidth. The key count includes the Width entry that SaveColumnWidths writes, so
    // 10 saved columns give 11 keys.
    TIniFile ini(SettingsFile());
    for (QTableView* view : {downList_, upList_, downHisList_, upHisList_, recycledList_}) {
        const std::string section = S(view->objectName());
        const std::vector<std::string> keys = ini.ReadSection(section);
        if (keys.empty()) {
            continue;
        }
        const int columns = view->model()->columnCount();
        for (int i = 0; i < columns && i < static_cast<int>(keys.size()); ++i) {
            const int width = ini.ReadInteger(section, std::to_string(i), kDefaultColumnWidth);
            view->setColumnWidth(i, width > 0 ? width : kDefaultColumnWidth);
        }
    }
    // Widths saved narrower than the texts need (by an older layout or a
    // larger font now) are widened again.
    for (const auto& [view, fits] : columnFits_) {
        FitColumns(*view, fits);
    }
}

void TRavixMainForm::SaveColumnWidths() {
    // Writes each column's width under its index, and the sum of all widths under Width, for every
    // list.
    TIniFile ini(SettingsFile());
    for (QTableView* view : {downList_, upList_, downHisList_, upHisList_, recycledList_}) {
        const std::string section = S(view->objectName());
        int sum = 0;
        for (int i = 0; i < view->model()->columnCount(); ++i) {
            ini.WriteInteger(section, std::to_string(i), view->columnWidth(i));
            sum += view->columnWidth(i);
        }
        ini.WriteInteger(section, "Width", sum);
    }
}

} // namespace ravix::ui
