#include "ui/AddEditProxyfrm.h"

#include "app/ProxyServerManagerClass.h"
#include "net/Socks5.h"
#include "platform/IniFile.h"
#include "sources/CurlEasy.h"
#include "ui/UiText.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <charconv>
#include <chrono>

namespace ravix::ui {
namespace {

constexpr const char* kPortKey = "ProxyPort";
constexpr int kSocks5Port = 1080;
constexpr int kHttpPort = 80;
constexpr auto kSocks5TestTimeout = std::chrono::milliseconds(5000);
constexpr long kHttpTestTimeoutMs = 3000;

int PortOr(std::string_view text, int fallback) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535 ? value
                                                                                                   : fallback;
}

std::string TrimmedText(const QLineEdit* edit) {
    return S(edit->text().trimmed());
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

} // namespace

std::vector<TProxyEntry> LoadProxyEntries(const std::filesystem::path& proxyFile) {
    const TIniFile ini(proxyFile);
    std::vector<TProxyEntry> entries;
    for (const std::string& section : ini.ReadSections()) {
        if (section == TProxyServerManager::kProxySetSection) {
            continue;
        }
        TProxyEntry entry;
        entry.Name = section;
        entry.Host = ini.ReadString(section, "ProxyIP", "");
        entry.Port = ini.ReadInteger(section, kPortKey, kSocks5Port);
        entry.Type = ini.ReadInteger(section, "ProxyType", kProxyTypeSocks5);
        entry.User = ini.ReadString(section, "UserName", "");
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool RunProxyTest(const TProxyEntry& proxy, const std::string& httpUrl, const std::atomic<bool>& stop) {
    if (proxy.Type == kProxyTypeSocks5) {
        TProxyInfo info;
        info.Host = proxy.Host;
        info.Port = static_cast<std::uint16_t>(proxy.Port);
        info.User = proxy.User;
        info.Password = proxy.Password;
        info.Enabled = true;
        return Socks5Associate(info, TSocks5Address{}, kSocks5TestTimeout).has_value();
    }
    try {
        TCurlEasy client;
        CURL* easy = client.Handle();
        const TProxyEntry copy = proxy;
        client.ApplyProxy(
            [&copy](std::string& host, int& port, std::string& user, std::string& password, int) {
                host = copy.Host;
                port = copy.Port;
                user = copy.User;
                password = copy.Password;
                return true;
            },
            kProxyKindHttp);
        const std::string url = EscapeUrlForCurl(httpUrl);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kHttpTestTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kHttpTestTimeoutMs * 2);
        return client.Perform(stop) == CURLE_OK && client.ResponseCode() == 200;
    } catch (const ECurlError&) {
        return false;
    }
}

TFormAddEditProxy::TFormAddEditProxy(TProxyServerManager& manager, std::filesystem::path proxyFile,
                                     std::optional<TProxyEntry> editing, TProxyDialogEnv env, QWidget* parent)
    : QDialog(parent), manager_(manager), proxyFile_(std::move(proxyFile)), env_(std::move(env)) {
    setObjectName(QStringLiteral("FormAddEditProxy"));
    setWindowTitle(QStringLiteral("添加/编辑 代理服务器"));
    setMinimumSize(254, 314);
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edtName_ = new QLineEdit(this);
    edtName_->setObjectName(QStringLiteral("edtName"));
    edtServer_ = new QLineEdit(this);
    edtServer_->setObjectName(QStringLiteral("edtServer"));
    edtPort_ = new QLineEdit(QStringLiteral("1080"), this);
    edtPort_->setObjectName(QStringLiteral("edtPort"));
    edtPort_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,5}")), edtPort_));
    form->addRow(QStringLiteral("名  称(&N)："), edtName_);
    form->addRow(QStringLiteral("服务器(&S)："), edtServer_);
    form->addRow(QStringLiteral("端  口(&R)："), edtPort_);
    outer->addLayout(form);

    auto* typeBox = new QGroupBox(QStringLiteral("代理类型"), this);
    auto* typeRow = new QHBoxLayout(typeBox);
    rbSocks5_ = new QRadioButton(QStringLiteral("SOCKS5代理"), typeBox);
    rbSocks5_->setObjectName(QStringLiteral("rbSocks5"));
    rbHttp_ = new QRadioButton(QStringLiteral("HTTP代理"), typeBox);
    rbHttp_->setObjectName(QStringLiteral("rbHttp"));
    rbSocks5_->setChecked(true);
    typeRow->addWidget(rbSocks5_);
    typeRow->addWidget(rbHttp_);
    outer->addWidget(typeBox);

    cbAuth_ = new QCheckBox(QStringLiteral("密码验证(&H)"), this);
    cbAuth_->setObjectName(QStringLiteral("cbAuth"));
    outer->addWidget(cbAuth_);
    auto* authForm = new QFormLayout();
    edtUser_ = new QLineEdit(this);
    edtUser_->setObjectName(QStringLiteral("edtUser"));
    edtPassword_ = new QLineEdit(this);
    edtPassword_->setObjectName(QStringLiteral("edtPassword"));
    edtPassword_->setEchoMode(QLineEdit::Password);
    authForm->addRow(QStringLiteral("用户名(&U)："), edtUser_);
    authForm->addRow(QStringLiteral("密  码(&P)："), edtPassword_);
    outer->addLayout(authForm);
    outer->addStretch();

    btnTest_ = new QPushButton(QStringLiteral("测试(&T)"), this);
    btnTest_->setObjectName(QStringLiteral("btnTest"));
    btnOK_ = new QPushButton(QStringLiteral("确定(&O)"), this);
    btnOK_->setObjectName(QStringLiteral("btnOK"));
    btnOK_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(btnTest_);
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(cancel);
    outer->addLayout(buttons);

    if (editing) {
        editingName_ = editing->Name;
        edtName_->setText(Q(editing->Name));
        edtServer_->setText(Q(editing->Host));
        edtPort_->setText(QString::number(editing->Port));
        (editing->Type == kProxyTypeHttp ? rbHttp_ : rbSocks5_)->setChecked(true);
        cbAuth_->setChecked(!editing->User.empty());
        edtUser_->setText(Q(editing->User));
        edtPassword_->setText(Q(editing->Password));
    }
    // Connected after filling: an edited proxy keeps its port.
    connect(rbSocks5_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            edtPort_->setText(QString::number(kSocks5Port));
        }
    });
    connect(rbHttp_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            edtPort_->setText(QString::number(kHttpPort));
        }
    });
    for (QLineEdit* edit : {edtName_, edtServer_, edtPort_}) {
        connect(edit, &QLineEdit::textChanged, this, &TFormAddEditProxy::UpdateButtons);
    }
    connect(cbAuth_, &QCheckBox::toggled, this, &TFormAddEditProxy::UpdateButtons);
    connect(btnTest_, &QPushButton::clicked, this, &TFormAddEditProxy::StartTest);
    connect(btnOK_, &QPushButton::clicked, this, &TFormAddEditProxy::Confirm);
    connect(cancel, &QPushButton::clicked, this, &TFormAddEditProxy::reject);
    UpdateButtons();
}

TFormAddEditProxy::~TFormAddEditProxy() {
    StopTest();
}

void TFormAddEditProxy::UpdateButtons() {
    const bool complete = !edtName_->text().trimmed().isEmpty() && !edtServer_->text().trimmed().isEmpty() &&
                          !edtPort_->text().isEmpty();
    btnOK_->setEnabled(complete);
    btnTest_->setEnabled(complete && !testing_);
    edtUser_->setEnabled(cbAuth_->isChecked());
    edtPassword_->setEnabled(cbAuth_->isChecked());
}

TProxyEntry TFormAddEditProxy::Entry() const {
    TProxyEntry entry;
    entry.Name = TrimmedText(edtName_);
    entry.Host = TrimmedText(edtServer_);
    entry.Type = rbHttp_->isChecked() ? kProxyTypeHttp : kProxyTypeSocks5;
    entry.Port = PortOr(S(edtPort_->text()), entry.Type == kProxyTypeHttp ? kHttpPort : kSocks5Port);
    if (cbAuth_->isChecked()) {
        entry.User = S(edtUser_->text());
        entry.Password = S(edtPassword_->text());
    }
    return entry;
}

void TFormAddEditProxy::Confirm() {
    TProxyEntry entry = Entry();
    if (entry.Name.empty() || entry.Host.empty()) {
        return;
    }
    // The section that holds the choice cannot also be a proxy.
    if (entry.Name == TProxyServerManager::kProxySetSection) {
        entry.Name += "1";
        edtName_->setText(Q(entry.Name));
    }
    TIniFile ini(proxyFile_);
    if (ini.SectionExists(entry.Name) && entry.Name != editingName_.value_or(std::string())) {
        const QString text = QStringLiteral("服务器名称已经存在！确认要修改吗？");
        const bool replace =
            env_.AskOkCancel
                ? env_.AskOkCancel(text, QStringLiteral("提示"))
                : QMessageBox::question(this, QStringLiteral("提示"), text,
                                        QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
        if (!replace) {
            return;
        }
    }
    if (editingName_) {
        ini.EraseSection(*editingName_);
        manager_.RemoveProxyPassword(*editingName_);
    }
    ini.EraseSection(entry.Name);
    ini.WriteString(entry.Name, "ProxyIP", S(edtServer_->text()));
    ini.WriteInteger(entry.Name, kPortKey, entry.Port);
    ini.WriteInteger(entry.Name, "ProxyType", entry.Type);
    ini.WriteString(entry.Name, "UserName", entry.User);
    if (entry.Password.empty()) {
        manager_.RemoveProxyPassword(entry.Name);
    } else {
        manager_.StoreProxyPassword(entry.Name, entry.Password);
    }
    StopTest();
    accept();
}

void TFormAddEditProxy::StartTest() {
    if (testing_) {
        return;
    }
    StopTest();
    testing_ = true;
    UpdateButtons();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    testStop_ = stop;
    testThread_ = std::thread([this, stop, entry = Entry(), url = env_.HttpTestUrl] {
        const bool success = RunProxyTest(entry, url, *stop);
        if (!stop->load()) {
            // The result reaches the widgets on the main thread; the destructor joins first.
            QMetaObject::invokeMethod(
                this,
                [this, success] {
                    testing_ = false;
                    UpdateButtons();
                    const QString text = success ? QStringLiteral("代理服务器连接成功！")
                                                 : QStringLiteral("代理服务器连接失败！");
                    emit TestDone(success);
                    if (env_.ShowMessage) {
                        env_.ShowMessage(text, QStringLiteral("代理测试"));
                    } else {
                        QMessageBox::information(this, QStringLiteral("代理测试"), text);
                    }
                },
                Qt::QueuedConnection);
        }
    });
}

void TFormAddEditProxy::StopTest() {
    if (testStop_) {
        testStop_->store(true);
        testStop_.reset();
    }
    if (testThread_.joinable()) {
        testThread_.join();
    }
    testing_ = false;
}

} // namespace ravix::ui
