#pragma once

// The log-in window: the saved accounts of Accounts.ini (the last one first,
// with its password from the secret store and its check boxes), the password,
// "记住密码" and "自动登陆". With `Submit` set, the window stays open while the
// log-in runs: the main window starts it, tells the answer through Answered,
// and saves the account once the service accepted it; a refusal is shown over
// the window, which keeps what was typed. Without `Submit` it only collects
// what the user chose.

#include "upload/LoginThread.h"

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ravix::ui {

struct TAccountLogin {
    std::string Account{};
    std::string Password{};
    bool Remember = false;
    bool AutoLogin = false;
};

class TfrmLogin final : public QDialog {
    Q_OBJECT
public:
    // `serviceUrl`: the service's web address, for the register and password-recovery links
    // (no links when empty).
    TfrmLogin(TAccountsFile accounts, const std::string& serviceUrl, QWidget* parent);

    [[nodiscard]] TAccountLogin Value() const;

    // Starts the log-in with what was typed; false when it could not start.
    std::function<bool(const TAccountLogin&)> Submit;
    // Opens the settings of the service's addresses (the link shown while none is set).
    std::function<void()> OpenServiceSettings;
    // The service's answer to the submitted log-in: accepted closes the
    // window; a refusal shows `message` with 确定 (type again) and 取消 (close).
    void Answered(bool accepted, const QString& message);
    // The service's web address changed (the links follow it).
    void SetServiceUrl(const std::string& serviceUrl);
    [[nodiscard]] bool Waiting() const { return waiting_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The saved password and check boxes of the account typed or chosen.
    void AccountChanged(const QString& text);
    void Commit();
    void SetWaiting(bool waiting);

    TAccountsFile accounts_;
    QComboBox* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QCheckBox* autoLogin_ = nullptr;
    QPushButton* commit_ = nullptr;
    QLabel* links_ = nullptr;
    bool waiting_ = false;
};

} // namespace ravix::ui
