#include "ui/Loginfrm.h"

#include "ui/UiText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace ravix::ui {

TfrmLogin::TfrmLogin(TAccountsFile accounts, const std::string& serviceUrl, QWidget* parent)
    : QDialog(parent), accounts_(std::move(accounts)) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("登陆"));
    account_ = new QComboBox;
    account_->setObjectName(QStringLiteral("cbAccount"));
    account_->setEditable(true);
    password_ = new QLineEdit;
    password_->setObjectName(QStringLiteral("edtPassword"));
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(QStringLiteral("记住密码"));
    remember_->setObjectName(QStringLiteral("cbRemember"));
    autoLogin_ = new QCheckBox(QStringLiteral("自动登陆"));
    autoLogin_->setObjectName(QStringLiteral("cbAutoLogin"));
    connect(autoLogin_, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            remember_->setChecked(true);
        }
    });
    connect(account_, &QComboBox::currentTextChanged, this, &TfrmLogin::AccountChanged);

    // The last saved account comes first.
    std::vector<std::string> names = accounts_.Names();
    std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
        account_->addItem(Q(name));
    }
    if (!names.empty()) {
        account_->setCurrentIndex(0);
        AccountChanged(account_->currentText());
    }

    auto* boxes = new QHBoxLayout;
    boxes->addWidget(remember_);
    boxes->addWidget(autoLogin_);
    boxes->addStretch(1);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("帐号："), account_);
    form->addRow(QStringLiteral("密码："), password_);
    form->addRow(QString(), boxes);
    auto* buttons = new QDialogButtonBox;
    QPushButton* commit = buttons->addButton(QStringLiteral("登陆"), QDialogButtonBox::AcceptRole);
    commit->setObjectName(QStringLiteral("btnLogin"));
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    commit->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!account_->currentText().trimmed().isEmpty() && !password_->text().isEmpty()) {
            accept();
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    if (!serviceUrl.empty()) {
        const QString base = Q(serviceUrl);
        auto* links = new QLabel(QStringLiteral("<a href=\"%1/?action=register\">注册新帐号</a>&nbsp;&nbsp;"
                                                "<a href=\"%1/?action=getpassword\">取回密码</a>")
                                     .arg(base.toHtmlEscaped()));
        links->setObjectName(QStringLiteral("lblLinks"));
        links->setTextFormat(Qt::RichText);
        links->setOpenExternalLinks(true);
        layout->addWidget(links);
    }
    layout->addWidget(buttons);
    setMinimumWidth(300);
}

void TfrmLogin::AccountChanged(const QString& text) {
    const std::optional<TSavedAccount> saved =
        text.trimmed().isEmpty() ? std::nullopt : accounts_.Find(S(text.trimmed()));
    password_->setText(saved ? Q(saved->Password) : QString());
    remember_->setChecked(saved && saved->Remember);
    autoLogin_->setChecked(saved && saved->AutoLogin);
}

void TfrmLogin::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (account_->currentText().trimmed().isEmpty()) {
        account_->setFocus();
    } else {
        password_->setFocus();
    }
}

TAccountLogin TfrmLogin::Value() const {
    TAccountLogin value;
    value.Account = S(account_->currentText().trimmed());
    value.Password = S(password_->text());
    value.Remember = remember_->isChecked();
    value.AutoLogin = autoLogin_->isChecked();
    return value;
}

} // namespace ravix::ui
