// The share window and its folder scan on the offscreen platform, over a real
// share table: paging, the digest thread, adding and removing, and the scan's
// size, extension, folder and link rules on a real folder tree.

#include "app/AppSandbox.h"
#include "app/DataModulefrm.h"
#include "core/SHA1.h"
#include "share/ShareFileManagerClass.h"
#include "ui/FolderScan.h"
#include "ui/Sharefrm.h"
#include "ui/UiText.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

// Looks a widget up by its object name and stops the whole run with qFatal when none exists, so
// every caller can use the result without a null check.
template <typename T>
T* Child(QObject& form, const char* name) {
    T* child = form.findChild<T*>(QString::fromUtf8(name));
    if (child == nullptr) {
        qFatal("no child %s", name);
    }
    return child;
}

// Parent folders are made first so nested paths work; the temporary stream writes exactly `size`
// bytes of 'm' and closes at the end of the statement, so the file is complete on disk before any
// scan reads it.
void MakeFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'm');
}

} // namespace

// Each test slot gets a fresh sandbox folder, data module and share table from init, and cleanup
// tears them down again, so no slot sees another slot's records or files.
class ShareDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<TDM> dm_;
    // The share table keeps its file inside the sandbox, so it starts empty in every slot.
    std::unique_ptr<TShareFilesManager> shares_;
    // Collects every text the form would have shown in a box, oldest first, so back() is the
    // latest message.
    std::vector<QString> messages_;

    // The hooks only record texts and answer every ok/cancel question with yes, so no modal box
    // can block the offscreen run and deletions always go ahead.
    TShareEnv Env() {
        TShareEnv env;
        env.ShowMessage = [this](const QString& text, const QString&) { messages_.push_back(text); };
        env.AskOkCancel = [this](const QString& text, const QString&) {
            messages_.push_back(text);
            return true;
        };
        return env;
    }

    // The media tree of the scan tests; returns the files the scan must take.
    std::set<std::string> MakeMediaTree(const fs::path& root) {
        // The three expected files are all this size, while small.mp3 at 150 KiB is left out of
        // the expected set, so the scan's size limit lies between the two.
        constexpr std::size_t big = 300 * 1024;
        MakeFile(root / "song.mp3", big);
        MakeFile(root / "LOUD.MP3", big);
        MakeFile(root / "sub" / "deep" / "film.mkv", big);
        MakeFile(root / "small.mp3", 150 * 1024);
        MakeFile(root / "notes.txt", big);
        MakeFile(root / "fake.p3", big); // a piece of ".mp3" is no extension of the list
        MakeFile(root / "clip.vb", big);
        MakeFile(root / (std::string(48, 'n') + ".mp3"), big); // 52 characters
        MakeFile(root / ".hidden.mp3", big);
        MakeFile(root / ".cache" / "a.mp3", big);
        MakeFile(root / "Temp" / "b.mp3", big);
        MakeFile(root / "TEMPORARY" / "c.mp4", big);
        // This folder sits beside root, not inside it, so link-out and other-link.mp3 lead out of
        // the scanned tree and neither of them is expected.
        const fs::path outside = *sandbox_ / "outside";
        MakeFile(outside / "other.mp3", big);
        fs::create_directory_symlink(outside, root / "link-out");
        fs::create_symlink(outside / "other.mp3", root / "other-link.mp3");
        // This link points back into sub, so a scan that followed it would report film.mkv twice.
        fs::create_directory_symlink(root / "sub", root / "link-in");
        // The expected paths are built from root exactly as given, so the comparison also needs
        // the scan to report paths in that same form.
        return {(root / "song.mp3").string(), (root / "LOUD.MP3").string(),
                (root / "sub" / "deep" / "film.mkv").string()};
    }

private slots:
    // Keep-alive and UDP are switched off so the data module starts no network work during these
    // tests.
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        shares_ = std::make_unique<TShareFilesManager>(*sandbox_ / "SysLog.dat");
        messages_.clear();
    }

    // The parts go in the reverse order of init, so the table and module are gone before the
    // sandbox removes the folder they use.
    void cleanup() {
        shares_.reset();
        dm_.reset();
        sandbox_.reset();
    }

    // The rows expect system folders, dot folders and names holding "Temp" in any case to be
    // excluded, while the last row shows that a folder below /tmp is judged on its own name and is
    // not excluded for being under /tmp.
    void excludedFolders_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("proc") << "/proc" << true;
        QTest::newRow("usr") << "/usr" << true;
        QTest::newRow("tmp") << "/tmp" << true;
        QTest::newRow("hidden") << "/home/u/.local" << true;
        QTest::newRow("temp in capitals") << "/home/u/TempFiles" << true;
        QTest::newRow("music") << "/home/u/Music" << false;
        QTest::newRow("below tmp") << "/tmp/x/Music" << false;
    }
    void excludedFolders() {
        QFETCH(QString, folder);
        QFETCH(bool, excluded);
        QCOMPARE(IsExcludedFolder(S(folder)), excluded);
    }

    void folderScanRules() {
        const fs::path root = *sandbox_ / "media";
        const std::set<std::string> expected = MakeMediaTree(root);
        std::vector<std::string> taken;
        TScanProgress progress;
        // The flag is never set, so the scan runs to the end, and Visited has to reach Total.
        const std::atomic<bool> stop{false};
        ScanMediaFolder(
            root, [&taken](const std::string& path) { taken.push_back(path); }, progress, stop);
        QCOMPARE(std::set<std::string>(taken.begin(), taken.end()), expected);
        QCOMPARE(taken.size(), expected.size()); // nothing twice through the link into sub
        QCOMPARE(progress.Added.load(), std::int64_t{3});
        QVERIFY(progress.Done.load());
        QCOMPARE(progress.Visited.load(), progress.Total.load());
    }

    // 45 records at 20 a page make three pages (20, 20 and 5); the expectations show each page
    // holding records in the order added, listed newest first, so page 1 starts with f19 and page
    // 3 with f44.
    void pagesOf45() {
        for (int i = 0; i < 45; ++i) {
            TShareRecord record;
            record.FileName = (*sandbox_ / ("f" + std::to_string(i) + ".mp3")).string();
            record.FileSize = 1000 + i;
            record.State = sfsOK;
            QVERIFY(shares_->Database().AddRecord(record, false));
        }
        TShareForm form(*dm_, *shares_, Env());
        auto* list = Child<QTreeWidget>(form, "ListView1");
        auto* group = Child<QGroupBox>(form, "GroupBox1");
        QCOMPARE(Child<QComboBox>(form, "ComboBox1")->count(), 3);
        QCOMPARE(list->topLevelItemCount(), 20);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("f19.mp3"));
        QCOMPARE(group->title(), QStringLiteral("共享列表 [第1页/总3页 当前页文件数20/总文件数45]"));
        // Starting from page 1, code 3 jumps to the last page; code 2 then stays there with 5
        // rows, code 1 steps back to page 2, and code 4 lists all 45 records at once.
        form.Navigate(3);
        QCOMPARE(list->topLevelItemCount(), 5);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("f44.mp3"));
        QCOMPARE(list->topLevelItem(0)->text(6), QStringLiteral("sfsOK"));
        form.Navigate(2); // not past the last page
        QCOMPARE(list->topLevelItemCount(), 5);
        form.Navigate(1);
        QVERIFY(group->title().startsWith(QStringLiteral("共享列表 [第2页/总3页")));
        form.Navigate(4);
        QCOMPARE(list->topLevelItemCount(), 45);
    }

    void digestAddAndRemove() {
        const fs::path file = *sandbox_ / "共享.mp4";
        MakeFile(file, 70'000);
        // The digest is worked out here on its own, so the form's result is checked against an
        // independent value.
        TSHA1Digest expected{};
        QVERIFY(SHA1File(file, expected));
        TShareForm form(*dm_, *shares_, Env());
        QSignalSpy done(&form, &TShareForm::CalcDone);
        Child<QLineEdit>(form, "edtFilePath")->setText(Q(file.string()));
        form.ExamineFile(Q(file.string()));
        // The digest runs on another thread, and wait spins the event loop until CalcDone arrives;
        // its first argument is true on success.
        QVERIFY(done.wait(60'000));
        QCOMPARE(done.front().front().toBool(), true);
        QCOMPARE(Child<QLineEdit>(form, "edtFileHash")->text(), Q(DigestToHex(expected)));
        QCOMPARE(Child<QLineEdit>(form, "edtFileSize")->text(), QStringLiteral("70000"));
        QVERIFY(Child<QLineEdit>(form, "edtP2PLink")->text().startsWith(QStringLiteral("ravix://")));

        // The stored record takes its digest and size from the examined file, as the checks below
        // confirm.
        form.AddExaminedFile();
        TShareRecord record;
        QVERIFY(shares_->Database().FindByName(file.string(), &record) >= 0);
        QVERIFY(SameDigest(record.FileHash, expected));
        QCOMPARE(record.FileSize, std::int64_t{70'000});
        // Listed at once as a read of the table lists it: its times, and the caption's counts.
        auto* list = Child<QTreeWidget>(form, "ListView1");
        QCOMPARE(list->topLevelItemCount(), 1);
        QVERIFY(!list->topLevelItem(0)->text(5).isEmpty());
        QVERIFY2(Child<QGroupBox>(form, "GroupBox1")->title().endsWith(QStringLiteral("总文件数1]")),
                 qPrintable(Child<QGroupBox>(form, "GroupBox1")->title()));

        // A fresh read of the table must give the same single row that was added.
        form.ReadShareList();
        QCOMPARE(list->topLevelItemCount(), 1);
        list->setCurrentItem(list->topLevelItem(0));
        // The delete asks first; Env answers yes, so the row and its record are both removed.
        form.DeleteSelected();
        QCOMPARE(messages_.back(), QStringLiteral("删除成功！"));
        QCOMPARE(list->topLevelItemCount(), 0);
        QVERIFY(shares_->Database().FindByName(file.string()) < 0);
    }

    // Enter in the path field examines the file typed there and opens no chooser.
    void enterInThePathFieldExaminesOnly() {
        const fs::path file = *sandbox_ / "typed.mp3";
        MakeFile(file, 5000);
        TShareEnv env = Env();
        int chooserOpened = 0;
        env.ChooseFile = [&chooserOpened] {
            ++chooserOpened;
            return QString();
        };
        TShareForm form(*dm_, *shares_, std::move(env));
        // Key events only reach the field once the window is shown and exposed on the offscreen
        // platform.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QSignalSpy done(&form, &TShareForm::CalcDone);
        auto* path = Child<QLineEdit>(form, "edtFilePath");
        path->setText(Q(file.string()));
        path->setFocus();
        // Afterwards the chooser count stays 0 and the window is still visible, so Enter neither
        // opened a chooser nor closed the window.
        QTest::keyClick(path, Qt::Key_Return);
        QVERIFY(done.wait(60'000));
        QCOMPARE(chooserOpened, 0);
        QCOMPARE(Child<QLineEdit>(form, "edtFileSize")->text(), QStringLiteral("5000"));
        QVERIFY(form.isVisible());
    }

    void cancelledDigestShowsZeros() {
        const fs::path file = *sandbox_ / "huge.mkv";
        // resize_file needs an existing file, so an empty one is made first; the file is then
        // grown to 4 << 30 = 4,294,967,296 bytes.
        std::ofstream(file).close();
        fs::resize_file(file, std::uintmax_t{4} << 30); // sparse: long to read, nothing on disk
        TShareForm form(*dm_, *shares_, Env());
        QSignalSpy done(&form, &TShareForm::CalcDone);
        form.ExamineFile(Q(file.string()));
        // The file is large enough that the thread is still busy here, so StopCalc really
        // interrupts it.
        QVERIFY(form.Calculating());
        form.StopCalc();
        QVERIFY(done.wait(60'000));
        QCOMPARE(done.front().front().toBool(), false);
        // Forty zeros, the hex width of a 20-byte SHA-1, stand for no digest after a stop.
        QCOMPARE(Child<QLineEdit>(form, "edtFileHash")->text(), QString(40, QLatin1Char('0')));
    }

    // The scan emits ScanDone once before AddFolder returns, since the spy is read straight after
    // without a wait, and it reports the three files added.
    void folderThroughTheWindow() {
        const fs::path root = *sandbox_ / "media";
        const std::set<std::string> expected = MakeMediaTree(root);
        TShareForm form(*dm_, *shares_, Env());
        QSignalSpy scanned(&form, &TShareForm::ScanDone);
        form.AddFolder(Q(root.string()));
        QCOMPARE(scanned.size(), 1);
        QCOMPARE(scanned.front().front().toLongLong(), qint64{3});
        QCOMPARE(shares_->Database().RecordCount(), 3);
        for (const std::string& path : expected) {
            QVERIFY(shares_->Database().FindByName(path) >= 0);
        }
        QCOMPARE(Child<QTreeWidget>(form, "ListView1")->topLevelItemCount(), 3);
        QVERIFY(form.ProgressWindow() != nullptr && !form.ProgressWindow()->Cancelled());
    }

    // Not a check: renders the windows for docs/screenshots/ (scripts/screenshots.sh).
    void screenshots() {
        // Without this variable the slot is skipped, so normal runs write no images.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        const fs::path out(folder.toStdString());
        for (int i = 0; i < 25; ++i) {
            TShareRecord record;
            record.FileName = (*sandbox_ / ("音乐" + std::to_string(i) + ".mp3")).string();
            record.FileSize = 4'000'000 + i;
            // Each row gets a different first digest byte, owner counts from 1 to 4, and every
            // third row (0, 3, 6, ...) is sfsOK while the rest are sfsUpServer.
            record.FileHash[0] = static_cast<std::uint8_t>(i + 1);
            record.OwnerCount = static_cast<std::uint32_t>(i % 4 + 1);
            record.State = i % 3 == 0 ? sfsOK : sfsUpServer;
            QVERIFY(shares_->Database().AddRecord(record, false));
        }
        TShareForm form(*dm_, *shares_, Env());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The short wait lets pending paint events run before the window is grabbed.
        QTest::qWait(100);
        QVERIFY(form.grab().save(QString::fromStdString((out / "share.png").string())));
        const fs::path root = *sandbox_ / "media";
        MakeMediaTree(root);
        form.AddFolder(Q(root.string()));
        // ProgressWindow is used without a check; folderThroughTheWindow shows it is set after
        // AddFolder.
        QVERIFY(
            form.ProgressWindow()->grab().save(QString::fromStdString((out / "share-scan.png").string())));
    }
};

QTEST_MAIN(ShareDialogTest)
#include "ShareDialogTest.moc"
