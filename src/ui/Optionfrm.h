#pragma once

// The options dialog: the settings of Syscfg.ini, the start with the desktop,
// the ravix:// handler and the proxy choice of Proxy.ini, on pages chosen from a
// list. OK and Apply save, apply to the engine at once and tell the main window.

#include "ui/AddEditProxyfrm.h"

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

namespace ravix {
class TDM;
}

namespace ravix::ui {

enum class TOptionPage : int { General = 0, Network, Update, Proxy, Messages, Cache, Service, Count };

// "HOST" or "HOST:PORT" of the registration server; false for anything else.
bool ParseServiceAddress(const QString& text, std::string& host, std::uint16_t& port);

struct TOptionEnv {
    TProxyDialogEnv Proxy;
    // The folder picker (title, start folder); an empty answer changes nothing.
    std::function<QString(const QString&, const QString&)> ChooseFolder;
    // Runs the proxy manager (tests drive it); unset: shown modally.
    std::function<void(class TProxyManagerForm&)> OnProxyManager;
};

TOptionEnv OptionEnvFor(TDM& dm);

class TOptionForm final : public QDialog {
    Q_OBJECT
public:
    TOptionForm(TDM& dm, TOptionEnv env, QWidget* parent = nullptr);

    void SelectPage(int page);
    [[nodiscard]] int CurrentPage() const;
    // Saves; false (nothing further saved) when the download folder cannot be made.
    bool Save();
    void Apply();
    void Confirm();
    void Browse();
    void OpenProxyManager();
    void LoadProxyPage();

private:
    QWidget* BuildGeneralPage();
    QWidget* BuildNetworkPage();
    QWidget* BuildUpdatePage();
    QWidget* BuildProxyPage();
    QWidget* BuildMessagesPage();
    QWidget* BuildCachePage();
    QWidget* BuildServicePage();
    void Load();
    void WatchChanges();
    void Changed();
    void UpdateProxyControls();
    void ShowMessage(const QString& text, const QString& caption);
    void RevertUnparsedFields();

    TDM& dm_;
    TOptionEnv env_;
    bool loading_ = false;

    QListWidget* lbPages_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QGroupBox* pageBox_ = nullptr;
    QPushButton* btnApply_ = nullptr;
    QLabel* lblHint_ = nullptr;

    QCheckBox* cbAutoStart_ = nullptr;
    QCheckBox* cbWatchClipboard_ = nullptr;
    QCheckBox* cbShowFlowWind_ = nullptr;
    QCheckBox* cbUrlHandler_ = nullptr;
    QButtonGroup* minType_ = nullptr;
    QButtonGroup* closeType_ = nullptr;
    QLineEdit* edtDownDir_ = nullptr;

    QSpinBox* seMaxDownSpeed_ = nullptr;
    QSpinBox* seMaxUpSpeed_ = nullptr;
    QSpinBox* seDownTaskNum_ = nullptr;
    QSpinBox* seUpTaskNum_ = nullptr;
    QCheckBox* cbAutoStartDown_ = nullptr;
    QSpinBox* seUdpPort_ = nullptr;

    QButtonGroup* updateType_ = nullptr;

    QButtonGroup* proxyOption_ = nullptr;
    QPushButton* btnProxyManager_ = nullptr;
    QComboBox* cbServerConn_ = nullptr;
    QComboBox* cbHttpConn_ = nullptr;
    QComboBox* cbFtpConn_ = nullptr;

    QCheckBox* cbExitDownloading_ = nullptr;
    QCheckBox* cbDeleteHint_ = nullptr;
    QCheckBox* cbShowBall_ = nullptr;

    QSpinBox* seCacheSize_ = nullptr;

    QLineEdit* edtWebApi_ = nullptr;
    QLineEdit* edtService_ = nullptr;
};

// Opens the options dialog on `page` (the first page when out of range), or brings the open one forward.
void ShowOptions(TDM& dm, int page, QWidget* parent);

} // namespace ravix::ui
