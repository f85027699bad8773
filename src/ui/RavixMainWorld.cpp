// The main window's dealings with the world outside its own controls: the
// account and the log-in, the public-address look-up, settings re-applied,
// dropped files, the browser mailbox, the P2P uploads tab and the program
// update. Background work reaches the window only through AppMessages or
// Qt's queued replies.

#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/TaskManager.h"
#include "engine/UpTaskClass.h"
#include "platform/IniFile.h"
#include "platform/SharedMailbox.h"
#include "platform/Shell.h"
#include "sources/FormatFunc.h"
#include "sources/NimboDiskOrder.h"
#include "ui/AccountText.h"
#include "ui/NewTaskAllfrm.h"
#include "ui/NewUpTaskfrm.h"
#include "ui/Optionfrm.h"
#include "ui/RavixMainFrm.h"
#include "ui/Sharefrm.h"
#include "ui/UpdatePackage.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/GetServerThread.h"
#include "upload/LoginThread.h"

#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <unistd.h>

namespace ravix::ui {

namespace {

// Used three ways: as the transfer timeout of the address request, as the longest EnsureLogin
// waits for a log-in, and as the wait given to WaitLoginDone before the upload servers are read.
constexpr int kLookupTimeoutMs = 3000;
// Caps the retries the ten-second timer starts. Once lookups_ reaches 11 the timer still ticks but
// starts no request, so retries end about 110 seconds after start-up.
constexpr int kMaxLookups = 11;
// Only this many bytes of the address reply are read and passed to AddressPaneText.
constexpr qint64 kMaxAddressAnswer = 4096;
// Only this many bytes of the signature reply are read and passed to InstallUpdate.
constexpr qint64 kMaxSignatureBytes = 64 * 1024;
// Titles and widths of the P2P table. The order must match the six cells RefreshP2PUploads builds
// for each row.
constexpr std::array<TColumn, 6> kP2PColumns = {{{"文件名称", 160},
                                                 {"文件大小", 78},
                                                 {"用户帐号", 78},
                                                 {"速度", 78},
                                                 {"总共传输", 78},
                                                 {"网络类型", 78}}};

// Returns 3 for the first button and 4 for the second. Any other ending gives 5, including the
// third button or a null clickedButton. UpdateAvailable goes on only on 3 and sets UpdateDeclined
// on 5.
int DefaultAskUpdate(QWidget* parent, const QString& version) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("升级提示"),
                    QStringLiteral("系统发现Ravix新版本:%1，是否立即更新？").arg(version),
                    QMessageBox::NoButton, parent);
    QPushButton* now = box.addButton(QStringLiteral("立即更新"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(QStringLiteral("暂不更新"), QMessageBox::RejectRole);
    box.addButton(QStringLiteral("不再提示"), QMessageBox::DestructiveRole);
    box.exec();
    return box.clickedButton() == now ? 3 : box.clickedButton() == later ? 4 : 5;
}

} // namespace

// Defaults are installed only where no hook was supplied, so a preset AskUpdate or
// ShowBatchDownload wins over the message box and batch dialog.
void TRavixMainForm::BuildWorld() {
    if (!hooks_.AskUpdate) {
        hooks_.AskUpdate = [this](const QString& version) { return DefaultAskUpdate(this, version); };
    }
    if (!hooks_.ShowBatchDownload) {
        hooks_.ShowBatchDownload = [this](const QStringList& links) { ShowBatchDialog(dm_, links, this); };
    }

    // The account: the log-in entry, and the user's name, score and level once logged in.
    actLogin_ = new QAction(QStringLiteral("登录(&L)"), this);
    // Login(false, false) toggles: while logged in it logs out; otherwise it asks for an account.
    connect(actLogin_, &QAction::triggered, this, [this] { Guarded([this] { Login(false, false); }); });
    actSwitchUser_ = new QAction(QStringLiteral("切换用户"), this);
    // force=true skips the log-out toggle, so a logged-in user gets the log-in prompt again.
    connect(actSwitchUser_, &QAction::triggered, this, [this] { Guarded([this] { Login(true, false); }); });
    QMenu* userMenu = new QMenu(QStringLiteral("用户(&U)"), this);
    userMenu->addAction(actLogin_);
    userMenu->addAction(actSwitchUser_);
    // value(1) yields a null action when the bar has fewer than two menus, and insertMenu then
    // appends the user menu at the end.
    menuBar()->insertMenu(menuBar()->actions().value(1), userMenu);
    // The tray shares the same QAction, so ShowAccount and SetLoggedOutView relabel both menus at
    // once.
    trayMenu_->insertAction(actOptions_, actLogin_);
    lblLogin_ = new QLabel(QStringLiteral("<a href=\"login\">登录</a>"));
    lblLogin_->setObjectName(QStringLiteral("lblLogin"));
    connect(lblLogin_, &QLabel::linkActivated, this, [this] { Guarded([this] { Login(false, false); }); });
    lblUserName_ = new QLabel;
    lblUserName_->setObjectName(QStringLiteral("lblUserName"));
    lblScore_ = new QLabel;
    lblScore_->setObjectName(QStringLiteral("lblScore"));
    lblLevel_ = new QLabel;
    lblLevel_->setObjectName(QStringLiteral("lblLevel"));
    // This order fixes the left-to-right order of the labels in the permanent area of the status
    // bar.
    for (QLabel* label : {lblUserName_, lblLevel_, lblScore_, lblLogin_}) {
        statusBar()->addPermanentWidget(label);
    }
    // Starts with the log-in link shown and the three account labels hidden and empty, until
    // WM_LOGGED_IN calls ShowAccount.
    SetLoggedOutView();

    // The P2P uploads tab, shown by the hidden share gesture (Ctrl+Shift and a
    // double click on the tree's root).
    p2pList_ = new QTableWidget(0, static_cast<int>(kP2PColumns.size()));
    p2pList_->setObjectName(QStringLiteral("lvUpTask"));
    QStringList titles;
    for (std::size_t i = 0; i < kP2PColumns.size(); ++i) {
        titles << QString::fromUtf8(kP2PColumns[i].Title);
        p2pList_->setColumnWidth(static_cast<int>(i), kP2PColumns[i].Width);
    }
    p2pList_->setHorizontalHeaderLabels(titles);
    p2pList_->verticalHeader()->hide();
    p2pList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    details_->addTab(p2pList_, QStringLiteral("P2P上传"));
    // Restores the visibility kept in AppState, which SetShowP2PUploads writes back on each
    // change.
    SetShowP2PUploads(AppState().ShowP2PUploads.load());
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
        // Only top-level items count. The modifiers are read when the double click arrives, not
        // taken from the event.
        if (item->parent() == nullptr && held.testFlag(Qt::ControlModifier) &&
            held.testFlag(Qt::ShiftModifier)) {
            Guarded([this] { ShareGesture(); });
        }
    });

    // A single manager serves both the address look-up and the signature fetch. Each call sets its
    // own proxy just before get, because the proxy is shared.
    network_ = new QNetworkAccessManager(this);
    netStateTimer_ = new QTimer(this);
    netStateTimer_->setInterval(10000);
    connect(netStateTimer_, &QTimer::timeout, this, [this] {
        // The retry timer stops for good once the network pane holds an address.
        if (PaneHasAddress(S(stateNetwork_->text()))) {
            netStateTimer_->stop();
        } else if (lookups_ < kMaxLookups) {
            ++lookups_;
            // Later look-ups pass startUp=false, so they post no log-in or settings messages.
            StartAddressLookup(false);
        }
    });
    if (options_.LookUpAddress) {
        netStateTimer_->start();
        // The zero delay defers the first look-up, and its start-up messages, until the event loop
        // runs after construction.
        QTimer::singleShot(0, this, [this] { Guarded([this] { StartAddressLookup(true); }); });
    }

    setAcceptDrops(true);
    // A request the add-on left before the program ran.
    if (options_.Mailbox != nullptr && options_.Mailbox->HasRequest()) {
        // LParam 0 is what HandleWorldMessage requires before it takes the mail.
        AppMessages().Post(WM_BROWSER_MAIL, 0, 0);
    }
}

// Only the retry timer is stopped; a reply already under way still arrives at its handler.
void TRavixMainForm::StopWorld() {
    if (netStateTimer_ != nullptr) {
        netStateTimer_->stop();
    }
}

// Returns false for ids it does not handle, and for WM_NET_STATE with a WParam other than 1, so
// another handler can take them.
bool TRavixMainForm::HandleWorldMessage(const TAppMessage& message) {
    switch (message.Id) {
    case WM_LOGIN_STATE:
        // WParam codes: 2 saves the link text and shows the busy text; 3 restores it. 1 and 0 act
        // only while logged out. 1 asks for an automatic log-in; 0, with Text naming a task's
        // destination file, logs in and restarts that task.
        if (message.WParam == 2) {
            loginTextBefore_ = lblLogin_->text();
            lblLogin_->setText(QStringLiteral("正在登陆..."));
        } else if (message.WParam == 3) {
            // Falls back to the plain log-in link when no text was saved, for example when 3
            // arrives without a 2 before it.
            lblLogin_->setText(loginTextBefore_.isEmpty() ? QStringLiteral("<a href=\"login\">登录</a>")
                                                          : loginTextBefore_);
        } else if (!IsLoggedIn()) {
            if (message.WParam == 1) {
                // Logs in alone with the stored account when there is one; otherwise the user is
                // asked.
                Login(false, true);
            } else if (message.WParam == 0 && EnsureLogin() && !message.Text.empty()) {
                // The task that needed a log-in starts again.
                TTaskManager& manager = dm_.TaskManager();
                // The task list stays locked from the look-up through Start, so the task cannot
                // leave the list in between.
                const std::lock_guard listLock(manager.TaskListLock());
                if (TDownTask* task = manager.FindTaskByDestFile(message.Text)) {
                    task->Start();
                }
            }
        }
        return true;
    case WM_LOGGED_IN:
        // The typed account and its flags are saved only now, after the service has accepted them;
        // a failure drops them unsaved.
        if (pendingLogin_) {
            dm_.Accounts().Save(pendingLogin_->Account, pendingLogin_->Password, pendingLogin_->Remember,
                                pendingLogin_->AutoLogin);
            pendingLogin_.reset();
        }
        ShowAccount();
        if (loginWindow_ != nullptr) {
            // Tells an open log-in window that it succeeded; loginWindow_ is null once that window
            // has returned.
            loginWindow_->Answered(true, {});
        }
        return true;
    case WM_LOGIN_FAILED:
        // The typed credentials are dropped, so nothing from a refused log-in is ever written to
        // the accounts file.
        pendingLogin_.reset();
        // The open log-in window shows the refusal itself and keeps what was typed.
        if (loginWindow_ != nullptr && loginWindow_->Waiting()) {
            loginWindow_->Answered(false, Q(message.Text));
        } else {
            // Without a waiting window, for example after an automatic log-in, the refusal goes to
            // the message hook.
            hooks_.ShowMessage(Q(message.Text), QStringLiteral("登录"));
        }
        return true;
    case WM_NET_STATE:
        if (message.WParam == 1) {
            // Only WParam 1 starts a new look-up; the retry counter is not touched.
            StartAddressLookup(false);
            return true;
        }
        return false;
    case WM_SETTINGS_CHANGED:
        ApplyWindowSettings();
        return true;
    case WM_BROWSER_MAIL:
        // Mail messages with a nonzero LParam are acknowledged but ignored.
        if (message.LParam == 0) {
            TakeBrowserMail();
        }
        return true;
    case WM_UPDATE_AVAILABLE:
        UpdateAvailable();
        return true;
    case WM_UPDATE_READY:
        // Only LParam 1 carries a package path in Text; other values are acknowledged and dropped.
        if (message.LParam == 1) {
            UpdateReady(message.Text);
        }
        return true;
    default:
        return false;
    }
}

// --- account ---

bool TRavixMainForm::IsLoggedIn() const {
    return dm_.WebApi().IsLoggedIn();
}

void TRavixMainForm::Login(bool force, bool automatic) {
    // Ignored while the engine is logging in, a submitted log-in awaits its answer, or a prompt is
    // already open. This stops a second prompt from opening over the first.
    if (LoginBusy() || pendingLogin_ || loginAsking_) {
        return;
    }
    // Without force this acts as a toggle: a logged-in user is logged out and nothing is asked.
    if (!force && IsLoggedIn()) {
        Logout();
        return;
    }
    TAccountsFile accounts = dm_.Accounts();
    TAccountLogin login;
    const bool mayLogInAlone = accounts.LastAccount(login.Account, login.Password);
    // Only an automatic, unforced call logs in without asking, and only when LastAccount reports a
    // stored account.
    if (automatic && !force && mayLogInAlone) {
        dm_.StartLogin(login.Account, login.Password);
        return;
    }
    // The remember box starts ticked when a password was stored.
    login.Remember = !login.Password.empty();
    // The open window counts as a log-in under way: a drop meanwhile asks no second time.
    loginAsking_ = true;
    // The deleter clears loginAsking_ on every return path below, including exceptions.
    const std::unique_ptr<bool, void (*)(bool*)> asking(&loginAsking_, [](bool* flag) { *flag = false; });
    if (!hooks_.AskLogin) {
        // The built-in window submits through its own Submit callback, so nothing more is done
        // here.
        RunLoginWindow();
        return;
    }
    // A cancelled prompt, or one left with an empty account, starts nothing.
    if (!hooks_.AskLogin(login) || login.Account.empty()) {
        return;
    }
    pendingLogin_ = login;
    // If the engine refuses to start, nothing is pending, so a later WM_LOGGED_IN saves nothing.
    if (!dm_.StartLogin(login.Account, login.Password)) {
        pendingLogin_.reset();
    }
}

void TRavixMainForm::RunLoginWindow() {
    // The window is modal and local. Submit returns false when the engine will not start a log-in,
    // and clears pendingLogin_ in that case.
    TfrmLogin window(dm_.Accounts(), dm_.WebApiUrl(), this);
    window.Submit = [this](const TAccountLogin& login) {
        pendingLogin_ = login;
        if (!dm_.StartLogin(login.Account, login.Password)) {
            pendingLogin_.reset();
            return false;
        }
        return true;
    };
    // Captures the window by reference, which is valid only while exec runs. After the service
    // settings change, the window is shown the new URL.
    window.OpenServiceSettings = [this, &window] {
        ShowOptions(dm_, static_cast<int>(TOptionPage::Service), &window);
        window.SetServiceUrl(dm_.WebApiUrl());
    };
    loginWindow_ = &window;
    // The guard resets loginWindow_ to null when this returns, so the message handlers never reach
    // the destroyed window.
    const std::unique_ptr<TfrmLogin*, void (*)(TfrmLogin**)> open(&loginWindow_,
                                                                  [](TfrmLogin** w) { *w = nullptr; });
    window.exec();
}

// Calls Login, then pumps Qt events and app messages for up to 3000 ms while a log-in is busy or
// pending. The result is whether the user is logged in at the end. A cancelled prompt leaves
// nothing pending, so the loop ends at once and false comes back.
bool TRavixMainForm::EnsureLogin() {
    if (IsLoggedIn()) {
        return true;
    }
    Login(false, false);
    QElapsedTimer waited;
    waited.start();
    while ((LoginBusy() || pendingLogin_) && waited.elapsed() < kLookupTimeoutMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        // Delivers the posted log-in messages; WM_LOGGED_IN and WM_LOGIN_FAILED clear
        // pendingLogin_ and so end the wait.
        DrainMessages();
    }
    return IsLoggedIn();
}

void TRavixMainForm::Logout() {
    dm_.WebApi().Logout();
    SetLoggedOutView();
}

void TRavixMainForm::ShowAccount() {
    const TUserInfo info = dm_.WebApi().R_UserInfo();
    // An empty email counts as logged out, whatever the session reports.
    if (info.Email.empty()) {
        SetLoggedOutView();
        return;
    }
    // The name falls back to the email when the service gives no user name.
    lblUserName_->setText(Q(info.UserName.empty() ? info.Email : info.UserName));
    lblScore_->setText(Q(ScoreLabelText(info.Score)));
    lblLevel_->setText(Q(LevelLabelText(info.Score)));
    const QString hint = Q(LevelHintText(info.Score));
    lblScore_->setToolTip(hint);
    lblLevel_->setToolTip(hint);
    actLogin_->setText(QStringLiteral("退出登陆(&L)"));
    lblLogin_->hide();
    for (QLabel* label : {lblUserName_, lblScore_, lblLevel_}) {
        label->show();
    }
}

void TRavixMainForm::SetLoggedOutView() {
    actLogin_->setText(QStringLiteral("登录(&L)"));
    lblLogin_->show();
    for (QLabel* label : {lblUserName_, lblScore_, lblLevel_}) {
        label->hide();
        label->clear();
    }
}

// These accessors return an empty string while the label is hidden, so cleared or hidden account
// state reads as empty.
QString TRavixMainForm::AccountNameText() const {
    return lblUserName_->isHidden() ? QString() : lblUserName_->text();
}
QString TRavixMainForm::ScoreText() const {
    return lblScore_->isHidden() ? QString() : lblScore_->text();
}
QString TRavixMainForm::LevelText() const {
    // Joins the visible level with its hint tooltip, separated by "|".
    return lblLevel_->isHidden() ? QString() : lblLevel_->text() + QStringLiteral("|") + lblLevel_->toolTip();
}
QString TRavixMainForm::LoginActionText() const {
    return actLogin_->text();
}

// --- address look-up ---

void TRavixMainForm::StartAddressLookup(bool startUp) {
    // At start-up, posts WM_LOGIN_STATE 1 when an account is stored, and posts a settings
    // re-apply. Both are handled later from the message queue.
    if (startUp) {
        std::string name;
        std::string password;
        if (dm_.Accounts().LastAccount(name, password)) {
            AppMessages().Post(WM_LOGIN_STATE, 1, 0);
        }
        AppMessages().Post(WM_SETTINGS_CHANGED, 0, 0);
    }
    const std::string base = dm_.WebApiUrl();
    // With no service URL no request is made; the timer still counts this as a retry.
    if (base.empty()) {
        return;
    }
    QNetworkRequest request(QUrl(Q(base + "/ip")));
    request.setTransferTimeout(kLookupTimeoutMs);
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    // Proxy kind 2 is used only when it yields a host. Otherwise NoProxy is set, replacing any
    // proxy left on the shared manager.
    if (dm_.GetProxy(2, host, port, user, password) && !host.empty()) {
        network_->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, Q(host), static_cast<quint16>(port),
                                         Q(user), Q(password)));
    } else {
        network_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // The reply is freed after this handler returns. A failed request is dropped silently, and
        // the timer retries it.
        reply->deleteLater();
        if (reply->error() == QNetworkReply::NoError) {
            Guarded([this, reply] { AddressAnswer(reply->read(kMaxAddressAnswer)); });
        }
    });
}

void TRavixMainForm::AddressAnswer(const QByteArray& answer) {
    const std::string pane =
        AddressPaneText(std::string_view(answer.constData(), static_cast<std::size_t>(answer.size())));
    // An answer AddressAnswer cannot turn into pane text leaves the old text in place.
    if (pane.empty()) {
        return;
    }
    stateNetwork_->setText(Q(pane));
    // The data module gets the same caption the pane shows.
    dm_.SetNetStatusCaption(pane);
}

QString TRavixMainForm::NetStateText() const {
    return stateNetwork_->text();
}

// --- settings ---

void TRavixMainForm::ApplyWindowSettings() {
    TSystemParam& settings = dm_.SysParam();
    // Offers an update when the latest build differs from this client, or the second build differs
    // from it.
    if (AppState().LatestBuild.load() != AppState().ClientBuild.load() ||
        AppState().SecondBuild.load() != AppState().ClientBuild.load()) {
        UpdateAvailable();
    }
    if (tray_ != nullptr) {
        tray_->setToolTip(kMainTitle);
    }
    // Applied on every settings message, so the browser menu entry is added or removed to match
    // the current setting.
    if (settings.AddIERightMenu) {
        TSystemParam::AddIEMenu();
    } else {
        TSystemParam::RemoveIEMenu();
    }
    SetWatchClipboard(settings.WatchClipbord);
    ShowFlowWindow(settings.ShowFlowWind);
}

// --- dropped files ---

void TRavixMainForm::dragEnterEvent(QDragEnterEvent* event) {
    // Drags without URLs are refused, so their drop never reaches dropEvent.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    }
}

void TRavixMainForm::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Only local files are kept; other URLs are dropped without a word.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    // The drop is accepted even when no local path remained.
    event->acceptProposedAction();
    if (!paths.isEmpty()) {
        // After the drop has returned to the source program: the log-in may ask.
        QTimer::singleShot(0, this, [this, paths] { Guarded([this, &paths] { AddDroppedFiles(paths); }); });
    }
}

void TRavixMainForm::AddDroppedFiles(const QStringList& paths) {
    if (!EnsureLogin()) {
        return;
    }
    // Waits up to 3000 ms for the log-in's work, so the server list below can be filled.
    dm_.WaitLoginDone(std::chrono::milliseconds(kLookupTimeoutMs));
    const std::optional<TUploadServerList> servers = dm_.UploadServers();
    const std::size_t count = servers ? servers->Config.Addresses.size() : 0;
    // Addresses, descriptions and ports are parallel lists that must be nonzero in length and
    // equal. Otherwise one message is shown and no task is made.
    if (count == 0 || servers->Config.Descriptions.size() != count || servers->Config.Ports.size() != count) {
        hooks_.ShowMessage(QStringLiteral("没有取得上传服务器，任务创建失败"), kMainTitle);
        return;
    }
    // The server whose name the network pane shows; without one, the service's choice.
    int index = RecommendServer(servers->Config.Descriptions, S(stateNetwork_->text()));
    // An index out of range falls back to the service's Recommended server, or to 0 if that is
    // negative.
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        index = servers->Recommended >= 0 ? servers->Recommended : 0;
    }
    const auto at = static_cast<std::size_t>(index);
    std::vector<TUpTaskParam> records;
    for (const QString& path : paths) {
        std::error_code ec;
        const std::filesystem::path file(S(path));
        // Directories and missing paths are skipped with no message.
        if (!std::filesystem::is_regular_file(file, ec)) {
            continue;
        }
        // If file_size fails, ec is set and FileSize becomes 0 below, so the file is reported as a
        // failure.
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
        TUpTaskParam param;
        // Every dropped file goes to the same server, into the "upload" folder, with the shared
        // account from the server config.
        param.UpType = 1;
        param.LocalPath = file.string();
        param.RemoteName = file.filename().string();
        param.FileSize = ec ? 0 : size;
        param.Host = servers->Config.Addresses[at];
        param.Port = servers->Config.Ports[at];
        param.UserName = servers->Config.UserName;
        param.Password = servers->Config.Password;
        param.RemoteDir = "upload";
        param.ServerLabel = servers->Config.Descriptions[at];
        param.StatePath = DefaultUpStatePath(param.LocalPath, param.ServerLabel);
        // A SizeLimit of 0 or less means no limit. With a limit of 100, a 150-byte file gets the
        // failure message and is not added.
        const bool tooLarge = servers->SizeLimit > 0 && param.FileSize > servers->SizeLimit;
        if (param.FileSize <= 0 || tooLarge) {
            hooks_.ShowMessage(QStringLiteral("任务创建失败：%1").arg(path), kMainTitle);
        } else {
            records.push_back(std::move(param));
        }
    }
    // Called even with no records, in which case AddUploads changes no page.
    AddUploads(std::move(records));
}

void TRavixMainForm::NewUpload() {
    if (!EnsureLogin()) {
        return;
    }
    TNewUpTaskEnv env;
    env.NetStatusCaption = S(stateNetwork_->text());
    env.ShowMessage = hooks_.ShowMessage;
    std::vector<TUpTaskParam> records;
    if (ChooseUploadFiles(dm_, records, env, this)) {
        AddUploads(std::move(records));
    }
}

// AlreadyListed is read after AddUpTask has seen the param. A task returned with AlreadyListed 1
// is reported as existing and not counted.
bool TRavixMainForm::AddUploads(std::vector<TUpTaskParam> records) {
    int added = 0;
    for (TUpTaskParam& param : records) {
        const QString path = Q(param.LocalPath);
        TFTPUpTask* task = dm_.FTPUpFileManager().AddUpTask(param);
        if (task == nullptr) {
            hooks_.ShowMessage(QStringLiteral("任务创建失败：%1").arg(path), kMainTitle);
        } else if (param.AlreadyListed == 1) {
            hooks_.ShowMessage(QStringLiteral("任务已经存在：%1").arg(path), kMainTitle);
        } else {
            ++added;
        }
    }
    // The page switch, refresh and notice happen only when at least one new task was added.
    if (added > 0) {
        ShowPage(TPage::Uploading);
        RefreshTick();
        ShowNotice(kMainTitle, QStringLiteral("正在上传"));
    }
    return added > 0;
}

// --- browser mailbox ---

void TRavixMainForm::TakeBrowserMail() {
    // mailboxBusy_ stops re-entry, for example from a mail message delivered during EnsureLogin's
    // event pumping.
    if (options_.Mailbox == nullptr || !options_.Mailbox->Open() || mailboxBusy_) {
        return;
    }
    mailboxBusy_ = true;
    // Cleared however the request ends.
    const std::unique_ptr<bool, void (*)(bool*)> busy(&mailboxBusy_, [](bool* flag) { *flag = false; });
    if (const std::optional<std::vector<std::byte>> copy =
            options_.Mailbox->Take(static_cast<std::uint32_t>(getpid()))) {
        HandleBrowserMail(*copy);
    }
}

void TRavixMainForm::HandleBrowserMail(const std::vector<std::byte>& copy) {
    // Mail that does not parse is ignored.
    const std::optional<TBrowserMail> mail = ParseBrowserMail(copy);
    if (!mail) {
        return;
    }
    if (mail->Kind == TBrowserMailKind::Download) {
        const TBrowserDownload& d = mail->Download;
        // A download without a source URL is ignored.
        if (d.SourceUrl.empty()) {
            return;
        }
        TDownTaskParam param;
        param.SourceUrl = d.SourceUrl;
        param.Description = d.Description;
        param.RefererUrl = d.RefererUrl;
        param.FileName = d.FileName;
        param.FileHash = HexToDigest(d.FileHash);
        // The clipboard watch must not take the same address again.
        seenClipboardTexts_.insert(0, d.SourceUrl + ";");
        // The downloading page shows only if the task was created.
        if (dm_.CreateDownTask(param, true, true)) {
            ShowPage(TPage::Downloading);
            RefreshTick();
        }
        return;
    }
    // Any other kind hands its page links to the batch hook, even an empty list.
    QStringList links;
    for (const std::string& link : mail->PageLinks) {
        links << Q(link);
    }
    hooks_.ShowBatchDownload(links);
}

// --- P2P uploads ---

void TRavixMainForm::SetShowP2PUploads(bool show) {
    // Written back to AppState, so the next BuildWorld restores the same choice.
    AppState().ShowP2PUploads = show;
    details_->setTabVisible(details_->indexOf(p2pList_), show);
    if (show) {
        RefreshP2PUploads();
    }
}

void TRavixMainForm::ShareGesture() {
    // The gesture toggles the tab. The share form opens only when the tab turns on and a share
    // manager exists.
    const bool show = !AppState().ShowP2PUploads.load();
    SetShowP2PUploads(show);
    TShareFilesManager* shares = dm_.ShareManager();
    if (!show || shares == nullptr) {
        return;
    }
    TShareEnv env;
    env.ShowMessage = hooks_.ShowMessage;
    env.AskOkCancel = hooks_.AskOkCancel;
    TShareForm form(dm_, *shares, std::move(env), this);
    form.exec();
}

void TRavixMainForm::RefreshP2PUploads() {
    // Nothing is refreshed while the tab is hidden.
    if (p2pList_ == nullptr || !AppState().ShowP2PUploads.load()) {
        return;
    }
    TUpSpeedInfos infos;
    dm_.TaskManager().GetUpSpeedInfos(infos);
    // Rows are the lesser of InfoCount and the vector's size: InfoCount 5 with 3 entries gives 3
    // rows.
    const int rows = std::min<int>(infos.InfoCount, static_cast<int>(infos.Infos.size()));
    p2pList_->setRowCount(rows);
    for (int i = 0; i < rows; ++i) {
        const TSpeedInfo& up = infos.Infos[static_cast<std::size_t>(i)];
        const std::array<QString, 6> cells = {Q(FileNamePart(up.FileName)),
                                              Q(FormatSize(up.FileSize)),
                                              QString::number(up.UserId),
                                              Q(FormatSpeed(up.CurSpeed)),
                                              Q(FormatSize(up.Bytes)),
                                              up.NatType == 0 || up.NatType == 4 ? QStringLiteral("外网")
                                                                                 : QStringLiteral("内网")};
        // Existing items are reused, and text is set only when it changed, so unchanged cells are
        // not rewritten on each tick.
        for (std::size_t c = 0; c < cells.size(); ++c) {
            QTableWidgetItem* item = p2pList_->item(i, static_cast<int>(c));
            if (item == nullptr) {
                p2pList_->setItem(i, static_cast<int>(c), new QTableWidgetItem(cells[c]));
            } else if (item->text() != cells[c]) {
                item->setText(cells[c]);
            }
        }
    }
}

// --- program update ---

void TRavixMainForm::UpdateAvailable() {
    TAppState& state = AppState();
    // No second update starts while one is in progress or the window is closing for one.
    if (state.UpdateInProgress.load() || quittingForUpdate_) {
        return;
    }
    // The address comes only from the logged-in session with the service.
    const std::string url = state.UpdateUrl();
    if (!state.OnlineFlag.load() || url.empty()) {
        return;
    }
    // When the latest and second builds match, the download starts without asking. Otherwise
    // LiveUpdateType decides: 2 never updates; 1 asks unless declined earlier; 0 downloads without
    // asking; any other value asks.
    if (state.LatestBuild.load() != state.SecondBuild.load()) {
        const std::uint8_t type = dm_.SysParam().LiveUpdateType;
        if (type == 2 || (type == 1 && state.UpdateDeclined.load())) {
            return;
        }
        if (type != 0) {
            state.UpdateInProgress = true;
            const int answer = hooks_.AskUpdate(Q(state.NewVersionText()));
            // Answer 4 clears the flag and asks again next time. Answer 5 also sets
            // UpdateDeclined, so type 1 stops asking.
            if (answer != 3) {
                state.UpdateInProgress = false;
                if (answer == 5) {
                    state.UpdateDeclined = true;
                }
                return;
            }
        }
    }
    state.UpdateInProgress = true;
    // Plain files and links are removed from the update folder before the download; subfolders
    // stay.
    const std::filesystem::path folder = dm_.DataDir() / "Update";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) || entry.is_symlink(ignored)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    TDownTaskParam param;
    param.SourceUrl = url;
    param.DownType = 1;
    param.UpdateMark = 1;
    // If the task cannot be created, the flag is cleared so a later call may try again.
    if (!dm_.CreateDownTask(param, false, false)) {
        state.UpdateInProgress = false;
    }
}

void TRavixMainForm::UpdateReady(const std::string& package) {
    std::error_code ec;
    // Nothing happens unless the package path names an existing regular file.
    if (package.empty() || !std::filesystem::is_regular_file(package, ec)) {
        return;
    }
    const std::string url = AppState().UpdateUrl();
    // Without an update URL no signature is fetched; InstallUpdate checks the package with an
    // empty signature.
    if (url.empty()) {
        InstallUpdate(package, {});
        return;
    }
    // The signature sits at the update URL plus its suffix. The request uses the default proxy,
    // replacing whatever the address look-up set.
    QNetworkRequest request(QUrl(Q(url + std::string(kSignatureSuffix))));
    request.setTransferTimeout(30000);
    network_->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, package] {
        reply->deleteLater();
        const QByteArray body =
            reply->error() == QNetworkReply::NoError ? reply->read(kMaxSignatureBytes) : QByteArray();
        Guarded([this, &package, &body] { InstallUpdate(package, body.toStdString()); });
    });
}

bool TRavixMainForm::InstallUpdate(const std::string& package, const std::string& signature) {
    // The public key comes from the NormalSet section of the settings file, and is empty if that
    // entry is missing.
    const std::string key =
        TIniFile(SettingsFile()).ReadString("NormalSet", std::string(kUpdatePublicKeyKey), "");
    const TSignatureCheck check = VerifyDetachedSignature(package, signature, key);
    // Any result other than Valid clears the in-progress flag and shows the reason, so a later
    // offer can run again.
    if (check != TSignatureCheck::Valid) {
        AppState().UpdateInProgress = false;
        hooks_.ShowMessage(Q(UpdateRefusedText(check)), QStringLiteral("升级失败"));
        return false;
    }
    // The signature vouches for the bytes only: an old signed package would take the program back.
    std::string version;
    // CheckUpdateVersion fills version with the package's version for the refusal text.
    const TUpdateVersionCheck newer = CheckUpdateVersion(package, kClientVersion, version);
    if (newer != TUpdateVersionCheck::Newer) {
        AppState().UpdateInProgress = false;
        hooks_.ShowMessage(Q(UpdateVersionRefusedText(newer, version, kClientVersion)),
                           QStringLiteral("升级失败"));
        return false;
    }
    // All downloads and uploads stop before the installer is started.
    dm_.TaskManager().StopAllTasks();
    dm_.FTPUpFileManager().StopAll();
    hooks_.ShowMessage(QStringLiteral("程序已经为您下载好了最新更新安装包，即将对Ravix进行更新。"),
                       QStringLiteral("升级成功"));
    const std::filesystem::path file(package);
    const std::optional<std::filesystem::path> installer =
        file.extension() == ".deb" ? FindDebInstaller() : std::nullopt;
    if (installer) {
        shell_.RunProgram(*installer, QuoteShellArgument(file.string()), false);
    } else {
        shell_.ShowInExplorer(file);
    }
    AppState().UpdateInProgress = false;
    // Set before close(): quittingForUpdate_ makes UpdateAvailable return at once, and both flags
    // are in place when the close handling runs.
    quittingForUpdate_ = true;
    quitWithoutQuestions_ = true;
    close();
    return true;
}

} // namespace ravix::ui
