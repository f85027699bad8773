/*
 * Shows one task's properties in a dialog with a general page and a download-statistics page,
 * refreshed once a second. The dialog keeps only the task's address. At each refresh it looks that
 * address up in the manager's list under the list lock, and reads the task only when found. When
 * the lookup fails, the timer closes the dialog. Each statistics label has its caption as object
 * name, which is how RefreshInfo finds it again.
 */
#include "ui/FileInfofrm.h"

#include "engine/TaskManager.h"
#include "platform/Shell.h"
#include "platform/Ticks.h"
#include "sources/FormatFunc.h"
#include "ui/TaskModels.h"
#include "ui/UiText.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <mutex>

namespace ravix::ui {

namespace {

// The "下载" page's captions, in the order of the labels they name.
constexpr std::array<const char*, 18> kDownloadCaptions = {
    "平均下载速度：", "开始下载时间：", "已用时间：", "估计剩余时间：", "已下载大小：",    "顺序下载大小：",
    "文件块数目：",   "请求块：",       "接收块：",   "重复块：",       "搜索次数：",      "源总数：",
    "超时源：",       "无效文件：",     "通道满：",   "有效源：",       "HashToUrl次数：", "UrlToHash次数："};

} // namespace

TdlgFileInfo::TdlgFileInfo(TTaskManager& manager, const TDownTask* task, TShell& shell, QWidget* parent)
    : QDialog(parent), manager_(manager), task_(task), shell_(shell), timer_(new QTimer(this)),
      icon_(new QLabel), name_(new QLabel), type_(new QLabel), size_(new QLabel), dest_(new QLineEdit),
      temp_(new QLineEdit) {
    setWindowTitle(QStringLiteral("属性"));
    // Any close, including the timer's close once the task has gone, also deletes the dialog.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* tabs = new QTabWidget;

    auto* general = new QWidget;
    auto* generalLayout = new QFormLayout(general);
    auto* head = new QHBoxLayout;
    icon_->setFixedSize(32, 32);
    head->addWidget(icon_);
    head->addWidget(name_, 1);
    generalLayout->addRow(head);
    generalLayout->addRow(QStringLiteral("文件类型："), type_);
    generalLayout->addRow(QStringLiteral("文件大小："), size_);
    dest_->setReadOnly(true);
    temp_->setReadOnly(true);
    generalLayout->addRow(QStringLiteral("目标文件名："), dest_);
    generalLayout->addRow(QStringLiteral("临时文件名："), temp_);
    auto* openFolder = new QPushButton(QStringLiteral("打开目录"));
    generalLayout->addRow(QString(), openFolder);
    connect(openFolder, &QPushButton::clicked, this, [this] { OpenFolder(); });
    tabs->addTab(general, QStringLiteral("常规"));

    auto* download = new QWidget;
    auto* downloadLayout = new QFormLayout(download);
    downloadLayout->setVerticalSpacing(2);
    for (const char* caption : kDownloadCaptions) {
        auto* value = new QLabel;
        // The caption doubles as the label's object name; ValueLabel finds it by that name, so set
        // skips any caption not in kDownloadCaptions.
        value->setObjectName(QString::fromUtf8(caption));
        downloadLayout->addRow(QString::fromUtf8(caption), value);
    }
    tabs->addTab(download, QStringLiteral("下载"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    auto* close = new QPushButton(QStringLiteral("关闭"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);

    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (!RefreshInfo()) {
            this->close();
        }
    });
    // Fills the pages before the first show; the result is ignored because closing is left to the
    // timer, which only starts in showEvent.
    RefreshInfo();
}

QLabel* TdlgFileInfo::ValueLabel(const QString& caption) const {
    return findChild<QLabel*>(caption);
}

QString TdlgFileInfo::DestFileText() const {
    return dest_->text();
}

QString TdlgFileInfo::TempFileText() const {
    return temp_->text();
}

QString TdlgFileInfo::SizeText() const {
    return size_->text();
}

void TdlgFileInfo::showEvent(QShowEvent* event) {
    // Starts the one-second refresh and fills the pages again at once, so the values are current
    // when the dialog appears.
    timer_->start();
    RefreshInfo();
    QDialog::showEvent(event);
}

bool TdlgFileInfo::RefreshInfo() {
    // Held for the whole refresh so the task cannot leave the list while it is read; the task lock
    // taken below nests inside it.
    const std::lock_guard listLock(manager_.TaskListLock());
    TDownTask* task = nullptr;
    for (int i = 0, count = manager_.TaskCount(); i < count; ++i) {
        // Matched by address only, so task_ is never dereferenced unless the list still holds it.
        if (manager_.GetTask(i) == task_) {
            task = manager_.GetTask(i);
            break;
        }
    }
    if (task == nullptr) {
        return false;
    }
    const TDownTaskParam param = task->Param();
    const TDownTaskCounters counters = task->Counters();
    // With no file name set, the last part of the destination path is shown and used for the icon
    // and type.
    const std::string name = param.FileName.empty() ? FileNamePart(param.DestFileName) : param.FileName;
    name_->setText(Q(name));
    icon_->setPixmap(FileTypeIcon(name).pixmap(32, 32));
    type_->setText(FileTypeName(name));
    size_->setText(Q(SizeWithBytesText(param.FileSize)));
    dest_->setText(Q(param.DestFileName));
    temp_->setText(Q(param.TempFileName));
    completed_ = task->State() == TTaskState::Completed;

    auto set = [this](const char* caption, const std::string& value) {
        if (QLabel* label = ValueLabel(QString::fromUtf8(caption))) {
            label->setText(Q(value));
        }
    };
    auto count = [](std::int64_t value) { return std::to_string(value); };
    set("平均下载速度：", FormatSpeed(task->AvgSpeed()));
    set("开始下载时间：", HistoryTimeText(task->CreateTime()));
    const std::uint32_t startTick = task->StartTick();
    if (startTick == 0) {
        set("已用时间：", "00:00");
        set("估计剩余时间：", "00:00");
    } else {
        // A finished task keeps the time it took.
        if (!completed_ || lastUseTime_.empty()) {
            // Unsigned 32-bit subtraction stays right across a tick counter wrap: a start of
            // 4,294,960,000 and a current tick of 12,704 give 20,000 ms, shown as 20 seconds.
            lastUseTime_ = FormatDuration(static_cast<std::int32_t>((GetTickCount() - startTick) / 1000));
        }
        set("已用时间：", lastUseTime_);
        set("估计剩余时间：", FormatDuration(static_cast<std::int32_t>(task->RemainSeconds())));
    }
    TFileManager& files = task->FileManager();
    std::int64_t contiguous = 0;
    std::int32_t pieces = 0;
    {
        // Piece count and contiguous run are read together under the task lock. The run is
        // multiplied by 1024 and capped at the file size, so 3,000 against a 2,000,000-byte file
        // shows 2,000,000 bytes.
        const std::lock_guard taskLock(task->TaskLock());
        contiguous = files.ContiguousPieces();
        pieces = files.PieceCount();
    }
    set("已下载大小：", FormatSize(task->DownloadedBytes()));
    set("顺序下载大小：", FormatSize(std::min(contiguous * 1024, param.FileSize)));
    set("文件块数目：", count(pieces));
    set("请求块：", "0");
    set("接收块：", count(counters.PiecesReceived));
    set("重复块：", count(counters.DuplicatePieces));
    set("搜索次数：", count(counters.PeerListsReceived));
    set("源总数：", count(static_cast<std::int64_t>(task->PeerSourceCount())));
    set("超时源：", "0");
    set("无效文件：", "0");
    set("通道满：", "0");
    set("有效源：", count(static_cast<std::int64_t>(task->PeerSourceCount())));
    set("HashToUrl次数：", count(counters.ServerListsReceived));
    set("UrlToHash次数：", "0");
    return true;
}

void TdlgFileInfo::OpenFolder() {
    // Uses the destination field for a finished task and the temporary-file field otherwise, both
    // as last written by RefreshInfo.
    const std::filesystem::path file = S(completed_ ? dest_->text() : temp_->text());
    const std::filesystem::path folder = file.parent_path();
    std::error_code ec;
    // The error_code overload turns a missing or unreadable folder into a plain false, so nothing
    // is opened and nothing is thrown.
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
        shell_.OpenDocument(folder);
    }
}

} // namespace ravix::ui
