#pragma once

// The log-in window: the saved accounts of Accounts.ini (the last one first,
// with its password from the secret store and its check boxes), the password,
// "记住密码" and "自动登陆". It only collects what the user chose; the main
// window starts the log-in thread with it and saves the account once the
// service accepted it.

#include "upload/LoginThread.h"

#include <QDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;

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

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The saved password and check boxes of the account typed or chosen.
    void AccountChanged(const QString& text);

    TAccountsFile accounts_;
    QComboBox* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QCheckBox* autoLogin_ = nullptr;
};

} // namespace ravix::ui
