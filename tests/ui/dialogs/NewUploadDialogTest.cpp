// The new-upload dialog on the offscreen platform, against the real ravixd: the
// server list fetched for the logged-in account, the recommended server, the size
// limit, and the upload records it makes.

#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "support/RavixdServer.h"
#include "ui/NewUpTaskfrm.h"
#include "ui/UiText.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace {

// Finds a descendant of the given type by object name. If none matches, qFatal ends the run at
// once instead of handing a null pointer to the checks that follow.
template <typename T>
T* Child(QObject& form, const char* name) {
    T* child = form.findChild<T*>(QString::fromUtf8(name));
    if (child == nullptr) {
        qFatal("no child %s", name);
    }
    return child;
}

} // namespace

class NewUploadDialogTest : public QObject {
    Q_OBJECT

private:
    // A fresh sandbox, service and data module are made in init and dropped in cleanup, so no test
    // sees another's state.
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<test::TRavixdServer> service_;
    std::unique_ptr<TDM> dm_;
    // Every text the dialog would have shown in a message box, in order; tests count them or
    // compare the last one.
    std::vector<QString> messages_;

    // The network caption is what the dialog matches against the server labels to mark one as
    // recommended. ShowMessage records the text instead of opening a box and ignores its second
    // argument.
    TNewUpTaskEnv Env() {
        TNewUpTaskEnv env;
        env.NetStatusCaption = "联通宽带";
        env.ShowMessage = [this](const QString& text, const QString&) { messages_.push_back(text); };
        return env;
    }

    // Writes exactly size bytes of 'x' under the sandbox's files folder, creating the folder
    // first. The temporary stream closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::string MakeFile(const char* name, std::size_t size) {
        const std::filesystem::path path = *sandbox_ / "files" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << std::string(size, 'x');
        return path.string();
    }

    // The spy is attached before FetchServers so an emission during the call is not lost; false
    // means no ServersArrived came within 60 seconds. The signal comes even when the fetch is
    // refused.
    static bool WaitServers(TNewUpTaskForm& form) {
        QSignalSpy arrived(&form, &TNewUpTaskForm::ServersArrived);
        form.FetchServers();
        return arrived.wait(60'000);
    }

private slots:
    // Runs before each test. The service gets one account with a 1000-byte upload limit and three
    // upload servers, and the data module, with keep-alive and UDP off, is pointed at the service
    // before its engine starts.
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        test::TRavixdConfig config;
        test::TRavixdAccount account;
        account.Account = "alice";
        account.Password = "open sesame";
        account.UserId = 1001;
        account.UserName = "Alice";
        account.Email = "alice@example.test";
        account.Score = "1";
        account.FtpUserName = "ftp-alice";
        account.FtpPassword = "ftp-secret";
        account.UploadSizeLimit = 1000;
        config.Accounts = {account};
        // Only the second label shares its operator word with the caption set in Env, so it is the
        // server marked recommended.
        config.UploadServers = {{"电信上传", "127.0.0.1", 2121},
                                {"联通上传", "127.0.0.2", 2122},
                                {"移动上传", "127.0.0.3", 2123}};
        service_ = std::make_unique<test::TRavixdServer>(config);
        QVERIFY(static_cast<bool>(service_->Start()));
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        dm_->SetWebApiUrl(service_->WebUrl());
        dm_->StartEngine();
        messages_.clear();
    }

    // Torn down in reverse order of creation: the data module goes before the service it was
    // pointed at.
    void cleanup() {
        dm_.reset();
        service_.reset();
        sandbox_.reset();
    }

    void serversAndRecords() {
        QVERIFY(dm_->StartLogin("alice", "open sesame"));
        QVERIFY(dm_->WaitLoginDone(60s));
        TNewUpTaskForm form(*dm_, Env());
        auto* ok = Child<QPushButton>(form, "btnOK");
        // Before the fetch, the server box holds only a placeholder entry.
        QCOMPARE(Child<QComboBox>(form, "cbServer")->currentText(), QStringLiteral("临时空间"));
        QVERIFY(WaitServers(form));
        auto* servers = Child<QComboBox>(form, "cbServer");
        QCOMPARE(servers->count(), 3);
        // The operator in the network caption picks the server.
        QCOMPARE(servers->currentText(), QStringLiteral("联通上传(推荐)"));
        QVERIFY(!ok->isEnabled());

        const std::string fine = MakeFile("报告.txt", 500);
        const std::string empty = MakeFile("empty.bin", 0);
        const std::string big = MakeFile("big.bin", 2000);
        // The repeated path is dropped, leaving 3 rows. Against the 1000-byte limit the 500-byte
        // file is accepted, while the 0-byte and 2000-byte files are listed unticked and struck
        // through.
        form.AddFiles({Q(fine), Q(empty), Q(big), Q(fine)});
        auto* list = Child<QTreeWidget>(form, "lvFiles");
        QCOMPARE(list->topLevelItemCount(), 3);
        QVERIFY(ok->isEnabled());
        QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
        for (int row : {1, 2}) {
            QCOMPARE(list->topLevelItem(row)->checkState(0), Qt::Unchecked);
            QVERIFY(list->topLevelItem(row)->font(1).strikeOut());
        }
        QVERIFY(Child<QLabel>(form, "lblState")->text().startsWith(QStringLiteral("单个文件大小不能超过")));
        // A refused file cannot be ticked again.
        list->topLevelItem(2)->setCheckState(0, Qt::Checked);
        QCOMPARE(list->topLevelItem(2)->checkState(0), Qt::Unchecked);

        // Only the ticked row becomes a record. Host and port come from the recommended second
        // server, the user name from the account's FTP user, and the state path from the file and
        // the server label.
        const std::vector<TUpTaskParam> records = form.Records();
        QCOMPARE(records.size(), std::size_t{1});
        QCOMPARE(records[0].LocalPath, fine);
        QCOMPARE(records[0].RemoteName, std::string("报告.txt"));
        QCOMPARE(records[0].FileSize, std::int64_t{500});
        QCOMPARE(records[0].Host, std::string("127.0.0.2"));
        QCOMPARE(records[0].Port, 2122);
        QCOMPARE(records[0].UserName, std::string("ftp-alice"));
        QCOMPARE(records[0].RemoteDir, std::string("upload"));
        QCOMPARE(records[0].ServerLabel, std::string("联通上传(推荐)"));
        QCOMPARE(records[0].StatePath, DefaultUpStatePath(fine, "联通上传(推荐)"));

        // The header's tick box: all off, then all on (the refused ones stay off).
        form.ToggleAll();
        QVERIFY(form.Records().empty());
        form.ToggleAll();
        QCOMPARE(form.Records().size(), std::size_t{1});
        // Removing takes the ticked rows; with nothing ticked or selected it says so.
        form.RemoveFiles();
        QCOMPARE(list->topLevelItemCount(), 2);
        form.RemoveFiles();
        QCOMPARE(messages_.back(), QStringLiteral("您没有选择任何文件。"));
        QCOMPARE(list->topLevelItemCount(), 2);
    }

    // Without a login the fetch still signals, but no servers become known. The single message is
    // also the status text, and the listed file yields no record because OK stays off.
    void refusedWithoutALogIn() {
        TNewUpTaskForm form(*dm_, Env());
        form.AddFiles({Q(MakeFile("a.txt", 10))});
        QVERIFY(WaitServers(form));
        QVERIFY(!form.ServersKnown());
        QCOMPARE(messages_.size(), std::size_t{1});
        QCOMPARE(Child<QLabel>(form, "lblState")->text(), messages_.front());
        QVERIFY(!Child<QPushButton>(form, "btnOK")->isEnabled());
        QVERIFY(form.Records().empty());
    }

    // Not a check: renders the dialog for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        // Skipped unless the folder variable is set, so normal runs write no image.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        QVERIFY(dm_->StartLogin("alice", "open sesame"));
        QVERIFY(dm_->WaitLoginDone(60s));
        TNewUpTaskForm form(*dm_, Env());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(WaitServers(form));
        form.AddFiles({Q(MakeFile("季度报告.txt", 500)), Q(MakeFile("演示视频.mp4", 5000)),
                       Q(MakeFile("空文件.bin", 0))});
        // The short wait lets pending paint events run before the window is grabbed.
        QTest::qWait(100);
        QVERIFY(form.grab().save(QString::fromStdString(
            (std::filesystem::path(folder.toStdString()) / "new-upload.png").string())));
    }
};

QTEST_MAIN(NewUploadDialogTest)
#include "NewUploadDialogTest.moc"
