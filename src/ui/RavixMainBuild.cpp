// The main window's parts: its actions, menus and tool bar, the lists, the
// layout of tree, pages and details, the tray icon, and the window's sizes.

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

// Width in pixels of the navigation tree's pane. BuildLayout gives it to the splitter, and
// FullSize adds it to the width of the downloading list's columns.
constexpr int kTreeWidth = 160;

} // namespace

// Creates every QAction the window owns. The constructor runs this before BuildLayout and
// BuildTray, because both only add these actions to menus, the tool bar, context menus and the
// tray menu. They would add null pointers if it ran later.
void TRavixMainForm::BuildActions() {
    // Builds an action that calls a member function through a pointer-to-member, inside Guarded.
    // An exception thrown by the slot then becomes a message box and does not leave the Qt event
    // loop.
    auto make = [this](const char* text, auto slot) {
        auto* action = new QAction(QString::fromUtf8(text), this);
        connect(action, &QAction::triggered, this,
                [this, slot] { Guarded([this, slot] { (this->*slot)(); }); });
        return action;
    };
    // The new-download action is built by hand because it works on the result. It switches to the
    // downloading page only when CreateDownTask reports that a task was made, so a cancelled
    // dialog leaves the current page as it is.
    actNewTask_ = new QAction(QStringLiteral("新建下载(&D)"), this);
    connect(actNewTask_, &QAction::triggered, this, [this] {
        Guarded([this] {
            TDownTaskParam param;
            if (dm_.CreateDownTask(param, true, true)) {
                ShowPage(TPage::Downloading);
            }
        });
    });
    actAddUpTask_ = make("新建上传(&U)", &TRavixMainForm::NewUpload);
    actStartTask_ = make("开始", &TRavixMainForm::StartSelected);
    actStopTask_ = make("暂停", &TRavixMainForm::StopSelected);
    actDeleteTask_ = make("删除", &TRavixMainForm::DeleteSelected);
    actOpenFolder_ = make("目录", &TRavixMainForm::OpenSelectedFolder);
    actOpenFile_ = make("打开文件(&O)", &TRavixMainForm::OpenSelectedFile);
    actRestore_ = make("还原(&R)", &TRavixMainForm::RestoreSelected);
    actClearRecycled_ = make("清空垃圾箱(&C)", &TRavixMainForm::ClearRecycled);
    actCopyLink_ = make("复制URL到剪贴板", &TRavixMainForm::CopySelectedLink);
    actFileInfo_ = make("属性(&O)...", &TRavixMainForm::ShowSelectedProperties);
    // Which manager starts depends on page_. The uploading page goes to the FTP upload manager.
    // Every other page, the history and recycled pages included, goes to the download task
    // manager.
    actStartAll_ = new QAction(QStringLiteral("全部开始"), this);
    connect(actStartAll_, &QAction::triggered, this, [this] {
        Guarded([this] {
            if (page_ == TPage::Uploading) {
                dm_.FTPUpFileManager().StartAll();
            } else {
                dm_.TaskManager().StartAllTasks();
            }
        });
    });
    actStopAll_ = new QAction(QStringLiteral("全部暂停"), this);
    connect(actStopAll_, &QAction::triggered, this, [this] {
        Guarded([this] {
            if (page_ == TPage::Uploading) {
                dm_.FTPUpFileManager().StopAll();
            } else {
                dm_.TaskManager().StopAllTasks();
            }
        });
    });
    // The open dialog starts in the download directory. An empty path, which is what a cancel
    // returns, does nothing. Only the import runs under Guarded. It takes the path by reference,
    // which is fine because Guarded calls the body before returning.
    actImport_ = new QAction(QStringLiteral("导入未完成任务(&I)..."), this);
    connect(actImport_, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QString(), Q(dm_.SysParam().DownDir),
                                                          QStringLiteral("所有.cf.cfg文件 (*.cfg)"));
        if (!path.isEmpty()) {
            Guarded([this, &path] { ImportResumeFile(path); });
        }
    });
    // The check only sets the shared flag in the app state. TaskFinished reads that flag when a
    // task ends to decide whether to start the shutdown countdown.
    actShutdown_ = new QAction(QStringLiteral("完成后关机"), this);
    actShutdown_->setCheckable(true);
    connect(actShutdown_, &QAction::toggled, this, [](bool on) { AppState().ShutdownWhenDone.store(on); });
    actWatchClipboard_ = new QAction(QStringLiteral("监视剪贴板(&W)"), this);
    actWatchClipboard_->setCheckable(true);
    // The setting is written here, and SetWatchClipboard both syncs the check mark (with signals
    // blocked) and connects or disconnects the clipboard. Because of the blocker, a call from code
    // never loops back into this handler.
    connect(actWatchClipboard_, &QAction::toggled, this, [this](bool on) {
        dm_.SysParam().WatchClipbord = on;
        SetWatchClipboard(on);
    });
    actShowHide_ = new QAction(QStringLiteral("显示/隐藏主窗口(&S)"), this);
    connect(actShowHide_, &QAction::triggered, this, [this] {
        // Hides or minimizes when the window is visible and not minimized; otherwise it brings the
        // window back. The tray's single click and the floating window's toggle hook both go
        // through this action.
        if (isVisible() && !isMinimized()) {
            MinimizeApp();
        } else {
            RestoreApp();
        }
    });
    actShowFlowWindow_ = new QAction(QStringLiteral("显示/隐藏浮动窗口(&Z)"), this);
    actShowFlowWindow_->setCheckable(true);
    // Connected to triggered rather than toggled, so the setChecked that ShowFlowWindow makes
    // under a signal blocker can never re-enter here. The settings are saved only when the value
    // actually changes.
    connect(actShowFlowWindow_, &QAction::triggered, this, [this](bool on) {
        Guarded([this, on] {
            TSystemParam& settings = dm_.SysParam();
            if (settings.ShowFlowWind != on) {
                settings.ShowFlowWind = on;
                settings.SaveNormalSet();
            }
            ShowFlowWindow(on);
        });
    });
    actOptions_ = new QAction(QStringLiteral("参数设置(&S)..."), this);
    connect(actOptions_, &QAction::triggered, this,
            [this] { Guarded([this] { ShowOptions(dm_, 0, this); }); });
    actAbout_ = new QAction(QStringLiteral("关于Ravix(&A)..."), this);
    connect(actAbout_, &QAction::triggered, this, [this] {
        hooks_.ShowMessage(QStringLiteral("Ravix %1").arg(Q(TAppState::ClientVersion())), kMainTitle);
    });
    actExit_ = new QAction(QStringLiteral("退出(&X)"), this);
    // Setting exitChosen_ before close() makes closeEvent skip the close-button question (tray or
    // quit). It still asks about running tasks; if the user cancels there, the flag is cleared
    // again.
    connect(actExit_, &QAction::triggered, this, [this] {
        exitChosen_ = true;
        close();
    });
}

// Builds one task list. All five lists are made here, so they share row selection, colours, the
// select-all key filter, the double-click toggle and the selection-change refresh.
QTableView* TRavixMainForm::MakeList(const QString& name, QAbstractItemModel* model, bool progress) {
    auto* view = new QTableView;
    view->setObjectName(name);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setAlternatingRowColors(true);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    view->verticalHeader()->hide();
    // Every row is 22 pixels high, with no row header.
    view->verticalHeader()->setDefaultSectionSize(22);
    view->horizontalHeader()->setHighlightSections(false);
    // The last column does not stretch. Widths come only from the column fits and the saved
    // widths.
    view->horizontalHeader()->setStretchLastSection(false);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list would take these keys itself (search by first letter, toggle the current row).
    view->installEventFilter(this);
    QPalette colours = view->palette();
    colours.setColor(QPalette::Text, BgrColor(kRowFontBgr));
    colours.setColor(QPalette::AlternateBase, BgrColor(kOddRowBackBgr));
    colours.setColor(QPalette::Highlight, BgrColor(kSelectedBackBgr));
    colours.setColor(QPalette::HighlightedText, BgrColor(kSelectedFontBgr));
    view->setPalette(colours);
    // Column 3 is drawn as a progress bar. Only the downloading and uploading lists pass true.
    if (progress) {
        view->setItemDelegateForColumn(3, new TProgressDelegate(view));
    }
    // The choice goes by page_ and not by which list sent the signal. On the downloading page it
    // toggles the clicked row: a downloading row stops, a row in any other state starts. On the
    // uploading page a transferring row stops and any other starts. On the other pages it opens
    // the selected file or files, not just the clicked row.
    connect(view, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        Guarded([this, &index] {
            if (page_ == TPage::Downloading) {
                const TDownRow* row = downModel_->Row(index.row());
                if (row != nullptr) {
                    if (row->State == TTaskState::Downloading) {
                        actions_.StopTasks({*row});
                    } else {
                        actions_.StartTasks({*row});
                    }
                }
            } else if (page_ == TPage::Uploading) {
                const TUpRow* row = upModel_->Row(index.row());
                if (row != nullptr) {
                    if (row->Info.State == TUpTaskState::Transferring) {
                        actions_.StopUpTasks({*row});
                    } else {
                        actions_.StartUpTasks({*row});
                    }
                }
            } else {
                OpenSelectedFile();
            }
        });
    });
    // A changed selection re-enables the actions and refills the detail tabs. The null check
    // covers a view with no selection model.
    if (view->selectionModel() != nullptr) {
        connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            UpdateActionStates();
            UpdateDetails();
        });
    }
    return view;
}

void TRavixMainForm::BuildLayout() {
    // The window font is set to 9 points before any child widget is built.
    QFont font = this->font();
    font.setPointSize(9);
    setFont(font);

    // Menus.
    QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("文件(&F)"));
    QMenu* newTaskMenu = fileMenu->addMenu(QStringLiteral("新建任务(&N)"));
    newTaskMenu->addAction(actNewTask_);
    newTaskMenu->addAction(actAddUpTask_);
    fileMenu->addAction(actImport_);
    fileMenu->addSeparator();
    fileMenu->addAction(actStartAll_);
    fileMenu->addAction(actStopAll_);
    fileMenu->addSeparator();
    fileMenu->addAction(actExit_);
    QMenu* optionMenu = menuBar()->addMenu(QStringLiteral("选项(&O)"));
    optionMenu->addAction(actWatchClipboard_);
    optionMenu->addAction(actShutdown_);
    optionMenu->addSeparator();
    optionMenu->addAction(actShowFlowWindow_);
    optionMenu->addAction(actOptions_);
    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
    helpMenu->addAction(actAbout_);

    // Toolbar.
    QToolBar* toolbar = addToolBar(QStringLiteral("工具栏"));
    toolbar->setObjectName(QStringLiteral("tbMain"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The New button has a split popup. A click on its face triggers the new-download action, and
    // its arrow offers both new download and new upload.
    auto* newButton = new QToolButton;
    newButton->setText(QStringLiteral("新建"));
    newButton->setPopupMode(QToolButton::MenuButtonPopup);
    auto* newMenu = new QMenu(newButton);
    newMenu->addAction(actNewTask_);
    newMenu->addAction(actAddUpTask_);
    newButton->setMenu(newMenu);
    connect(newButton, &QToolButton::clicked, actNewTask_, &QAction::trigger);
    toolbar->addWidget(newButton);
    toolbar->addAction(actStartTask_);
    toolbar->addAction(actStopTask_);
    toolbar->addAction(actDeleteTask_);
    toolbar->addAction(actOpenFolder_);
    toolbar->addSeparator();
    toolbar->addAction(actShutdown_);

    // Navigation tree.
    tree_ = new QTreeWidget;
    tree_->setObjectName(QStringLiteral("tvLeft"));
    tree_->setHeaderHidden(true);
    tree_->setMinimumWidth(150);
    tree_->setMaximumWidth(200);
    auto* root = new QTreeWidgetItem(tree_, {QString::fromUtf8(kTreeNodeTexts[0])});
    root->setFlags(Qt::ItemIsEnabled);
    auto* downloading = new QTreeWidgetItem(root, {QString::fromUtf8(kTreeNodeTexts[1])});
    auto* uploading = new QTreeWidgetItem(root, {QString::fromUtf8(kTreeNodeTexts[2])});
    auto* finished = new QTreeWidgetItem(root, {QString::fromUtf8(kTreeNodeTexts[3])});
    auto* downHistory = new QTreeWidgetItem(finished, {QString::fromUtf8(kTreeNodeTexts[4])});
    auto* upHistory = new QTreeWidgetItem(finished, {QString::fromUtf8(kTreeNodeTexts[5])});
    auto* recycled = new QTreeWidgetItem(root, {QString::fromUtf8(kTreeNodeTexts[6])});
    // Each node stores its TPage as an int under Qt::UserRole. The click handler reads it to pick
    // the page, and ShowPage searches for it to select the node that matches a page opened by
    // code.
    const std::array<std::pair<QTreeWidgetItem*, TPage>, 6> nodes = {{{downloading, TPage::Downloading},
                                                                      {uploading, TPage::Uploading},
                                                                      {finished, TPage::Finished},
                                                                      {downHistory, TPage::DownHistory},
                                                                      {upHistory, TPage::UpHistory},
                                                                      {recycled, TPage::Recycled}}};
    for (const auto& [item, page] : nodes) {
        item->setData(0, Qt::UserRole, static_cast<int>(page));
    }
    tree_->expandAll();
    // A double click on the root is also the hidden share gesture: it never folds the tree.
    tree_->setExpandsOnDoubleClick(false);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        // Items without page data, such as the root, are ignored.
        const QVariant page = item->data(0, Qt::UserRole);
        if (!page.isValid()) {
            return;
        }
        Guarded([this, &page] {
            const auto chosen = static_cast<TPage>(page.toInt());
            // The uploads belong to an account: the page opens after a log-in.
            if (chosen == TPage::Uploading && !EnsureLogin()) {
                ShowPage(page_);
                return;
            }
            ShowPage(chosen);
        });
    });
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Only the recycled node has a menu. It switches to that page first, so ShowPage reloads the
    // recycled model and UpdateActionStates enables "clear" from a current row count before the
    // menu opens.
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this, recycled](const QPoint& at) {
        if (tree_->itemAt(at) == recycled) {
            ShowPage(TPage::Recycled);
            QMenu menu;
            menu.addAction(actClearRecycled_);
            menu.exec(tree_->viewport()->mapToGlobal(at));
        }
    });

    // Task pages.
    pages_ = new QStackedWidget;
    downList_ = MakeList(QStringLiteral("lvDowningList"), downModel_.get(), true);
    upList_ = MakeList(QStringLiteral("lvUpingList"), upModel_.get(), true);
    downHisList_ = MakeList(QStringLiteral("lvDownHis"), downHistory_.get(), false);
    upHisList_ = MakeList(QStringLiteral("lvUpHis"), upHistory_.get(), false);
    recycledList_ = MakeList(QStringLiteral("lvDelete"), recycled_.get(), false);
    for (QTableView* view : {downList_, upList_, downHisList_, upHisList_, recycledList_}) {
        pages_->addWidget(view);
    }
    // In the action list a nullptr stands for a separator. The enabled states are refreshed just
    // before exec, so the menu matches the selection at the time of the right click.
    auto contextMenu = [this](QTableView* view, std::vector<QAction*> items) {
        connect(view, &QTableView::customContextMenuRequested, this, [this, view, items](const QPoint& at) {
            QMenu menu;
            for (QAction* action : items) {
                if (action == nullptr) {
                    menu.addSeparator();
                } else {
                    menu.addAction(action);
                }
            }
            UpdateActionStates();
            menu.exec(view->viewport()->mapToGlobal(at));
        });
    };
    contextMenu(downList_, {actStartTask_, actStopTask_, nullptr, actStartAll_, actStopAll_, nullptr,
                            actDeleteTask_, actOpenFolder_, nullptr, actFileInfo_});
    contextMenu(upList_, {actAddUpTask_, nullptr, actStartTask_, actStopTask_, nullptr, actStartAll_,
                          actStopAll_, nullptr, actDeleteTask_, actOpenFolder_});
    contextMenu(downHisList_, {actOpenFile_, actOpenFolder_, actCopyLink_, nullptr, actDeleteTask_});
    contextMenu(upHisList_, {actOpenFile_, actOpenFolder_, nullptr, actDeleteTask_});
    contextMenu(recycledList_, {actRestore_, actOpenFolder_, nullptr, actDeleteTask_, actClearRecycled_});
    // Each list first gets the fits' starting widths and is then fitted to its texts. It is fitted
    // again whenever rows are inserted or the model resets. Each pair is kept in columnFits_ so
    // LoadColumnWidths can fit again after applying the saved widths.
    for (const auto& [view, fits] : std::initializer_list<std::pair<QTableView*, std::vector<TColumnFit>>>{
             {downList_, DownColumnFits()},
             {upList_, UpColumnFits()},
             {downHisList_, HistoryColumnFits()},
             {upHisList_, HistoryColumnFits()},
             {recycledList_, RecycledColumnFits()}}) {
        for (std::size_t i = 0; i < fits.size(); ++i) {
            view->setColumnWidth(static_cast<int>(i), fits[i].Column.Width);
        }
        FitColumns(*view, fits);
        // New rows may hold longer names than the columns show.
        QTableView* list = view;
        const auto refit = [list, layout = fits] { FitColumns(*list, layout); };
        connect(list->model(), &QAbstractItemModel::rowsInserted, list, refit);
        connect(list->model(), &QAbstractItemModel::modelReset, list, refit);
        columnFits_.emplace_back(list, fits);
    }

    // Detail tabs.
    details_ = new QTabWidget;
    details_->setObjectName(QStringLiteral("pcTaskInfo"));
    details_->setTabPosition(QTabWidget::South);
    details_->setFixedHeight(150);
    auto* info = new QWidget;
    auto* infoLayout = new QHBoxLayout(info);
    infoIcon_ = new QLabel;
    infoIcon_->setFixedSize(32, 32);
    infoText_ = new QLabel;
    infoText_->setObjectName(QStringLiteral("lblTaskInfo"));
    infoText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    infoText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    infoLayout->addWidget(infoIcon_, 0, Qt::AlignTop);
    infoLayout->addWidget(infoText_, 1);
    details_->addTab(info, QStringLiteral("任务信息"));
    blockFlash_ = new TfrmBlockFlash;
    details_->addTab(blockFlash_, QStringLiteral("区块信息"));
    // The source columns take their titles and starting widths from kSourceColumns, and cells
    // cannot be edited.
    sourceList_ = new QTableWidget(0, static_cast<int>(kSourceColumns.size()));
    sourceList_->setObjectName(QStringLiteral("lvSeedInfo"));
    QStringList sourceTitles;
    for (std::size_t i = 0; i < kSourceColumns.size(); ++i) {
        sourceTitles << QString::fromUtf8(kSourceColumns[i].Title);
        sourceList_->setColumnWidth(static_cast<int>(i), kSourceColumns[i].Width);
    }
    sourceList_->setHorizontalHeaderLabels(sourceTitles);
    FitColumns(*sourceList_, SourceColumnFits());
    sourceList_->verticalHeader()->hide();
    sourceList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    details_->addTab(sourceList_, QStringLiteral("源信息"));
    connect(details_, &QTabWidget::currentChanged, this, [this] { UpdateDetails(); });

    // The tree starts at kTreeWidth and the pages at 640. A stretch factor of 1 on the pages gives
    // them any extra width when the window grows.
    auto* work = new QSplitter(Qt::Horizontal);
    work->addWidget(tree_);
    work->addWidget(pages_);
    work->setStretchFactor(1, 1);
    work->setSizes({kTreeWidth, 640});
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(work, 1);
    layout->addWidget(details_);
    setCentralWidget(central);

    // Status bar.
    statusBar()->addWidget(new QLabel(QStringLiteral("主程序版本：%1").arg(Q(TAppState::ClientVersion()))));
    // This label starts from the current NAT type. HandleMessage updates it when WM_NET_STATE
    // arrives with WParam 0. The network label takes the spare width of the status bar.
    stateUserType_ = new QLabel(Q(UserTypeText(AppState().NatType.load())));
    statusBar()->addWidget(stateUserType_);
    stateNetwork_ = new QLabel(QStringLiteral("网络状态：未知"));
    statusBar()->addWidget(stateNetwork_, 1);
}

// The menu is built even without a tray, because the floating window's ShowMenu hook pops it up.
// When the tray is turned off or missing, tray_ stays null, and MinimizeApp, ShowNotice,
// changeEvent and closeEvent all test for that.
void TRavixMainForm::BuildTray() {
    // Built on every desktop: the floating window opens it too.
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("PmIcon"));
    trayMenu_->addAction(actShowHide_);
    trayMenu_->addAction(actShowFlowWindow_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(actNewTask_);
    trayMenu_->addAction(actAddUpTask_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(actOptions_);
    trayMenu_->addAction(actAbout_);
    trayMenu_->addSeparator();
    // The exit entry is its own action with its own text, and it triggers actExit_. So it goes
    // through the same exitChosen_ path as the File menu.
    trayMenu_->addAction(QStringLiteral("退出程序(&X)"), actExit_, &QAction::trigger);
    if (!options_.UseTray || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    // A window without an icon uses the downloading state icon for the tray.
    tray_ = new QSystemTrayIcon(windowIcon().isNull() ? DownStateIcon(TTaskState::Downloading) : windowIcon(),
                                this);
    tray_->setToolTip(kMainTitle);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single click toggles the window. The context menu is handled by setContextMenu,
        // and other activation reasons are ignored.
        if (reason == QSystemTrayIcon::Trigger) {
            actShowHide_->trigger();
        }
    });
    tray_->show();
}

// Returns the size that shows every column of the downloading list beside the tree: the tree
// width, the sum of the column widths, two frame widths, the scroll bar and a 24-pixel margin. For
// example, columns summing to 900, a 1-pixel frame and a 15-pixel scroll bar give 160+900+17+24 =
// 1101. The height is 640 unless the minimum height is larger. The result depends on the column
// widths, so it is only meaningful after they are loaded.
QSize TRavixMainForm::FullSize() const {
    // Every column of the downloading list beside the tree.
    int columns = 0;
    for (int i = 0; i < downList_->model()->columnCount(); ++i) {
        columns += downList_->columnWidth(i);
    }
    const int frames = 2 * downList_->frameWidth() + downList_->verticalScrollBar()->sizeHint().width();
    const int width = kTreeWidth + columns + frames + 24;
    return QSize(std::max(width, minimumWidth()), std::max(640, minimumHeight()));
}

// The size is first cut down to the screen's available area and then raised to the minimum size,
// so the minimum wins on a small screen. For example, 1101×640 on a 1024×700 area gives 1024×640.
// On a 780×560 area, the 800×600 minimum set by the constructor still applies.
QSize TRavixMainForm::DefaultSize() const {
    QSize size = FullSize();
    if (const QScreen* screen = this->screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    return size.expandedTo(minimumSize());
}

} // namespace ravix::ui
