/*
 * Shows a list of local files to upload and a combo of upload servers, then turns the ticked rows
 * into upload records. The server list is fetched on a TGetServerThread each time the dialog is
 * shown. Its result is posted back to the main thread into ServersFetched, which drops any result
 * whose generation number is no longer current. UpdateRows is the single place that checks rows
 * against the server's size limit, unticks refused files and decides whether OK is enabled. Every
 * step that adds, removes or ticks rows ends by calling it. Records reads the rows and the
 * selected server only after the dialog is accepted.
 */
#include "ui/NewUpTaskfrm.h"

#include "app/DataModulefrm.h"
#include "sources/FileFunc.h"
#include "sources/FormatFunc.h"
#include "sources/NimboDiskOrder.h"
#include "ui/UiText.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ravix::ui {
namespace {

constexpr const char* kTitle = "新建上传任务";
// Each row keeps its byte count as text under this role on column 0, and UpdateRows reads it back
// with toLongLong.
constexpr int kSizeRole = Qt::UserRole;

} // namespace

TNewUpTaskForm::TNewUpTaskForm(TDM& dm, TNewUpTaskEnv env, QWidget* parent)
    : QDialog(parent), dm_(dm), env_(std::move(env)) {
    setObjectName(QStringLiteral("NewUpTaskForm"));
    setWindowTitle(QString::fromUtf8(kTitle));
    resize(520, 360);
    auto* outer = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* add = new QPushButton(QStringLiteral("添加文件"), this);
    add->setObjectName(QStringLiteral("btnAddFile"));
    auto* remove = new QPushButton(QStringLiteral("移除文件"), this);
    remove->setObjectName(QStringLiteral("btnRemoveFile"));
    top->addWidget(add);
    top->addWidget(remove);
    top->addStretch();
    top->addWidget(new QLabel(QStringLiteral("文件上传服务器："), this));
    cbServer_ = new QComboBox(this);
    cbServer_->setObjectName(QStringLiteral("cbServer"));
    cbServer_->addItem(QStringLiteral("临时空间"));
    cbServer_->setMinimumWidth(150);
    top->addWidget(cbServer_);
    outer->addLayout(top);

    lvFiles_ = new QTreeWidget(this);
    lvFiles_->setObjectName(QStringLiteral("lvFiles"));
    lvFiles_->setRootIsDecorated(false);
    lvFiles_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvFiles_->setHeaderLabels({QStringLiteral("选"), QStringLiteral("文件名"), QStringLiteral("大小")});
    lvFiles_->header()->setSectionsClickable(true);
    lvFiles_->header()->resizeSection(0, 30);
    lvFiles_->header()->resizeSection(1, 360);
    outer->addWidget(lvFiles_);

    lblState_ = new QLabel(QStringLiteral("正在获取服务器信息..."), this);
    lblState_->setObjectName(QStringLiteral("lblState"));
    auto* bottom = new QHBoxLayout();
    bottom->addWidget(lblState_, 1);
    btnOK_ = new QPushButton(QStringLiteral("确定"), this);
    btnOK_->setObjectName(QStringLiteral("btnOK"));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    bottom->addWidget(btnOK_);
    bottom->addWidget(cancel);
    outer->addLayout(bottom);

    connect(add, &QPushButton::clicked, this, [this] {
        AddFiles(env_.ChooseFiles ? env_.ChooseFiles()
                                  : QFileDialog::getOpenFileNames(this, QStringLiteral("添加文件")));
    });
    connect(remove, &QPushButton::clicked, this, &TNewUpTaskForm::RemoveFiles);
    connect(lvFiles_->header(), &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == 0) {
            ToggleAll();
        }
    });
    connect(lvFiles_, &QTreeWidget::itemChanged, this, [this] { UpdateRows(); });
    connect(btnOK_, &QPushButton::clicked, this, &TNewUpTaskForm::accept);
    connect(cancel, &QPushButton::clicked, this, &TNewUpTaskForm::reject);
    // There are no files and no server list yet, so this call leaves OK disabled.
    UpdateRows();
}

TNewUpTaskForm::~TNewUpTaskForm() {
    // Bumping the generation first makes any result still queued for this dialog stale before the
    // thread is dropped.
    ++generation_;
    fetch_.reset(); // joins: its done step only posts
}

void TNewUpTaskForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The list is fetched anew on every show, so reopening the dialog also refreshes the servers
    // and the size limit.
    FetchServers();
}

void TNewUpTaskForm::FetchServers() {
    // Each fetch takes a new number, so a slower earlier fetch that finishes later fails the check
    // in ServersFetched and is ignored.
    const std::uint64_t generation = ++generation_;
    fetch_.reset();
    fetch_ = std::make_unique<TGetServerThread>(
        dm_.WebApi(), env_.NetStatusCaption, [this, generation](TGetServerThread& thread) {
            // The list reaches the widgets on the main thread; the destructor joins first.
            QMetaObject::invokeMethod(
                this, [this, generation, servers = thread.Servers()] { ServersFetched(generation, servers); },
                Qt::QueuedConnection);
        });
}

// A Filled result replaces the combo's placeholder with the fetched labels. A Recommended value
// below 0 is clamped to the first entry, for example -1 selects index 0. A Refused or failed
// result leaves servers_ as it was, so after a first failure OK stays disabled.
void TNewUpTaskForm::ServersFetched(std::uint64_t generation, const TUploadServerList& servers) {
    if (generation != generation_) {
        return;
    }
    if (servers.Result == TFtpConfigResult::Filled) {
        servers_ = servers;
        cbServer_->clear();
        for (const std::string& label : servers.Labels) {
            cbServer_->addItem(Q(label));
        }
        cbServer_->setCurrentIndex(std::max(0, servers.Recommended));
        lblState_->setStyleSheet({});
        lblState_->setText(Q(SizeLimitText(servers.SizeLimit)));
    } else if (servers.Result == TFtpConfigResult::Refused) {
        lblState_->setStyleSheet(QStringLiteral("color: red"));
        lblState_->setText(Q(servers.Message));
        if (env_.ShowMessage) {
            env_.ShowMessage(Q(servers.Message), QStringLiteral("系统提示"));
        } else {
            QMessageBox::critical(this, QStringLiteral("系统提示"), Q(servers.Message));
        }
    } else {
        lblState_->setText(QStringLiteral("获取服务器信息失败"));
    }
    // The new size limit may strike out rows that were accepted before.
    UpdateRows();
    emit ServersArrived();
}

void TNewUpTaskForm::AddFiles(const QStringList& paths) {
    // The blocker keeps each setCheckState from emitting itemChanged once per row; UpdateRows runs
    // once at the end instead.
    const QSignalBlocker block(lvFiles_);
    for (const QString& path : paths) {
        // Duplicates are found by exact path text in column 1, so adding the same file twice keeps
        // one row.
        if (!lvFiles_->findItems(path, Qt::MatchExactly, 1).isEmpty()) {
            continue;
        }
        const std::int64_t size = GetFileSizeOrZero(S(path));
        auto* item = new QTreeWidgetItem(lvFiles_);
        item->setCheckState(0, Qt::Checked);
        item->setText(1, path);
        item->setText(2, Q(FormatSize(size)));
        item->setData(0, kSizeRole, QString::number(size));
    }
    UpdateRows();
}

void TNewUpTaskForm::UpdateRows() {
    // Blocking signals is needed because setFont and setCheckState here would emit itemChanged,
    // which calls UpdateRows again.
    const QSignalBlocker block(lvFiles_);
    const std::int64_t limit = servers_ ? servers_->SizeLimit : 0;
    bool tooBig = false;
    for (int i = 0; i < lvFiles_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvFiles_->topLevelItem(i);
        const std::int64_t size = item->data(0, kSizeRole).toString().toLongLong();
        // A row is refused when its size is 0, or when a limit is known and the size exceeds it.
        // For example, with a 100 MB limit a 150 MB file is struck out and unticked. With no
        // server list the limit is 0, so only empty files are refused.
        const bool refused = size == 0 || (limit > 0 && size > limit);
        QFont font = item->font(1);
        font.setStrikeOut(refused);
        for (int column = 1; column <= 2; ++column) {
            item->setFont(column, font);
        }
        if (refused) {
            // A file that cannot go cannot stay ticked.
            item->setCheckState(0, Qt::Unchecked);
            // Only a nonzero size counts as too big, so an empty file alone never shows the limit
            // text.
            tooBig = tooBig || size > 0;
        }
    }
    if (tooBig) {
        lblState_->setText(Q(SizeLimitText(limit)));
    }
    // OK needs at least one row, ticked or not, and a server list that arrived as Filled.
    btnOK_->setEnabled(lvFiles_->topLevelItemCount() > 0 && servers_.has_value());
}

void TNewUpTaskForm::RemoveFiles() {
    bool anyTicked = false;
    for (int i = 0; i < lvFiles_->topLevelItemCount(); ++i) {
        anyTicked = anyTicked || lvFiles_->topLevelItem(i)->checkState(0) == Qt::Checked;
    }
    if (!anyTicked && lvFiles_->selectedItems().isEmpty()) {
        const QString text = QStringLiteral("您没有选择任何文件。");
        if (env_.ShowMessage) {
            env_.ShowMessage(text, windowTitle());
        } else {
            QMessageBox::information(this, windowTitle(), text);
        }
        return;
    }
    // Selected rows go first. The backward loop then takes ticked rows, so removing one does not
    // shift the indices still to be visited.
    qDeleteAll(lvFiles_->selectedItems());
    for (int i = lvFiles_->topLevelItemCount() - 1; i >= 0; --i) {
        if (lvFiles_->topLevelItem(i)->checkState(0) == Qt::Checked) {
            delete lvFiles_->takeTopLevelItem(i);
        }
    }
    UpdateRows();
}

void TNewUpTaskForm::ToggleAll() {
    bool anyTicked = false;
    for (int i = 0; i < lvFiles_->topLevelItemCount(); ++i) {
        anyTicked = anyTicked || lvFiles_->topLevelItem(i)->checkState(0) == Qt::Checked;
    }
    {
        const QSignalBlocker block(lvFiles_);
        for (int i = 0; i < lvFiles_->topLevelItemCount(); ++i) {
            lvFiles_->topLevelItem(i)->setCheckState(0, anyTicked ? Qt::Unchecked : Qt::Checked);
        }
    }
    UpdateRows();
}

// Delete removes only the selected rows, not the ticked ones, and Select All selects every row in
// the list.
void TNewUpTaskForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) {
        qDeleteAll(lvFiles_->selectedItems());
        UpdateRows();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        lvFiles_->selectAll();
        return;
    }
    QDialog::keyPressEvent(event);
}

std::vector<TUpTaskParam> TNewUpTaskForm::Records() const {
    std::vector<TUpTaskParam> records;
    const int at = cbServer_->currentIndex();
    // Before the server list arrives, the combo still holds its placeholder at index 0, so this
    // check is what returns nothing.
    if (!servers_ || at < 0) {
        return records;
    }
    const TFTPConfig& config = servers_->Config;
    const auto index = static_cast<std::size_t>(at);
    // The combo's index is used directly as an index into Addresses and Ports, which relies on
    // ServersFetched filling the combo from Labels in the same order.
    if (index >= config.Addresses.size() || index >= config.Ports.size()) {
        return records;
    }
    for (int i = 0; i < lvFiles_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lvFiles_->topLevelItem(i);
        if (item->checkState(0) != Qt::Checked) {
            continue;
        }
        TUpTaskParam param;
        param.UpType = 1;
        param.LocalPath = S(item->text(1));
        param.RemoteName = std::filesystem::path(param.LocalPath).filename().string();
        // The size is read from disk again here, not taken from the row's stored value.
        param.FileSize = GetFileSizeOrZero(param.LocalPath);
        param.Host = config.Addresses[index];
        param.Port = config.Ports[index];
        param.UserName = config.UserName;
        param.Password = config.Password;
        param.RemoteDir = "upload";
        param.ServerLabel = S(cbServer_->currentText().trimmed());
        param.StatePath = DefaultUpStatePath(param.LocalPath, param.ServerLabel);
        records.push_back(std::move(param));
    }
    return records;
}

// On cancel `records` is left untouched; on OK the records are appended after anything it already
// held.
bool ChooseUploadFiles(TDM& dm, std::vector<TUpTaskParam>& records, const TNewUpTaskEnv& env,
                       QWidget* parent) {
    TNewUpTaskForm form(dm, env, parent);
    if (form.exec() != QDialog::Accepted) {
        return false;
    }
    for (TUpTaskParam& record : form.Records()) {
        records.push_back(std::move(record));
    }
    return true;
}

} // namespace ravix::ui
