// The batch dialog on the offscreen platform: the rows a page's links give,
// the type, keyword and selection filters, and the batch loop through the data
// module's CreateDownTask with its dialog, skip and cancel.

#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/TaskManager.h"
#include "ui/NewTaskAllfrm.h"
#include "ui/NewTaskfrm.h"
#include "ui/UiText.h"

#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <memory>

using namespace ravix;
using namespace ravix::ui;

namespace {

// The first entry is the page the links came from (the first dialog's RefererUrl is this address).
// The address/title pairs after it are chosen so that the expected rows drop the repeated a.zip,
// the relative path and the empty address. pic.JPG's row takes the name "图片.jpg", song.mp3 loses
// its query, and dir/ becomes index.html.
const QStringList kLinks = {
    "http://example.org/page.html",
    "http://127.0.0.1:1/a.zip",
    "下载A",
    "http://127.0.0.1:1/a.zip",
    "the same again",
    "/relative/b.zip",
    "not a whole address",
    "http://127.0.0.1:1/pic.JPG",
    "图片.jpg",
    "http://127.0.0.1:1/song.mp3?x=1",
    "",
    "http://127.0.0.1:1/dir/",
    "目录",
    "http://127.0.0.1:1/v.mkv",
    "视频",
    "",
    "no address",
};

// Reads one column over all top-level rows in list order, so a comparison checks the order of the
// rows as well as their texts.
QStringList Column(QTreeWidget* list, int column) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        texts.append(list->topLevelItem(i)->text(column));
    }
    return texts;
}

} // namespace

class BatchDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<TDM> dm_;
    // Each parameter set the new-download hook received, in call order.
    std::vector<TDownTaskParam> shown_;
    // Zero-based index of the hook call that answers as a cancelled dialog; -1 cancels none.
    int cancelAt_ = -1;

private slots:
    // Runs before every test function. The one test object keeps its members across them, so the
    // data module, the records and the cancel index all start fresh here.
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        TDMHooks hooks;
        hooks.CreateTask.ShowNewTaskDialog = [this](TDownTaskParam& param) {
            shown_.push_back(param);
            // shown_.size() - 1 is the index of this call, so cancelAt_ = 2 cancels the third
            // dialog shown.
            if (static_cast<int>(shown_.size()) - 1 == cancelAt_) {
                // Setting the shared flag before returning false is what lets the batch loop tell
                // a cancel apart from a plain refusal.
                BatchCancelled() = true; // as the dialog's Cancel does
                return false;
            }
            return true;
        };
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, hooks);
        dm_->SysParam().DownDir = (*sandbox_ / "down").string();
        dm_->StartEngine();
        // Cleared after StartEngine, so only dialogs the test itself causes are counted.
        shown_.clear();
        cancelAt_ = -1;
    }

    void cleanup() {
        // The data module goes first, while the sandbox folder its download directory points into
        // still exists.
        dm_.reset();
        sandbox_.reset();
    }

    void rowsFromThePage() {
        TNewTaskAllForm form(*dm_, kLinks);
        auto* list = form.findChild<QTreeWidget*>(QStringLiteral("lvFile"));
        // Five rows from eight address/title pairs: the duplicate, the relative and the empty
        // addresses give none.
        QCOMPARE(Column(list, 0), (QStringList{"a.zip", "图片.jpg", "song.mp3", "index.html", "v.mkv"}));
        // The type column is the extension of the shown name, lower case here even for the address
        // ending in .JPG.
        QCOMPARE(Column(list, 1), (QStringList{".zip", ".jpg", ".mp3", ".html", ".mkv"}));
        QCOMPARE(form.findChild<QLabel*>(QStringLiteral("lblTotal"))->text(), QStringLiteral("共5个文件"));
        QVERIFY(IsBatchAddress("ftp://host/x"));
        // An address with a scheme and host but no path is not taken as a batch link.
        QVERIFY(!IsBatchAddress("http://host"));
    }

    void filters() {
        TNewTaskAllForm form(*dm_, kLinks);
        // The counts below show each group checking only rows of its types. Group 4 checks
        // nothing, so types can then be ticked one by one, and group 0 checks all five.
        form.ChooseGroup(1);
        QCOMPARE(form.CheckedCount(), 1);
        form.ChooseGroup(3);
        QCOMPARE(form.CheckedCount(), 1);
        form.ChooseGroup(4);
        QCOMPARE(form.CheckedCount(), 0);
        form.SetExtensionChecked(QStringLiteral(".zip"), true);
        QCOMPARE(form.CheckedCount(), 1);
        form.ChooseGroup(0);
        QCOMPARE(form.CheckedCount(), 5);
        // The keyword looks at the address, letter case counting.
        form.SetKeyword(QStringLiteral("song"));
        QCOMPARE(form.CheckedCount(), 1);
        form.SetKeyword(QStringLiteral("SONG"));
        QCOMPARE(form.CheckedCount(), 0);
        // A keyword of blanks only filters nothing, so all five rows come back.
        form.SetKeyword(QStringLiteral("  "));
        QCOMPARE(form.CheckedCount(), 5);
        form.InvertSelection();
        QCOMPARE(form.CheckedCount(), 0);
        auto* list = form.findChild<QTreeWidget*>(QStringLiteral("lvFile"));
        // Highlights rows 0 and 3 (a.zip and index.html); CheckHighlighted then leaves exactly
        // those two checked, and the total label follows the count.
        list->topLevelItem(0)->setSelected(true);
        list->topLevelItem(3)->setSelected(true);
        form.CheckHighlighted();
        QCOMPARE(form.CheckedCount(), 2);
        QCOMPARE(form.findChild<QLabel*>(QStringLiteral("lblTotal"))->text(), QStringLiteral("共2个文件"));
    }

    void cancellingTheThirdDialogStopsTheBatch() {
        // The first two dialogs (a.zip, pic.JPG) are accepted and the third (song.mp3) is
        // cancelled, so v.mkv is never offered.
        cancelAt_ = 2;
        // A choice returning false makes every checked link get its own dialog.
        TNewTaskAllForm form(*dm_, kLinks, {[] { return false; }});
        form.ChooseGroup(4);
        form.SetExtensionChecked(QStringLiteral(".zip"), true);
        form.SetExtensionChecked(QStringLiteral(".jpg"), true);
        form.SetExtensionChecked(QStringLiteral(".mp3"), true);
        form.SetExtensionChecked(QStringLiteral(".mkv"), true);
        QCOMPARE(form.CheckedCount(), 4); // index.html left out
        // Download returns the tasks added before the cancel: two, matching the task manager's
        // count.
        QCOMPARE(form.Download(), 2);
        QCOMPARE(shown_.size(), std::size_t{3});
        QCOMPARE(shown_[0].FileName, std::string("a.zip"));
        QCOMPARE(shown_[0].RefererUrl, std::string("http://example.org/page.html"));
        // The dialog gets the address exactly as the page gave it, upper-case extension included.
        QCOMPARE(shown_[1].SourceUrl, std::string("http://127.0.0.1:1/pic.JPG"));
        QCOMPARE(dm_->TaskManager().TaskCount(), 2);
    }

    void sameSettingsAddsTheRestWithoutDialogs() {
        // With the choice returning true, the first dialog's answer is applied to the remaining
        // four links without showing them: one dialog, five tasks, and no cancel flag.
        TNewTaskAllForm form(*dm_, kLinks, {[] { return true; }});
        QCOMPARE(form.Download(), 5);
        QCOMPARE(shown_.size(), std::size_t{1});
        QCOMPARE(dm_->TaskManager().TaskCount(), 5);
        QVERIFY(!BatchCancelled());
    }

    // Not a check: renders the dialog for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        // Produces the image only when the environment names an output folder; otherwise the test
        // is skipped rather than failed.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        TNewTaskAllForm form(*dm_, kLinks);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Gives the exposed window a short pause to paint before it is grabbed.
        QTest::qWait(100);
        QVERIFY(form.grab().save(QString::fromStdString(folder.toStdString() + "/batch.png")));
    }
};

QTEST_MAIN(BatchDialogTest)
#include "BatchDialogTest.moc"
