#pragma once

// The program's main window: the navigation tree and the task pages, the
// selected task's details, the toolbar and menus, the tray icon, the clipboard
// watch, the end-of-tasks notices and the shutdown countdown. It talks to the
// engine only through the data module, the managers' accessors and the
// messages background code posts to AppMessages(), which it drains here on the
// main thread.

#include "app/AppMessages.h"
#include "ui/ColumnFit.h"
#include "ui/Loginfrm.h"
#include "ui/TaskActions.h"
#include "ui/TaskModels.h"
#include "ui/UiText.h"
#include "upload/FtpUpTaskClass.h"

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QNetworkAccessManager;
class QMessageBox;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;
class QTreeWidget;

namespace ravix {
class TDM;
class TSharedMailbox;
class TPowerOff;
class TShell;
} // namespace ravix

namespace ravix::ui {

class TfrmBlockFlash;
class TFlowWindow;

// The questions the window asks; the defaults show message boxes, tests answer them.
struct TMainFormHooks {
    // The delete question with the "同时删除文件(&D)" check box: false for "取消";
    // `deleteFiles` comes preset and returns the box's state.
    std::function<bool(const QString& text, bool& deleteFiles)> AskDelete;
    // An OK/Cancel question; true for OK.
    std::function<bool(const QString& text, const QString& caption)> AskOkCancel;
    std::function<void(const QString& text, const QString& caption)> ShowMessage;
    // The missing-file box: 3 download again, 4 delete the record, 5 close.
    std::function<int()> AskMissingFile;
    // Whether Shift is held (the delete question with the check box).
    std::function<bool()> ShiftHeld;
    // Asks for the account instead of the log-in window (which stays open until
    // the service answers): false when the user cancelled; `login` comes preset.
    std::function<bool(TAccountLogin& login)> AskLogin;
    // The update question: 3 update now, 4 not now, 5 never ask again.
    std::function<int(const QString& version)> AskUpdate;
    // The batch-download list of a browser page: its address, then (URL, text) pairs.
    std::function<void(const QStringList& links)> ShowBatchDownload;
};

struct TMainFormOptions {
    bool StartHidden = false;
    // The tray icon where the desktop has a tray (tests switch it off).
    bool UseTray = true;
    int ShutdownCountdownSeconds = 30;
    // The browser mailbox (null: none); it outlives the window.
    TSharedMailbox* Mailbox = nullptr;
    // The public-address look-up at start and when the network changes.
    bool LookUpAddress = true;
};

class TRavixMainForm final : public QMainWindow {
    Q_OBJECT
public:
    TRavixMainForm(TDM& dm, TPowerOff& powerOff, TShell& shell, TMainFormOptions options = {},
                   TMainFormHooks hooks = {});
    ~TRavixMainForm() override;

    // --- pages ---
    void ShowPage(TPage page);
    [[nodiscard]] TPage CurrentPage() const { return page_; }
    [[nodiscard]] QTableView* PageList(TPage page) const;
    [[nodiscard]] TDownListModel& DownModel() { return *downModel_; }
    [[nodiscard]] TUpListModel& UpModel() { return *upModel_; }
    [[nodiscard]] THistoryModel& DownHistoryModel() { return *downHistory_; }
    [[nodiscard]] THistoryModel& UpHistoryModel() { return *upHistory_; }
    [[nodiscard]] THistoryModel& RecycledModel() { return *recycled_; }
    [[nodiscard]] TfrmBlockFlash& BlockFlash() { return *blockFlash_; }
    [[nodiscard]] QTreeWidget& Tree() { return *tree_; }
    // The tray's menu, built also where the desktop has no tray (the floating window opens it).
    [[nodiscard]] QMenu& TrayMenu() { return *trayMenu_; }
    // The floating window while the setting shows it; null otherwise.
    [[nodiscard]] TFlowWindow* FlowWindow() const { return flow_.get(); }
    // Creates or frees the floating window and checks its menu item accordingly.
    void ShowFlowWindow(bool show);

    // --- the refresh timer's work, also run by tests ---
    void RefreshTick();
    // Drains AppMessages() and handles every message.
    void DrainMessages();
    void HandleMessage(const TAppMessage& message);

    // --- actions on the selected rows of the current page ---
    void StartSelected();
    void StopSelected();
    // The selected rows of the downloading or uploading list, whichever is shown.
    void SelectedTaskRows(std::vector<TDownRow>& downs, std::vector<TUpRow>& ups) const;
    void DeleteSelected();
    void RestoreSelected();
    void ClearRecycled();
    void OpenSelectedFile();
    void OpenSelectedFolder();
    void CopySelectedLink();
    void ImportResumeFile(const QString& path);
    void ShowSelectedProperties();

    // --- clipboard, notices and the shutdown countdown ---
    void ClipboardChanged(const QString& text);
    [[nodiscard]] const std::string& SeenClipboardTexts() const { return seenClipboardTexts_; }
    void SetWatchClipboard(bool watch);
    [[nodiscard]] QString LastNotice() const { return lastNotice_; }
    [[nodiscard]] QMessageBox* ShutdownBox() const { return shutdownBox_; }
    [[nodiscard]] int ShutdownSecondsLeft() const { return shutdownLeft_; }
    // One second of the countdown.
    void ShutdownTick();
    void MinimizeApp();
    void RestoreApp();
    void SaveColumnWidths();
    void LoadColumnWidths();
    // The size that shows every column of the downloading list, and the size
    // the window opens at: that one, as far as the screen allows.
    [[nodiscard]] QSize FullSize() const;
    [[nodiscard]] QSize DefaultSize() const;

    // --- account, address look-up, settings, drops, mailbox, P2P, update (RavixMainWorld.cpp) ---
    [[nodiscard]] bool IsLoggedIn() const;
    // Nothing while a log-in runs; forced or logged out: an automatic log-in
    // with the saved account when asked and allowed, else the log-in window;
    // logged in and not forced: log out.
    void Login(bool force, bool automatic);
    // True when logged in, after a log-in if needed (waiting up to 3 s for it).
    bool EnsureLogin();
    void Logout();
    [[nodiscard]] QString AccountNameText() const;
    [[nodiscard]] QString ScoreText() const;
    [[nodiscard]] QString LevelText() const;
    [[nodiscard]] QString LoginActionText() const;
    // Asks the service's address check; the answer reaches the network pane.
    void StartAddressLookup(bool startUp);
    [[nodiscard]] QString NetStateText() const;
    // The settings that live in the window, read again.
    void ApplyWindowSettings();
    // Dropped files become uploads to the upload server the network pane names.
    void AddDroppedFiles(const QStringList& paths);
    // "新建上传": after a log-in, the files and the server chosen in the new-upload dialog.
    void NewUpload();
    // WM_BROWSER_MAIL with LParam 0: takes the waiting request and handles it.
    void TakeBrowserMail();
    [[nodiscard]] bool MailboxBusy() const { return mailboxBusy_; }
    [[nodiscard]] QTableWidget* P2PUploadList() const { return p2pList_; }
    // Shows or hides the P2P uploads tab (the hidden share gesture's flag).
    void SetShowP2PUploads(bool show);
    // The hidden share gesture: toggles the P2P uploads tab; turning it on opens the share window.
    void ShareGesture();
    void UpdateAvailable();
    // The update package arrived: fetch its signature, verify, then install.
    void UpdateReady(const std::string& package);
    // Verifies `signature` for the package and installs it, or tells why not.
    bool InstallUpdate(const std::string& package, const std::string& signature);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // "A" or Ctrl+Space: every row of the list.
    static bool IsSelectAllKey(const QKeyEvent& key);
    void BuildActions();
    void BuildLayout();
    void BuildTray();
    QTableView* MakeList(const QString& name, QAbstractItemModel* model, bool progress);
    void UpdateActionStates();
    void UpdateDetails();
    void ClearDetails();
    void ShowNotice(const QString& title, const QString& text);
    void TaskFinished(const TAppMessage& message);
    // A notice for each task that failed since the last look (RavixMainStatus.cpp).
    void NoticeFailures();
    void StartShutdownCountdown();
    void StopShutdownCountdown();
    void PowerOffNow();
    bool CreateTaskFromText(const std::string& url);
    [[nodiscard]] std::vector<int> SelectedRows(TPage page) const;
    [[nodiscard]] std::vector<std::int64_t> SelectedIds(TPage page) const;
    bool AskDelete(const QString& text, bool& deleteFiles);
    // Runs an action's body; an error is shown in a box instead of ending the program.
    void Guarded(const std::function<void()>& body);
    [[nodiscard]] std::filesystem::path SettingsFile() const;
    // RavixMainWorld.cpp
    void BuildWorld();
    void StopWorld();
    bool HandleWorldMessage(const TAppMessage& message);
    void ShowAccount();
    void SetLoggedOutView();
    // The log-in window, open until the service accepted the log-in or the user gave up.
    void RunLoginWindow();
    void HandleBrowserMail(const std::vector<std::byte>& copy);
    void RefreshP2PUploads();
    // Adds the records to the upload manager, telling per file what failed; true when any was added.
    bool AddUploads(std::vector<TUpTaskParam> records);
    void AddressAnswer(const QByteArray& answer);

    TDM& dm_;
    TPowerOff& powerOff_;
    TShell& shell_;
    TMainFormOptions options_;
    TMainFormHooks hooks_;
    TTaskActions actions_;
    TPage page_ = TPage::Downloading;

    std::unique_ptr<TDownListModel> downModel_;
    std::unique_ptr<TUpListModel> upModel_;
    std::unique_ptr<THistoryModel> downHistory_;
    std::unique_ptr<THistoryModel> upHistory_;
    std::unique_ptr<THistoryModel> recycled_;

    QTreeWidget* tree_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QTableView* downList_ = nullptr;
    QTableView* upList_ = nullptr;
    QTableView* downHisList_ = nullptr;
    QTableView* upHisList_ = nullptr;
    QTableView* recycledList_ = nullptr;
    QTabWidget* details_ = nullptr;
    QLabel* infoText_ = nullptr;
    QLabel* infoIcon_ = nullptr;
    TfrmBlockFlash* blockFlash_ = nullptr;
    QTableWidget* sourceList_ = nullptr;
    QLabel* stateUserType_ = nullptr;
    QLabel* stateNetwork_ = nullptr;

    QAction* actNewTask_ = nullptr;
    QAction* actAddUpTask_ = nullptr;
    QAction* actStartTask_ = nullptr;
    QAction* actStopTask_ = nullptr;
    QAction* actDeleteTask_ = nullptr;
    QAction* actOpenFolder_ = nullptr;
    QAction* actOpenFile_ = nullptr;
    QAction* actShutdown_ = nullptr;
    QAction* actRestore_ = nullptr;
    QAction* actClearRecycled_ = nullptr;
    QAction* actCopyLink_ = nullptr;
    QAction* actFileInfo_ = nullptr;
    QAction* actStartAll_ = nullptr;
    QAction* actStopAll_ = nullptr;
    QAction* actImport_ = nullptr;
    QAction* actWatchClipboard_ = nullptr;
    QAction* actShowHide_ = nullptr;
    QAction* actExit_ = nullptr;
    QAction* actShowFlowWindow_ = nullptr;
    QAction* actOptions_ = nullptr;
    QAction* actAbout_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    std::unique_ptr<TFlowWindow> flow_;

    // The lists and the fitting of their columns.
    std::vector<std::pair<QTableView*, std::vector<TColumnFit>>> columnFits_;
    QTimer* refreshTimer_ = nullptr;
    QTimer* messageTimer_ = nullptr;
    QTimer* shutdownTimer_ = nullptr;
    QMessageBox* shutdownBox_ = nullptr;
    int shutdownLeft_ = 0;
    QSystemTrayIcon* tray_ = nullptr;

    std::string seenClipboardTexts_;
    bool watchingClipboard_ = false;
    bool quitWithoutQuestions_ = false;
    bool exitChosen_ = false;
    bool firstMinimise_ = true;
    QString lastNotice_;
    // The tasks seen failed at the last look; only compared, never followed.
    std::vector<const TDownTask*> failedTasks_;

    // RavixMainWorld.cpp
    QAction* actLogin_ = nullptr;
    QAction* actSwitchUser_ = nullptr;
    QLabel* lblLogin_ = nullptr;
    QLabel* lblUserName_ = nullptr;
    QLabel* lblScore_ = nullptr;
    QLabel* lblLevel_ = nullptr;
    QString loginTextBefore_;
    // The account of the running log-in from the window, saved once it succeeds.
    std::optional<TAccountLogin> pendingLogin_;
    bool loginAsking_ = false;
    TfrmLogin* loginWindow_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    QTimer* netStateTimer_ = nullptr;
    int lookups_ = 0;
    bool mailboxBusy_ = false;
    QTableWidget* p2pList_ = nullptr;
    bool quittingForUpdate_ = false;
};

} // namespace ravix::ui
