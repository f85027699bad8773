#include "ui/AccountLoginDialog.h"

#include "ui/UiText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ravix::ui {

TAccountLoginDialog::TAccountLoginDialog(const std::vector<std::string>& accounts,
                                         const TAccountLogin& preset, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("dlgAccountLogin"));
    setWindowTitle(QStringLiteral("用户登录"));
    account_ = new QComboBox;
    account_->setEditable(true);
    for (const std::string& name : accounts) {
        account_->addItem(Q(name));
    }
    account_->setCurrentText(Q(preset.Account));
    password_ = new QLineEdit(Q(preset.Password));
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(QStringLiteral("记住密码(&R)"));
    remember_->setChecked(preset.Remember);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("帐号："), account_);
    form->addRow(QStringLiteral("密码："), password_);
    form->addRow(QString(), remember_);
    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(QStringLiteral("登录"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!account_->currentText().trimmed().isEmpty() && !password_->text().isEmpty()) {
            accept();
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(300);
}

TAccountLogin TAccountLoginDialog::Value() const {
    TAccountLogin value;
    value.Account = S(account_->currentText().trimmed());
    value.Password = S(password_->text());
    value.Remember = remember_->isChecked();
    return value;
}

} // namespace ravix::ui
