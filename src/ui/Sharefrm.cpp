/*
 * Builds the share maintenance dialog and the small progress dialog it uses while a folder scan
 * runs. The share table is shown one page of kSharePageSize rows at a time through ShowRange, and
 * a one-second timer keeps the caption and the hash bar current. Examining a file starts a hashing
 * thread that reports progress through a shared atomic and posts its digests back to the main
 * thread with a queued call to CalcFinished. Adding a folder runs a scan thread while a nested
 * event loop polls its TScanProgress and the last-added path every 100 ms. The destructor cancels
 * and joins both threads.
 */
#include "ui/Sharefrm.h"

#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/DiskCacheClass.h"
#include "engine/TaskManager.h"
#include "platform/DateTime.h"
#include "share/ShareFileManagerClass.h"
#include "sources/FormatFunc.h"
#include "sources/UrlLinkClass.h"
#include "ui/UiText.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <array>
#include <cstring>
#include <filesystem>

namespace ravix::ui {
namespace {

// Names for a share record's State, indexed by its value; ShowRange clamps larger values to the
// last entry.
constexpr std::array<const char*, 6> kStateNames = {"sfsCalcHash", "sfsCalcing", "sfsUpServer",
                                                    "sfsUping",    "sfsOK",      "sfsDelete"};
// Labels for AppState's NatType, indexed by its value; WindowCaption clamps any value above 4 to
// the last label.
constexpr std::array<const char*, 5> kNatNames = {"外A", "内A", "内B", "内C", "外B"};

QString IpText(std::uint32_t networkOrder) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &networkOrder, bytes.size());
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

// A zero time means no time and shows as an empty cell rather than a formatted zero date.
QString DateText(TDateTime value) {
    return value == 0 ? QString() : Q(FormatDateTime(value));
}

} // namespace

// --- the progress window ---

TfrmProgress::TfrmProgress(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmProgress"));
    setWindowTitle(QStringLiteral("添加文件到媒体库"));
    setMinimumWidth(380);
    auto* column = new QVBoxLayout(this);
    lblFile_ = new QLabel(QStringLiteral("当前文件:"), this);
    lblFile_->setObjectName(QStringLiteral("lblFile"));
    lblState_ = new QLabel(QStringLiteral("正在扫描中,请稍候...."), this);
    lblState_->setObjectName(QStringLiteral("lblState"));
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("bar"));
    button_ = new QPushButton(QStringLiteral("(&X)取消"), this);
    button_->setObjectName(QStringLiteral("btnCancel"));
    column->addWidget(lblFile_);
    column->addWidget(lblState_);
    column->addWidget(bar_);
    auto* row = new QHBoxLayout();
    row->addStretch();
    row->addWidget(button_);
    column->addLayout(row);
    // Before Finish the button cancels and hides the window; after Finish it only hides it, so
    // Cancelled stays false and AddFolder still reports the result.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (!finished_) {
            cancelled_ = true;
        }
        hide();
    });
}

void TfrmProgress::Show(const TScanProgress& progress, const std::string& current) {
    // The maximum is kept at least 1 because a bar whose minimum and maximum are both 0 shows Qt's
    // busy indicator; with Total 0 the bar shows 0 of 1.
    bar_->setMaximum(static_cast<int>(std::max<std::int64_t>(1, progress.Total.load())));
    // Visited is clamped to Total so the value never passes the maximum, e.g. 120 visited of 100
    // counted shows a full bar.
    bar_->setValue(static_cast<int>(std::min(progress.Visited.load(), progress.Total.load())));
    lblFile_->setText(QStringLiteral("当前文件: ") + Q(current));
    // The count shown is of files added to the share, not of files visited.
    lblState_->setText(QStringLiteral("已扫描文件数: %1").arg(progress.Added.load()));
}

// Once finished, the button only closes the window, and the bar is filled whatever the counts
// were.
void TfrmProgress::Finish(std::int64_t added) {
    finished_ = true;
    button_->setText(QStringLiteral("(&X)关闭"));
    bar_->setValue(bar_->maximum());
    lblFile_->setText(QStringLiteral("共扫描文件数: %1").arg(added));
    lblState_->setText(QStringLiteral("扫描完毕"));
}

// --- the share window ---

TShareForm::TShareForm(TDM& dm, TShareFilesManager& shares, TShareEnv env, QWidget* parent)
    : QDialog(parent), dm_(dm), shares_(shares), env_(std::move(env)) {
    setObjectName(QStringLiteral("ShareForm"));
    resize(760, 560);
    auto* outer = new QVBoxLayout(this);

    auto* fileRow = new QHBoxLayout();
    fileRow->addWidget(new QLabel(QStringLiteral("文件位置："), this));
    edtFilePath_ = new QLineEdit(this);
    edtFilePath_->setObjectName(QStringLiteral("edtFilePath"));
    fileRow->addWidget(edtFilePath_, 1);
    auto* open = new QPushButton(QStringLiteral("打开..."), this);
    open->setObjectName(QStringLiteral("btnOpenFile"));
    fileRow->addWidget(open);
    outer->addLayout(fileRow);

    auto* calcRow = new QHBoxLayout();
    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    calcRow->addWidget(progressBar1_, 1);
    btnStopCalcHash_ = new QPushButton(QStringLiteral("停止计算"), this);
    btnStopCalcHash_->setObjectName(QStringLiteral("btnStopCalcHash"));
    btnStopCalcHash_->setEnabled(false);
    calcRow->addWidget(btnStopCalcHash_);
    outer->addLayout(calcRow);

    auto* form = new QFormLayout();
    auto field = [this, form](const char* label, const char* name) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromUtf8(name));
        // Only the size and hash fields stay editable, so a known hash and size can be typed in
        // and AddExaminedFile passes them on.
        edit->setReadOnly(std::strcmp(name, "edtFileHash") != 0 && std::strcmp(name, "edtFileSize") != 0);
        form->addRow(QString::fromUtf8(label), edit);
        return edit;
    };
    edtFileName_ = field("文件名：", "edtFileName");
    edtFileSize_ = field("文件大小：", "edtFileSize");
    edtFileHash_ = field("文件Hash：", "edtFileHash");
    edtWebHash_ = field("WebHash：", "edtWebHash");
    edtP2PLink_ = field("UrlLink：", "edtP2PLink");
    outer->addLayout(form);

    auto* actions = new QHBoxLayout();
    auto button = [this, actions](const char* text, const char* name) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromUtf8(name));
        actions->addWidget(b);
        return b;
    };
    QPushButton* add = button("增加共享文件", "btnAddShareFile");
    QPushButton* remove = button("删除共享文件", "Button1");
    QPushButton* addDir = button("增加共享目录", "btnAddShareDir");
    QPushButton* read = button("读取共享列表", "btnReadShareList");
    actions->addStretch();
    outer->addLayout(actions);

    groupBox1_ = new QGroupBox(QStringLiteral("共享列表"), this);
    groupBox1_->setObjectName(QStringLiteral("GroupBox1"));
    auto* groupColumn = new QVBoxLayout(groupBox1_);
    listView1_ = new QTreeWidget(groupBox1_);
    listView1_->setObjectName(QStringLiteral("ListView1"));
    listView1_->setRootIsDecorated(false);
    listView1_->setHeaderLabels({QStringLiteral("文件名"), QStringLiteral("文件大小"),
                                 QStringLiteral("文件Hash"), QStringLiteral("拥有者数"),
                                 QStringLiteral("时间戳"), QStringLiteral("最后修改时间"),
                                 QStringLiteral("共享状态")});
    listView1_->header()->resizeSection(0, 200);
    groupColumn->addWidget(listView1_);
    auto* pages = new QHBoxLayout();
    const std::array<const char*, 6> navTexts = {"第一页",   "上一页",   "下一页",
                                                 "最后一页", "显示全部", "转到指定页"};
    // The loop index is both the object name suffix and the tag handed to Navigate, so the order
    // of navTexts must match Navigate's cases.
    for (int tag = 0; tag < static_cast<int>(navTexts.size()); ++tag) {
        auto* nav = new QPushButton(QString::fromUtf8(navTexts[static_cast<std::size_t>(tag)]), groupBox1_);
        nav->setObjectName(QStringLiteral("nav%1").arg(tag));
        connect(nav, &QPushButton::clicked, this, [this, tag] { Navigate(tag); });
        pages->addWidget(nav);
    }
    comboBox1_ = new QComboBox(groupBox1_);
    comboBox1_->setObjectName(QStringLiteral("ComboBox1"));
    pages->addWidget(comboBox1_);
    groupColumn->addLayout(pages);
    outer->addWidget(groupBox1_, 1);

    // Enter in the path field examines the path; no button takes the key as well.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(edtFilePath_, &QLineEdit::returnPressed, this, [this] { ExamineFile(edtFilePath_->text()); });
    connect(open, &QPushButton::clicked, this, [this] {
        // A ChooseFile set in the environment replaces the file dialog; an empty result, as from a
        // cancelled dialog, changes nothing.
        const QString chosen = env_.ChooseFile ? env_.ChooseFile() : QFileDialog::getOpenFileName(this);
        if (!chosen.isEmpty()) {
            edtFilePath_->setText(chosen);
            ExamineFile(chosen);
        }
    });
    connect(btnStopCalcHash_, &QPushButton::clicked, this, &TShareForm::StopCalc);
    connect(add, &QPushButton::clicked, this, &TShareForm::AddExaminedFile);
    connect(remove, &QPushButton::clicked, this, &TShareForm::DeleteSelected);
    connect(read, &QPushButton::clicked, this, &TShareForm::ReadShareList);
    connect(addDir, &QPushButton::clicked, this, [this] {
        const QString folder =
            env_.ChooseFolder ? env_.ChooseFolder()
                              : QFileDialog::getExistingDirectory(this, QStringLiteral("请选择媒体文件夹"));
        // As with the file picker, an empty folder name means nothing was chosen.
        if (!folder.isEmpty()) {
            AddFolder(folder);
        }
    });
    connect(listView1_, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem*> selected = listView1_->selectedItems();
        if (selected.isEmpty()) {
            return;
        }
        // Only the first selected row is used; the full path comes from column 0's UserRole data,
        // since the visible text holds only the file name.
        const QTreeWidgetItem* item = selected.front();
        edtFilePath_->setText(item->data(0, Qt::UserRole).toString());
        edtFileName_->setText(item->text(0));
        edtFileSize_->setText(item->text(1));
        edtFileHash_->setText(item->text(2));
        // The link is rebuilt from the name, size and hash just copied into the fields.
        FillLink();
    });
    // Double-clicking opens the shared file itself with the desktop's default handler.
    connect(listView1_, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* item) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(item->data(0, Qt::UserRole).toString()));
    });

    timer1_ = new QTimer(this);
    // Once a second the caption is rebuilt so online state, addresses and cache size stay current;
    // the hash bar follows the shared counter only while a calculation runs.
    connect(timer1_, &QTimer::timeout, this, [this] {
        setWindowTitle(WindowCaption());
        if (calcRunning_ && calcProgress_) {
            progressBar1_->setValue(calcProgress_->load());
        }
    });
    timer1_->start(1000);
    setWindowTitle(WindowCaption());
    ReadShareList();
}

TShareForm::~TShareForm() {
    // Joining here keeps the hashing thread from posting to, and the scan thread from calling
    // into, a window being destroyed.
    StopThreads();
}

void TShareForm::StopThreads() {
    // The cancel flag is raised before joining so a running hash can stop early instead of reading
    // the whole file.
    if (calcCancel_) {
        calcCancel_->store(true);
    }
    if (calcThread_.joinable()) {
        calcThread_.join();
    }
    // ScanMediaFolder holds scanStop_ by reference, so setting it lets the scan end before the
    // join.
    scanStop_ = true;
    if (scanThread_.joinable()) {
        scanThread_.join();
    }
}

QString TShareForm::WindowCaption() const {
    const TSelfInfo self = dm_.TaskManager().SelfInfo();
    const TAppState& state = AppState();
    // NatType values past the table are clamped to the last label, e.g. 9 shows kNatNames[4].
    const std::size_t nat = std::min<std::size_t>(state.NatType.load(), kNatNames.size() - 1);
    return QStringLiteral(
               "文件共享管理 Ver:%1 UserID:%2 内网[%3:%4]  外网[%5:%6] NAT:%7  %8 当前缓存大小：%9")
        .arg(Q(kRegistryVersionText))
        .arg(self.UserId)
        .arg(IpText(self.FirstIp))
        .arg(self.FirstPort)
        .arg(IpText(self.SecondIp))
        .arg(self.SecondPort)
        .arg(QString::fromUtf8(kNatNames[nat]))
        .arg(state.OnlineFlag.load() ? QStringLiteral("在线") : QStringLiteral("离线"))
        .arg(Q(FormatSize(dm_.TaskManager().WriteCache().CachedBytes())));
}

int TShareForm::PageCount() const {
    const int count = shares_.Database().RecordCount();
    // Ceiling division: 41 records at 20 per page gives (41 + 19) / 20 = 3 pages, and 0 records
    // gives 0.
    return (count + kSharePageSize - 1) / kSharePageSize;
}

void TShareForm::ReadShareList() {
    const int pages = PageCount();
    comboBox1_->clear();
    // One combo entry per page, so the combo index equals the zero-based page number Navigate
    // reads back for tag 5.
    for (int i = 1; i <= pages; ++i) {
        comboBox1_->addItem(QStringLiteral("第%1页").arg(i));
    }
    listView1_->clear();
    // With no records the list stays empty and the group title drops its page counts; otherwise
    // the first page is shown.
    if (pages > 0) {
        comboBox1_->setCurrentIndex(0);
        ShowPage(0);
    } else {
        groupBox1_->setTitle(QStringLiteral("共享列表"));
    }
}

void TShareForm::ShowRange(int from, int to, int page) {
    listView1_->clear();
    TDBFileServer& database = shares_.Database();
    // Indexes run from high to low, so the highest index in the range is listed first; an index
    // for which GetRecord yields nothing is skipped, so a page can hold fewer rows than asked for.
    for (int i = to; i >= from; --i) {
        const std::optional<TShareRecord> record = database.GetRecord(i);
        if (!record) {
            continue;
        }
        auto* item = new QTreeWidgetItem(listView1_);
        item->setText(0, Q(std::filesystem::path(record->FileName).filename().string()));
        // The full path is kept as hidden item data; selection, double-click, delete and
        // AddExaminedFile's reselect all read it from here.
        item->setData(0, Qt::UserRole, Q(record->FileName));
        item->setText(1, QString::number(record->FileSize));
        item->setText(2, Q(DigestToHex(record->FileHash)));
        item->setText(3, QString::number(record->OwnerCount));
        item->setText(4, DateText(record->AnnounceTime));
        item->setText(5, DateText(record->FileTime));
        // State values past the table show as the last name.
        item->setText(
            6, QString::fromUtf8(kStateNames[std::min<std::size_t>(record->State, kStateNames.size() - 1)]));
    }
    // The title counts the rows actually shown, which can be fewer than the range asked for.
    groupBox1_->setTitle(QStringLiteral("共享列表 [第%1页/总%2页 当前页文件数%3/总文件数%4]")
                             .arg(page + 1)
                             .arg(PageCount())
                             .arg(listView1_->topLevelItemCount())
                             .arg(database.RecordCount()));
}

void TShareForm::ShowPage(int page) {
    page_ = page;
    // Page 2 covers records 40 to 59; page is zero-based and the title shows it plus one.
    ShowRange(page * kSharePageSize, page * kSharePageSize + kSharePageSize - 1, page);
}

void TShareForm::Navigate(int tag) {
    const int pages = PageCount();
    // With no records no tag does anything, which also keeps pages - 1 from going negative in the
    // clamps below.
    if (pages == 0) {
        return;
    }
    switch (tag) {
    case 0:
        page_ = 0;
        break;
    case 1:
        page_ = std::max(0, page_ - 1);
        break;
    case 2:
        page_ = std::min(pages - 1, page_ + 1);
        break;
    case 3:
        page_ = pages - 1;
        break;
    case 4:
        // Showing everything leaves page_ and the combo box as they were, so previous and next
        // still step from the last page shown and the title keeps that page's number.
        ShowRange(0, shares_.Database().RecordCount() - 1, page_);
        return;
    default:
        // Tag 5 and any unknown tag take the page chosen in the combo box; an index of -1, with
        // nothing chosen, clamps to the first page.
        page_ = std::clamp(comboBox1_->currentIndex(), 0, pages - 1);
        break;
    }
    comboBox1_->setCurrentIndex(page_);
    ShowPage(page_);
}

void TShareForm::ExamineFile(const QString& path) {
    const std::filesystem::path file(S(path));
    std::error_code ec;
    // Anything but an existing regular file, including a directory, is ignored without a message.
    if (!std::filesystem::is_regular_file(file, ec)) {
        return;
    }
    // A running calculation is cancelled and joined before the fields are cleared, so two threads
    // never post results for different files.
    if (calcCancel_) {
        calcCancel_->store(true);
    }
    if (calcThread_.joinable()) {
        calcThread_.join();
    }
    edtFileName_->setText(Q(file.filename().string()));
    edtFileSize_->setText(QString::number(std::filesystem::file_size(file, ec)));
    edtFileHash_->clear();
    edtWebHash_->clear();
    edtP2PLink_->clear();
    btnStopCalcHash_->setEnabled(true);
    calcRunning_ = true;
    // Each run gets new cancel and progress atomics captured by value in the thread, so replacing
    // the members cannot free the flag an earlier thread still uses.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto progress = std::make_shared<std::atomic<int>>(0);
    calcCancel_ = cancel;
    calcProgress_ = progress;
    calcThread_ = std::thread([this, file, cancel, progress] {
        TSHA1Digest sampled{};
        // The sampled digest goes to the WebHash field and the full SHA1 to the hash field; the
        // size is read again here so it matches the file as hashed.
        SampledFileDigest(file, sampled);
        std::error_code sizeError;
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, sizeError));
        TSHA1Digest digest{};
        // The full hash writes progress into the counter timer1_ copies to the bar, and stops when
        // the cancel flag is raised.
        const bool success = SHA1File(file, digest, progress.get(), true, cancel.get());
        // The results reach the widgets on the main thread; the destructor joins first.
        QMetaObject::invokeMethod(
            this, [this, success, digest, sampled, size] { CalcFinished(success, digest, sampled, size); },
            Qt::QueuedConnection);
    });
}

void TShareForm::CalcFinished(bool success, const TSHA1Digest& digest, const TSHA1Digest& sampled,
                              std::int64_t size) {
    // Runs on the main thread through the queued call; the fields get the thread's values whether
    // or not the hash succeeded, and only success sets the bar to 100.
    calcRunning_ = false;
    btnStopCalcHash_->setEnabled(false);
    edtFileSize_->setText(QString::number(size));
    edtFileHash_->setText(Q(DigestToHex(digest)));
    edtWebHash_->setText(Q(DigestToHex(sampled)));
    FillLink();
    if (success) {
        progressBar1_->setValue(100);
    }
    emit CalcDone(success);
}

void TShareForm::FillLink() {
    // Built from the field texts, so a typed hash or size is used too; a size that is not a number
    // becomes 0 through toLongLong.
    edtP2PLink_->setText(Q(BuildFileLink(S(edtFileHash_->text()), S(edtFileName_->text()), false,
                                         edtFileSize_->text().toLongLong())));
}

void TShareForm::StopCalc() {
    // Only raises the flag: calcRunning_ stays true until the thread's CalcFinished arrives.
    if (calcCancel_) {
        calcCancel_->store(true);
    }
    btnStopCalcHash_->setEnabled(false);
}

void TShareForm::AddExaminedFile() {
    const std::string path = S(edtFilePath_->text().trimmed());
    std::error_code ec;
    // A blank or missing path is ignored without a message; unlike ExamineFile, a directory passes
    // this check.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        return;
    }
    const TSHA1Digest digest = HexToDigest(S(edtFileHash_->text().trimmed()));
    bool numeric = false;
    const std::int64_t size = edtFileSize_->text().trimmed().toLongLong(&numeric);
    // A hash field that parses to an all-zero digest is passed as null, and a size that is not a
    // number as 0; if the manager refuses the file, the list is left as it was.
    if (!shares_.AddShareFile(path, IsZeroDigest(digest) ? nullptr : &digest, numeric ? size : 0)) {
        return;
    }
    // The list read again from the table: the new row with its times, and the
    // counts in the caption, as every other row shows them.
    ReadShareList();
    // Jumps to the last page, then selects the row whose hidden path equals the added path if that
    // row is shown there; the name search first narrows to rows with the same file name.
    Navigate(3);
    const QList<QTreeWidgetItem*> rows =
        listView1_->findItems(Q(std::filesystem::path(path).filename().string()), Qt::MatchExactly, 0);
    for (QTreeWidgetItem* row : rows) {
        if (row->data(0, Qt::UserRole).toString() == Q(path)) {
            listView1_->setCurrentItem(row);
        }
    }
}

void TShareForm::DeleteSelected() {
    const QList<QTreeWidgetItem*> selected = listView1_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QString question = QStringLiteral("确认要删除当前共享文件吗？");
    // An AskOkCancel set in the environment replaces the message box; only OK goes on.
    const bool ok = env_.AskOkCancel
                        ? env_.AskOkCancel(question, QStringLiteral("提示"))
                        : QMessageBox::question(this, QStringLiteral("提示"), question,
                                                QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    if (!ok) {
        return;
    }
    // Only the first selected row is removed, even when several are selected.
    QTreeWidgetItem* item = selected.front();
    const bool removed = shares_.RemoveShareFile(S(item->data(0, Qt::UserRole).toString()));
    const QString text = removed ? QStringLiteral("删除成功！") : QStringLiteral("删除失败!");
    if (env_.ShowMessage) {
        env_.ShowMessage(text, QStringLiteral("提示"));
    } else {
        QMessageBox::information(this, QStringLiteral("提示"), text);
    }
    // Deleting the item takes it out of the tree; on failure the row stays.
    if (removed) {
        delete item;
    }
}

void TShareForm::AddFolder(const QString& folder) {
    // A call while a scan thread exists returns at once, without a new progress window.
    if (scanThread_.joinable()) {
        return; // one scan at a time
    }
    // Replacing progress_ deletes any window left from an earlier scan.
    progress_ = std::make_unique<TfrmProgress>(this);
    progress_->show();
    auto state = std::make_shared<TScanProgress>();
    scanStop_ = false;
    scanThread_ = std::thread([this, state, root = std::filesystem::path(S(folder))] {
        ScanMediaFolder(
            root,
            [this](const std::string& path) {
                // Runs on the scan thread for each file found; the path is stored under the mutex
                // because the main thread's timer reads it.
                shares_.AddShareFileAutoSize(path, nullptr);
                const std::lock_guard lock(currentMutex_);
                current_ = path;
            },
            *state, scanStop_);
    });
    // The window stays alive while the scan runs; closing the progress window stops it.
    QEventLoop loop;
    QTimer tick;
    // Every 100 ms the main thread passes a cancel from the progress window on to the scan, shows
    // counts and the last path, and leaves the loop once the scan reports Done.
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (progress_->Cancelled()) {
            scanStop_ = true;
        }
        std::string current;
        {
            const std::lock_guard lock(currentMutex_);
            current = current_;
        }
        progress_->Show(*state, current);
        if (state->Done.load()) {
            loop.quit();
        }
    });
    tick.start(100);
    loop.exec();
    // The loop quits only when the scan reports Done, so this join follows the scan's own end.
    scanThread_.join();
    // After the join no other thread writes current_, so it is read without the lock; a cancelled
    // scan leaves the hidden progress window as it was.
    if (!progress_->Cancelled()) {
        progress_->Show(*state, current_);
        progress_->Finish(state->Added.load());
    }
    // The list is reread so files the scan added show up, even after a cancel.
    ReadShareList();
    emit ScanDone(state->Added.load());
}

} // namespace ravix::ui
