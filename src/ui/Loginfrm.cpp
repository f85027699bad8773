/*
 * Builds the log-in dialog from the saved accounts and fills the password and check boxes from
 * whichever account is shown. Commit either accepts at once, when no Submit handler is set, or
 * passes Value() to Submit and locks the fields until Answered reports the outcome. waiting_ is
 * the shared state: Commit ignores presses while it is set, and Answered ignores any answer that
 * arrives while it is clear. SetServiceUrl can be called again at any time to rebuild the link
 * line.
 */
#include "ui/Loginfrm.h"

#include "ui/UiText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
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
    // Editable, so an account that was never saved can be typed; AccountChanged then finds no
    // entry and clears the password and both boxes.
    account_->setEditable(true);
    password_ = new QLineEdit;
    password_->setObjectName(QStringLiteral("edtPassword"));
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(QStringLiteral("记住密码"));
    remember_->setObjectName(QStringLiteral("cbRemember"));
    autoLogin_ = new QCheckBox(QStringLiteral("自动登陆"));
    autoLogin_->setObjectName(QStringLiteral("cbAutoLogin"));
    // Auto log-in needs a remembered password, so ticking it also ticks remember_; unticking
    // either box leaves the other as it is.
    connect(autoLogin_, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            remember_->setChecked(true);
        }
    });
    connect(account_, &QComboBox::currentTextChanged, this, &TfrmLogin::AccountChanged);

    // The last saved account comes first.
    std::vector<std::string> names = accounts_.Names();
    // The newest saved account moves to the top. For example, Names() giving a, b, c fills the
    // combo as c, b, a, and c is selected.
    std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
        account_->addItem(Q(name));
    }
    if (!names.empty()) {
        account_->setCurrentIndex(0);
        // Called directly because after the first addItem the index may already be 0, in which
        // case setCurrentIndex(0) need not emit currentTextChanged.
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
    commit_ = buttons->addButton(QStringLiteral("登陆"), QDialogButtonBox::AcceptRole);
    commit_->setObjectName(QStringLiteral("btnLogin"));
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    commit_->setDefault(true);
    // The accept role leads to Commit rather than accept(), so the dialog only closes under
    // Commit's checks.
    connect(buttons, &QDialogButtonBox::accepted, this, &TfrmLogin::Commit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    links_ = new QLabel;
    links_->setObjectName(QStringLiteral("lblLinks"));
    links_->setTextFormat(Qt::RichText);
    links_->setWordWrap(true);
    // The reserved href "options" runs OpenServiceSettings when it is set; any other href is
    // handed to the desktop as a URL.
    connect(links_, &QLabel::linkActivated, this, [this](const QString& link) {
        if (link == QStringLiteral("options")) {
            if (OpenServiceSettings) {
                OpenServiceSettings();
            }
        } else {
            QDesktopServices::openUrl(QUrl(link));
        }
    });
    layout->addWidget(links_);
    layout->addWidget(buttons);
    // This must run after links_ exists, because SetServiceUrl writes into it.
    SetServiceUrl(serviceUrl);
    setMinimumWidth(320);
}

void TfrmLogin::SetServiceUrl(const std::string& serviceUrl) {
    if (serviceUrl.empty()) {
        // Nowhere to log in yet: the way to say where the service is.
        links_->setText(QStringLiteral("还没有设置服务地址。<a href=\"options\">设置服务地址...</a>"));
        return;
    }
    const QString base = Q(serviceUrl).toHtmlEscaped();
    links_->setText(QStringLiteral("<a href=\"%1/?action=register\">注册新帐号</a>&nbsp;&nbsp;"
                                   "<a href=\"%1/?action=getpassword\">取回密码</a>")
                        .arg(base));
}

void TfrmLogin::Commit() {
    // Repeat presses while waiting, an account of only blanks and an empty password are all
    // dropped without any message.
    if (waiting_ || account_->currentText().trimmed().isEmpty() || password_->text().isEmpty()) {
        return;
    }
    // With no Submit handler the dialog just closes, and the caller reads Value().
    if (!Submit) {
        accept();
        return;
    }
    // Waiting is set before Submit runs, so an Answered call made from inside Submit still finds
    // waiting_ true and is not ignored.
    SetWaiting(true);
    // A start that fails unlocks the fields so the user can press again.
    if (!Submit(Value())) {
        SetWaiting(false);
    }
}

void TfrmLogin::SetWaiting(bool waiting) {
    waiting_ = waiting;
    commit_->setEnabled(!waiting);
    commit_->setText(waiting ? QStringLiteral("正在登陆...") : QStringLiteral("登陆"));
    for (QWidget* field : std::initializer_list<QWidget*>{account_, password_, remember_, autoLogin_}) {
        field->setEnabled(!waiting);
    }
}

void TfrmLogin::Answered(bool accepted, const QString& message) {
    // An answer that arrives without a pending log-in, or a second answer to the same log-in, is
    // ignored.
    if (!waiting_) {
        return;
    }
    SetWaiting(false);
    if (accepted) {
        accept();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), message, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("boxLoginRefused"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* again = box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box->setDefaultButton(again);
    // The 确定 button sends focus back to the password with its text selected, so typing replaces
    // it; any other way of closing the box rejects the whole dialog.
    connect(box, &QMessageBox::finished, this, [this, box, again] {
        if (box->clickedButton() != again) {
            reject();
            return;
        }
        password_->setFocus();
        password_->selectAll();
    });
    // Not exec(): the answer arrives inside the main window's message handling.
    box->open();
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
    // The account name is trimmed, but the password is kept exactly as typed, blanks included.
    value.Account = S(account_->currentText().trimmed());
    value.Password = S(password_->text());
    value.Remember = remember_->isChecked();
    value.AutoLogin = autoLogin_->isChecked();
    return value;
}

} // namespace ravix::ui
