// The floating window on the offscreen platform: its progress label and speed
// graph, its place in Syscfg.ini, and drops of links and files onto it
// (downloads through the data module, uploads for an account logged in at the
// real ravixd).

#include "ui/FlowWindow.h"

#include "app/AppMessages.h"
#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/TaskManager.h"
#include "platform/IniFile.h"
#include "ui/NewTaskfrm.h"
#include "ui/UiText.h"
#include "upload/GetServerThread.h"

#include <QApplication>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace {

// Gives the raw UTF-16 code units of text, two bytes each in host byte order. The text/x-moz-url
// drops below are built with it.
QByteArray Utf16(const QString& text) {
    return {reinterpret_cast<const char*>(text.utf16()), text.size() * 2};
}

// Sends a drop of `data` to the middle of `window` as the desktop would.
void Drop(QWidget& window, QMimeData& data) {
    // The middle of the 48 by 48 window the tests expect.
    const QPointF at(24, 24);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    // The enter event must be accepted for a desktop to deliver the drop at all. A failed QVERIFY
    // here returns only from Drop; the calling test still records the failure.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    QVERIFY(drop.isAccepted());
}

} // namespace

class FlowWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<TDM> dm_;
    std::vector<TDownTaskParam> shown_; // what the new-download dialog was shown
    int cancelAt_ = -1;                 // the dialog shown this time is cancelled

    // The web API address is set only when one is given, and always before the engine starts.
    void StartDm(const std::string& webApiUrl = {}) {
        TDMHooks hooks;
        hooks.CreateTask.ShowNewTaskDialog = [this](TDownTaskParam& param) {
            shown_.push_back(param);
            if (static_cast<int>(shown_.size()) - 1 == cancelAt_) {
                BatchCancelled() = true;
                return false;
            }
            return true;
        };
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, hooks);
        dm_->SysParam().DownDir = (*sandbox_ / "down").string();
        if (!webApiUrl.empty()) {
            dm_->SetWebApiUrl(webApiUrl);
        }
        dm_->StartEngine();
    }

private slots:
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        StartDm();
        // Cleared after StartDm so that start-up leaves no recorded dialogs, and reset per test
        // because the test object outlives each test function.
        shown_.clear();
        cancelAt_ = -1;
    }

    void cleanup() {
        dm_.reset();
        sandbox_.reset();
    }

    void progress_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("shown");
        QTest::newRow("size unknown") << qint64{5} << qint64{0} << false << 0;
        // 450 of 1000 is 45.0 percent, shown as 45.
        QTest::newRow("part") << qint64{450} << qint64{1000} << false << 45;
        // 996 of 1000 is 99.6 percent. It is cut to 99, not rounded up, so 100 appears only for a
        // completed task.
        QTest::newRow("99.6 is not done") << qint64{996} << qint64{1000} << false << 99;
        // Completion alone gives 100, even with both counts zero.
        QTest::newRow("complete") << qint64{0} << qint64{0} << true << 100;
    }
    void progress() {
        QFETCH(qint64, done);
        QFETCH(qint64, size);
        QFETCH(bool, complete);
        QFETCH(int, shown);
        QCOMPARE(FlowProgress(done, size, complete), shown);
    }

    void speedSample_data() {
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<int>("height");
        QTest::newRow("still") << qint64{0} << 0;
        // Negative speeds are treated as still, height 0.
        QTest::newRow("negative") << qint64{-5} << 0;
        // Half the full speed is 17.5 slots high, and the expected 18 is that half rounded to
        // even.
        QTest::newRow("half rounds to even") << qint64{184'320} << 18;
        QTest::newRow("full") << qint64{368'640} << 35;
        // Speeds above the full one are held at the top height of 35.
        QTest::newRow("above full") << qint64{10'000'000} << 35;
    }
    void speedSample() {
        QFETCH(qint64, speed);
        QFETCH(int, height);
        QCOMPARE(FlowSpeedSample(speed), height);
    }

    void showTaskLabelAndGraph() {
        TFlowWindow flow(*dm_);
        QCOMPARE(flow.size(), QSize(48, 48));
        QVERIFY(flow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(flow.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!flow.LabelVisible());
        // Task 1 is at 996 of 1000 bytes and moving at full speed, with one task running. The
        // label then shows the same 99 that FlowProgress gives, and the busy image is chosen.
        flow.ShowTask({1, 996, 1000, 368'640, false}, 1);
        QCOMPARE(flow.LabelText(), QStringLiteral("99%"));
        QVERIFY(flow.LabelVisible());
        QCOMPARE(flow.Image(), 1);
        // The newest sample moved one slot on and the last slot keeps it.
        QCOMPARE(int{flow.History(1)[34]}, 35);
        QCOMPARE(int{flow.History(1)[35]}, 35);
        // A still sample for the same task: the full-height sample now sits at slot 33 and the
        // zero at slot 34.
        flow.ShowTask({1, 997, 1000, 0, false}, 1);
        QCOMPARE(int{flow.History(1)[33]}, 35);
        QCOMPARE(int{flow.History(1)[34]}, 0);
        // Another task keeps a history of its own.
        flow.ShowTask({2, 1, 10, 184'320, false}, 2);
        // Task 2's half-speed sample lands in its own history, and task 1's slot 33 is unchanged.
        QCOMPARE(int{flow.History(2)[35]}, 18);
        QCOMPARE(int{flow.History(1)[33]}, 35);

        // Complete while another still runs: busy, label hidden.
        flow.ShowTask({2, 10, 10, 0, true}, 1);
        QVERIFY(!flow.LabelVisible());
        QCOMPARE(flow.Image(), 1);
        // The last one: idle.
        flow.ShowTask({1, 1000, 1000, 0, true}, 0);
        QCOMPARE(flow.Image(), 0);
    }

    void placeKeptInSyscfg() {
        // The place checks below depend on positions being kept on this platform.
        QVERIFY(TFlowWindow::PositionsKept());
        const int width = QGuiApplication::primaryScreen()->geometry().width();
        {
            TFlowWindow flow(*dm_);
            // With nothing saved yet, the window starts 100 pixels left of the primary screen's
            // right edge and 55 from the top.
            QCOMPARE(flow.pos(), QPoint(width - 100, 55));
            flow.show();
            QVERIFY(QTest::qWaitForWindowExposed(&flow));
            flow.move(200, 300);
            // The move is written to the FlowWindow section of the settings file some time after
            // it happens, so the read is retried until it shows 200.
            QTRY_COMPARE(TIniFile(dm_->SysParam().FileName()).ReadInteger("FlowWindow", "Left", 0), 200);
            QCOMPARE(TIniFile(dm_->SysParam().FileName()).ReadInteger("FlowWindow", "Top", 0), 300);
        }
        TFlowWindow again(*dm_);
        QCOMPARE(again.pos(), QPoint(200, 300));
    }

    void readDropFormats() {
        QMimeData moz;
        moz.setData(QStringLiteral("text/x-moz-url"),
                    Utf16(QStringLiteral("http://a.example/1.zip\n第一个\nhttp://a.example/2.zip\n")));
        const TDropContents fromMoz = ReadDrop(moz);
        QCOMPARE(fromMoz.Links.size(), std::size_t{2});
        QCOMPARE(fromMoz.Links[0].Title, std::string("第一个"));
        QCOMPARE(fromMoz.Links[1].Title, std::string("http://a.example/2.zip"));
        QVERIFY(fromMoz.Files.empty());

        QMimeData mixed;
        // One list holding a remote address and a local file: the address becomes a link and the
        // file path goes to Files, with its blank decoded.
        mixed.setUrls({QUrl(QStringLiteral("ftp://b.example/x.iso")),
                       QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt"))});
        const TDropContents fromList = ReadDrop(mixed);
        QCOMPARE(fromList.Links.size(), std::size_t{1});
        QCOMPARE(fromList.Links[0].Url, std::string("ftp://b.example/x.iso"));
        QCOMPARE(fromList.Files, std::vector<std::string>{"/tmp/a b.txt"});
    }

    void dropOfThreeLinksAddsThree() {
        TFlowWindow flow(*dm_);
        QSignalSpy added(&flow, &TFlowWindow::LinksAdded);
        QMimeData data;
        data.setData(QStringLiteral("text/x-moz-url"),
                     Utf16(QStringLiteral("http://127.0.0.1:1/a.zip\n甲\nhttp://127.0.0.1:1/b.zip\n乙\n"
                                          "http://127.0.0.1:1/c.zip\n丙")));
        Drop(flow, data);
        // Adding runs after the drop returns, so the test waits for LinksAdded, whose first
        // argument is the number of links added.
        QVERIFY(added.wait(30'000));
        QCOMPARE(added.front().front().toInt(), 3);
        QCOMPARE(shown_.size(), std::size_t{3});
        // Each link's title reaches its dialog as the description.
        QCOMPARE(shown_[1].Description, std::string("乙"));
        QCOMPARE(shown_[2].SourceUrl, std::string("http://127.0.0.1:1/c.zip"));
        QCOMPARE(dm_->TaskManager().TaskCount(), 3);
        bool showPage = false;
        // Drains the whole message queue, so the page message counts wherever it sits among the
        // others.
        while (const auto message = AppMessages().TryTake()) {
            showPage = showPage || (message->Id == WM_SHOW_PAGE && message->WParam == 1);
        }
        QVERIFY(showPage);
    }

    void cancelledDialogStopsTheDrop() {
        // The second dialog is cancelled: one link is added and the third address never reaches a
        // dialog.
        cancelAt_ = 1;
        TFlowWindow flow(*dm_);
        QSignalSpy added(&flow, &TFlowWindow::LinksAdded);
        QMimeData data;
        data.setUrls({QUrl(QStringLiteral("http://127.0.0.1:1/a.zip")),
                      QUrl(QStringLiteral("http://127.0.0.1:1/b.zip")),
                      QUrl(QStringLiteral("http://127.0.0.1:1/c.zip"))});
        Drop(flow, data);
        QVERIFY(added.wait(30'000));
        QCOMPARE(added.front().front().toInt(), 1);
        QCOMPARE(shown_.size(), std::size_t{2});
    }

    // Two files (and a folder, passed over) dropped: the two files go to the upload hook.
    void dropOfTwoFilesUploads() {
        const std::filesystem::path files = *sandbox_ / "files";
        // The folder is dropped along with the files and must not reach the hook.
        std::filesystem::create_directories(files / "folder");
        std::ofstream(files / "一.txt") << "one";
        std::ofstream(files / "two.bin") << "two";

        std::vector<std::string> dropped;
        TFlowHooks hooks;
        hooks.DropFiles = [&dropped](const std::vector<std::string>& got) { dropped = got; };
        TFlowWindow flow(*dm_, hooks);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(Q((files / "一.txt").string())),
                      QUrl::fromLocalFile(Q((files / "folder").string())),
                      QUrl::fromLocalFile(Q((files / "two.bin").string()))});
        Drop(flow, data);
        // The hook is called after the drop returns, so the size is polled. No new-download dialog
        // is shown for files.
        QTRY_COMPARE(dropped.size(), std::size_t{2});
        QVERIFY(shown_.empty());
    }

    // Not a check: renders the window idle and busy for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        const std::filesystem::path out(folder.toStdString());
        TFlowWindow flow(*dm_);
        flow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&flow));
        // Room for two 48-pixel grabs side by side with an 8-pixel gap: idle on the left, busy on
        // the right at x 56.
        QImage both(2 * 48 + 8, 48, QImage::Format_RGB32);
        both.fill(Qt::white);
        QPainter painter(&both);
        painter.drawPixmap(0, 0, flow.grab());
        const std::array<std::int64_t, 12> speeds = {20'000,  60'000,  120'000, 90'000,  200'000, 368'640,
                                                     300'000, 150'000, 250'000, 330'000, 280'000, 310'000};
        // Thirty samples cycle through the twelve speeds to fill most of the graph before the busy
        // grab.
        for (std::size_t i = 0; i < 30; ++i) {
            flow.ShowTask({1, 450, 1000, speeds[i % speeds.size()], false}, 1);
        }
        QTest::qWait(100);
        painter.drawPixmap(56, 0, flow.grab());
        painter.end();
        // The image is enlarged three times before saving.
        QVERIFY(both.scaled(both.size() * 3)
                    .save(QString::fromStdString((out / "floating-window.png").string())));
    }
};

QTEST_MAIN(FlowWindowTest)
#include "FlowWindowTest.moc"
