/*
 * Provides the new-download dialog and its helpers: file-name cleaning, extensions, disk space,
 * folder history and pick-code page addresses. The dialog edits a TDownTaskParam that the caller
 * owns. Each change of the address cancels the previous resolution, parses the new text, proposes
 * a name and, for pick codes and longer web addresses, schedules a background resolver behind a
 * typing pause. The resolver's thread posts its end back to the main thread, where
 * ResolverFinished uses a generation counter to ignore stale runs. UpdateSpace refreshes the space
 * bar and whether OK is enabled. Confirm validates the address, saves the folder history and
 * copies the fields back before accepting.
 */
#include "ui/NewTaskfrm.h"

#include "app/CreateDownTask.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/AsciiText.h"
#include "core/SHA1.h"
#include "sources/FormatFunc.h"
#include "sources/RegexFunc.h"
#include "sources/UrlLinkClass.h"
#include "ui/UiText.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <system_error>
#include <thread>

#include <sys/statvfs.h>

namespace ravix::ui {
namespace {

constexpr const char* kTitle = "新建下载任务";
constexpr const char* kLookupBusyText = "状态：正在获取提取码信息";
constexpr const char* kLookupDoneText = "状态：文件信息读取完成。";
constexpr const char* kNotSharedText = "文件未共享，需要提取该文件请先登陆";
constexpr const char* kBadAddressText =
    "请输入正确的下载网址！！\r\n\r\n注：下载网址必须为\"%1\",\"http://\"、\"ftp://\""
    "之类开头的完整下载网址。";
// UpdateSpace looks for this text inside SpaceText's output ("空间不足") to decide whether to disable
// OK.
constexpr const char* kNotEnoughText = "不足";
// Extensions of pages that generate a download: the server's own name is better.
constexpr std::array<std::string_view, 10> kPageExtensions = {".asp", ".aspx", ".jsp", ".jspx", ".php",
                                                              ".cfm", ".xml",  ".cgi", ".asx",  ".html"};
// Addresses the task manager can take as they stand.
constexpr std::array<std::string_view, 9> kAddressHeads = {
    "ravix://", "http://", "ftp://", "file://", "https://", "mailto:", "news:", "www.", "ftp."};
// A pick-code lookup waits for a running log-in for at most 15 × 200 ms = 3000 ms before it reads
// the code.
constexpr auto kLoginWaitStep = std::chrono::milliseconds(200);
constexpr int kLoginWaitSteps = 15;

// These characters cannot appear in a file name; CleanFileName replaces each one with '_'.
bool IsForbidden(char c) {
    return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

} // namespace

// One process-wide flag, initialised on first use. The batch loop clears it before it starts, and
// rejecting any new-task dialog sets it.
std::atomic<bool>& BatchCancelled() {
    static std::atomic<bool> cancelled{false};
    return cancelled;
}

TNewTaskEnv NewTaskEnvFor(TDM& dm) {
    TNewTaskEnv env;
    env.DownDir = dm.SysParam().DownDir;
    env.DirListFile = dm.DataDir() / kDirListFileName;
    // The lambdas capture dm by reference, so the returned env must not outlive dm.
    env.Proxy = [&dm](std::string& host, int& port, std::string& user, std::string& password, int kind) {
        return dm.GetProxy(kind, host, port, user, password);
    };
    env.WaitLoginDone = [&dm](std::chrono::milliseconds timeout) { return dm.WaitLoginDone(timeout); };
    return env;
}

// Returns the extension with its dot. It is empty when there is no dot, when the only dot comes
// first (".bashrc") or when the name ends in a dot ("a."). "a.tar.gz" gives ".gz".
std::string FileExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return std::string(name.substr(dot));
}

// Example: "a:b.txt" becomes "a_b.txt". The part before the extension is trimmed a second time, so
// trimming applies on both sides of the dot.
std::string CleanFileName(std::string_view name) {
    std::string out(TrimControls(name));
    std::replace_if(out.begin(), out.end(), IsForbidden, '_');
    const std::string ext = FileExtension(out);
    if (!ext.empty()) {
        out = std::string(TrimControls(std::string_view(out).substr(0, out.size() - ext.size()))) + ext;
    }
    return out;
}

// Returns nothing for an empty path, a path that cannot be made absolute, or a statvfs failure.
std::optional<TDiskSpace> DiskSpaceFor(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    // A folder the download will create is measured on the file system it will be created on.
    while (!std::filesystem::exists(at, ec) && at.has_relative_path()) {
        at = at.parent_path();
    }
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Free space counts blocks available to unprivileged users (f_bavail); total space counts
    // every block. Both are multiplied by the fragment size.
    return TDiskSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                      static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

// A size of zero or less reads as unknown. The comparison is strict, so a needed size equal to the
// free space (100 needed, 100 free) already counts as not enough.
std::string SpaceText(std::int64_t needed, std::uint64_t free) {
    std::string neededText;
    if (needed <= 0) {
        neededText = "未知";
    } else if (static_cast<std::uint64_t>(needed) < free) {
        neededText = FormatSize(needed);
    } else {
        neededText = "空间不足";
    }
    return "所需空间：" + neededText + "            可用空间：" + FormatSize(static_cast<std::int64_t>(free));
}

// A missing or unreadable file gives an empty list. Blank lines and repeats are skipped, and
// first-seen order is kept.
QStringList LoadDirList(const std::filesystem::path& file) {
    QStringList folders;
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return folders;
    }
    QTextStream stream(&in);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (!line.isEmpty() && !folders.contains(line)) {
            folders.append(line);
        }
    }
    return folders;
}

// The used folder is moved to the front with its duplicates removed, and blank entries are not
// written. QSaveFile replaces the file only on commit, so a failed write leaves the old list
// intact; the result is false when opening or committing fails.
bool SaveDirList(const std::filesystem::path& file, QStringList folders, const QString& used) {
    folders.removeAll(used);
    folders.prepend(used);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream stream(&out);
    for (const QString& folder : folders) {
        if (!folder.trimmed().isEmpty()) {
            stream << folder << '\n';
        }
    }
    stream.flush();
    return out.commit();
}

// The code is appended as given, with no check on its characters.
std::string PickCodePageUrl(std::string_view code) {
    return "http://www." + PickCodeDomain() + "/file/" + std::string(code);
}

// --- the dialog ---

TNewTaskForm::TNewTaskForm(TDownTaskParam& param, TNewTaskEnv env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), param_(param), env_(std::move(env)) {
    setObjectName(QStringLiteral("NewTaskForm"));
    setWindowTitle(QString::fromUtf8(kTitle));
    // The widgets must exist before the history, name and address are put into them below.
    BuildLayout();

    // Folders: the history, else the download folder; the download folder is always offered.
    QStringList folders = LoadDirList(env_.DirListFile);
    const QString downDir = Q(env_.DownDir);
    if (!downDir.trimmed().isEmpty() && !folders.contains(downDir)) {
        folders.append(downDir);
    }
    edtSavePath_->addItems(folders);
    edtSavePath_->setCurrentIndex(folders.isEmpty() ? -1 : 0);

    // The record's name is kept: the address only proposes one where none was given.
    if (edtReName_->text().isEmpty()) {
        edtReName_->setText(Q(param_.FileName));
    }
    edtReferUrl_->setText(Q(param_.RefererUrl));
    // The timer is created before the address is set, because AddressChanged reaches
    // ScheduleResolver and StopResolver, which use it.
    typingPause_ = new QTimer(this);
    typingPause_->setSingleShot(true);
    typingPause_->setInterval(kTypingPauseMs);
    connect(typingPause_, &QTimer::timeout, this, [this] {
        // Only the last scheduled request runs, because each keystroke overwrote pendingResolve_.
        const TPendingResolve pending = pendingResolve_;
        StartResolver(pending.Referer, pending.Url, pending.PickCode);
    });
    connect(edtSourceURL_, &QLineEdit::textChanged, this, [this] { AddressChanged(); });
    const std::string given = param_.SourceUrl;
    // While initialising_ is set, a resolver starts at once instead of after the pause, and a
    // proposed name only fills an empty field, so the record's own name survives.
    initialising_ = true;
    edtSourceURL_->setText(Q(given));
    initialising_ = false;
    // For addresses other than ravix, the derived name fills an empty field, or its extension is
    // appended to a name that has none. For example, "report" with an address ending in "x.pdf"
    // becomes "report.pdf" when DeriveFileName yields "x.pdf".
    if (!LowerAsciiText(given).starts_with("ravix://")) {
        const std::string derived = DeriveFileName(given);
        const std::string name = S(edtReName_->text());
        if (name.empty()) {
            edtReName_->setText(Q(derived));
        } else if (FileExtension(name).empty()) {
            edtReName_->setText(Q(name + FileExtension(derived)));
        }
    }
    // Connected only after the first fill, so the space is computed once, by the call below.
    connect(edtSavePath_, &QComboBox::currentTextChanged, this, [this] { UpdateSpace(); });
    UpdateSpace();
}

TNewTaskForm::~TNewTaskForm() {
    // The resolver is dropped before the dialog goes away. Its OnTerminate posts with this as the
    // context, and Qt discards such queued calls once the context is destroyed.
    StopResolver();
}

void TNewTaskForm::BuildLayout() {
    setMinimumSize(443, 323);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);

    titleBar_ = new QWidget(this);
    titleBar_->setObjectName(QStringLiteral("titleBar"));
    titleBar_->setFixedHeight(30);
    titleBar_->setAutoFillBackground(true);
    QPalette titlePalette = titleBar_->palette();
    titlePalette.setColor(QPalette::Window, QColor(0x2f, 0x6e, 0xba));
    titlePalette.setColor(QPalette::WindowText, Qt::white);
    titleBar_->setPalette(titlePalette);
    // The filter lets a press on the frameless window's own title bar drag the window (see
    // eventFilter).
    titleBar_->installEventFilter(this);
    auto* titleRow = new QHBoxLayout(titleBar_);
    titleRow->setContentsMargins(10, 0, 4, 0);
    titleRow->addWidget(new QLabel(QString::fromUtf8(kTitle), titleBar_));
    titleRow->addStretch();
    auto* close = new QPushButton(QStringLiteral("×"), titleBar_);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setFlat(true);
    close->setFixedSize(26, 24);
    close->setPalette(titlePalette);
    connect(close, &QPushButton::clicked, this, &TNewTaskForm::reject);
    titleRow->addWidget(close);
    outer->addWidget(titleBar_);

    auto* grid = new QGridLayout();
    grid->setContentsMargins(12, 8, 12, 0);
    grid->setVerticalSpacing(10);
    auto label = [this](const char* text, QWidget* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setBuddy(buddy);
        return l;
    };
    edtSourceURL_ = new QLineEdit(this);
    edtSourceURL_->setObjectName(QStringLiteral("edtSourceURL"));
    edtSavePath_ = new QComboBox(this);
    edtSavePath_->setObjectName(QStringLiteral("edtSavePath"));
    edtSavePath_->setEditable(true);
    // No completer, so the folder field does not complete itself from the history while typing.
    edtSavePath_->setCompleter(nullptr);
    edtSavePath_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btnBrowse_ = new QPushButton(QStringLiteral("浏览(&B)"), this);
    btnBrowse_->setObjectName(QStringLiteral("btnBrowse"));
    connect(btnBrowse_, &QPushButton::clicked, this, &TNewTaskForm::Browse);
    edtReName_ = new QLineEdit(this);
    edtReName_->setObjectName(QStringLiteral("edtReName"));
    // The filter catches focus-in, so the part of the name before the extension can be selected
    // (NameEntered).
    edtReName_->installEventFilter(this);
    edtReferUrl_ = new QLineEdit(this);
    edtReferUrl_->setObjectName(QStringLiteral("edtReferUrl"));

    grid->addWidget(label("网址或提取码(&U)：", edtSourceURL_), 0, 0);
    grid->addWidget(edtSourceURL_, 0, 1, 1, 2);
    grid->addWidget(label("存储目录(&S)：", edtSavePath_), 1, 0);
    grid->addWidget(edtSavePath_, 1, 1);
    grid->addWidget(btnBrowse_, 1, 2);
    grid->addWidget(label("另存名称(&N)：", edtReName_), 2, 0);
    grid->addWidget(edtReName_, 2, 1, 1, 2);
    grid->addWidget(label("引用地址(&R)：", edtReferUrl_), 3, 0);
    grid->addWidget(edtReferUrl_, 3, 1, 1, 2);
    outer->addLayout(grid);

    pnlSpace_ = new QProgressBar(this);
    pnlSpace_->setObjectName(QStringLiteral("pnlSpace"));
    // The bar shows the percentage of the target file system in use, and setFormat replaces its
    // text with SpaceText's line.
    pnlSpace_->setRange(0, 100);
    pnlSpace_->setTextVisible(true);
    pnlSpace_->setAlignment(Qt::AlignCenter);
    auto* spaceRow = new QHBoxLayout();
    spaceRow->setContentsMargins(12, 4, 12, 0);
    spaceRow->addWidget(pnlSpace_);
    outer->addLayout(spaceRow);

    lblState_ = new QLabel(this);
    lblState_->setObjectName(QStringLiteral("lblState"));
    auto* stateRow = new QHBoxLayout();
    stateRow->setContentsMargins(12, 0, 12, 0);
    stateRow->addWidget(lblState_);
    outer->addLayout(stateRow);
    outer->addStretch();

    btnOK_ = new QPushButton(QStringLiteral("确定(&O)"), this);
    btnOK_->setObjectName(QStringLiteral("btnOK"));
    btnOK_->setDefault(true);
    connect(btnOK_, &QPushButton::clicked, this, &TNewTaskForm::Confirm);
    btnCancel_ = new QPushButton(QStringLiteral("取消(&C)"), this);
    btnCancel_->setObjectName(QStringLiteral("btnCancel"));
    connect(btnCancel_, &QPushButton::clicked, this, &TNewTaskForm::reject);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(12, 0, 12, 0);
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnCancel_);
    outer->addLayout(buttons);
}

void TNewTaskForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The dialog is centred on the primary screen only when it has no parent; a parented dialog
    // keeps Qt's placement.
    if (const QScreen* screen = QGuiApplication::primaryScreen();
        screen != nullptr && parentWidget() == nullptr) {
        move(screen->availableGeometry().center() - rect().center());
    }
    // An empty address gets the focus first; otherwise the name field does, ready for renaming.
    if (edtSourceURL_->text().trimmed().isEmpty()) {
        edtSourceURL_->setFocus();
    } else {
        edtReName_->setFocus();
    }
    raise();
    activateWindow();
}

bool TNewTaskForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == titleBar_ && event->type() == QEvent::MouseButtonPress) {
        // The compositor moves the window: this works where windows may not place themselves.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && windowHandle() != nullptr) {
            windowHandle()->startSystemMove();
            return true;
        }
    }
    if (watched == edtReName_ && event->type() == QEvent::FocusIn) {
        // After the focus change, or the click that brought it would undo the selection.
        QTimer::singleShot(0, this, [this] { NameEntered(); });
    }
    return QDialog::eventFilter(watched, event);
}

void TNewTaskForm::SetState(const QString& text) {
    lblState_->setText(text);
}

void TNewTaskForm::AddressChanged() {
    // Every edit first cancels any pending or running resolution and the pick-code state, so no
    // result from an earlier address can land.
    StopResolver();
    isPickCode_ = false;
    pickFileName_.clear();
    SetState({});
    std::string text(TrimControls(S(edtSourceURL_->text())));
    // Clearing the address also clears the name, but the folder is kept.
    if (text.empty()) {
        edtReName_->clear();
        UpdateSpace();
        return;
    }
    // The field keeps what is typed (blanks included); the link is taken trimmed.
    if (text.back() == '#') {
        text.pop_back();
    }
    std::string match;
    // The whole text must match the pick-code expression; a match of only part of the text does
    // not count.
    if (RegexFirstMatch(text, PickCodeExpression(), true, match) && match == text) {
        isPickCode_ = true;
        // A matching code of 7 to 10 characters is replaced by its page address. Codes of other
        // lengths that match stay as typed and are looked up as they are.
        if (text.size() >= 7 && text.size() <= 10) {
            edtSourceURL_->setText(Q(PickCodePageUrl(text))); // runs this handler again
            return;
        }
    }
    param_.SourceUrl = text;
    if (isPickCode_) {
        // OK stays disabled until the lookup supplies a name, because UpdateSpace also requires
        // pickFileName_.
        btnOK_->setEnabled(false);
        SetState(QString::fromUtf8(kLookupBusyText));
        ScheduleResolver(text, text, true);
        UpdateSpace();
        return;
    }
    // The record's own name outlives the address it came with.
    auto propose = [this](const std::string& name) {
        // After construction the proposal always replaces the name; during construction it only
        // fills an empty field.
        if (!initialising_ || edtReName_->text().trimmed().isEmpty()) {
            edtReName_->setText(Q(name));
        }
    };
    const std::string lower = LowerAsciiText(text);
    if (lower.starts_with("ravix://")) {
        // An address that fails to parse leaves the size, hash and NeedResolve as they were.
        if (const auto link = TEd2kLinkManager::ParseLink(text); link != nullptr) {
            param_.FileSize = link->FileSize;
            param_.FileHash = HexToDigest(link->HashText);
            param_.NeedResolve = 0;
            propose(link->FileName);
        }
    } else if (lower.starts_with("ftp://")) {
        propose(CleanFileName(text.substr(text.rfind('/') + 1)));
    } else {
        propose(DeriveFileName(text));
        if (text.size() > 8) {
            ScheduleResolver(std::string(TrimControls(S(edtReferUrl_->text()))), text, false);
        }
    }
    UpdateSpace();
}

void TNewTaskForm::ScheduleResolver(const std::string& referer, const std::string& url, bool pickCode) {
    // During construction there is no typing to wait for, so the resolver starts at once.
    if (initialising_) {
        StartResolver(referer, url, pickCode);
        return;
    }
    // One request for what was typed, not one per key.
    pendingResolve_ = TPendingResolve{referer, url, pickCode};
    typingPause_->start();
}

bool TNewTaskForm::ResolvePending() const {
    // True from a keystroke until the pause expires and the resolver starts.
    return typingPause_ != nullptr && typingPause_->isActive();
}

void TNewTaskForm::StartResolver(const std::string& referer, const std::string& url, bool pickCode) {
    StopResolver();
    ++resolutionsStarted_;
    resolver_ = std::make_unique<TResolveUrl>(referer, false, url);
    resolver_->OnProxySettings = env_.Proxy;
    if (pickCode) {
        // Both the dialog and the lookup hold the flag, so StopResolver can signal a lookup that
        // is still running even after it drops its own pointer.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        lookupCancelled_ = cancelled;
        // A lookup given in the env takes precedence over the resolver's own.
        TPickCodeLookup lookup = env_.PickCodeLookup ? env_.PickCodeLookup : resolver_->PickCodeLookup;
        resolver_->PickCodeLookup = [lookup, cancelled,
                                     wait = env_.WaitLoginDone](const std::string& code, TPickInfo& info,
                                                                const std::atomic<bool>& stop) {
            // A log-in that is still running decides whether the code's file may be read.
            for (int step = 0; wait && step < kLoginWaitSteps && !cancelled->load() && !stop.load(); ++step) {
                if (wait(kLoginWaitStep)) {
                    break;
                }
            }
            if (cancelled->load() || stop.load()) {
                return false;
            }
            if (!lookup) {
                info.Message = kNoPickCodeLookupText;
                return false;
            }
            return lookup(code, info, stop);
        };
    }
    // Each start gets a new generation, and ResolverFinished drops callbacks carrying an older
    // one.
    const std::uint64_t generation = ++generation_;
    resolverDone_ = false;
    // The resolver's thread only posts; the fields are read on the main thread.
    resolver_->OnTerminate = [this, generation](TResolveUrl&) {
        // Queued with this as the context, so ResolverFinished always runs on the dialog's thread.
        QMetaObject::invokeMethod(
            this, [this, generation] { ResolverFinished(generation); }, Qt::QueuedConnection);
    };
    resolver_->Start();
}

void TNewTaskForm::StopResolver() {
    if (typingPause_ != nullptr) {
        typingPause_->stop();
    }
    if (lookupCancelled_) {
        lookupCancelled_->store(true);
        lookupCancelled_.reset();
    }
    resolver_.reset();
    resolverDone_ = false;
}

void TNewTaskForm::ResolverFinished(std::uint64_t generation) {
    // Stale generations, a resolver that has been dropped and one that has not finished are all
    // ignored.
    if (generation != generation_ || resolver_ == nullptr || !resolver_->Finished()) {
        return;
    }
    resolverDone_ = true;
    const TResolveUrl& resolver = *resolver_;
    // The size is taken only when the address was resolved; otherwise the previous size stays.
    if (resolver.State == TResolveState::Resolved) {
        param_.FileSize = resolver.FileSize;
    }
    if (isPickCode_) {
        if (!resolver.PickInfo.FileName.empty()) {
            // The server's name is made neutral and then cleaned before it becomes the save name,
            // which UpdateSpace needs in order to enable OK.
            pickFileName_ = CleanFileName(NeutraliseServerName(resolver.PickInfo.FileName));
            edtReName_->setText(Q(pickFileName_));
            SetState(QString::fromUtf8(kLookupDoneText));
        } else {
            std::string message =
                resolver.PickInfo.Message.empty() ? resolver.ErrorText : resolver.PickInfo.Message;
            // A not-logged-in answer is shown as the file not being shared.
            if (message == kUserNotLoginText) {
                message = kNotSharedText;
            }
            SetState(QStringLiteral("状态：") + Q(message));
        }
    } else if (!resolver.FileName.empty()) {
        const std::string ext = LowerAsciiText(FileExtension(TrimControls(S(edtReName_->text()))));
        // The server's name replaces the field only when the typed name has no extension or a page
        // extension, compared in lower case. "download.PHP" is replaced, for example by
        // "setup.exe"; "my.zip" is kept.
        if (ext.empty() ||
            std::find(kPageExtensions.begin(), kPageExtensions.end(), ext) != kPageExtensions.end()) {
            edtReName_->setText(Q(CleanFileName(resolver.FileName)));
        }
    }
    UpdateSpace();
    // Emitted after the fields and the space have been updated.
    emit ResolveDone();
}

void TNewTaskForm::UpdateSpace() {
    std::string folder(TrimControls(S(edtSavePath_->currentText())));
    if (folder.empty()) {
        // An empty folder field is measured at the download folder, which is also where CopyBack
        // saves the file.
        folder = env_.DownDir;
    }
    // A file system that cannot be asked keeps the last answer.
    if (const std::optional<TDiskSpace> space = DiskSpaceFor(folder)) {
        freeBytes_ = space->Free;
        totalBytes_ = space->Total;
    }
    if (totalBytes_ > 0) {
        // min keeps the value non-negative if free space exceeds the total. For example, a total
        // of 1000 with 250 free gives 750 used, which shows as 75.
        const double used = static_cast<double>(totalBytes_ - std::min(freeBytes_, totalBytes_));
        pnlSpace_->setValue(static_cast<int>(std::lround(used * 100.0 / static_cast<double>(totalBytes_))));
    }
    const std::string text = SpaceText(param_.FileSize, freeBytes_);
    pnlSpace_->setFormat(Q(text));
    // OK is disabled when the line reports too little space. For a pick code it also needs the
    // name that the lookup returned.
    bool ok = text.find(kNotEnoughText) == std::string::npos;
    if (isPickCode_) {
        ok = ok && !pickFileName_.empty();
    }
    btnOK_->setEnabled(ok);
}

void TNewTaskForm::NameEntered() {
    const std::string name = CleanFileName(S(edtReName_->text()));
    edtReName_->setText(Q(name));
    const std::string ext = FileExtension(name);
    if (ext.empty()) {
        edtReName_->selectAll();
    } else {
        // Selects the part before the extension: "movie.mkv" selects "movie". The length is
        // counted in QString units, as setSelection expects, not in UTF-8 bytes.
        edtReName_->setSelection(0, static_cast<int>(Q(name.substr(0, name.size() - ext.size())).size()));
    }
}

void TNewTaskForm::Browse() {
    const QString title = QStringLiteral("请选择下载文件的存放目录：");
    const QString start = edtSavePath_->currentText();
    // A ChooseFolder set in the env replaces the platform folder dialog. An empty result, such as
    // a cancelled dialog, changes nothing.
    const QString chosen = env_.ChooseFolder ? env_.ChooseFolder(title, start)
                                             : QFileDialog::getExistingDirectory(this, title, start);
    if (!chosen.isEmpty()) {
        edtSavePath_->setCurrentText(chosen);
        UpdateSpace();
    }
}

void TNewTaskForm::Confirm() {
    // Direct calls, such as from the default button, respect the disabled state too.
    if (!btnOK_->isEnabled()) {
        return;
    }
    edtReName_->setText(Q(CleanFileName(S(edtReName_->text()))));
    const std::string address(TrimControls(S(edtSourceURL_->text())));
    const std::string lower = LowerAsciiText(address);
    const bool known = std::any_of(kAddressHeads.begin(), kAddressHeads.end(),
                                   [&lower](std::string_view head) { return lower.starts_with(head); });
    // An address with none of the known heads is accepted only when a pick-code lookup has
    // supplied a name.
    if (!known && pickFileName_.empty()) {
        const QString text = QString::fromUtf8(kBadAddressText).arg(QStringLiteral("ravix://"));
        if (env_.ShowMessage) {
            env_.ShowMessage(text, QStringLiteral("系统提示"));
        } else {
            QMessageBox::information(this, QStringLiteral("系统提示"), text);
        }
        return;
    }
    param_.SourceUrl = address;
    const QString folder = edtSavePath_->currentText().trimmed();
    if (!folder.isEmpty()) {
        QStringList folders;
        for (int i = 0; i < edtSavePath_->count(); ++i) {
            folders.append(edtSavePath_->itemText(i));
        }
        // The history is a convenience: a folder that cannot keep it does not stop the download.
        SaveDirList(env_.DirListFile, folders, folder);
    }
    // CopyBack reads the fields and must run before accept; StopResolver ensures no late result
    // changes the record afterwards.
    CopyBack();
    StopResolver();
    accept();
}

void TNewTaskForm::CopyBack() {
    const std::string address(TrimControls(S(edtSourceURL_->text())));
    // A ravix link only refreshes its size, hash and NeedResolve here; its address was already
    // stored above, and the referrer is not copied.
    if (LowerAsciiText(address).starts_with("ravix://")) {
        if (const auto link = TEd2kLinkManager::ParseLink(address); link != nullptr) {
            param_.FileSize = link->FileSize;
            param_.FileHash = HexToDigest(link->HashText);
            param_.NeedResolve = 0;
        }
    } else {
        param_.SourceUrl = address;
        param_.RefererUrl = std::string(TrimControls(S(edtReferUrl_->text())));
    }
    param_.FileName = std::string(TrimControls(S(edtReName_->text())));
    const std::string folder(TrimControls(S(edtSavePath_->currentText())));
    const std::string base = folder.empty() ? env_.DownDir : folder;
    // The target path joins the folder (or DownDir) with the name; when both are empty, the bare
    // name is used.
    param_.DestFileName = base.empty() ? param_.FileName : TargetPathIn(base, param_.FileName);
}

void TNewTaskForm::reject() {
    // Cancelling any new-task dialog, including the close button on the title bar, sets the shared
    // flag that the batch loop checks.
    BatchCancelled().store(true);
    StopResolver();
    QDialog::reject();
}

bool ShowNewTaskDialog(TDownTaskParam& param, const TNewTaskEnv& env, QWidget* parent) {
    // The record is written while the address is edited, not only when OK is pressed: the address,
    // size and hash can change even if the dialog is then rejected.
    TNewTaskForm form(param, env, parent);
    return form.exec() == QDialog::Accepted;
}

} // namespace ravix::ui
