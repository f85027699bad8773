// The new-download dialog, on the offscreen platform, driven through its
// widgets: links resolved against a loopback nginx and a stalling scripted
// server, pick codes looked up at the real ravixd, and the dialog as the data
// module's CreateDownTask shows it.

#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "sources/UrlLinkClass.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/WaitUntil.h"
#include "ui/NewTaskfrm.h"
#include "ui/UiText.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace {

// 3 MiB, which the size text later shows as 3.00 MB.
constexpr int kSmallSize = 3 * 1024 * 1024;

template <typename T>
T* Child(QWidget& form, const char* name) {
    T* child = form.findChild<T*>(QString::fromUtf8(name));
    if (child == nullptr) {
        qFatal("no child %s", name);
    }
    return child;
}

QString SpaceShown(QWidget& form) {
    // The space text sits in the progress bar's format string, in the form SpaceText builds.
    return Child<QProgressBar>(form, "pnlSpace")->format();
}

bool OkEnabled(QWidget& form) {
    return Child<QPushButton>(form, "btnOK")->isEnabled();
}

} // namespace

class NewTaskDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<test::TNginxServer> nginx_;
    std::unique_ptr<TDM> dm_;
    std::filesystem::path down_;
    // Texts the dialog would have shown in a message box, collected by Env instead of being shown.
    std::vector<QString> messages_;

    // Uses the data module's environment but swaps its message box for a recorder, so no modal box
    // blocks the test; the second argument is ignored.
    TNewTaskEnv Env() {
        TNewTaskEnv env = NewTaskEnvFor(*dm_);
        env.ShowMessage = [this](const QString& text, const QString&) { messages_.push_back(text); };
        return env;
    }

    // Waits for the running resolution of `form` to reach the fields.
    static bool WaitResolved(TNewTaskForm& form) {
        // Returns true at once when no resolution runs. Otherwise it waits up to a minute for
        // ResolveDone and returns whether it came.
        if (!form.Busy()) {
            return true;
        }
        QSignalSpy done(&form, &TNewTaskForm::ResolveDone);
        return done.wait(60'000);
    }

private slots:
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        down_ = *sandbox_ / "down";
        std::filesystem::create_directories(down_);
        std::filesystem::create_directories(*sandbox_ / "www");
        // The file nginx serves for the resolution and download tests.
        test::MakePatternFile(*sandbox_ / "www" / "small.bin", kSmallSize, 7);
        nginx_ = std::make_unique<test::TNginxServer>(*sandbox_ / "www");
        QVERIFY(static_cast<bool>(nginx_->Start()));
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        // Default hooks: only createDownTaskShowsTheDialog rebuilds the module with a dialog hook.
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        dm_->SysParam().DownDir = down_.string();
        dm_->StartEngine();
        messages_.clear();
        // The cancel flag is shared, so a cancel left by an earlier test would break the checks
        // below.
        BatchCancelled() = false;
    }

    // Torn down in reverse order of set-up, and the sandbox holding nginx's files goes last.
    void cleanup() {
        dm_.reset();
        nginx_.reset();
        sandbox_.reset();
    }

    // --- the rules behind the fields ---

    void cleanFileName_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("clean");
        QTest::addColumn<QString>("extension");
        QTest::newRow("plain") << "a.zip"
                               << "a.zip"
                               << ".zip";
        // Outer blanks go, and each forbidden character becomes one '_'. This includes the '?' and
        // the quote side by side, which give "__".
        QTest::newRow("forbidden characters") << " a:b*c?\"d<e>f|g\\h/i.txt "
                                              << "a_b_c__d_e_f_g_h_i.txt"
                                              << ".txt";
        // Blanks just before the extension are dropped.
        QTest::newRow("blank before the extension") << "报告  .pdf"
                                                    << "报告.pdf"
                                                    << ".pdf";
        QTest::newRow("no extension") << "README"
                                      << "README"
                                      << "";
        // A name that only starts with a dot, or that ends in one, has no extension.
        QTest::newRow("hidden name has none") << ".bashrc"
                                              << ".bashrc"
                                              << "";
        QTest::newRow("trailing dot has none") << "name."
                                               << "name."
                                               << "";
    }
    void cleanFileName() {
        QFETCH(QString, typed);
        QFETCH(QString, clean);
        QFETCH(QString, extension);
        QCOMPARE(Q(CleanFileName(S(typed))), clean);
        QCOMPARE(Q(FileExtension(S(clean))), extension);
    }

    void spaceText() {
        // A required size of zero is shown as unknown.
        QCOMPARE(SpaceText(0, 4096), std::string("所需空间：未知            可用空间：4.00 KB"));
        QCOMPARE(SpaceText(1024, 4096), std::string("所需空间：1.00 KB            可用空间：4.00 KB"));
        // Exactly the free space leaves nothing for the resume file: not enough.
        QCOMPARE(SpaceText(4096, 4096), std::string("所需空间：空间不足            可用空间：4.00 KB"));
    }

    void diskSpaceOfAFolderStillToBeMade() {
        // A folder that does not exist yet still reports the disk it would be made on, the same
        // total as the download folder. An empty path reports nothing.
        const auto here = DiskSpaceFor(down_);
        const auto later = DiskSpaceFor(down_ / "not" / "yet" / "made");
        QVERIFY(here.has_value() && later.has_value());
        QVERIFY(here->Total > 0);
        QCOMPARE(later->Total, here->Total);
        QVERIFY(!DiskSpaceFor({}).has_value());
    }

    // --- the address field ---

    void linkIsResolvedForSizeAndName() {
        TDownTaskParam param;
        param.SourceUrl = nginx_->Url("/small.bin");
        TNewTaskForm form(param, Env());
        form.show();
        // The name comes from the address as soon as the dialog is built, before the server
        // answers.
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("small.bin"));
        QVERIFY(form.Busy());
        QVERIFY(WaitResolved(form));
        // The resolution writes the size into the param the form was given, which the test still
        // holds.
        QCOMPARE(param.FileSize, qint64{kSmallSize});
        QVERIFY2(SpaceShown(form).startsWith(QStringLiteral("所需空间：3.00 MB")),
                 qPrintable(SpaceShown(form)));
        QVERIFY(OkEnabled(form));
    }

    void nameWithoutExtensionTakesTheAddresses() {
        TDownTaskParam param;
        param.SourceUrl = nginx_->Url("/small.bin");
        param.FileName = "电影";
        TNewTaskForm form(param, Env());
        // A given name without an extension takes the address's one when the dialog is built.
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("电影.bin"));
        QVERIFY(WaitResolved(form));
        // The server's name does not replace a name that has a normal extension.
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("电影.bin"));
    }

    // The field keeps what is typed; the link is taken without the blanks
    // around it and a trailing '#'.
    void trailingHashIsRemovedFromTheLink() {
        TDownTaskParam param;
        TNewTaskForm form(param, Env());
        auto* address = Child<QLineEdit>(form, "edtSourceURL");
        address->setText(QStringLiteral("  http://127.0.0.1:1/报告.pdf#"));
        QCOMPARE(address->text(), QStringLiteral("  http://127.0.0.1:1/报告.pdf#"));
        // Trimmed, and with the '#' dropped, in param.SourceUrl as soon as the text is set.
        QCOMPARE(param.SourceUrl, std::string("http://127.0.0.1:1/报告.pdf"));
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("报告.pdf"));
        // Emptied: the name goes with it.
        address->clear();
        QVERIFY(Child<QLineEdit>(form, "edtReName")->text().isEmpty());
    }

    // An address typed key by key with a blank after it: the blank stays in the
    // field, and the server is asked once, after the typing paused.
    void typedAddressIsResolvedOnceTheTypingPauses() {
        test::TScriptedHttpServer server;
        test::TScriptedRoute file;
        file.Body = std::vector<std::byte>(4096, std::byte{7});
        server.SetRoute("/file.bin", file);
        TDownTaskParam param;
        TNewTaskForm form(param, Env());
        auto* address = Child<QLineEdit>(form, "edtSourceURL");
        address->setFocus();
        const QString url = Q(server.Url("/file.bin"));
        // Each key is an edit that could start a resolution; ResolutionsStarted staying at 1 shows
        // the request waits for the pause.
        QTest::keyClicks(address, url + QStringLiteral(" "));
        QCOMPARE(address->text(), url + QStringLiteral(" "));
        QVERIFY(form.Busy());
        QVERIFY(WaitResolved(form));
        QCOMPARE(form.ResolutionsStarted(), 1);
        QCOMPARE(param.FileSize, qint64{4096});
        // Every request the server saw was for the whole path, so no partial address was ever
        // asked for.
        for (const test::TRecordedRequest& request : server.Requests()) {
            QCOMPARE(Q(request.Path), QStringLiteral("/file.bin"));
        }
    }

    void unknownSizeAllowsOk() {
        TDownTaskParam param;
        param.SourceUrl = "http://127.0.0.1:1/never.zip";
        // An address whose size never arrives: after the resolution ends, the size shows as
        // unknown and OK stays on.
        TNewTaskForm form(param, Env());
        QVERIFY(WaitResolved(form));
        QVERIFY2(SpaceShown(form).startsWith(QStringLiteral("所需空间：未知")), qPrintable(SpaceShown(form)));
        QVERIFY(OkEnabled(form));
    }

    void sizeAboveTheFreeSpaceDisablesOk() {
        const auto space = DiskSpaceFor(down_);
        QVERIFY(space.has_value());
        // Well above: tests running beside this one free and take disk space.
        const std::int64_t tooBig = static_cast<std::int64_t>(space->Free) + (std::int64_t{1} << 34);
        TDownTaskParam param;
        // The size is carried in the link itself, so no resolution starts, the form is not busy,
        // and NeedResolve is 0 later.
        param.SourceUrl = BuildFileLink(std::string(40, 'A'), "big.iso", false, tooBig);
        TNewTaskForm form(param, Env());
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("big.iso"));
        QVERIFY(!form.Busy());
        QVERIFY2(SpaceShown(form).contains(QStringLiteral("空间不足")), qPrintable(SpaceShown(form)));
        QVERIFY(!OkEnabled(form));
        // Confirm with OK off does not accept the dialog.
        form.Confirm();
        QVERIFY(form.result() != QDialog::Accepted);

        // The same link with a size that fits.
        Child<QLineEdit>(form, "edtSourceURL")
            ->setText(Q(BuildFileLink(std::string(40, 'A'), "big.iso", false, 1024)));
        QVERIFY(OkEnabled(form));
        QCOMPARE(param.FileSize, qint64{1024});
        QCOMPARE(param.NeedResolve, std::uint8_t{0});
    }

    // A server that never answers: the window goes on and closing it ends the resolution.
    void closingStopsAStalledResolution() {
        test::TScriptedHttpServer server;
        test::TScriptedRoute stall;
        stall.Script = test::THttpScript::Stall;
        stall.Body.resize(1000);
        // The server stalls before sending any body byte and holds for longer than the test waits.
        stall.StallAfterBytes = 0;
        stall.StallLimit = 120s;
        server.SetRoute("/slow.bin", stall);
        TDownTaskParam param;
        param.SourceUrl = server.Url("/slow.bin");
        TNewTaskForm form(param, Env());
        form.show();
        // Waits until the request has arrived, so the resolution is really in progress when the
        // dialog is closed.
        QVERIFY(test::WaitUntil([&] { return !server.Requests().empty(); }, 30s));
        // Typing into the name while the server stalls shows the window still takes input.
        QTest::keyClicks(Child<QLineEdit>(form, "edtReName"), QStringLiteral("x"));
        QVERIFY(form.Busy());
        QTest::mouseClick(Child<QPushButton>(form, "btnCancel"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        QVERIFY(!form.Busy());
        QVERIFY(BatchCancelled());
        // The stalled answer never reached the param.
        QCOMPARE(param.FileSize, qint64{0});
    }

    void addressWithoutSchemeKeepsTheDialogOpen() {
        TDownTaskParam param;
        param.SourceUrl = "example.org/file.zip";
        TNewTaskForm form(param, Env());
        form.show();
        // With no scheme, OK shows one error message and leaves the dialog open.
        QTest::mouseClick(Child<QPushButton>(form, "btnOK"), Qt::LeftButton);
        QCOMPARE(messages_.size(), std::size_t{1});
        QVERIFY(messages_.front().contains(QStringLiteral("请输入正确的下载网址")));
        QVERIFY(form.isVisible());
        // The folder history file is not written when OK is refused.
        QVERIFY(!std::filesystem::exists(dm_->DataDir() / kDirListFileName));
    }

    // --- OK, the folder history and the record ---

    void okFillsTheRecordAndRemembersTheFolder() {
        const std::filesystem::path other = *sandbox_ / "其他";
        TDownTaskParam param;
        param.SourceUrl = nginx_->Url("/small.bin");
        // The blanks around the referer are trimmed into the record on OK.
        param.RefererUrl = "  http://example.org/page.html ";
        {
            TNewTaskForm form(param, Env());
            form.show();
            auto* folder = Child<QComboBox>(form, "edtSavePath");
            QCOMPARE(folder->currentText(), Q(down_.string()));
            folder->setCurrentText(Q(other.string()));
            // Cleaning keeps the inner blank, turns ':' into '_', and drops the blanks at the ends
            // and before ".bin", giving "新 名_字.bin".
            Child<QLineEdit>(form, "edtReName")->setText(QStringLiteral(" 新 名:字 .bin "));
            QTest::mouseClick(Child<QPushButton>(form, "btnOK"), Qt::LeftButton);
            QCOMPARE(form.result(), int{QDialog::Accepted});
        }
        QCOMPARE(param.FileName, std::string("新 名_字.bin"));
        QCOMPARE(param.DestFileName, (other / "新 名_字.bin").string());
        QCOMPARE(param.RefererUrl, std::string("http://example.org/page.html"));
        // The folder list keeps the newest folder first.
        QCOMPARE(LoadDirList(dm_->DataDir() / kDirListFileName),
                 (QStringList{Q(other.string()), Q(down_.string())}));

        // The next dialog offers the last folder first; a folder used again moves up.
        TDownTaskParam next;
        next.SourceUrl = "http://127.0.0.1:1/b.zip";
        TNewTaskForm form(next, Env());
        auto* folder = Child<QComboBox>(form, "edtSavePath");
        QCOMPARE(folder->currentText(), Q(other.string()));
        QCOMPARE(folder->count(), 2);
        // Choosing the older folder and confirming moves it back to the front of the list.
        folder->setCurrentIndex(1);
        form.Confirm();
        QCOMPARE(LoadDirList(dm_->DataDir() / kDirListFileName),
                 (QStringList{Q(down_.string()), Q(other.string())}));
    }

    void escapeCancelsAndMarksTheBatch() {
        TDownTaskParam param;
        param.SourceUrl = "http://127.0.0.1:1/c.zip";
        TNewTaskForm form(param, Env());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::keyClick(&form, Qt::Key_Escape);
        QCOMPARE(form.result(), int{QDialog::Rejected});
        QVERIFY(BatchCancelled());
        // An escaped dialog leaves the record without a destination.
        QVERIFY(param.DestFileName.empty());
    }

    // --- pick codes at the real service ---

    void pickCodes() {
        test::TRavixdConfig config;
        // Two pick codes for the same nginx file: the true flag is the shared one, and the false
        // flag is the file the test expects to need a log-in.
        config.PickCodes = {
            {"tmovie01", "电影.mkv", std::string(40, 'E'),
             std::vector<test::TRavixdDownload>{{nginx_->Url("/small.bin"), ""}}, true},
            {"tsecret1", "secret.bin", std::string(40, 'F'),
             std::vector<test::TRavixdDownload>{{nginx_->Url("/small.bin"), ""}}, false},
        };
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        // The data module asks this local service for pick codes.
        dm_->SetWebApiUrl(service.WebUrl());

        TDownTaskParam param;
        TNewTaskForm form(param, Env());
        auto* address = Child<QLineEdit>(form, "edtSourceURL");
        // A bare code typed key by key becomes the file page's address once it is whole.
        QTest::keyClicks(address, QStringLiteral("tmovie01"));
        QCOMPARE(address->text(), Q(PickCodePageUrl("tmovie01")));
        QVERIFY(form.IsPickCode());
        // OK stays off while the code's details are being fetched.
        QVERIFY(!OkEnabled(form));
        QCOMPARE(Child<QLabel>(form, "lblState")->text(), QStringLiteral("状态：正在获取提取码信息"));
        QVERIFY(WaitResolved(form));
        QCOMPARE(Child<QLabel>(form, "lblState")->text(), QStringLiteral("状态：文件信息读取完成。"));
        QCOMPARE(Child<QLineEdit>(form, "edtReName")->text(), QStringLiteral("电影.mkv"));
        QCOMPARE(param.FileSize, qint64{kSmallSize});
        QVERIFY(OkEnabled(form));

        // A file that is not shared needs a log-in: OK stays off and the hint says why.
        address->setText(QStringLiteral("tsecret1"));
        QVERIFY(WaitResolved(form));
        QCOMPARE(Child<QLabel>(form, "lblState")->text(),
                 QStringLiteral("状态：文件未共享，需要提取该文件请先登陆"));
        QVERIFY(!OkEnabled(form));
    }

    // --- as the data module shows it ---

    void createDownTaskShowsTheDialog() {
        dm_.reset();
        TDM* dm = nullptr;
        TDMHooks hooks;
        // The hook shows the real modal dialog. It reaches the module through dm, which is
        // assigned only after the module is built because the module takes the hooks at
        // construction.
        hooks.CreateTask.ShowNewTaskDialog = [&dm](TDownTaskParam& param) {
            return ShowNewTaskDialog(param, NewTaskEnvFor(*dm), nullptr);
        };
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, hooks);
        dm = dm_.get();
        dm_->SysParam().DownDir = down_.string();
        dm_->StartEngine();
        // Keeps the finished task in the manager, so the task count below can include it.
        dm_->TaskManager().DeleteOnCompleted = false;

        // The user renames the file in the dialog and confirms.
        QTimer::singleShot(0, [] {
            auto* form = qobject_cast<TNewTaskForm*>(QApplication::activeModalWidget());
            QVERIFY(form != nullptr);
            Child<QLineEdit>(*form, "edtReName")->setText(QStringLiteral("改名.bin"));
            QTest::mouseClick(Child<QPushButton>(*form, "btnOK"), Qt::LeftButton);
        });
        TDownTaskParam param;
        param.SourceUrl = nginx_->Url("/small.bin");
        TDownTask* task = nullptr;
        QVERIFY(dm_->CreateDownTask(param, true, true, &task));
        QVERIFY(task != nullptr);
        QCOMPARE(task->Param().DestFileName, (down_ / "改名.bin").string());
        // The download runs to completion under the name typed in the dialog, and the file has the
        // full size.
        QVERIFY(test::WaitUntil([&] { return task->State() == TTaskState::Completed; }, 60s));
        QCOMPARE(std::filesystem::file_size(down_ / "改名.bin"), std::uintmax_t{kSmallSize});

        // Cancelled: nothing is added.
        QTimer::singleShot(0, [] {
            auto* form = qobject_cast<TNewTaskForm*>(QApplication::activeModalWidget());
            QVERIFY(form != nullptr);
            QTest::mouseClick(Child<QPushButton>(*form, "btnCancel"), Qt::LeftButton);
        });
        TDownTaskParam second;
        second.SourceUrl = "http://127.0.0.1:1/other.zip";
        // A cancelled dialog makes CreateDownTask return false and set the cancel flag, and the
        // task count stays at the one from before.
        QVERIFY(!dm_->CreateDownTask(second, true, true));
        QVERIFY(BatchCancelled());
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
    }

    // Not a check: renders the dialog for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        // Produces the image only when the environment names an output folder; otherwise the test
        // is skipped.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        const std::filesystem::path out(folder.toStdString());
        TDownTaskParam param;
        param.SourceUrl = nginx_->Url("/发布说明.bin");
        param.RefererUrl = "http://example.org/下载页.html";
        // A copy of the test file under a non-ASCII name, so the picture shows such a name being
        // resolved.
        std::filesystem::copy_file(*sandbox_ / "www" / "small.bin", *sandbox_ / "www" / "发布说明.bin");
        TNewTaskForm form(param, Env());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(WaitResolved(form));
        // A short pause after the resolution lets the window paint its final fields before the
        // grab.
        QTest::qWait(200);
        QVERIFY(form.grab().save(QString::fromStdString((out / "new-task.png").string())));
    }
};

QTEST_MAIN(NewTaskDialogTest)
#include "NewTaskDialogTest.moc"
