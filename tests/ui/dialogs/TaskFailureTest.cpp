// Downloads that go wrong, as the main window shows them on the offscreen
// platform: the reason in the row, its tooltip, the details and a notice; the
// attempts while a server stays silent; failed tasks that leave the queue and
// start again. A real data module downloads from a loopback nginx; the faults
// are real too (a closed loopback port, a port that never answers, a folder
// the task may not write).

#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/DataModulefrm.h"
#include "engine/TaskManager.h"
#include "platform/PowerOff.h"
#include "platform/Shell.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/SilentTcpServer.h"
#include "support/UrlTaskParam.h"
#include "ui/FlowWindow.h"
#include "ui/RavixMainFrm.h"
#include "ui/TaskModels.h"
#include "ui/UiText.h"

#include <QAction>
#include <QLabel>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ravix;
using namespace ravix::ui;

namespace {

class TNoPowerOff final : public TPowerOff {
public:
    bool PowerOff() override { return false; }
};

class TNoShell final : public TShell {
public:
    bool RunProgram(const std::filesystem::path&, std::string_view, bool) override { return false; }
    bool ShowInExplorer(const std::filesystem::path&) override { return true; }
    bool OpenDocument(const std::filesystem::path&) override { return true; }
};

QString Cell(const QAbstractItemModel& model, int row, int column, int role = Qt::DisplayRole) {
    return model.data(model.index(row, column), role).toString();
}

QAction* ActionNamed(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

constexpr int kStateColumn = 7;

// Root passes every permission check: a folder's mode counts only once the
// process (and the threads it starts later) gives that power up.
void GiveUpPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) {
        return;
    }
    data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header, data.data());
}

} // namespace

class TaskFailureTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<test::TNginxServer> nginx_;
    std::unique_ptr<TDM> dm_;
    TNoPowerOff powerOff_;
    TNoShell shell_;
    std::filesystem::path down_;

    TDownTask* Add(const std::string& url, const std::string& name, const std::filesystem::path& folder) {
        TDownTaskParam param = test::UrlTaskParam(url, name, folder);
        return dm_->TaskManager().AddDownTask(param);
    }

    std::unique_ptr<TRavixMainForm> Form() {
        TMainFormHooks hooks;
        hooks.ShowMessage = [](const QString&, const QString&) {};
        hooks.AskOkCancel = [](const QString&, const QString&) { return true; };
        hooks.AskLogin = [](TAccountLogin&) { return false; };
        TMainFormOptions options;
        options.UseTray = false;
        options.LookUpAddress = false;
        return std::make_unique<TRavixMainForm>(*dm_, powerOff_, shell_, options, std::move(hooks));
    }

    // Refreshes until the row's state column reads as `pattern` begins.
    static bool RowReads(TRavixMainForm& form, int row, const QString& start) {
        return QTest::qWaitFor(
            [&] {
                form.RefreshTick();
                return Cell(form.DownModel(), row, kStateColumn).startsWith(start);
            },
            120000);
    }

private slots:
    void initTestCase() { GiveUpPermissionOverride(); }

    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        down_ = *sandbox_ / "down";
        std::filesystem::create_directories(down_);
        std::filesystem::create_directories(*sandbox_ / "www");
        test::MakePatternFile(*sandbox_ / "www" / "good.bin", 2 * 1024 * 1024, 3);
        nginx_ = std::make_unique<test::TNginxServer>(*sandbox_ / "www");
        QVERIFY(static_cast<bool>(nginx_->Start()));
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        dm_->SysParam().DownDir = down_.string();
        // The own address is asked again soon, not after 30 s. Where a test
        // looks at a row between two tries, they are far enough apart for a
        // busy machine.
        const bool looksBetweenTries =
            QTest::currentTestFunction() == QStringLiteral("failedTasksLeaveTheQueue");
        dm_->TaskManager().Tuning.ResolveRetryInterval = looksBetweenTries ? 1500 : 50;
        dm_->StartEngine();
        dm_->TaskManager().DeleteOnCompleted = false;
    }

    void cleanup() {
        dm_.reset();
        nginx_.reset();
        std::error_code ec;
        std::filesystem::permissions(*sandbox_ / "readonly", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        sandbox_.reset();
    }

    // The engine's reasons in the program's words, short in the state column
    // and whole in the tooltip.
    void reasonTexts_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("hint");
        const int failed = static_cast<int>(TTaskState::Failed);
        const int initializing = static_cast<int>(TTaskState::Initializing);
        QTest::newRow("closed port") << failed << 3 << "cannot connect to the server"
                                     << ""
                                     << "失败：无法连接到服务器"
                                     << "下载失败：无法连接到服务器";
        QTest::newRow("server and silent service")
            << failed << 3
            << "cannot connect to the server, and no peer has the file (the service gave no answer)"
            << ""
            << "失败：无法连接到服务器"
            << "下载失败：无法连接到服务器，并且没有用户拥有这个文件（服务没有应答）";
        QTest::newRow("refused with a status")
            << failed << 1 << "server refused the request (HTTP status 403)"
            << ""
            << "失败：服务器拒绝了请求（HTTP status 403）"
            << "下载失败：服务器拒绝了请求（HTTP status 403）";
        QTest::newRow("temp file with details")
            << failed << 1 << "无法创建临时文件: /srv/down/_tmp_a.iso: Permission denied"
            << ""
            << "失败：无法创建临时文件"
            << "下载失败：无法创建临时文件：/srv/down/_tmp_a.iso: Permission denied";
        QTest::newRow("unknown reason as given") << failed << 0 << "TLS alert 42"
                                                 << ""
                                                 << "失败：TLS alert 42"
                                                 << "下载失败：TLS alert 42";
        QTest::newRow("no reason") << failed << 0 << ""
                                   << ""
                                   << "失败"
                                   << "下载失败：原因不明";
        QTest::newRow("first try") << initializing << 1 << ""
                                   << ""
                                   << "连接中(第1次)"
                                   << "正在第1次连接服务器";
        QTest::newRow("tried before") << initializing << 3 << ""
                                      << "cannot connect to the server"
                                      << "连接中(第3次)"
                                      << "正在第3次连接服务器，上次：无法连接到服务器";
        QTest::newRow("not yet asked") << initializing << 0 << ""
                                       << ""
                                       << "初始化"
                                       << "";
    }
    void reasonTexts() {
        QFETCH(int, state);
        QFETCH(int, attempts);
        QFETCH(QString, reason);
        QFETCH(QString, lastError);
        QFETCH(QString, column);
        QFETCH(QString, hint);
        const auto taskState = static_cast<TTaskState>(state);
        QCOMPARE(Q(DownRowStateText(taskState, 0, attempts, S(reason))), column);
        QCOMPARE(Q(DownRowHintText(taskState, attempts, S(reason), S(lastError))), hint);
    }

    // A closed loopback port: the row, its tooltip, the details and a notice say why.
    void unreachableServerSaysWhy() {
        TDownTask* task = Add("http://127.0.0.1:1/ubuntu-24.04-desktop-amd64.iso", "ubuntu.iso", down_);
        QVERIFY(task != nullptr);
        auto form = Form();
        QVERIFY(RowReads(*form, 0, QStringLiteral("失败")));
        TDownListModel& model = form->DownModel();
        QCOMPARE(Cell(model, 0, kStateColumn), QStringLiteral("失败：无法连接到服务器"));
        QVERIFY(Cell(model, 0, kStateColumn, Qt::ToolTipRole).contains(QStringLiteral("无法连接到服务器")));
        QVERIFY(Cell(model, 0, 1, Qt::ToolTipRole).contains(QStringLiteral("下载失败：无法连接到服务器")));
        form->PageList(TPage::Downloading)->selectRow(0);
        form->RefreshTick();
        auto* details = form->findChild<QLabel*>(QStringLiteral("lblTaskInfo"));
        QVERIFY(details != nullptr);
        QVERIFY2(details->text().contains(QStringLiteral("下载失败：无法连接到服务器")),
                 qPrintable(details->text()));
        QVERIFY2(form->LastNotice().startsWith(QStringLiteral("下载失败\nubuntu.iso")),
                 qPrintable(form->LastNotice()));
        QVERIFY(form->LastNotice().contains(QStringLiteral("无法连接到服务器")));
        // One notice per failure: a later look tells nothing new.
        const QString notice = form->LastNotice();
        form->RefreshTick();
        QCOMPARE(form->LastNotice(), notice);
    }

    // A folder the task may not write: the temp file's fault, with the path.
    void readOnlyFolderSaysWhy() {
        const std::filesystem::path folder = *sandbox_ / "readonly";
        std::filesystem::create_directories(folder);
        TDownTask* task = Add(nginx_->Url("/good.bin"), "good.bin", folder);
        QVERIFY(task != nullptr);
        std::filesystem::permissions(folder,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        if (std::ofstream(folder / "probe").is_open()) {
            QSKIP("this user may write any folder");
        }
        auto form = Form();
        QVERIFY(RowReads(*form, 0, QStringLiteral("失败")));
        QCOMPARE(Cell(form->DownModel(), 0, kStateColumn), QStringLiteral("失败：无法创建临时文件"));
        const QString hint = Cell(form->DownModel(), 0, kStateColumn, Qt::ToolTipRole);
        QVERIFY2(hint.contains(QStringLiteral("无法创建临时文件：")) && hint.contains(Q(folder.string())),
                 qPrintable(hint));
        form->PageList(TPage::Downloading)->selectRow(0);
        form->RefreshTick();
        QVERIFY(form->findChild<QLabel*>(QStringLiteral("lblTaskInfo"))->text().contains(hint));
        QVERIFY(form->LastNotice().contains(QStringLiteral("无法创建临时文件")));
    }

    // A server that takes the connection and never answers: connecting, with the attempt.
    void silentServerReadsAsConnecting() {
        const test::TSilentTcpServer silent;
        QVERIFY(Add(silent.Url("/big.iso"), "big.iso", down_) != nullptr);
        auto form = Form();
        QVERIFY(RowReads(*form, 0, QStringLiteral("连接中(第")));
        QCOMPARE(Cell(form->DownModel(), 0, kStateColumn), QStringLiteral("连接中(第1次)"));
        QCOMPARE(Cell(form->DownModel(), 0, kStateColumn, Qt::ToolTipRole),
                 QStringLiteral("正在第1次连接服务器"));
        QVERIFY(form->LastNotice().isEmpty());
    }

    // Five failed tasks hold no slot: the good download queued behind them
    // runs to the end, nothing counts as running, and 开始 retries a failed row.
    void failedTasksLeaveTheQueue() {
        TTaskManager& manager = dm_->TaskManager();
        QCOMPARE(manager.MaxDownTaskCount(), 5);
        for (int i = 0; i < 5; ++i) {
            const std::string name = "dead" + std::to_string(i) + ".bin";
            QVERIFY(Add("http://127.0.0.1:1/" + name, name, down_) != nullptr);
        }
        TDownTask* good = Add(nginx_->Url("/good.bin"), "good.bin", down_);
        QVERIFY(good != nullptr);
        auto form = Form();
        // The good one may finish while a dead one still makes its last try.
        const auto deadRowsFailed = [&] {
            for (int row = 0; row < 5; ++row) {
                if (!Cell(form->DownModel(), row, kStateColumn).startsWith(QStringLiteral("失败"))) {
                    return false;
                }
            }
            return true;
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                form->RefreshTick();
                return good->State() == TTaskState::Completed && deadRowsFailed();
            },
            120000));
        QCOMPARE(manager.RunningTaskCount(), 0);
        // Nor does the floating window show a failed task as one under way.
        TFlowWindow flow(*dm_);
        flow.Tick(manager);
        QVERIFY(!flow.LabelVisible());
        QCOMPARE(flow.Image(), 0);

        QTableView* list = form->PageList(TPage::Downloading);
        list->selectRow(2);
        form->RefreshTick();
        QAction* start = ActionNamed(*form, QStringLiteral("开始"));
        QVERIFY(start != nullptr);
        QVERIFY(start->isEnabled());
        start->trigger();
        // The row reads as started again at once (a new failure takes three
        // tries 1.5 s apart), and the task then fails anew with its reason.
        QVERIFY(form->DownModel().Row(2)->State != TTaskState::Failed);
        QCOMPARE(form->DownModel().Row(2)->FailReason, std::string());
        QVERIFY(RowReads(*form, 2, QStringLiteral("失败：无法连接到服务器")));
    }
};

QTEST_MAIN(TaskFailureTest)
#include "TaskFailureTest.moc"
