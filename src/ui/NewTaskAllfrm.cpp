#include "ui/NewTaskAllfrm.h"

#include "app/AppMessages.h"
#include "app/CreateDownTask.h"
#include "app/DataModulefrm.h"
#include "core/AsciiText.h"
#include "sources/RegexFunc.h"
#include "ui/NewTaskfrm.h"
#include "ui/UiText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cctype>

namespace ravix::ui {
namespace {

constexpr const char* kAddressPattern = R"((\S)*://(\S)*(:\d+)?/(\W)??(\S)*)";
// The type groups: an extension belongs when it occurs whole in the group's list.
constexpr std::array<const char*, 3> kGroups = {
    ".bmp;.gif;.jpeg;.jpg;.png;",
    ".mp3;.aac;.wav;.wma;.cda;.flac;.m4a;.mid;.mka;.mp2;.mpa;.mpc;.ape;.ofr;.ogg;.ra;.wv;.tta;.ac3;.dts;",
    ".avi;.asf;.wmv;.avs;.flv;.mkv;.mov;.3gp;.mp4;.mpg;.mpeg;.dat;.ogm;.vob;.rm;.rmvb;.ts;.tp;.ifo;.nsv;"};

bool InGroup(const std::string& extension, const char* group) {
    const std::string text = ";" + std::string(group);
    return !extension.empty() && text.find(";" + extension + ";") != std::string::npos;
}

// The path part of an address: after the authority, before the query.
std::string PathPart(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) {
        return {};
    }
    return url.substr(slash, url.find('?', slash) - slash);
}

} // namespace

bool IsBatchAddress(const std::string& url) {
    std::string match;
    return RegexFirstMatch(url, kAddressPattern, true, match) && match == url;
}

TNewTaskAllForm::TNewTaskAllForm(TDM& dm, QStringList links, TBatchEnv env, QWidget* parent)
    : QDialog(parent), dm_(dm), links_(std::move(links)), env_(std::move(env)) {
    setObjectName(QStringLiteral("NewTaskAllForm"));
    setWindowTitle(QStringLiteral("批量下载"));
    resize(435, 569);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(new QLabel(QStringLiteral("文件类型过滤:"), this));
    auto* radios = new QHBoxLayout();
    groups_ = new QButtonGroup(this);
    const std::array<const char*, 5> names = {"全部", "图片", "音频", "视频", "自定义"};
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        auto* radio = new QRadioButton(QString::fromUtf8(names[static_cast<std::size_t>(i)]), this);
        radio->setObjectName(QStringLiteral("rbGroup%1").arg(i));
        groups_->addButton(radio, i);
        radios->addWidget(radio);
    }
    groups_->button(0)->setChecked(true);
    outer->addLayout(radios);
    lvExt_ = new QListWidget(this);
    lvExt_->setObjectName(QStringLiteral("lvExt"));
    lvExt_->setFlow(QListView::LeftToRight);
    lvExt_->setWrapping(true);
    lvExt_->setMaximumHeight(70);
    outer->addWidget(lvExt_);
    outer->addWidget(new QLabel(QStringLiteral("通过关键字过滤:"), this));
    edtFilter_ = new QLineEdit(this);
    edtFilter_->setObjectName(QStringLiteral("edtFilter"));
    outer->addWidget(edtFilter_);
    outer->addWidget(new QLabel(QStringLiteral("选择下载的文件:"), this));
    lvFile_ = new QTreeWidget(this);
    lvFile_->setObjectName(QStringLiteral("lvFile"));
    lvFile_->setRootIsDecorated(false);
    lvFile_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvFile_->setHeaderLabels({QStringLiteral("文件"), QStringLiteral("类型"), QStringLiteral("URL")});
    lvFile_->header()->resizeSection(0, 160);
    lvFile_->header()->resizeSection(1, 60);
    outer->addWidget(lvFile_, 1);
    auto* linksRow = new QHBoxLayout();
    auto link = [this, linksRow](const char* text, const char* name) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromUtf8(name));
        b->setFlat(true);
        linksRow->addWidget(b);
        return b;
    };
    connect(link("全选", "btnSelectAll"), &QPushButton::clicked, this, &TNewTaskAllForm::SelectAll);
    connect(link("反选", "btnInvert"), &QPushButton::clicked, this, &TNewTaskAllForm::InvertSelection);
    connect(link("选择高亮", "btnHighlighted"), &QPushButton::clicked, this,
            &TNewTaskAllForm::CheckHighlighted);
    linksRow->addStretch();
    lblTotal_ = new QLabel(this);
    lblTotal_->setObjectName(QStringLiteral("lblTotal"));
    linksRow->addWidget(lblTotal_);
    outer->addLayout(linksRow);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* download = new QPushButton(QStringLiteral("下载"), this);
    download->setObjectName(QStringLiteral("btnDownload"));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(download);
    buttons->addWidget(cancel);
    outer->addLayout(buttons);

    Fill();
    FillExtensions();
    connect(groups_, &QButtonGroup::idClicked, this, &TNewTaskAllForm::ChooseGroup);
    connect(lvExt_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (!updating_) {
            SetExtensionChecked(item->text(), item->checkState() == Qt::Checked);
        }
    });
    connect(edtFilter_, &QLineEdit::textChanged, this, &TNewTaskAllForm::SetKeyword);
    connect(lvFile_, &QTreeWidget::itemChanged, this, [this] { RowsChanged(); });
    connect(download, &QPushButton::clicked, this, [this] {
        hide();
        Download();
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &TNewTaskAllForm::reject);
    RowsChanged();
}

void TNewTaskAllForm::Fill() {
    const QSignalBlocker block(lvFile_);
    for (qsizetype i = 1; i < links_.size(); i += 2) {
        const std::string url = S(links_[i].trimmed());
        const std::string text = i + 1 < links_.size() ? S(links_[i + 1].trimmed()) : std::string();
        if (url.empty()) {
            continue;
        }
        std::string derived = DeriveFileName(url);
        if (derived.empty() && FileExtension(PathPart(url)).empty()) {
            derived = "index.html";
        }
        std::string shown = !FileExtension(text).empty() ? CleanFileName(text) : derived;
        if (shown.empty() || !IsBatchAddress(url) || added_.find(url + ";") != std::string::npos) {
            continue;
        }
        std::string type = LowerAsciiText(FileExtension(shown));
        if (type.empty()) {
            type = LowerAsciiText(FileExtension(derived));
        }
        auto* item = new QTreeWidgetItem(lvFile_);
        item->setCheckState(0, Qt::Checked);
        item->setText(0, Q(shown));
        item->setText(1, Q(type));
        item->setText(2, Q(url));
        added_ += url + ";";
    }
}

void TNewTaskAllForm::FillExtensions() {
    updating_ = true;
    QStringList types;
    for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
        const QString type = lvFile_->topLevelItem(i)->text(1);
        if (!type.isEmpty() && !types.contains(type)) {
            types.append(type);
        }
    }
    for (const QString& type : types) {
        auto* item = new QListWidgetItem(type, lvExt_);
        item->setCheckState(Qt::Checked);
    }
    updating_ = false;
}

void TNewTaskAllForm::SetExtensionChecked(const QString& extension, bool checked) {
    {
        const QSignalBlocker block(lvFile_);
        for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = lvFile_->topLevelItem(i);
            if (row->text(1) == extension) {
                row->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
            }
        }
    }
    updating_ = true;
    for (QListWidgetItem* item : lvExt_->findItems(extension, Qt::MatchExactly)) {
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    updating_ = false;
    if (CheckedCount() == lvFile_->topLevelItemCount()) {
        groups_->button(0)->setChecked(true);
    }
    RowsChanged();
}

void TNewTaskAllForm::ChooseGroup(int group) {
    groups_->button(group)->setChecked(true);
    for (int i = 0; i < lvExt_->count(); ++i) {
        const QString extension = lvExt_->item(i)->text();
        bool on = group == 0;
        if (group >= 1 && group <= 3) {
            on = InGroup(S(extension), kGroups[static_cast<std::size_t>(group - 1)]);
        }
        SetExtensionChecked(extension, on);
    }
    groups_->button(group)->setChecked(true);
}

void TNewTaskAllForm::SetKeyword(const QString& keyword) {
    const QString trimmed = keyword.trimmed();
    {
        const QSignalBlocker block(lvFile_);
        for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = lvFile_->topLevelItem(i);
            const bool on = trimmed.isEmpty() || row->text(2).contains(trimmed, Qt::CaseSensitive);
            row->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
    }
    RowsChanged();
}

void TNewTaskAllForm::SelectAll() {
    SetKeyword({});
}

void TNewTaskAllForm::InvertSelection() {
    {
        const QSignalBlocker block(lvFile_);
        for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = lvFile_->topLevelItem(i);
            row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    }
    RowsChanged();
}

void TNewTaskAllForm::CheckHighlighted() {
    {
        const QSignalBlocker block(lvFile_);
        for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = lvFile_->topLevelItem(i);
            row->setCheckState(0, row->isSelected() ? Qt::Checked : Qt::Unchecked);
        }
    }
    RowsChanged();
}

int TNewTaskAllForm::CheckedCount() const {
    int count = 0;
    for (int i = 0; i < lvFile_->topLevelItemCount(); ++i) {
        count += lvFile_->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    }
    return count;
}

void TNewTaskAllForm::RowsChanged() {
    lblTotal_->setText(QStringLiteral("共%1个文件").arg(CheckedCount()));
}

int TNewTaskAllForm::Download() {
    BatchCancelled() = false;
    bool sameSettings = false;
    int added = 0;
    const std::string page = links_.isEmpty() ? std::string() : S(links_.front().trimmed());
    for (int i = 0; i < lvFile_->topLevelItemCount() && !BatchCancelled(); ++i) {
        const QTreeWidgetItem* row = lvFile_->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) {
            continue;
        }
        TDownTaskParam param;
        param.SourceUrl = S(row->text(2));
        param.FileName = S(row->text(0));
        param.RefererUrl = page;
        if (!dm_.CreateDownTask(param, !sameSettings, true)) {
            continue;
        }
        ++added;
        AppMessages().Post(WM_SHOW_PAGE, 1, 0);
        if (!sameSettings) {
            sameSettings = env_.AskSameSettings ? env_.AskSameSettings() : [this] {
                QMessageBox box(QMessageBox::Question, windowTitle(), QStringLiteral("是否使用相同配置？"),
                                QMessageBox::NoButton, this);
                QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
                box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
                box.setCheckBox(new QCheckBox(QStringLiteral("不再弹出此对话框"), &box));
                box.exec();
                return box.clickedButton() == ok;
            }();
        }
    }
    return added;
}

bool ShowBatchDialog(TDM& dm, const QStringList& links, QWidget* parent) {
    TNewTaskAllForm form(dm, links, {}, parent);
    return form.exec() == QDialog::Accepted;
}

} // namespace ravix::ui
