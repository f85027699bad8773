/*
 * Shows the proxies stored in the proxy ini file and adds, edits or deletes them. Add and Edit
 * open the add/edit dialog and Delete erases the ini section. After each of these, Reload rebuilds
 * the list from the file, so the list shows what is saved, not what was typed. The user name is
 * read from the file and the password from the proxy server manager. Delete removes both the
 * section and the manager's password under the same name.
 */
#include "ui/ProxyManagerfrm.h"

#include "app/ProxyServerManagerClass.h"
#include "platform/IniFile.h"
#include "ui/UiText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ravix::ui {

TProxyManagerForm::TProxyManagerForm(TProxyServerManager& manager, std::filesystem::path proxyFile,
                                     TProxyDialogEnv env, QWidget* parent)
    : QDialog(parent), manager_(manager), proxyFile_(std::move(proxyFile)), env_(std::move(env)) {
    setObjectName(QStringLiteral("ProxyManagerForm"));
    setWindowTitle(QStringLiteral("代理管理"));
    resize(484, 276);
    auto* row = new QHBoxLayout(this);
    lvProxyList_ = new QTreeWidget(this);
    lvProxyList_->setObjectName(QStringLiteral("lvProxyList"));
    lvProxyList_->setRootIsDecorated(false);
    lvProxyList_->setHeaderLabels(
        {QStringLiteral("名称"), QStringLiteral("服务器"), QStringLiteral("端口"), QStringLiteral("类型")});
    lvProxyList_->header()->resizeSection(0, 100);
    lvProxyList_->header()->resizeSection(1, 105);
    lvProxyList_->header()->resizeSection(2, 50);
    row->addWidget(lvProxyList_);
    auto* column = new QVBoxLayout();
    auto* add = new QPushButton(QStringLiteral("添加"), this);
    add->setObjectName(QStringLiteral("btnAdd"));
    btnEdit_ = new QPushButton(QStringLiteral("修改"), this);
    btnEdit_->setObjectName(QStringLiteral("btnEdit"));
    btnDelete_ = new QPushButton(QStringLiteral("删除"), this);
    btnDelete_->setObjectName(QStringLiteral("btnDelete"));
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    column->addWidget(add);
    column->addWidget(btnEdit_);
    column->addWidget(btnDelete_);
    column->addStretch();
    column->addWidget(close);
    row->addLayout(column);
    connect(add, &QPushButton::clicked, this, &TProxyManagerForm::AddProxy);
    connect(btnEdit_, &QPushButton::clicked, this, &TProxyManagerForm::EditSelected);
    connect(btnDelete_, &QPushButton::clicked, this, &TProxyManagerForm::DeleteSelected);
    connect(close, &QPushButton::clicked, this, &TProxyManagerForm::accept);
    connect(lvProxyList_, &QTreeWidget::itemSelectionChanged, this, &TProxyManagerForm::UpdateButtons);
    connect(lvProxyList_, &QTreeWidget::itemDoubleClicked, this, &TProxyManagerForm::EditSelected);
    // Reload also sets the button states, so it must run after btnEdit_ and btnDelete_ exist.
    Reload();
}

void TProxyManagerForm::Reload() {
    // The list is cleared and refilled, so repeated reloads never duplicate rows.
    lvProxyList_->clear();
    for (const TProxyEntry& entry : LoadProxyEntries(proxyFile_)) {
        auto* item = new QTreeWidgetItem(lvProxyList_);
        item->setText(0, Q(entry.Name));
        item->setText(1, Q(entry.Host));
        item->setText(2, QString::number(entry.Port));
        // Any type other than kProxyTypeSocks5 is labelled as an Http proxy.
        item->setText(3, entry.Type == kProxyTypeSocks5 ? QStringLiteral("Socks5代理")
                                                        : QStringLiteral("Http代理"));
        // The numeric type is kept on column 0, so EditSelected reads it back without parsing the
        // label.
        item->setData(0, Qt::UserRole, entry.Type);
    }
    UpdateButtons();
}

void TProxyManagerForm::UpdateButtons() {
    // Edit and Delete are enabled only when there is a current item and the selection is not
    // empty.
    const bool selected = lvProxyList_->currentItem() != nullptr && !lvProxyList_->selectedItems().isEmpty();
    btnEdit_->setEnabled(selected);
    btnDelete_->setEnabled(selected);
}

void TProxyManagerForm::RunEditDialog(std::optional<TProxyEntry> editing) {
    TFormAddEditProxy dialog(manager_, proxyFile_, std::move(editing), env_, this);
    // OnEditDialog lets a caller drive the dialog instead of a modal exec. Either way the list is
    // reloaded afterwards to pick up what the dialog saved.
    if (OnEditDialog) {
        OnEditDialog(dialog);
    } else {
        dialog.exec();
    }
    Reload();
}

void TProxyManagerForm::AddProxy() {
    RunEditDialog(std::nullopt);
}

void TProxyManagerForm::EditSelected() {
    const QList<QTreeWidgetItem*> selected = lvProxyList_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QTreeWidgetItem* item = selected.front();
    // The row name is the ini section key. The password is not kept in the row, so it is fetched
    // from the manager.
    const std::string name = S(item->text(0));
    const TIniFile ini(proxyFile_);
    TProxyEntry entry;
    entry.Name = name;
    entry.Host = S(item->text(1));
    // The port comes back from the row text; text that is not a number gives 0.
    entry.Port = item->text(2).toInt();
    entry.Type = item->data(0, Qt::UserRole).toInt();
    entry.User = ini.ReadString(name, "UserName", "");
    entry.Password = manager_.ProxyPassword(name);
    RunEditDialog(entry);
}

void TProxyManagerForm::DeleteSelected() {
    const QList<QTreeWidgetItem*> selected = lvProxyList_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QString text = QStringLiteral("确认要删除吗？");
    bool erase = false;
    // When AskOkCancel is set it replaces the message box; the box itself defaults to Cancel.
    if (env_.AskOkCancel) {
        erase = env_.AskOkCancel(text, QStringLiteral("提示"));
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), text,
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Cancel);
        erase = box.exec() == QMessageBox::Ok;
    }
    if (!erase) {
        return;
    }
    const std::string name = S(selected.front()->text(0));
    TIniFile ini(proxyFile_);
    // The section and the password are removed under the same name, then the list is rebuilt from
    // the file.
    ini.EraseSection(name);
    manager_.RemoveProxyPassword(name);
    Reload();
}

} // namespace ravix::ui
