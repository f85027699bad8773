/*
 * Edits the program's settings on seven pages chosen from a list on the left. Load fills the
 * widgets from TSystemParam, the registration and web API addresses in TDM, and the proxy INI
 * file. WatchChanges then connects every editor to Changed, which enables Apply unless loading_ is
 * set. Save checks the download folder, the web API address and the registration server address,
 * stopping at the first bad one. Only after those checks does it write the settings, apply them,
 * write the proxy choice and post WM_SETTINGS_CHANGED. Apply and Confirm both go through Save, and
 * ShowOptions keeps only one dialog open at a time.
 */
#include "ui/Optionfrm.h"

#include "app/AppMessages.h"
#include "app/DataModulefrm.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "platform/DesktopIntegration.h"
#include "platform/IniFile.h"
#include "session/ClientCmdUnit.h"
#include "sources/ResolveUrlClass.h"
#include "ui/ProxyManagerfrm.h"
#include "ui/UiText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <system_error>

namespace ravix::ui {
namespace {

// The index of each title is both its row in lbPages_ and its page in pages_, so the constructor
// must add the pages in this same order.
constexpr std::array<const char*, 7> kPageTitles = {"常规设置", "网络设置", "升级设置", "代理设置",
                                                    "消息提示", "缓存设置", "服务设置"};
constexpr const char* kOptionKey = "Option";
constexpr const char* kServerConnKey = "RavixServerConn";
constexpr const char* kHttpConnKey = "HttpConn";
constexpr const char* kFtpConnKey = "FtpConn";

// Buttons get ids 0, 1, 2 … in the order of `texts`, and those ids are the values stored in the
// settings, so reordering the texts changes what gets saved.
QButtonGroup* RadioGroup(QWidget* parent, QVBoxLayout* into, const QString& title,
                         std::initializer_list<const char*> texts, const char* name) {
    auto* box = new QGroupBox(title, parent);
    auto* column = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    group->setObjectName(QString::fromUtf8(name));
    int id = 0;
    for (const char* text : texts) {
        auto* button = new QRadioButton(QString::fromUtf8(text), box);
        group->addButton(button, id++);
        column->addWidget(button);
    }
    into->addWidget(box);
    return group;
}

QSpinBox* Spin(QWidget* parent, int low, int high, const char* name) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromUtf8(name));
    spin->setRange(low, high);
    // A value typed out of range or half-typed goes back to the last good one when the field is left.
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    // With keyboard tracking off, valueChanged (and so Changed) fires when the field is left or
    // Enter is pressed, not on each keystroke.
    spin->setKeyboardTracking(false);
    return spin;
}

QCheckBox* Check(QWidget* parent, QVBoxLayout* into, const char* text, const char* name) {
    auto* check = new QCheckBox(QString::fromUtf8(text), parent);
    check->setObjectName(QString::fromUtf8(name));
    into->addWidget(check);
    return check;
}

// A name not found, such as an empty entry in the INI file, selects index 0, which LoadProxyPage
// always fills with the direct connection.
void SelectName(QComboBox* box, const QString& name) {
    const int at = box->findText(name);
    box->setCurrentIndex(at < 0 ? 0 : at);
}

} // namespace

// The port comes after the last colon and must be 1..65535. For example, "host:8080" gives host
// "host" and port 8080, and "host" keeps kDefaultRPort. Inputs like "host:0", "host:abc", ":80" or
// any name containing a space return false.
bool ParseServiceAddress(const QString& text, std::string& host, std::uint16_t& port) {
    QString name = text.trimmed();
    port = TSystemParam::kDefaultRPort;
    if (const qsizetype colon = name.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        bool ok = false;
        const uint value = name.mid(colon + 1).toUInt(&ok);
        if (!ok || value < 1 || value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
        name.truncate(colon);
    }
    const bool blank = std::any_of(name.begin(), name.end(), [](QChar c) { return c.isSpace(); });
    if (name.isEmpty() || blank) {
        return false;
    }
    host = S(name);
    return true;
}

TOptionEnv OptionEnvFor(TDM& dm) {
    TOptionEnv env;
    // Only the test URL for the proxy manager is filled; `dm` is not used.
    env.Proxy.HttpTestUrl = "http://www." + PickCodeDomain() + "/";
    (void)dm;
    return env;
}

TOptionForm::TOptionForm(TDM& dm, TOptionEnv env, QWidget* parent)
    : QDialog(parent), dm_(dm), env_(std::move(env)) {
    setObjectName(QStringLiteral("OptionForm"));
    setWindowTitle(QStringLiteral("参数设置"));
    resize(546, 478);
    auto* outer = new QVBoxLayout(this);
    auto* body = new QHBoxLayout();
    lbPages_ = new QListWidget(this);
    lbPages_->setObjectName(QStringLiteral("lbPages"));
    lbPages_->setFixedWidth(110);
    for (const char* title : kPageTitles) {
        auto* item = new QListWidgetItem(QStringLiteral("　") + QString::fromUtf8(title), lbPages_);
        item->setSizeHint(QSize(100, 24));
    }
    body->addWidget(lbPages_);
    pageBox_ = new QGroupBox(this);
    auto* boxLayout = new QVBoxLayout(pageBox_);
    pages_ = new QStackedWidget(pageBox_);
    pages_->addWidget(BuildGeneralPage());
    pages_->addWidget(BuildNetworkPage());
    pages_->addWidget(BuildUpdatePage());
    pages_->addWidget(BuildProxyPage());
    pages_->addWidget(BuildMessagesPage());
    pages_->addWidget(BuildCachePage());
    pages_->addWidget(BuildServicePage());
    boxLayout->addWidget(pages_);
    body->addWidget(pageBox_, 1);
    outer->addLayout(body);

    auto* ok = new QPushButton(QStringLiteral("确定(&O)"), this);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    btnApply_ = new QPushButton(QStringLiteral("应用(&A)"), this);
    btnApply_->setObjectName(QStringLiteral("btnApply"));
    lblHint_ = new QLabel(this);
    lblHint_->setObjectName(QStringLiteral("lblHint"));
    lblHint_->setStyleSheet(QStringLiteral("color: #c0392b"));
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(lblHint_, 1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(btnApply_);
    outer->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &TOptionForm::Confirm);
    connect(cancel, &QPushButton::clicked, this, &TOptionForm::reject);
    connect(btnApply_, &QPushButton::clicked, this, &TOptionForm::Apply);
    // A row of -1, which comes with no current row, is ignored so the title lookup stays in range.
    connect(lbPages_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) {
            pages_->setCurrentIndex(row);
            pageBox_->setTitle(QString::fromUtf8(kPageTitles[static_cast<std::size_t>(row)]));
        }
    });

    // Load runs before WatchChanges, so filling the widgets here emits nothing to Changed.
    // SelectPage runs last, so currentRowChanged sets the first page and its title.
    Load();
    WatchChanges();
    SelectPage(0);
}

QWidget* TOptionForm::BuildGeneralPage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    cbAutoStart_ = Check(page, column, "开机自动启动", "cbAutoStart");
    cbWatchClipboard_ = Check(page, column, "监视剪贴板(&C)", "cbWatchClipboard");
    cbShowFlowWind_ = Check(page, column, "显示浮动窗口", "cbShowFlowWind");
    cbUrlHandler_ = Check(page, column, "接收浏览器扩展转交的下载(&M)", "cbUrlHandler");
    minType_ = RadioGroup(page, column, QStringLiteral("点击最小化按钮时"),
                          {"最小化到任务栏", "隐藏到任务栏托盘"}, "rgMinType");
    closeType_ = RadioGroup(page, column, QStringLiteral("点击关闭按钮时"),
                            {"隐藏到任务栏托盘", "弹出提示框", "直接退出"}, "rgCloseType");
    column->addWidget(new QLabel(QStringLiteral("默认下载目录："), page));
    auto* dirRow = new QHBoxLayout();
    edtDownDir_ = new QLineEdit(page);
    edtDownDir_->setObjectName(QStringLiteral("edtDownDir"));
    auto* browse = new QPushButton(QStringLiteral("浏览..."), page);
    browse->setObjectName(QStringLiteral("btnBrowse"));
    connect(browse, &QPushButton::clicked, this, &TOptionForm::Browse);
    dirRow->addWidget(edtDownDir_);
    dirRow->addWidget(browse);
    column->addLayout(dirRow);
    column->addStretch();
    return page;
}

QWidget* TOptionForm::BuildNetworkPage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    auto* speeds = new QGroupBox(QStringLiteral("任务设置"), page);
    auto* form = new QFormLayout(speeds);
    // The ranges here bound what Save can store: speeds 0..2048 KB/s, upload files 1..5, UDP port
    // 2000..10000.
    seMaxDownSpeed_ = Spin(page, 0, 2048, "seMaxDownSpeed");
    seMaxDownSpeed_->setSuffix(QStringLiteral(" KB/s"));
    seMaxUpSpeed_ = Spin(page, 0, 2048, "seMaxUpSpeed");
    seMaxUpSpeed_->setSuffix(QStringLiteral(" KB/s"));
    seDownTaskNum_ = Spin(page, 1, TSystemParam::kMaxDownTaskNum, "seDownTaskNum");
    seUpTaskNum_ = Spin(page, 1, 5, "seUpTaskNum");
    form->addRow(QStringLiteral("将下载速度限制为："), seMaxDownSpeed_);
    form->addRow(QStringLiteral("将上传速度限制为："), seMaxUpSpeed_);
    form->addRow(QStringLiteral("最大下载任务数："), seDownTaskNum_);
    form->addRow(QStringLiteral("最大上传文件数："), seUpTaskNum_);
    column->addWidget(speeds);
    cbAutoStartDown_ = Check(page, column, "自动开始未完成的下载任务", "cbAutoStartDown");
    auto* portRow = new QHBoxLayout();
    seUdpPort_ = Spin(page, 2000, 10000, "seUdpPort");
    portRow->addWidget(new QLabel(QStringLiteral("默认UDP端口："), page));
    portRow->addWidget(seUdpPort_);
    portRow->addWidget(new QLabel(QStringLiteral("(2000-10000   重启程序后生效)"), page));
    portRow->addStretch();
    column->addLayout(portRow);
    column->addStretch();
    return page;
}

QWidget* TOptionForm::BuildUpdatePage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    updateType_ = RadioGroup(page, column, QStringLiteral("升级设置"),
                             {"自动升级（推荐）", "检测到新版本后提示是否升级", "不检测新版本（不推荐）"},
                             "rgUpdateType");
    column->addStretch();
    return page;
}

QWidget* TOptionForm::BuildProxyPage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    proxyOption_ =
        RadioGroup(page, column, QStringLiteral("代理设置"),
                   {"不使用代理服务器", "使用桌面的代理设置", "使用自定义代理服务器"}, "rgProxyOption");
    btnProxyManager_ = new QPushButton(QStringLiteral("代理服务器管理"), page);
    btnProxyManager_->setObjectName(QStringLiteral("btnProxyManager"));
    connect(btnProxyManager_, &QPushButton::clicked, this, &TOptionForm::OpenProxyManager);
    auto* managerRow = new QHBoxLayout();
    managerRow->addStretch();
    managerRow->addWidget(btnProxyManager_);
    column->addLayout(managerRow);
    auto* form = new QFormLayout();
    auto combo = [page](const char* name) {
        auto* box = new QComboBox(page);
        box->setObjectName(QString::fromUtf8(name));
        return box;
    };
    cbServerConn_ = combo("cbServerConn");
    cbHttpConn_ = combo("cbHttpConn");
    cbFtpConn_ = combo("cbFtpConn");
    form->addRow(QStringLiteral("Ravix服务器连接(&F)："), cbServerConn_);
    form->addRow(QStringLiteral("HTTP连接(&H)："), cbHttpConn_);
    form->addRow(QStringLiteral("FTP连接(&F)："), cbFtpConn_);
    column->addLayout(form);
    column->addWidget(new QLabel(QStringLiteral("提示：修改代理设置需要重启程序才生效"), page));
    column->addStretch();
    // Switching between the three options enables the proxy manager and the three combos only for
    // the custom choice (id 2).
    connect(proxyOption_, &QButtonGroup::idToggled, this, [this] { UpdateProxyControls(); });
    return page;
}

QWidget* TOptionForm::BuildMessagesPage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    cbExitDownloading_ = Check(page, column, "退出程序时有文件正在下载(&E)", "cbExitDownloading");
    cbDeleteHint_ = Check(page, column, "删除任务时选中“同时删除文件”(&F)", "cbDeleteHint");
    cbShowBall_ = Check(page, column, "任务完成后弹出气泡提示(&S)", "cbShowBall");
    column->addStretch();
    return page;
}

QWidget* TOptionForm::BuildServicePage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    auto* box = new QGroupBox(QStringLiteral("服务地址"), page);
    auto* form = new QFormLayout(box);
    edtWebApi_ = new QLineEdit(box);
    edtWebApi_->setObjectName(QStringLiteral("edtWebApi"));
    edtWebApi_->setPlaceholderText(QStringLiteral("https://api.example.org"));
    edtService_ = new QLineEdit(box);
    edtService_->setObjectName(QStringLiteral("edtService"));
    edtService_->setPlaceholderText(QStringLiteral("主机名[:端口]"));
    form->addRow(QStringLiteral("网页接口地址(&W)："), edtWebApi_);
    form->addRow(QStringLiteral("登记服务器(&R)："), edtService_);
    column->addWidget(box);
    auto* note = new QLabel(QStringLiteral("登录、网盘提取码和上传经由网页接口；登记服务器找到其他用户，"
                                           "修改后重启程序生效。"),
                            page);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addStretch();
    return page;
}

QWidget* TOptionForm::BuildCachePage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    auto* label = new QLabel(QStringLiteral("手动指定最大缓存大小以覆盖自动设置的缓存大小(MB)："), page);
    label->setWordWrap(true);
    column->addWidget(label);
    seCacheSize_ = Spin(page, 8, 64, "seCacheSize");
    column->addWidget(seCacheSize_);
    column->addStretch();
    return page;
}

// loading_ keeps every setter below from enabling Apply, and LoadAll re-reads the settings so the
// dialog shows stored values. A stored radio value with no matching button leaves that group
// unticked; Save then reads checkedId -1 and stores 0.
void TOptionForm::Load() {
    loading_ = true;
    TSystemParam& settings = dm_.SysParam();
    settings.LoadAll();
    cbAutoStart_->setChecked(IsAutoStart());
    cbWatchClipboard_->setChecked(settings.WatchClipbord);
    cbShowFlowWind_->setChecked(settings.ShowFlowWind);
    cbUrlHandler_->setChecked(settings.AddIERightMenu);
    if (QAbstractButton* b = minType_->button(static_cast<int>(settings.MinType))) {
        b->setChecked(true);
    }
    if (QAbstractButton* b = closeType_->button(settings.CloseType)) {
        b->setChecked(true);
    }
    edtDownDir_->setText(Q(settings.DownDir));
    seMaxDownSpeed_->setValue(settings.MaxDownSpeed);
    seMaxUpSpeed_->setValue(settings.MaxUpSpeed);
    seDownTaskNum_->setValue(settings.DownTaskNum);
    seUpTaskNum_->setValue(settings.UpTaskNum);
    cbAutoStartDown_->setChecked(settings.AutoStartDownTask);
    seUdpPort_->setValue(settings.DefaultPort);
    if (QAbstractButton* b = updateType_->button(settings.LiveUpdateType)) {
        b->setChecked(true);
    }
    cbExitDownloading_->setChecked(settings.ExitDownloading);
    cbDeleteHint_->setChecked(settings.DeleteHint);
    cbShowBall_->setChecked(settings.ShowBallWhenFinish);
    seCacheSize_->setValue(settings.MaxDiskCacheSize);
    edtWebApi_->setText(Q(dm_.WebApiUrl()));
    const TRegistrationHosts hosts = dm_.ServiceHosts();
    // An empty host leaves the field blank, the default port shows the host alone, and any other
    // port shows "host:port", for example "host:7000".
    edtService_->setText(hosts.Host.empty() ? QString()
                         : settings.RPort == TSystemParam::kDefaultRPort
                             ? Q(hosts.Host)
                             : QStringLiteral("%1:%2").arg(Q(hosts.Host)).arg(settings.RPort));
    LoadProxyPage();
    loading_ = false;
    btnApply_->setEnabled(false);
}

void TOptionForm::LoadProxyPage() {
    // The previous flag is restored instead of clearing it, because this also runs from
    // OpenProxyManager outside Load.
    const bool wasLoading = loading_;
    loading_ = true;
    const TIniFile ini(dm_.DataDir() / TProxyServerManager::kFileName);
    const QString direct = Q(TProxyServerManager::kDirectConnection);
    for (QComboBox* box : {cbServerConn_, cbHttpConn_, cbFtpConn_}) {
        box->clear();
        box->addItem(direct);
    }
    // Every section other than the settings section is one proxy; HTTP may use any of them.
    for (const std::string& section : ini.ReadSections()) {
        if (section == TProxyServerManager::kProxySetSection) {
            continue;
        }
        cbHttpConn_->addItem(Q(section));
        // The program's own connection and FTP go through SOCKS5 only; a missing type is not SOCKS5.
        if (ini.ReadInteger(section, "ProxyType", -1) == kProxyTypeSocks5) {
            cbServerConn_->addItem(Q(section));
            cbFtpConn_->addItem(Q(section));
        }
    }
    const std::string set(TProxyServerManager::kProxySetSection);
    SelectName(cbServerConn_, Q(ini.ReadString(set, kServerConnKey, "")));
    SelectName(cbHttpConn_, Q(ini.ReadString(set, kHttpConnKey, "")));
    SelectName(cbFtpConn_, Q(ini.ReadString(set, kFtpConnKey, "")));
    const int option = ini.ReadInteger(set, kOptionKey, 0);
    // Stored values 0 and 1 are used as they are, and anything else selects custom, for example 5
    // gives id 2.
    proxyOption_->button(option == 0 || option == 1 ? option : 2)->setChecked(true);
    UpdateProxyControls();
    loading_ = wasLoading;
}

void TOptionForm::UpdateProxyControls() {
    const bool custom = proxyOption_->checkedId() == 2;
    for (QWidget* w :
         std::initializer_list<QWidget*>{btnProxyManager_, cbServerConn_, cbHttpConn_, cbFtpConn_}) {
        w->setEnabled(custom);
    }
}

void TOptionForm::WatchChanges() {
    // findChildren finds widgets on every page, since each page was created with this dialog as
    // parent and stays a descendant inside the stacked widget.
    for (QCheckBox* box : findChildren<QCheckBox*>()) {
        connect(box, &QCheckBox::toggled, this, &TOptionForm::Changed);
    }
    for (QButtonGroup* group : findChildren<QButtonGroup*>()) {
        connect(group, &QButtonGroup::idToggled, this, &TOptionForm::Changed);
    }
    for (QSpinBox* spin : findChildren<QSpinBox*>()) {
        connect(spin, &QSpinBox::valueChanged, this, &TOptionForm::Changed);
    }
    for (QComboBox* box : findChildren<QComboBox*>()) {
        connect(box, &QComboBox::currentIndexChanged, this, &TOptionForm::Changed);
    }
    // The three line edits are listed by hand; other line edits are not watched.
    for (QLineEdit* edit : {edtDownDir_, edtWebApi_, edtService_}) {
        connect(edit, &QLineEdit::textChanged, this, &TOptionForm::Changed);
    }
}

void TOptionForm::Changed() {
    if (!loading_) {
        btnApply_->setEnabled(true);
    }
}

void TOptionForm::SelectPage(int page) {
    // Any page outside TOptionPage's range, negative ones included, falls back to the first page.
    if (page < 0 || page >= static_cast<int>(TOptionPage::Count)) {
        page = 0;
    }
    lbPages_->setCurrentRow(page);
}

int TOptionForm::CurrentPage() const {
    return pages_->currentIndex();
}

void TOptionForm::ShowMessage(const QString& text, const QString& caption) {
    if (env_.Proxy.ShowMessage) {
        env_.Proxy.ShowMessage(text, caption);
    } else {
        QMessageBox::information(this, caption, text);
    }
}

// A spin box whose text does not parse keeps its last good value; setValue with that value
// rewrites the shown text. The bad texts are quoted in the hint, for example "12a". The hint is
// cleared when every field parses.
void TOptionForm::RevertUnparsedFields() {
    QStringList reverted;
    for (QSpinBox* spin : findChildren<QSpinBox*>()) {
        if (!spin->hasAcceptableInput()) {
            reverted.append(spin->text());
            spin->setValue(spin->value());
        }
    }
    lblHint_->setText(
        reverted.isEmpty()
            ? QString()
            : QStringLiteral("“%1”不是有效的数值，已保留原值。").arg(reverted.join(QStringLiteral("”、“"))));
}

bool TOptionForm::Save() {
    // A half-typed number keeps the value it replaced, and the dialog says so.
    RevertUnparsedFields();
    TSystemParam& settings = dm_.SysParam();
    settings.WatchClipbord = cbWatchClipboard_->isChecked();
    settings.ShowFlowWind = cbShowFlowWind_->isChecked();
    // The setter runs only when the tick actually changed.
    if (settings.AddIERightMenu != cbUrlHandler_->isChecked()) {
        settings.SetAddIERightMenu(cbUrlHandler_->isChecked());
    }
    settings.LiveUpdateType = static_cast<std::uint8_t>(std::max(0, updateType_->checkedId()));
    settings.MinType = static_cast<std::uint32_t>(std::max(0, minType_->checkedId()));
    settings.CloseType = std::max(0, closeType_->checkedId());

    const QString folder = edtDownDir_->text().trimmed();
    if (!folder.isEmpty()) {
        std::error_code ec;
        const std::filesystem::path path(S(folder));
        // The error_code overloads keep a folder that cannot be created from throwing;
        // is_directory then reports the failure. An empty field skips the check and stores an
        // empty DownDir.
        std::filesystem::create_directories(path, ec);
        if (!std::filesystem::is_directory(path, ec)) {
            SelectPage(static_cast<int>(TOptionPage::General));
            edtDownDir_->setFocus();
            ShowMessage(QStringLiteral("下载目录无效或不可创建."), QStringLiteral("保存设置"));
            return false;
        }
    }
    settings.SetDownDir(S(folder));

    // The service's addresses, as ravix-get --api and --service keep them.
    const QString webApi = edtWebApi_->text().trimmed();
    const QUrl webApiUrl(webApi, QUrl::StrictMode);
    if (!webApi.isEmpty() &&
        (!webApiUrl.isValid() || webApiUrl.host().isEmpty() ||
         (webApiUrl.scheme() != QStringLiteral("http") && webApiUrl.scheme() != QStringLiteral("https")))) {
        SelectPage(static_cast<int>(TOptionPage::Service));
        edtWebApi_->setFocus();
        ShowMessage(QStringLiteral("网页接口地址无效，应为 http:// 或 https:// 开头的地址。"),
                    QStringLiteral("保存设置"));
        return false;
    }
    std::string serviceHost;
    std::uint16_t servicePort = 0;
    const QString service = edtService_->text().trimmed();
    if (!service.isEmpty() && !ParseServiceAddress(service, serviceHost, servicePort)) {
        SelectPage(static_cast<int>(TOptionPage::Service));
        edtService_->setFocus();
        ShowMessage(QStringLiteral("登记服务器地址无效，应为 主机名 或 主机名:端口。"),
                    QStringLiteral("保存设置"));
        return false;
    }
    if (S(webApi) != dm_.WebApiUrl()) {
        // Without the trailing slash, as the paths are added to it.
        QString base = webApi;
        while (base.endsWith(QLatin1Char('/'))) {
            base.chop(1);
        }
        dm_.SetWebApiUrl(S(base));
    }
    const TRegistrationHosts hosts = dm_.ServiceHosts();
    // An emptied field only writes when an address was configured, clearing it with the default
    // port. A filled field writes when its host or port differs from the stored ones.
    if (service.isEmpty() ? hosts.Configured() : serviceHost != hosts.Host || servicePort != settings.RPort) {
        dm_.SetServiceAddress(serviceHost, service.isEmpty() ? TSystemParam::kDefaultRPort : servicePort);
    }

    settings.MaxDownSpeed = seMaxDownSpeed_->value();
    settings.MaxUpSpeed = seMaxUpSpeed_->value();
    settings.UpTaskNum = seUpTaskNum_->value();
    settings.DownTaskNum = seDownTaskNum_->value();
    settings.MaxDiskCacheSize = seCacheSize_->value();
    settings.AutoStartDownTask = cbAutoStartDown_->isChecked();
    settings.DefaultPort = static_cast<std::uint16_t>(seUdpPort_->value());
    settings.ExitDownloading = cbExitDownloading_->isChecked();
    settings.DeleteHint = cbDeleteHint_->isChecked();
    settings.ShowBallWhenFinish = cbShowBall_->isChecked();
    SetAutoStart(cbAutoStart_->isChecked());
    settings.SaveAll();
    dm_.ApplySettings();

    TIniFile ini(dm_.DataDir() / TProxyServerManager::kFileName);
    const std::string set(TProxyServerManager::kProxySetSection);
    const int option = std::max(0, proxyOption_->checkedId());
    ini.WriteInteger(set, kOptionKey, option);
    // The option is always written. The three connection names, and the UDP proxy update, only
    // happen for the custom choice.
    if (option == 2) {
        ini.WriteString(set, kServerConnKey, S(cbServerConn_->currentText()));
        ini.WriteString(set, kHttpConnKey, S(cbHttpConn_->currentText()));
        ini.WriteString(set, kFtpConnKey, S(cbFtpConn_->currentText()));
        dm_.ApplyUdpProxy();
    }
    // Other parts of the program learn of the new settings through this posted message, after
    // everything above is saved.
    AppMessages().Post(WM_SETTINGS_CHANGED, 0, 0);
    return true;
}

void TOptionForm::Apply() {
    // When Save refuses, Apply stays enabled so the corrected values can be applied again.
    if (Save()) {
        btnApply_->setEnabled(false);
    }
}

void TOptionForm::Confirm() {
    if (Save()) {
        accept();
    }
}

void TOptionForm::Browse() {
    const QString title = QStringLiteral("选择默认下载目录");
    const QString chosen = env_.ChooseFolder
                               ? env_.ChooseFolder(title, edtDownDir_->text())
                               : QFileDialog::getExistingDirectory(this, title, edtDownDir_->text());
    if (!chosen.isEmpty()) {
        // A trailing '/' is added so the folder always ends with a separator; an empty answer from
        // a cancelled picker changes nothing.
        edtDownDir_->setText(chosen.endsWith(QLatin1Char('/')) ? chosen : chosen + QLatin1Char('/'));
    }
}

void TOptionForm::OpenProxyManager() {
    TProxyManagerForm manager(dm_.ProxyManager(), dm_.DataDir() / TProxyServerManager::kFileName, env_.Proxy,
                              this);
    if (env_.OnProxyManager) {
        env_.OnProxyManager(manager);
    } else {
        manager.exec();
    }
    // The manager may have added, renamed or removed proxies in the INI file, so the combos are
    // rebuilt. Apply is enabled whether or not anything changed.
    LoadProxyPage();
    btnApply_->setEnabled(true);
}

void ShowOptions(TDM& dm, int page, QWidget* parent) {
    // The QPointer clears itself when the stack-allocated form is destroyed on return. A call made
    // while the dialog is still running raises that dialog and ignores `page`.
    static QPointer<TOptionForm> open;
    if (open != nullptr) {
        open->raise();
        open->activateWindow();
        return;
    }
    TOptionForm form(dm, OptionEnvFor(dm), parent);
    open = &form;
    form.SelectPage(page);
    form.exec();
}

} // namespace ravix::ui
