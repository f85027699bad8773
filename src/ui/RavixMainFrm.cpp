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

constexpr const char* kConfirmDeleteText = "您确定要删除选定的记录吗？";
constexpr const char* kConfirmDeleteTaskText = "请确定是否要删除当前下载任务？";
constexpr const char* kConfirmEmptyBinText = "您确定要清空垃圾箱吗？";
constexpr const char* kConfirmDeleteUpText = "请确定是否要删除当前选中记录？";
constexpr const char* kRestoreFailedText = "任务还原失败，该任务的下载临时文件已经从本地硬盘删除或移动！";
constexpr const char* kImportFailedText =
    "任务导入失败，该任务的下载临时文件已经从本地硬盘删除或断点续传文件格式不对！";
constexpr const char* kShutdownText = "所有任务已经完成，程序将自动关闭计算机。";
constexpr const char* kShutdownCaption = "关机倒计时 %1 秒";
constexpr const char* kPowerOffRefusedText = "系统拒绝了关机请求，计算机没有关闭。";
constexpr int kTreeWidth = 160;
constexpr const char* kMiniTipText = "系统已最小化至系统图标栏，点击图标显示窗口．";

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
            return box.clickedButton() == again ? 3 : box.clickedButton() == remove ? 4 : 5;
        };
    }
    if (!hooks_.ShiftHeld) {
        hooks_.ShiftHeld = [] {
            return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
        };
    }

    downModel_ = std::make_unique<TDownListModel>(dm_.TaskManager());
    upModel_ = std::make_unique<TUpListModel>(dm_.FTPUpFileManager());
    downHistory_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Downloads, dm_.DBManager());
    upHistory_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Uploads, dm_.DBManager());
    recycled_ = std::make_unique<THistoryModel>(THistoryModel::TKind::Recycled, dm_.DBManager());

    setWindowTitle(kMainTitle);
    setMinimumSize(800, 600);
    resize(800, 600);
    BuildActions();
    BuildLayout();
    LoadColumnWidths();
    BuildTray();
    BuildWorld();
    ShowFlowWindow(dm_.SysParam().ShowFlowWind);

    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(1000);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { Guarded([this] { RefreshTick(); }); });
    refreshTimer_->start();
    messageTimer_ = new QTimer(this);
    messageTimer_->setInterval(100);
    connect(messageTimer_, &QTimer::timeout, this, [this] { DrainMessages(); });
    messageTimer_->start();
    shutdownTimer_ = new QTimer(this);
    shutdownTimer_->setInterval(1000);
    connect(shutdownTimer_, &QTimer::timeout, this, [this] { ShutdownTick(); });

    SetWatchClipboard(dm_.SysParam().WatchClipbord);
    ShowPage(TPage::Downloading);
    RefreshTick();
    resize(DefaultSize());
    if (dm_.SysParam().WindowStatus == 2) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

TRavixMainForm::~TRavixMainForm() {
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
    try {
        body();
    } catch (const std::exception& e) {
        hooks_.ShowMessage(QString::fromUtf8(e.what()), QStringLiteral("错误"));
    } catch (...) {
        hooks_.ShowMessage(QStringLiteral("未知错误"), QStringLiteral("错误"));
    }
}

void TRavixMainForm::BuildActions() {
    auto make = [this](const char* text, auto slot) {
        auto* action = new QAction(QString::fromUtf8(text), this);
        connect(action, &QAction::triggered, this,
                [this, slot] { Guarded([this, slot] { (this->*slot)(); }); });
        return action;
    };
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
    actImport_ = new QAction(QStringLiteral("导入未完成任务(&I)..."), this);
    connect(actImport_, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QString(), Q(dm_.SysParam().DownDir),
                                                          QStringLiteral("所有.cf.cfg文件 (*.cfg)"));
        if (!path.isEmpty()) {
            Guarded([this, &path] { ImportResumeFile(path); });
        }
    });
    actShutdown_ = new QAction(QStringLiteral("完成后关机"), this);
    actShutdown_->setCheckable(true);
    connect(actShutdown_, &QAction::toggled, this, [](bool on) { AppState().ShutdownWhenDone.store(on); });
    actWatchClipboard_ = new QAction(QStringLiteral("监视剪贴板(&W)"), this);
    actWatchClipboard_->setCheckable(true);
    connect(actWatchClipboard_, &QAction::toggled, this, [this](bool on) {
        dm_.SysParam().WatchClipbord = on;
        SetWatchClipboard(on);
    });
    actShowHide_ = new QAction(QStringLiteral("显示/隐藏主窗口(&S)"), this);
    connect(actShowHide_, &QAction::triggered, this, [this] {
        if (isVisible() && !isMinimized()) {
            MinimizeApp();
        } else {
            RestoreApp();
        }
    });
    actShowFlowWindow_ = new QAction(QStringLiteral("显示/隐藏浮动窗口(&Z)"), this);
    actShowFlowWindow_->setCheckable(true);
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
    connect(actExit_, &QAction::triggered, this, [this] {
        exitChosen_ = true;
        close();
    });
}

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
    view->verticalHeader()->setDefaultSectionSize(22);
    view->horizontalHeader()->setHighlightSections(false);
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
    if (progress) {
        view->setItemDelegateForColumn(3, new TProgressDelegate(view));
    }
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
    if (view->selectionModel() != nullptr) {
        connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            UpdateActionStates();
            UpdateDetails();
        });
    }
    return view;
}

void TRavixMainForm::BuildLayout() {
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
    stateUserType_ = new QLabel(Q(UserTypeText(AppState().NatType.load())));
    statusBar()->addWidget(stateUserType_);
    stateNetwork_ = new QLabel(QStringLiteral("网络状态：未知"));
    statusBar()->addWidget(stateNetwork_, 1);
}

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
    trayMenu_->addAction(QStringLiteral("退出程序(&X)"), actExit_, &QAction::trigger);
    if (!options_.UseTray || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    tray_ = new QSystemTrayIcon(windowIcon().isNull() ? DownStateIcon(TTaskState::Downloading) : windowIcon(),
                                this);
    tray_->setToolTip(kMainTitle);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            actShowHide_->trigger();
        }
    });
    tray_->show();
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
        if ((*it)->data(0, Qt::UserRole).toInt() == static_cast<int>(page_) &&
            (*it)->data(0, Qt::UserRole).isValid()) {
            tree_->setCurrentItem(*it);
        }
    }
    ClearDetails();
    UpdateActionStates();
}

void TRavixMainForm::RefreshTick() {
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
            flow_->Tick(dm_.TaskManager());
        } catch (const std::exception&) {
            throw std::runtime_error("浮动窗口出错");
        }
    }
}

std::vector<int> TRavixMainForm::SelectedRows(TPage page) const {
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
        if (details_->currentWidget() == blockFlash_) {
            blockFlash_->ShowListed(dm_.TaskManager(), row->Task);
        } else if (details_->currentWidget() == sourceList_) {
            TDownSpeedInfos infos;
            bool listed = false;
            {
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

void TRavixMainForm::SelectedTaskRows(std::vector<TDownRow>& downs, std::vector<TUpRow>& ups) const {
    for (int i : SelectedRows(page_)) {
        if (page_ == TPage::Downloading && downModel_->Row(i) != nullptr) {
            downs.push_back(*downModel_->Row(i));
        } else if (page_ == TPage::Uploading && upModel_->Row(i) != nullptr) {
            ups.push_back(*upModel_->Row(i));
        }
    }
}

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

void TRavixMainForm::DeleteSelected() {
    const std::vector<int> rows = SelectedRows(page_);
    if (rows.empty()) {
        return;
    }
    bool deleteFiles = false;
    switch (page_) {
    case TPage::Downloading: {
        if (hooks_.ShiftHeld()) {
            if (!AskDelete(QString::fromUtf8(kConfirmDeleteText), deleteFiles)) {
                return;
            }
        } else if (!hooks_.AskOkCancel(QString::fromUtf8(kConfirmDeleteTaskText),
                                       QString::fromUtf8(kHintCaption))) {
            return;
        }
        std::vector<TDownRow> selected;
        for (int i : rows) {
            if (const TDownRow* row = downModel_->Row(i)) {
                selected.push_back(*row);
            }
        }
        refreshTimer_->stop();
        actions_.DeleteDownTasks(selected, deleteFiles);
        refreshTimer_->start();
        PageList(page_)->clearSelection();
        RefreshTick();
        break;
    }
    case TPage::DownHistory:
    case TPage::Finished:
        if (!AskDelete(QString::fromUtf8(kConfirmDeleteText), deleteFiles)) {
            return;
        }
        actions_.DeleteDownHistory(SelectedIds(page_), deleteFiles);
        downHistory_->Reload();
        break;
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
    case TPage::Root:
    case TPage::Uploading:
        break;
    }
    ClearDetails();
    UpdateActionStates();
}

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
    if (toDownloads) {
        ShowPage(TPage::Downloading);
        RefreshTick();
    }
}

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
    if (page_ != TPage::DownHistory) {
        return;
    }
    const std::int64_t id = model->RowId(rows.back());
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
    if (!actions_.ImportResumeFile(S(path))) {
        hooks_.ShowMessage(QString::fromUtf8(kImportFailedText), QStringLiteral("错误"));
        return;
    }
    ShowPage(TPage::Downloading);
    RefreshTick();
}

void TRavixMainForm::ShowSelectedProperties() {
    const std::vector<int> rows = SelectedRows(TPage::Downloading);
    if (page_ != TPage::Downloading || rows.empty()) {
        return;
    }
    const TDownRow* row = downModel_->Row(rows.back());
    if (row == nullptr) {
        return;
    }
    auto* dialog = new TdlgFileInfo(dm_.TaskManager(), row->Task, shell_, this);
    dialog->show();
}

bool TRavixMainForm::eventFilter(QObject* watched, QEvent* event) {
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
    const Qt::KeyboardModifiers held = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_A && held == Qt::NoModifier) ||
           (key.key() == Qt::Key_Space && held == Qt::ControlModifier);
}

void TRavixMainForm::keyPressEvent(QKeyEvent* event) {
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

// --- messages ---

void TRavixMainForm::DrainMessages() {
    while (const std::optional<TAppMessage> message = AppMessages().TryTake()) {
        Guarded([this, &message] { HandleMessage(*message); });
    }
}

bool TRavixMainForm::CreateTaskFromText(const std::string& url) {
    TDownTaskParam param;
    param.SourceUrl = url;
    if (!dm_.CreateDownTask(param, true, true)) {
        return false;
    }
    ShowPage(TPage::Downloading);
    RefreshTick();
    return true;
}

void TRavixMainForm::HandleMessage(const TAppMessage& message) {
    if (HandleWorldMessage(message)) {
        return;
    }
    switch (message.Id) {
    case WM_TASK_FINISHED:
        TaskFinished(message);
        break;
    case WM_SHOW_PAGE: {
        static constexpr std::array<TPage, 4> kPages = {TPage::Downloading, TPage::Uploading,
                                                        TPage::DownHistory, TPage::UpHistory};
        if (message.WParam >= 1 && message.WParam <= 4) {
            ShowPage(kPages[static_cast<std::size_t>(message.WParam - 1)]);
        }
        break;
    }
    case WM_COPYDATA:
        if (const std::optional<std::string> link = HandedOverLink(message.Text)) {
            CreateTaskFromText(*link);
        }
        break;
    case WM_ACTIVATE_MAIN:
        RestoreApp();
        break;
    case WM_NET_STATE:
        if (message.WParam == 0) {
            stateUserType_->setText(Q(UserTypeText(AppState().NatType.load())));
        }
        break;
    case WM_CLOSE:
        if (message.WParam == 10 && message.LParam == 10) {
            quitWithoutQuestions_ = true;
            close();
        }
        break;
    default:
        break;
    }
}

void TRavixMainForm::ShowNotice(const QString& title, const QString& text) {
    lastNotice_ = title + QStringLiteral("\n") + text;
    if (tray_ != nullptr && tray_->isVisible()) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
        return;
    }
    // Without a tray the desktop's notification service shows it, when there is one.
    QDBusInterface notifications(QStringLiteral("org.freedesktop.Notifications"),
                                 QStringLiteral("/org/freedesktop/Notifications"),
                                 QStringLiteral("org.freedesktop.Notifications"));
    if (notifications.isValid()) {
        notifications.call(QDBus::NoBlock, QStringLiteral("Notify"), QStringLiteral("Ravix"), 0U, QString(),
                           title, text, QStringList(), QVariantMap(), 10000);
    }
}

void TRavixMainForm::TaskFinished(const TAppMessage& message) {
    if (message.WParam == 0 || message.Text.empty()) {
        return;
    }
    if (dm_.SysParam().ShowBallWhenFinish) {
        const QString done =
            message.WParam == 2 ? QStringLiteral("上传完成。") : QStringLiteral("下载完成。");
        ShowNotice(QStringLiteral("任务完成"), Q(FileNamePart(message.Text)) + QStringLiteral("\r\n") + done);
    }
    if (AppState().ShutdownWhenDone.load() && dm_.FTPUpFileManager().RunningCount() == 0 &&
        dm_.TaskManager().RunningTaskCount() == 0 && !shutdownTimer_->isActive()) {
        StartShutdownCountdown();
    }
}

void TRavixMainForm::StartShutdownCountdown() {
    shutdownLeft_ = options_.ShutdownCountdownSeconds;
    shutdownBox_ =
        new QMessageBox(QMessageBox::Information, QString::fromUtf8(kShutdownCaption).arg(shutdownLeft_),
                        QString::fromUtf8(kShutdownText), QMessageBox::Ok | QMessageBox::Cancel, this);
    shutdownBox_->setDefaultButton(QMessageBox::Cancel);
    shutdownBox_->setWindowFlag(Qt::WindowStaysOnTopHint);
    shutdownBox_->setAttribute(Qt::WA_DeleteOnClose);
    connect(shutdownBox_, &QMessageBox::finished, this, [this](int result) {
        const bool now = result == QMessageBox::Ok && shutdownTimer_->isActive();
        StopShutdownCountdown();
        if (now) {
            PowerOffNow();
        }
    });
    shutdownTimer_->start();
    shutdownBox_->open();
}

void TRavixMainForm::StopShutdownCountdown() {
    if (shutdownTimer_ != nullptr) {
        shutdownTimer_->stop();
    }
    if (shutdownBox_ != nullptr) {
        QMessageBox* box = shutdownBox_;
        shutdownBox_ = nullptr;
        box->disconnect(this);
        box->close();
    }
}

void TRavixMainForm::ShutdownTick() {
    if (shutdownBox_ == nullptr) {
        shutdownTimer_->stop();
        return;
    }
    --shutdownLeft_;
    shutdownBox_->setWindowTitle(QString::fromUtf8(kShutdownCaption).arg(std::max(shutdownLeft_, 0)));
    if (shutdownLeft_ <= 0) {
        StopShutdownCountdown();
        PowerOffNow();
    }
}

void TRavixMainForm::PowerOffNow() {
    if (!powerOff_.PowerOff()) {
        hooks_.ShowMessage(QString::fromUtf8(kPowerOffRefusedText), QStringLiteral("关机失败"));
    }
}

// --- clipboard ---

void TRavixMainForm::SetWatchClipboard(bool watch) {
    if (actWatchClipboard_ != nullptr && actWatchClipboard_->isChecked() != watch) {
        const QSignalBlocker block(actWatchClipboard_);
        actWatchClipboard_->setChecked(watch);
    }
    if (watch == watchingClipboard_) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (watch) {
        connect(clipboard, &QClipboard::dataChanged, this,
                [this, clipboard] { Guarded([this, clipboard] { ClipboardChanged(clipboard->text()); }); });
    } else {
        disconnect(clipboard, &QClipboard::dataChanged, this, nullptr);
    }
    watchingClipboard_ = watch;
}

void TRavixMainForm::ClipboardChanged(const QString& text) {
    if (mailboxBusy_) {
        return;
    }
    if (const std::optional<std::string> url =
            TakeClipboardText(S(text), seenClipboardTexts_, dm_.TaskManager())) {
        CreateTaskFromText(*url);
    }
}

// --- window ---

void TRavixMainForm::MinimizeApp() {
    if (tray_ == nullptr) {
        // Without a tray the window stays reachable in the task bar.
        showMinimized();
        return;
    }
    hide();
    if (firstMinimise_) {
        firstMinimise_ = false;
        TIniFile ini(SettingsFile());
        if (ini.ReadString("AppConfig", "MiniTip", "1") == "1") {
            tray_->showMessage(kMainTitle, QString::fromUtf8(kMiniTipText), QSystemTrayIcon::Information,
                               10000);
            ini.WriteString("AppConfig", "MiniTip", "0");
        }
    }
}

void TRavixMainForm::RestoreApp() {
    if (isMaximized()) {
        showMaximized();
    } else {
        showNormal();
    }
    raise();
    activateWindow();
}

void TRavixMainForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ != nullptr &&
        dm_.SysParam().MinType != 0) {
        QTimer::singleShot(0, this, [this] { MinimizeApp(); });
    }
    QMainWindow::changeEvent(event);
}

void TRavixMainForm::closeEvent(QCloseEvent* event) {
    TSystemParam& settings = dm_.SysParam();
    if (!quitWithoutQuestions_ && !exitChosen_) {
        int closeType = settings.CloseType;
        if (closeType == 1) {
            QMessageBox box(QMessageBox::Question, QStringLiteral("关闭设置"),
                            QStringLiteral("您点击了关闭按钮, 您希望:"), QMessageBox::NoButton, this);
            QPushButton* toTray =
                box.addButton(QStringLiteral("最小化到托盘区，不退出(&M)"), QMessageBox::AcceptRole);
            QPushButton* quit = box.addButton(QStringLiteral("退出程序(&E)"), QMessageBox::DestructiveRole);
            box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            auto* remember = new QCheckBox(QStringLiteral("不再显示提示框，按照本次设置执行(&D)"));
            box.setCheckBox(remember);
            box.exec();
            if (box.clickedButton() != toTray && box.clickedButton() != quit) {
                event->ignore();
                return;
            }
            closeType = box.clickedButton() == toTray ? 0 : 2;
            if (remember->isChecked()) {
                settings.CloseType = closeType;
                settings.SaveNormalSet();
            }
        }
        if (closeType == 0) {
            event->ignore();
            MinimizeApp();
            return;
        }
    }
    if (!quitWithoutQuestions_ && settings.ExitDownloading &&
        dm_.TaskManager().RunningTaskCount() + dm_.FTPUpFileManager().RunningCount() > 0) {
        bool dontAsk = !settings.ExitDownloading;
        QMessageBox box(QMessageBox::Question, kMainTitle, QStringLiteral("有任务在运行，您确定要退出吗？"),
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        auto* check = new QCheckBox(QStringLiteral("不再提示此信息(&D)"));
        check->setChecked(dontAsk);
        box.setCheckBox(check);
        const bool ok = box.exec() == QMessageBox::Ok;
        settings.ExitDownloading = !check->isChecked();
        settings.SaveConfirmSet();
        if (!ok) {
            exitChosen_ = false;
            event->ignore();
            return;
        }
    }
    event->accept();
    hide();
    if (tray_ != nullptr) {
        tray_->hide();
    }
    QApplication::quit();
}

// --- column widths ---

void TRavixMainForm::LoadColumnWidths() {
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

QSize TRavixMainForm::DefaultSize() const {
    QSize size = FullSize();
    if (const QScreen* screen = this->screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    return size.expandedTo(minimumSize());
}

void TRavixMainForm::SaveColumnWidths() {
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
