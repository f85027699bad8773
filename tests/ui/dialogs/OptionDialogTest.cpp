// The options dialog, the proxy list and the add/edit proxy dialog, on the
// offscreen platform, against a real data module; proxy tests against real
// dante and tinyproxy on loopback.

#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "engine/TaskManager.h"
#include "platform/DesktopIntegration.h"
#include "platform/IniFile.h"
#include "session/ClientCmdUnit.h"
#include "support/DanteServer.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/TinyProxyServer.h"
#include "ui/AddEditProxyfrm.h"
#include "ui/Optionfrm.h"
#include "ui/ProxyManagerfrm.h"
#include "ui/UiText.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace {

// Same lookup as in the other dialog tests: a missing name ends the run through qFatal rather than
// yielding a null pointer.
template <typename T>
T* Child(QObject& form, const char* name) {
    T* child = form.findChild<T*>(QString::fromUtf8(name));
    if (child == nullptr) {
        qFatal("no child %s", name);
    }
    return child;
}

// Collects a combo box's item texts in display order, so a whole list can be compared in one
// check.
QStringList Items(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) {
        items.append(box->itemText(i));
    }
    return items;
}

// Reads the whole file as raw text; used to search the stored proxy file for a password in the
// clear.
std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

class OptionDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<TDM> dm_;
    std::vector<QString> messages_;
    // What the AskOkCancel callback answers. init resets it to true, and tests set it to false to
    // decline a question.
    bool answer_ = true;

    // Starts from the data module's own option environment and swaps in the recording proxy
    // callbacks, so messages from the proxy dialogs opened by the options form reach messages_.
    TOptionEnv Env() {
        TOptionEnv env = OptionEnvFor(*dm_);
        env.Proxy = ProxyEnv();
        return env;
    }

    TProxyDialogEnv ProxyEnv() {
        TProxyDialogEnv env;
        env.ShowMessage = [this](const QString& text, const QString&) { messages_.push_back(text); };
        // Records the question as well as answering it, so a test can check which question was
        // asked.
        env.AskOkCancel = [this](const QString& text, const QString&) {
            messages_.push_back(text);
            return answer_;
        };
        return env;
    }

    // The proxy file lives in the data module's data directory, under the manager's fixed file
    // name.
    [[nodiscard]] std::filesystem::path ProxyFile() const {
        return dm_->DataDir() / TProxyServerManager::kFileName;
    }

    // Runs a proxy test through the add/edit dialog's button and returns what it said.
    QString TestThroughDialog(TFormAddEditProxy& dialog) {
        // Cleared first so that the last message can only come from this test.
        messages_.clear();
        QSignalSpy done(&dialog, &TFormAddEditProxy::TestDone);
        QTest::mouseClick(Child<QPushButton>(dialog, "btnTest"), Qt::LeftButton);
        // On a timeout or no message the empty string is returned, which makes the caller's
        // comparison fail under the case's name.
        if (!done.wait(60'000) || messages_.empty()) {
            return {};
        }
        return messages_.back();
    }

private slots:
    // Runs before each test. No service is started here, and the application message queue is
    // emptied so the settings-changed check sees only this test's messages.
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        dm_->StartEngine();
        messages_.clear();
        answer_ = true;
        AppMessages().Clear();
    }

    // The data module is released before the sandbox it works in.
    void cleanup() {
        dm_.reset();
        sandbox_.reset();
    }

    void controlsShowAndSaveTheSettings() {
        // Values are saved before the form is built, because the form shows what the settings hold
        // when it opens. Apply starts disabled because nothing has changed yet.
        TSystemParam& settings = dm_->SysParam();
        settings.MaxDownSpeed = 300;
        settings.DownTaskNum = 3;
        settings.CloseType = 2;
        settings.LiveUpdateType = 0;
        settings.SaveAll();
        TOptionForm form(*dm_, Env());
        QCOMPARE(Child<QSpinBox>(form, "seMaxDownSpeed")->value(), 300);
        QCOMPARE(Child<QSpinBox>(form, "seDownTaskNum")->value(), 3);
        QCOMPARE(Child<QButtonGroup>(form, "rgCloseType")->checkedId(), 2);
        QCOMPARE(Child<QButtonGroup>(form, "rgUpdateType")->checkedId(), 0);
        auto* apply = Child<QPushButton>(form, "btnApply");
        QVERIFY(!apply->isEnabled());

        // Two folder levels that do not exist yet, with non-ASCII names; Apply has to create the
        // whole path.
        const std::filesystem::path folder = *sandbox_ / "新下载" / "深";
        Child<QLineEdit>(form, "edtDownDir")->setText(Q(folder.string()));
        QVERIFY(apply->isEnabled());
        Child<QSpinBox>(form, "seDownTaskNum")->setValue(7);
        Child<QSpinBox>(form, "seMaxUpSpeed")->setValue(64);
        Child<QSpinBox>(form, "seCacheSize")->setValue(16);
        Child<QCheckBox>(form, "cbShowBall")->setChecked(false);
        Child<QCheckBox>(form, "cbAutoStart")->setChecked(true);
        Child<QButtonGroup>(form, "rgMinType")->button(0)->setChecked(true);
        QTest::mouseClick(apply, Qt::LeftButton);
        QVERIFY(!apply->isEnabled());

        QVERIFY(std::filesystem::is_directory(folder));
        // The saved download folder gains a trailing separator.
        QCOMPARE(settings.DownDir, folder.string() + "/");
        QCOMPARE(settings.DownTaskNum, 7);
        QCOMPARE(settings.MaxUpSpeed, 64);
        QCOMPARE(settings.MaxDiskCacheSize, 16);
        QCOMPARE(settings.ShowBallWhenFinish, false);
        QCOMPARE(settings.MinType, 0U);
        QVERIFY(IsAutoStart());
        // Applied to the engine at once, written to the file, and the main window is told.
        QCOMPARE(dm_->TaskManager().MaxDownTaskCount(), 7);
        // The default of 0 makes a missing key fail the check rather than pass it.
        QCOMPARE(TIniFile(settings.FileName()).ReadInteger("TransportSet", "DownTaskNum", 0), 7);
        bool told = false;
        // Drains the whole queue; any settings-changed message among the queued ones counts.
        while (const auto message = AppMessages().TryTake()) {
            told = told || message->Id == WM_SETTINGS_CHANGED;
        }
        QVERIFY(told);
    }

    // "50" in a field of 2000-10000 may still become a port while typed; left like that,
    // the field goes back to its last value instead of saving something else.
    void halfTypedSpinValueKeepsThePrevious() {
        TOptionForm form(*dm_, Env());
        auto* port = Child<QSpinBox>(form, "seUdpPort");
        port->setValue(4321);
        form.show();
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("50"));
        QTest::keyClick(port, Qt::Key_Tab);
        // Tab leaves the field while "50" is still below 2000, so the value stays 4321.
        QCOMPARE(port->value(), 4321);
        // Apply writes the kept value, puts its text back in the field, and leaves a hint naming
        // the rejected text.
        form.Apply();
        QCOMPARE(dm_->SysParam().DefaultPort, std::uint16_t{4321});
        QCOMPARE(port->text(), QStringLiteral("4321"));
        QVERIFY(Child<QLabel>(form, "lblHint")->text().contains(QStringLiteral("“50”不是有效的数值")));
    }

    void uncreatableFolderStopsTheSave() {
        // A regular file stands where a folder would be needed, so no folder below it can be
        // created.
        const std::filesystem::path file = *sandbox_ / "a-file";
        std::ofstream(file) << "x";
        const std::int32_t before = dm_->SysParam().DownTaskNum;
        TOptionForm form(*dm_, Env());
        form.SelectPage(static_cast<int>(TOptionPage::Cache));
        Child<QLineEdit>(form, "edtDownDir")->setText(Q((file / "sub").string()));
        // The count differs from the current one, so an unchanged value afterwards proves nothing
        // was saved.
        Child<QSpinBox>(form, "seDownTaskNum")->setValue(before == 2 ? 3 : 2);
        // Confirm runs from the Cache page. The refusal brings forward the General page, where the
        // download folder is entered, and the dialog is not accepted.
        form.Confirm();
        QCOMPARE(messages_.size(), std::size_t{1});
        QCOMPARE(messages_.front(), QStringLiteral("下载目录无效或不可创建."));
        QCOMPARE(form.CurrentPage(), static_cast<int>(TOptionPage::General));
        QVERIFY(form.result() != QDialog::Accepted);
        QCOMPARE(dm_->SysParam().DownTaskNum, before);
    }

    // The service's addresses, kept where ravix-get --api and --service keep
    // them; a bad one stops the save on its page and saves nothing.
    void serviceAddressesAreSaved() {
        TOptionForm form(*dm_, Env());
        auto* webApi = Child<QLineEdit>(form, "edtWebApi");
        auto* service = Child<QLineEdit>(form, "edtService");
        QVERIFY(webApi->text().isEmpty() && service->text().isEmpty());
        struct TCase {
            const char* WebApi;
            const char* Service;
            const char* Refusal; // empty: saved
        };
        // Each refused case breaks one rule: an ftp scheme, a port above 65535, or a space inside
        // the host. The last case has surrounding spaces and a trailing slash, which are trimmed
        // when it is saved.
        const std::array<TCase, 4> cases = {{
            {"ftp://api.example.org", "", "网页接口地址无效"},
            {"https://api.example.org", "ravix.example:99999", "登记服务器地址无效"},
            {"https://api.example.org", "two words", "登记服务器地址无效"},
            {" https://api.example.org/ ", "ravix.example:5200", ""},
        }};
        for (const TCase& c : cases) {
            messages_.clear();
            form.SelectPage(static_cast<int>(TOptionPage::General));
            webApi->setText(QString::fromUtf8(c.WebApi));
            service->setText(QString::fromUtf8(c.Service));
            const bool saved = form.Save();
            if (*c.Refusal != '\0') {
                QVERIFY(!saved);
                QVERIFY2(!messages_.empty() && messages_.back().startsWith(QString::fromUtf8(c.Refusal)),
                         c.Service);
                // Every refused case comes before the saved one, so after each refusal the Service
                // page must be shown and both addresses must still be unset.
                QCOMPARE(form.CurrentPage(), static_cast<int>(TOptionPage::Service));
                QCOMPARE(dm_->WebApiUrl(), std::string());
                QVERIFY(!dm_->ServiceHosts().Configured());
            } else {
                QVERIFY(saved);
            }
        }
        // The saved web address has lost its spaces and trailing slash, and the service address
        // has been split into host and port.
        QCOMPARE(dm_->WebApiUrl(), std::string("https://api.example.org"));
        QCOMPARE(dm_->ServiceHosts().Host, std::string("ravix.example"));
        QCOMPARE(dm_->SysParam().RPort, std::uint16_t{5200});
        // Shown again as saved; the default port goes unwritten.
        TOptionForm again(*dm_, Env());
        QCOMPARE(Child<QLineEdit>(again, "edtWebApi")->text(), QStringLiteral("https://api.example.org"));
        QCOMPARE(Child<QLineEdit>(again, "edtService")->text(), QStringLiteral("ravix.example:5200"));
        // Without a port, the default port is saved. The reopened form shows the host alone, since
        // the default port is not written out.
        Child<QLineEdit>(again, "edtService")->setText(QStringLiteral("ravix.example"));
        QVERIFY(again.Save());
        QCOMPARE(dm_->SysParam().RPort, TSystemParam::kDefaultRPort);
        QCOMPARE(TOptionForm(*dm_, Env()).findChild<QLineEdit*>(QStringLiteral("edtService"))->text(),
                 QStringLiteral("ravix.example"));
    }

    // The two settings named after another system's parts say what they do here.
    void linuxWordsForTheHandOverAndTheProxy() {
        // The labels read as they should on this platform, and the loop below checks that no
        // button text contains the two letters.
        TOptionForm form(*dm_, Env());
        QCOMPARE(Child<QCheckBox>(form, "cbUrlHandler")->text(),
                 QStringLiteral("接收浏览器扩展转交的下载(&M)"));
        QCOMPARE(Child<QButtonGroup>(form, "rgProxyOption")->button(1)->text(),
                 QStringLiteral("使用桌面的代理设置"));
        for (QAbstractButton* button : form.findChildren<QAbstractButton*>()) {
            QVERIFY2(!button->text().contains(QStringLiteral("IE")), qPrintable(button->text()));
        }
    }

    void proxyChoicesOfferOnlySocks5ForServerAndFtp() {
        // S1 has type 0, H1 has type 1 and NoType has none. The server and FTP boxes list only the
        // direct entry plus S1, while the HTTP box takes every entry, NoType included.
        TIniFile ini(ProxyFile());
        ini.WriteInteger("S1", "ProxyType", 0);
        ini.WriteString("S1", "ProxyIP", "127.0.0.1");
        ini.WriteInteger("H1", "ProxyType", 1);
        ini.WriteString("NoType", "ProxyIP", "127.0.0.1");
        ini.WriteInteger("ProxySet", "Option", 2);
        ini.WriteString("ProxySet", "RavixServerConn", "S1");
        ini.WriteString("ProxySet", "FtpConn", "H1");
        ini.WriteString("ProxySet", "HttpConn", "H1");
        TOptionForm form(*dm_, Env());
        const QString direct = Q(TProxyServerManager::kDirectConnection);
        QCOMPARE(Items(Child<QComboBox>(form, "cbServerConn")), (QStringList{direct, "S1"}));
        QCOMPARE(Items(Child<QComboBox>(form, "cbFtpConn")), (QStringList{direct, "S1"}));
        QCOMPARE(Items(Child<QComboBox>(form, "cbHttpConn")), (QStringList{direct, "S1", "H1", "NoType"}));
        QCOMPARE(Child<QComboBox>(form, "cbServerConn")->currentText(), QStringLiteral("S1"));
        // Proxy.ini still names an HTTP proxy for FTP: a direct connection is shown instead.
        QCOMPARE(Child<QComboBox>(form, "cbFtpConn")->currentText(), direct);
        QCOMPARE(Child<QComboBox>(form, "cbHttpConn")->currentText(), QStringLiteral("H1"));
        QVERIFY(Child<QComboBox>(form, "cbHttpConn")->isEnabled());

        // Choosing the first option disables the HTTP box and the manager button. After Apply the
        // file holds option 0 and the data module offers no HTTP proxy.
        Child<QButtonGroup>(form, "rgProxyOption")->button(0)->setChecked(true);
        QVERIFY(!Child<QComboBox>(form, "cbHttpConn")->isEnabled());
        QVERIFY(!Child<QPushButton>(form, "btnProxyManager")->isEnabled());
        form.Apply();
        QCOMPARE(TIniFile(ProxyFile()).ReadInteger("ProxySet", "Option", -1), 0);
        std::string host;
        int port = 0;
        std::string user;
        std::string password;
        QVERIFY(!dm_->GetProxy(kProxyKindHttp, host, port, user, password));
    }

    // Added through the proxy list as a user would: ProxySet is renamed, the password
    // never reaches the file in the clear, editing shows it again, deleting asks.
    void proxyListAddEditDelete() {
        // The manager opens its add/edit dialog through OnEditDialog, which the test sets so that
        // the dialog is driven from code before the manager goes on.
        TProxyManagerForm manager(dm_->ProxyManager(), ProxyFile(), ProxyEnv());
        QVERIFY(!Child<QPushButton>(manager, "btnEdit")->isEnabled());
        manager.OnEditDialog = [](TFormAddEditProxy& dialog) {
            auto* ok = Child<QPushButton>(dialog, "btnOK");
            // OK stays off until a name and a server are given.
            QVERIFY(!ok->isEnabled());
            Child<QLineEdit>(dialog, "edtName")->setText(QStringLiteral("ProxySet"));
            Child<QLineEdit>(dialog, "edtServer")->setText(QStringLiteral("127.0.0.1"));
            // Choosing HTTP fills in port 80, which the test then replaces with 8118.
            QTest::mouseClick(Child<QRadioButton>(dialog, "rbHttp"), Qt::LeftButton);
            QCOMPARE(Child<QLineEdit>(dialog, "edtPort")->text(), QStringLiteral("80"));
            Child<QLineEdit>(dialog, "edtPort")->setText(QStringLiteral("8118"));
            Child<QCheckBox>(dialog, "cbAuth")->setChecked(true);
            Child<QLineEdit>(dialog, "edtUser")->setText(QStringLiteral("bob"));
            Child<QLineEdit>(dialog, "edtPassword")->setText(QStringLiteral("s3cret-Pa55"));
            QVERIFY(ok->isEnabled());
            QTest::mouseClick(ok, Qt::LeftButton);
            QCOMPARE(dialog.result(), int{QDialog::Accepted});
        };
        QTest::mouseClick(Child<QPushButton>(manager, "btnAdd"), Qt::LeftButton);
        auto* list = Child<QTreeWidget>(manager, "lvProxyList");
        QCOMPARE(list->topLevelItemCount(), 1);
        // The name ProxySet is the settings section's own name, so the entry is stored as
        // ProxySet1.
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("ProxySet1"));
        QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("8118"));
        QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("Http代理"));
        // The raw file must not contain the password, yet the manager still returns it by name.
        QVERIFY(FileText(ProxyFile()).find("s3cret-Pa55") == std::string::npos);
        QCOMPARE(dm_->ProxyManager().ProxyPassword("ProxySet1"), std::string("s3cret-Pa55"));

        // Editing shows what was stored, the password included, and keeps the port.
        list->setCurrentItem(list->topLevelItem(0));
        QVERIFY(Child<QPushButton>(manager, "btnEdit")->isEnabled());
        manager.OnEditDialog = [](TFormAddEditProxy& dialog) {
            QCOMPARE(Child<QLineEdit>(dialog, "edtPort")->text(), QStringLiteral("8118"));
            QVERIFY(Child<QRadioButton>(dialog, "rbHttp")->isChecked());
            QCOMPARE(Child<QLineEdit>(dialog, "edtPassword")->text(), QStringLiteral("s3cret-Pa55"));
            Child<QLineEdit>(dialog, "edtName")->setText(QStringLiteral("办公室"));
            dialog.Confirm();
        };
        manager.EditSelected();
        QCOMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("办公室"));
        // Renaming moves the section: the old one is gone and the password follows the new name.
        QVERIFY(!TIniFile(ProxyFile()).SectionExists("ProxySet1"));
        QCOMPARE(dm_->ProxyManager().ProxyPassword("办公室"), std::string("s3cret-Pa55"));
        QVERIFY(dm_->ProxyManager().ProxyPassword("ProxySet1").empty());

        list->setCurrentItem(list->topLevelItem(0));
        // Declining the question leaves the row in place; accepting removes it.
        answer_ = false;
        manager.DeleteSelected();
        QCOMPARE(list->topLevelItemCount(), 1);
        answer_ = true;
        manager.DeleteSelected();
        QCOMPARE(list->topLevelItemCount(), 0);
        QCOMPARE(messages_.back(), QStringLiteral("确认要删除吗？"));
    }

    void takenNameAsksBeforeReplacing() {
        // A section named Home exists before the dialog opens with no entry to edit.
        TIniFile(ProxyFile()).WriteString("Home", "ProxyIP", "10.0.0.1");
        TFormAddEditProxy dialog(dm_->ProxyManager(), ProxyFile(), std::nullopt, ProxyEnv());
        Child<QLineEdit>(dialog, "edtName")->setText(QStringLiteral("Home"));
        Child<QLineEdit>(dialog, "edtServer")->setText(QStringLiteral("127.0.0.2"));
        // Declined first, so the file keeps the old address and the dialog is not accepted; the
        // second Confirm, accepted, overwrites it.
        answer_ = false;
        dialog.Confirm();
        QCOMPARE(messages_.back(), QStringLiteral("服务器名称已经存在！确认要修改吗？"));
        QVERIFY(dialog.result() != QDialog::Accepted);
        QCOMPARE(TIniFile(ProxyFile()).ReadString("Home", "ProxyIP", ""), std::string("10.0.0.1"));
        answer_ = true;
        dialog.Confirm();
        QCOMPARE(TIniFile(ProxyFile()).ReadString("Home", "ProxyIP", ""), std::string("127.0.0.2"));
    }

    void proxyTestsAgainstRealProxies() {
        // Real proxies plus an nginx serving a 100-byte file, which the HTTP test fetches through
        // the proxy.
        test::TDanteServer dante;
        QVERIFY(static_cast<bool>(dante.Start()));
        test::TTinyProxyServer tinyproxy;
        QVERIFY(static_cast<bool>(tinyproxy.Start()));
        test::TTempDir www;
        test::MakePatternFile(www / "index.html", 100, 1);
        test::TNginxServer nginx(www.Path());
        QVERIFY(static_cast<bool>(nginx.Start()));
        TProxyDialogEnv env = ProxyEnv();
        env.HttpTestUrl = nginx.Url("/index.html");

        struct TCase {
            const char* Name;
            bool Http;
            std::uint16_t Port;
            bool Works;
        };
        // Each proxy works only with its own protocol, so the two crossed cases must report
        // failure.
        const std::vector<TCase> cases = {
            {"socks5 at dante", false, dante.Port(), true},
            {"http at tinyproxy", true, tinyproxy.Port(), true},
            {"socks5 at the http proxy", false, tinyproxy.Port(), false},
            {"http at the socks5 proxy", true, dante.Port(), false},
        };
        for (const TCase& c : cases) {
            TFormAddEditProxy dialog(dm_->ProxyManager(), ProxyFile(), std::nullopt, env);
            Child<QLineEdit>(dialog, "edtName")->setText(QStringLiteral("t"));
            // The server is given with surrounding spaces; the working cases show that these are
            // trimmed.
            Child<QLineEdit>(dialog, "edtServer")->setText(QStringLiteral(" 127.0.0.1 "));
            if (c.Http) {
                Child<QRadioButton>(dialog, "rbHttp")->setChecked(true);
            }
            Child<QLineEdit>(dialog, "edtPort")->setText(QString::number(c.Port));
            const QString said = TestThroughDialog(dialog);
            QVERIFY2(said == (c.Works ? QStringLiteral("代理服务器连接成功！")
                                      : QStringLiteral("代理服务器连接失败！")),
                     c.Name);
            // Testing is false again once TestDone has come.
            QVERIFY(!dialog.Testing());
        }
    }

    // A test still running when the dialog closes is abandoned, never reported.
    void closingDuringATestReportsNothing() {
        test::TTinyProxyServer tinyproxy;
        QVERIFY(static_cast<bool>(tinyproxy.Start()));
        TProxyDialogEnv env = ProxyEnv();
        // The test URL points at port 1 on loopback. The dialog is destroyed at the end of the
        // block while its test is still running.
        env.HttpTestUrl = "http://127.0.0.1:1/";
        {
            TFormAddEditProxy dialog(dm_->ProxyManager(), ProxyFile(), std::nullopt, env);
            Child<QLineEdit>(dialog, "edtName")->setText(QStringLiteral("t"));
            Child<QLineEdit>(dialog, "edtServer")->setText(QStringLiteral("127.0.0.1"));
            Child<QRadioButton>(dialog, "rbHttp")->setChecked(true);
            Child<QLineEdit>(dialog, "edtPort")->setText(QString::number(tinyproxy.Port()));
            dialog.StartTest();
            QVERIFY(dialog.Testing());
        }
        // The wait lets any late completion run; none of it may reach messages_.
        QTest::qWait(100);
        QVERIFY(messages_.empty());
    }

    void secondOpeningBringsTheOpenDialogForward() {
        int forms = -1;
        // The zero timer fires inside the modal loop of the outer ShowOptions call below. The
        // nested call with page 99 returns at once, exactly one visible form must remain, still on
        // the Proxy page, and rejecting it lets the outer call return.
        QTimer::singleShot(0, [this, &forms] {
            ShowOptions(*dm_, 99, nullptr); // returns at once: one is open
            forms = 0;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<TOptionForm*>(w) != nullptr && w->isVisible()) {
                    ++forms;
                    QCOMPARE(static_cast<TOptionForm*>(w)->CurrentPage(),
                             static_cast<int>(TOptionPage::Proxy));
                    static_cast<TOptionForm*>(w)->reject();
                }
            }
        });
        ShowOptions(*dm_, static_cast<int>(TOptionPage::Proxy), nullptr);
        QCOMPARE(forms, 1);
    }

    // Not a check: renders the dialogs for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        // Skipped unless the folder variable is set.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        const std::filesystem::path out(folder.toStdString());
        // Two sample proxies and option 2 give the proxy page and the proxy list something to
        // show.
        TIniFile ini(ProxyFile());
        ini.WriteString("公司代理", "ProxyIP", "10.1.2.3");
        ini.WriteInteger("公司代理", "ProxyPort", 1080);
        ini.WriteInteger("公司代理", "ProxyType", 0);
        ini.WriteString("HTTP出口", "ProxyIP", "10.1.2.4");
        ini.WriteInteger("HTTP出口", "ProxyPort", 8080);
        ini.WriteInteger("HTTP出口", "ProxyType", 1);
        ini.WriteInteger("ProxySet", "Option", 2);
        TOptionForm form(*dm_, Env());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The names are in page order, and each index is passed straight to SelectPage.
        const std::array<const char*, 7> names = {
            "options-general.png",  "options-network.png", "options-update.png", "options-proxy.png",
            "options-messages.png", "options-cache.png",   "options-service.png"};
        for (int page = 0; page < static_cast<int>(names.size()); ++page) {
            form.SelectPage(page);
            QTest::qWait(100);
            QVERIFY(form.grab().save(
                QString::fromStdString((out / names[static_cast<std::size_t>(page)]).string())));
        }
        TProxyManagerForm manager(dm_->ProxyManager(), ProxyFile(), ProxyEnv());
        manager.show();
        QVERIFY(QTest::qWaitForWindowExposed(&manager));
        QVERIFY(manager.grab().save(QString::fromStdString((out / "proxy-list.png").string())));
        // The stored entry makes the dialog open on an existing proxy with its fields filled.
        TProxyEntry entry{"公司代理", "10.1.2.3", 1080, kProxyTypeSocks5, "bob", "secret"};
        TFormAddEditProxy edit(dm_->ProxyManager(), ProxyFile(), entry, ProxyEnv());
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QVERIFY(edit.grab().save(QString::fromStdString((out / "proxy-edit.png").string())));
    }
};

QTEST_MAIN(OptionDialogTest)
#include "OptionDialogTest.moc"
