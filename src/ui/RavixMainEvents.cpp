// The main window's messages from the engine and the hand-over, its notices,
// the shutdown countdown, the clipboard watch, the tray and closing.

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

// The caption's %1 is filled with the seconds left, once when the countdown starts and again on
// each tick.
constexpr const char* kShutdownText = "所有任务已经完成，程序将自动关闭计算机。";
constexpr const char* kShutdownCaption = "关机倒计时 %1 秒";
constexpr const char* kPowerOffRefusedText = "系统拒绝了关机请求，计算机没有关闭。";
constexpr const char* kMiniTipText = "系统已最小化至系统图标栏，点击图标显示窗口．";

} // namespace

// The message timer calls this every 100 ms. It takes queued messages until the queue is empty,
// and handles each one inside Guarded so a throwing message does not stop the rest of the drain.
void TRavixMainForm::DrainMessages() {
    while (const std::optional<TAppMessage> message = AppMessages().TryTake()) {
        Guarded([this, &message] { HandleMessage(*message); });
    }
}

// Shared by the clipboard watch and the link handed over by another process. On success it shows
// the downloading page and refreshes at once, instead of waiting for the next one-second tick.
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
    // Messages that HandleWorldMessage claims go no further.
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
        // WParam 1 to 4 picks downloading, uploading, download history or upload history, in that
        // order. Any other value is ignored.
        if (message.WParam >= 1 && message.WParam <= 4) {
            ShowPage(kPages[static_cast<std::size_t>(message.WParam - 1)]);
        }
        break;
    }
    case WM_COPYDATA:
        // Only a link that HandedOverLink returns from the message text creates a task. Other text
        // is dropped.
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
        // Only WParam 10 together with LParam 10 closes the window. quitWithoutQuestions_ makes
        // closeEvent skip both of its questions.
        if (message.WParam == 10 && message.LParam == 10) {
            quitWithoutQuestions_ = true;
            close();
        }
        break;
    default:
        break;
    }
}

// lastNotice_ keeps the latest title and text, whether or not anything can show them. A visible
// tray shows a balloon for 10 seconds. Otherwise the notice goes over D-Bus to the freedesktop
// Notify method without waiting for a reply. With no such service, nothing is shown.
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
    // A WParam of 0 or an empty file name means there is nothing to report. WParam 2 is worded as
    // a finished upload, and any other value as a finished download.
    if (message.WParam == 0 || message.Text.empty()) {
        return;
    }
    if (dm_.SysParam().ShowBallWhenFinish) {
        const QString done =
            message.WParam == 2 ? QStringLiteral("上传完成。") : QStringLiteral("下载完成。");
        ShowNotice(QStringLiteral("任务完成"), Q(FileNamePart(message.Text)) + QStringLiteral("\r\n") + done);
    }
    // The countdown starts only when the shutdown flag is set, both the upload and download
    // managers report zero running, and no countdown is already running. So a second task
    // finishing at the same moment does not open a second box.
    if (AppState().ShutdownWhenDone.load() && dm_.FTPUpFileManager().RunningCount() == 0 &&
        dm_.TaskManager().RunningTaskCount() == 0 && !shutdownTimer_->isActive()) {
        StartShutdownCountdown();
    }
}

// The box is opened with open(), not exec(), so the timer keeps ticking while it is shown. It
// deletes itself on close, and Cancel is the default button. The shutdown timer was created
// stopped in the constructor and is only started here.
void TRavixMainForm::StartShutdownCountdown() {
    shutdownLeft_ = options_.ShutdownCountdownSeconds;
    shutdownBox_ =
        new QMessageBox(QMessageBox::Information, QString::fromUtf8(kShutdownCaption).arg(shutdownLeft_),
                        QString::fromUtf8(kShutdownText), QMessageBox::Ok | QMessageBox::Cancel, this);
    shutdownBox_->setDefaultButton(QMessageBox::Cancel);
    shutdownBox_->setWindowFlag(Qt::WindowStaysOnTopHint);
    shutdownBox_->setAttribute(Qt::WA_DeleteOnClose);
    connect(shutdownBox_, &QMessageBox::finished, this, [this](int result) {
        // Whether to power off is decided before StopShutdownCountdown, because that stops the
        // timer. Only Ok pressed while the countdown is still running powers off at once.
        const bool now = result == QMessageBox::Ok && shutdownTimer_->isActive();
        StopShutdownCountdown();
        if (now) {
            PowerOffNow();
        }
    });
    shutdownTimer_->start();
    shutdownBox_->open();
}

// shutdownBox_ is cleared and the box disconnected from this window before close(). Closing the
// box then does not re-run the finished handler, and a later ShutdownTick sees no box and stops
// the timer.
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
    // With 3 seconds to start, the ticks show 2, 1 and 0, and the third tick powers off. The title
    // never shows a negative number.
    --shutdownLeft_;
    shutdownBox_->setWindowTitle(QString::fromUtf8(kShutdownCaption).arg(std::max(shutdownLeft_, 0)));
    if (shutdownLeft_ <= 0) {
        StopShutdownCountdown();
        PowerOffNow();
    }
}

void TRavixMainForm::PowerOffNow() {
    // If the system refuses to power off, the user is told and the window stays open.
    if (!powerOff_.PowerOff()) {
        hooks_.ShowMessage(QString::fromUtf8(kPowerOffRefusedText), QStringLiteral("关机失败"));
    }
}

// --- clipboard ---

void TRavixMainForm::SetWatchClipboard(bool watch) {
    // The check mark is synced without emitting toggled, which would write the setting and call
    // this method again.
    if (actWatchClipboard_ != nullptr && actWatchClipboard_->isChecked() != watch) {
        const QSignalBlocker block(actWatchClipboard_);
        actWatchClipboard_->setChecked(watch);
    }
    // When the state has not changed it returns early, so a repeated call never connects the
    // dataChanged handler twice.
    if (watch == watchingClipboard_) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (watch) {
        connect(clipboard, &QClipboard::dataChanged, this,
                [this, clipboard] { Guarded([this, clipboard] { ClipboardChanged(clipboard->text()); }); });
    } else {
        // This removes only the connections from the clipboard to this window.
        disconnect(clipboard, &QClipboard::dataChanged, this, nullptr);
    }
    watchingClipboard_ = watch;
}

void TRavixMainForm::ClipboardChanged(const QString& text) {
    // Clipboard changes are ignored while mailboxBusy_ is set. TakeClipboardText decides, using
    // the texts already seen and the task manager, whether the text is a new link to download.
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
    // With a tray, the window hides completely. The tip is shown at most once per run, and only
    // while the settings file's MiniTip key reads "1", which is also the default. It is then
    // written as "0", so later runs do not show it again.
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
    // A maximized window comes back maximized, and any other window in its normal state. It is
    // then raised and activated.
    if (isMaximized()) {
        showMaximized();
    } else {
        showNormal();
    }
    raise();
    activateWindow();
}

void TRavixMainForm::changeEvent(QEvent* event) {
    // With a tray and a non-zero MinType, minimizing hides the window to the tray. The hide is
    // posted with a zero timer so it runs after Qt has finished the state change.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ != nullptr &&
        dm_.SysParam().MinType != 0) {
        QTimer::singleShot(0, this, [this] { MinimizeApp(); });
    }
    QMainWindow::changeEvent(event);
}

void TRavixMainForm::closeEvent(QCloseEvent* event) {
    TSystemParam& settings = dm_.SysParam();
    // CloseType 1 asks the user. 0 hides the window to the tray, and any other value goes on to
    // quitting. In the question, choosing "cancel" or closing the box keeps the window. A ticked
    // "remember" box stores 0 for the tray or 2 for quit.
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
        // The box always starts unchecked here, because this branch needs ExitDownloading to be
        // true.
        bool dontAsk = !settings.ExitDownloading;
        QMessageBox box(QMessageBox::Question, kMainTitle, QStringLiteral("有任务在运行，您确定要退出吗？"),
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        auto* check = new QCheckBox(QStringLiteral("不再提示此信息(&D)"));
        check->setChecked(dontAsk);
        box.setCheckBox(check);
        const bool ok = box.exec() == QMessageBox::Ok;
        // The "don't ask again" choice is saved whether the user confirms or cancels. A cancel
        // also clears exitChosen_, so a later press of the close button asks the tray question
        // again.
        settings.ExitDownloading = !check->isChecked();
        settings.SaveConfirmSet();
        if (!ok) {
            exitChosen_ = false;
            event->ignore();
            return;
        }
    }
    // Quitting hides the window and the tray icon before QApplication::quit, so neither stays
    // visible while the program shuts down.
    event->accept();
    hide();
    if (tray_ != nullptr) {
        tray_->hide();
    }
    QApplication::quit();
}

} // namespace ravix::ui
