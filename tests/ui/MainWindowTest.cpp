// The desktop program's lists, actions, block map, properties dialog and
// messages, on the offscreen platform, against a real data module whose tasks
// download from a loopback nginx.

#include "app/AppSandbox.h"
#include "app/AppState.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdStreamClass.h"
#include "core/SHA1.h"
#include "core/UniqueFd.h"
#include "engine/TaskManager.h"
#include "platform/DateTime.h"
#include "platform/DesktopIntegration.h"
#include "platform/IniFile.h"
#include "platform/PowerOff.h"
#include "platform/SharedMailbox.h"
#include "platform/Shell.h"
#include "share/ShareFileManagerClass.h"
#include "sources/NimboDiskOrder.h"
#include "support/DebPackage.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/UrlTaskParam.h"
#include "support/WaitUntil.h"
#include "ui/AccountText.h"
#include "ui/ClipboardWatch.h"
#include "ui/ColumnFit.h"
#include "ui/FgBlockState.h"
#include "ui/FileInfofrm.h"
#include "ui/FlowWindow.h"
#include "ui/Loginfrm.h"
#include "ui/NewTaskAllfrm.h"
#include "ui/NewUpTaskfrm.h"
#include "ui/RavixMainFrm.h"
#include "ui/Sharefrm.h"
#include "ui/TaskActions.h"
#include "ui/TaskModels.h"
#include "ui/Translations.h"
#include "ui/UiText.h"
#include "ui/UpdatePackage.h"
#include "upload/LoginThread.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ravix;
using namespace ravix::ui;
using namespace std::chrono_literals;

namespace {

// A power-off that only counts requests and answers with Accept, so a case can see whether the
// countdown reached zero and can make the system refuse.
class TCountingPowerOff final : public TPowerOff {
public:
    bool PowerOff() override {
        ++Calls;
        return Accept;
    }
    int Calls = 0;
    bool Accept = true;
};

// Records what the program asks the desktop to open.
class TRecordingShell final : public TShell {
public:
    // Starting programs always fails here; only the two requests below are recorded.
    bool RunProgram(const std::filesystem::path&, std::string_view, bool) override { return false; }
    bool ShowInExplorer(const std::filesystem::path& path) override {
        Shown.push_back(path.string());
        return true;
    }
    // The path is recorded even when HasOpener is false, so a case sees the attempt the desktop
    // turned down.
    bool OpenDocument(const std::filesystem::path& path) override {
        Opened.push_back(path.string());
        return HasOpener;
    }
    // Whether the desktop has a program for the files.
    bool HasOpener = true;
    std::vector<std::string> Shown;
    std::vector<std::string> Opened;
};

// Display text of one cell, read through the model the way a view reads it.
QString Text(const QAbstractItemModel& model, int row, int column) {
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

// A key pair made for one test, its public half as a PEM file.
struct TTestKey {
    // Deleter that hands the key back to OpenSSL with EVP_PKEY_free when the unique_ptr lets go.
    struct TFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, TFree> Key;

    explicit TTestKey(const char* type) {
        const std::string_view kind(type);
        // EC keys use the P-256 curve and RSA keys 2048 bits; any other type name, such as
        // ED25519, is passed to EVP_PKEY_Q_keygen without parameters. A failed generation leaves
        // Key null, which updateSignatures checks before use.
        Key.reset(kind == "EC"    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                  : kind == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    }
    // Writes only the public half, as a PEM SubjectPublicKeyInfo block, the form the update check
    // is given as its key file.
    void WritePublic(const std::filesystem::path& pem) const {
        std::FILE* file = std::fopen(pem.c_str(), "wb");
        PEM_write_PUBKEY(file, Key.get());
        std::fclose(file);
    }
    std::string Sign(const std::string& body) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 signs the whole message in one pass and takes no digest, so the digest must be
        // null for it; EC and RSA sign over SHA-256.
        const bool whole = EVP_PKEY_get_base_id(Key.get()) == EVP_PKEY_ED25519;
        EVP_DigestSignInit(ctx, nullptr, whole ? nullptr : EVP_sha256(), nullptr, Key.get());
        std::size_t length = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(body.data());
        // The first call, with no buffer, only reports the largest size a signature can take; the
        // second writes it and sets length to the real size, which for an EC signature may be
        // shorter, hence the resize.
        EVP_DigestSign(ctx, nullptr, &length, data, body.size());
        std::string signature(length, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, data, body.size());
        signature.resize(length);
        EVP_MD_CTX_free(ctx);
        return signature;
    }
};

// Replaces the file with body byte for byte; the temporary stream flushes and closes at the end of
// the statement.
void WriteFile(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path, std::ios::binary) << body;
}

// The whole file as bytes; a missing file gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A browser mailbox request as the add-on writes it.
void WriteMail(std::span<std::byte> box, std::uint8_t kind, const std::vector<std::string>& strings,
               std::uint32_t lengthOverride = 0) {
    // The strings are serialised into a scratch buffer as large as the biggest allowed payload,
    // then copied into the shared box: the length as four bytes at offset 6, the payload at
    // kBrowserMailboxPayloadOffset and, last of all, the kind byte at offset 4.
    std::vector<std::byte> payload(kBrowserMailboxMaxPayload);
    TCmdStream stream;
    stream.InitWrite(payload);
    for (const std::string& text : strings) {
        stream.WriteAnsiString(text);
    }
    // A non-zero lengthOverride is written instead of the true size, so a case can announce more
    // bytes than were sent; only Size() bytes are copied either way.
    const std::uint32_t length =
        lengthOverride != 0 ? lengthOverride : static_cast<std::uint32_t>(stream.Size());
    std::memcpy(box.data() + 6, &length, 4);
    std::memcpy(box.data() + kBrowserMailboxPayloadOffset, payload.data(),
                static_cast<std::size_t>(stream.Size()));
    box[4] = static_cast<std::byte>(kind);
}

// Answers the next modal dialog of type T: once it shows, `answer` inspects and
// drives it, then it is closed with Cancel unless `answer` closed it already.
// Returns whether such a dialog came up within the wait.
template <class T>
bool AnswerModal(const std::function<void()>& open, const std::function<void(T&)>& answer) {
    bool seen = false;
    int ticks = 0;
    // open() usually blocks in the dialog's own event loop, so this timer's slot runs inside that
    // nested loop and can reach the dialog while it is modal.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<T*>(modal);
        // Thanks to the short-circuit, ticks advances only on polls that see some other modal
        // window; after 500 such polls, about 10 seconds at 20 ms, that window is closed.
        if (dialog == nullptr && modal != nullptr && ++ticks > 500) {
            // Some other window came up: closed, so that the case fails instead of hanging.
            modal->close();
        }
        // seen makes answer run once, even if another timeout was already queued when the first
        // one matched.
        if (dialog == nullptr || seen) {
            return;
        }
        seen = true;
        poll.stop();
        answer(*dialog);
        // If answer already accepted or rejected the dialog it is hidden and reject is skipped;
        // otherwise Cancel closes it, which lets open() return.
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
    poll.start();
    open();
    poll.stop();
    // False when open() showed no dialog of type T as the active modal window.
    return seen;
}

} // namespace

// Qt Test calls init before and cleanup after each private slot, so every case starts with its own
// sandbox, nginx server and data module.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // The case's folder tree: down_ and the www folder nginx serves live inside it, so it is
    // destroyed last in cleanup.
    std::unique_ptr<test::TAppSandbox> sandbox_;
    std::unique_ptr<test::TNginxServer> nginx_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TSharedMailbox> mailbox_;
    TCountingPowerOff powerOff_;
    TRecordingShell shell_;
    std::filesystem::path down_;
    // Each text the form's message and question hooks received, in order; cases read back() for
    // the latest.
    std::vector<QString> messages_;
    // What the recorded log-in hook hands back; an empty Account makes the hook report a refused
    // log-in.
    TAccountLogin loginAnswer_;
    // How many times the form asked for a log-in through the hook; unchanged when a saved account
    // logs in alone.
    int loginAsked_ = 0;
    // Links last handed to the batch-download hook, in the order received.
    QStringList batchLinks_;
    // What the delete question answers for deleting the files too.
    bool deleteFilesAnswer_ = false;
    bool shift_ = true;
    // The window's own dialogs instead of the recorded answers (log-in, batch).
    bool realDialogs_ = false;

    // Keep-alive and UDP are off from construction, and the download folder is set to down_ before
    // the engine starts.
    void StartDm() {
        TDMOptions options;
        options.StartKeepAlive = false;
        options.EnableUdp = false;
        dm_ = std::make_unique<TDM>(options, TDMHooks{});
        dm_->SysParam().DownDir = down_.string();
        dm_->StartEngine();
        // Finished tasks stay listed, so that the lists can show them.
        dm_->TaskManager().DeleteOnCompleted = false;
    }

    // Queues a task whose address still has to be resolved, saved as name in down_; cases check
    // the returned pointer for null before using it.
    TDownTask* Add(const std::string& url, const std::string& name) {
        TDownTaskParam param = test::UrlTaskParam(url, name, down_);
        return dm_->TaskManager().AddDownTask(param);
    }

    // Builds a main window whose questions and messages all go to recording hooks: texts collect
    // in messages_, yes/no questions answer yes, the delete question answers with
    // deleteFilesAnswer_, and the missing-file box answers 4, which
    // openFileAndFolderGoThroughTheShell relies on to drop a moved file's row.
    std::unique_ptr<TRavixMainForm> Form() {
        TMainFormHooks hooks;
        hooks.AskDelete = [this](const QString& text, bool& deleteFiles) {
            messages_.push_back(text);
            deleteFiles = deleteFilesAnswer_;
            return true;
        };
        hooks.AskOkCancel = [this](const QString& text, const QString&) {
            messages_.push_back(text);
            return true;
        };
        hooks.ShowMessage = [this](const QString& text, const QString&) { messages_.push_back(text); };
        hooks.AskMissingFile = [] { return 4; };
        hooks.ShiftHeld = [this] { return shift_; };
        // With realDialogs_ set, the log-in and batch hooks stay unset, so the form opens its own
        // windows and a case drives them through AnswerModal.
        if (!realDialogs_) {
            hooks.AskLogin = [this](TAccountLogin& login) {
                ++loginAsked_;
                login = loginAnswer_;
                return !login.Account.empty();
            };
        }
        hooks.AskUpdate = [](const QString&) { return 3; };
        if (!realDialogs_) {
            hooks.ShowBatchDownload = [this](const QStringList& links) { batchLinks_ = links; };
        }
        TMainFormOptions options;
        // No tray icon and no address look-up at start-up; the mailbox is null unless the case
        // opened one.
        options.UseTray = false;
        options.LookUpAddress = false;
        options.Mailbox = mailbox_.get();
        return std::make_unique<TRavixMainForm>(*dm_, powerOff_, shell_, options, std::move(hooks));
    }

    // Rows with long values of every kind the downloading list shows.
    static std::vector<TDownRow> LongSampleRows() {
        // Row 0's size, 4,939,212,390 bytes, is above 2^32; its speed, 3,072,000 B/s, is 3000.0
        // KB/s, the text columnsShowEveryTextWhole expects to see cut; 14,399 seconds left is 3 h
        // 59 min 59 s.
        std::vector<TDownRow> rows(5);
        rows[0].FileName = "Ubuntu-24.04.1-desktop-amd64-中文版.iso";
        rows[0].Size = 4'939'212'390;
        rows[0].Done = 1'288'490'188;
        rows[0].State = TTaskState::Downloading;
        rows[0].Speed = 3'072'000;
        rows[0].Sources = 12;
        rows[0].RemainSeconds = 14'399;
        rows[0].Started = true;
        // Row 1 is fully downloaded and verifying at 45 %, row 2 failed with a long error and row
        // 3 is still resolving after three tries, so every kind of state text appears.
        rows[1].FileName = "发布说明-完整版-2026年12月.pdf";
        rows[1].Size = 1'073'741'823;
        rows[1].Done = 1'073'741'823;
        rows[1].State = TTaskState::Verifying;
        rows[1].VerifyPercent = 45;
        rows[2].FileName = "中文文件.zip";
        rows[2].Size = 1023;
        rows[2].State = TTaskState::Failed;
        rows[2].FailReason = "无法创建临时文件: /home/user/下载/_tmp_中文文件.zip: Permission denied";
        rows[3].FileName = "ubuntu.iso";
        rows[3].State = TTaskState::Initializing;
        rows[3].ResolveAttempts = 3;
        rows[3].LastResolveError = "cannot connect to the server";
        rows[4].FileName = "很长的文件名-发布说明-最终版.tar.gz";
        rows[4].Size = 734'003'200;
        rows[4].Done = 104'857'600;
        rows[4].State = TTaskState::Failed;
        rows[4].FailReason = "cannot connect to the server, and no peer has the file";
        // Destinations are built after the names, so each row's path ends in its own file name.
        for (TDownRow& row : rows) {
            row.DestFileName = "/home/user/下载/" + row.FileName;
        }
        return rows;
    }

    // Finished downloads and a deleted task with long names and paths.
    void AddHistorySamples() {
        // Two finished downloads, one with a 40-character hash and one without, and one
        // recycle-bin row for a task left unfinished.
        TDBManager& history = *dm_->DBManager();
        history.AddDownHistory((down_ / "电影-高清版-2026.mkv").string(), std::string(40, 'B'), 4'939'212'390,
                               Now() - 1, Now() - 0.5, "http://example.org/电影.mkv", "", 3'072'000, 0);
        history.AddDownHistory((down_ / "report.pdf").string(), "", 120000, Now() - 2, Now() - 1.5,
                               "http://example.org/report.pdf", "", 80000, 0);
        history.AddRecycled("旧任务-备份-2026年.rar", "", 5000000, "http://example.org/旧任务.rar", "",
                            (down_ / "旧任务-备份-2026年.rar").string(),
                            (down_ / "_tmp_旧任务-备份-2026年.rar").string(), Now() - 3, 0, Now(), 0, "40%",
                            0, 0);
    }

    // Clears first so that only this row is selected on the page now shown; the actions all work
    // on the selection.
    static void SelectRow(TRavixMainForm& form, int row) {
        QTableView* view = form.PageList(form.CurrentPage());
        view->clearSelection();
        view->selectRow(row);
    }

private slots:
    // Each case gets a fresh sandbox with a 3 × 1024 × 1024 = 3,145,728-byte pattern file that
    // nginx serves, a new data module and reset recording state, so one case's answers never reach
    // the next.
    void init() {
        sandbox_ = std::make_unique<test::TAppSandbox>();
        down_ = *sandbox_ / "down";
        std::filesystem::create_directories(down_);
        std::filesystem::create_directories(*sandbox_ / "www");
        test::MakePatternFile(*sandbox_ / "www" / "small.bin", 3 * 1024 * 1024, 7);
        nginx_ = std::make_unique<test::TNginxServer>(*sandbox_ / "www");
        // A server that fails to start stops the case here, before any task points at it.
        QVERIFY(static_cast<bool>(nginx_->Start()));
        StartDm();
        messages_.clear();
        shell_.Shown.clear();
        shell_.Opened.clear();
        shell_.HasOpener = true;
        powerOff_.Calls = 0;
        powerOff_.Accept = true;
        // AppState() is shared by the whole process, so every flag a case may set is put back here
        // or in cleanup.
        AppState().ShutdownWhenDone = false;
        loginAnswer_ = {};
        loginAsked_ = 0;
        batchLinks_.clear();
        realDialogs_ = false;
    }

    void cleanup() {
        if (mailbox_) {
            // The shared mailbox's name is unlinked before the box is released, so the next case
            // can create it afresh.
            mailbox_->Unlink();
            mailbox_.reset();
        }
        AppState().OnlineFlag = false;
        AppState().SetUpdateUrl("");
        AppState().UpdateInProgress = false;
        // The data module goes before nginx and before the sandbox that holds its files.
        dm_.reset();
        nginx_.reset();
        sandbox_.reset();
        AppState().ShutdownWhenDone = false;
    }

    // --- texts ---

    void shownPercent_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("shown");
        // The table pins the rounding: 985 of 1000 is 98.5 % and shows 99; 996 of 1000 is 99.6 %
        // yet shows 99, and one byte short of a million likewise, since only done reaching size
        // shows 100; a size of 0 shows 0 instead of dividing.
        QTest::newRow("size unknown") << qint64{10} << qint64{0} << 0;
        QTest::newRow("half") << qint64{50} << qint64{100} << 50;
        QTest::newRow("rounds up below 99") << qint64{985} << qint64{1000} << 99;
        QTest::newRow("99.6 is not done") << qint64{996} << qint64{1000} << 99;
        QTest::newRow("last byte missing") << qint64{999'999} << qint64{1'000'000} << 99;
        QTest::newRow("done") << qint64{1000} << qint64{1000} << 100;
        QTest::newRow("more than the size") << qint64{1500} << qint64{1000} << 100;
    }
    void shownPercent() {
        QFETCH(qint64, done);
        QFETCH(qint64, size);
        QFETCH(int, shown);
        QCOMPARE(ShownPercent(done, size), shown);
    }

    void stateAndSizeTexts() {
        QCOMPARE(DownStateText(TTaskState::Verifying, 45), std::string("校验[45%]"));
        QCOMPARE(DownStateText(TTaskState::Stopped, 45), std::string("停止"));
        // A stopped task shows no speed, whatever rate is passed; at 512 B/s the text stays in
        // bytes.
        QCOMPARE(DownSpeedText(TTaskState::Stopped, 5000), std::string("0 KB/s"));
        QCOMPARE(DownSpeedText(TTaskState::Downloading, 512), std::string("512 B/s"));
        // The done part is never shown above the total.
        QCOMPARE(DoneTotalText(3000, 1024), std::string("1.00 KB/1.00 KB"));
        // 1,234,567 bytes is 1,234,567 / 1,048,576 ≈ 1.177 MB, shown as 1.18 with the exact count
        // grouped in thousands.
        QCOMPARE(SizeWithBytesText(900), std::string("900.00 Byte (900 字节)"));
        QCOMPARE(SizeWithBytesText(1234567), std::string("1.18 MB (1,234,567 字节)"));
        QCOMPARE(UserTypeText(3), std::string("用户类型：内网用户"));
        QCOMPARE(UserTypeText(4), std::string("用户类型：外网用户"));
    }

    // Qt's own buttons speak the program's language, whatever the user's locale.
    void qtTextsSpeakTheProgramsLanguage() {
        // An English locale is mapped to simplified Chinese, while a Chinese variant is kept as it
        // is.
        QCOMPARE(QtTextLocale(QLocale(QStringLiteral("en_US"))).name(), QStringLiteral("zh_CN"));
        QCOMPARE(QtTextLocale(QLocale(QStringLiteral("zh_TW"))).name(), QStringLiteral("zh_TW"));
        const QDialogButtonBox before(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // Checked before any translator is installed, so the later checks show the translator made
        // the difference.
        QVERIFY(!before.button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("取消")));
        {
            // The translator lives only in this block; the box built after it proves that
            // destroying the unique_ptr takes the texts away again.
            const std::unique_ptr<QTranslator> texts =
                InstallQtTranslations(QtTextLocale(QLocale(QStringLiteral("en_US"))));
            QVERIFY(texts != nullptr);
            const QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
            QVERIFY2(box.button(QDialogButtonBox::Ok)->text().startsWith(QStringLiteral("确定")),
                     qPrintable(box.button(QDialogButtonBox::Ok)->text()));
            QVERIFY2(box.button(QDialogButtonBox::Cancel)->text().startsWith(QStringLiteral("取消")),
                     qPrintable(box.button(QDialogButtonBox::Cancel)->text()));
        }
        // The translator gone, Qt's own texts are back.
        const QDialogButtonBox after(QDialogButtonBox::Cancel);
        QCOMPARE(after.button(QDialogButtonBox::Cancel)->text(),
                 before.button(QDialogButtonBox::Cancel)->text());
    }

    // --- the downloading list ---

    void downListShowsRealTasks() {
        // One task fetches the 3 MiB file from nginx; the other points at port 1 on loopback and
        // is stopped at once, so it stays at zero.
        TDownTask* done = Add(nginx_->Url("/small.bin"), "small.bin");
        TDownTask* dead = Add("http://127.0.0.1:1/never.zip", "never.zip");
        QVERIFY(done != nullptr && dead != nullptr);
        dead->Stop();
        // The finished task is still listed afterwards because StartDm turned DeleteOnCompleted
        // off.
        QVERIFY(test::WaitUntil([&] { return done->State() == TTaskState::Completed; }, 60s));

        TDownListModel model(dm_->TaskManager());
        model.Refresh();
        QCOMPARE(model.rowCount(), 2);
        // Nine columns, the first untitled; that column carries the state icon checked at the end.
        QCOMPARE(model.columnCount(), 9);
        const std::array<const char*, 9> titles = {"",     "文件名",   "大小", "进度",         "速度",
                                                   "资源", "剩余时间", "状态", "已下载/总大小"};
        for (int c = 0; c < 9; ++c) {
            QCOMPARE(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                     QString::fromUtf8(titles[c]));
        }
        QCOMPARE(Text(model, 0, 1), QStringLiteral("small.bin"));
        QCOMPARE(Text(model, 0, 2), QStringLiteral("3.00 MB"));
        QCOMPARE(Text(model, 0, 3), QStringLiteral("100 %"));
        // The percent column also gives its number under kPercentRole, 100 here, next to the text.
        QCOMPARE(model.data(model.index(0, 3), kPercentRole).toInt(), 100);
        QCOMPARE(Text(model, 0, 4), QStringLiteral("0 KB/s"));
        QCOMPARE(Text(model, 0, 7), QStringLiteral("完成"));
        QCOMPARE(Text(model, 0, 8), QStringLiteral("3.00 MB/3.00 MB"));
        QCOMPARE(Text(model, 1, 1), QStringLiteral("never.zip"));
        QCOMPARE(Text(model, 1, 3), QStringLiteral("0 %"));
        // A task that never started shows zero sources and a remaining time of zero.
        QCOMPARE(Text(model, 1, 5), QStringLiteral("共 0 源"));
        QCOMPARE(Text(model, 1, 6), QStringLiteral("00:00:00"));
        QCOMPARE(Text(model, 1, 7), QStringLiteral("停止"));
        QVERIFY(!model.data(model.index(1, 0), Qt::DecorationRole).value<QIcon>().isNull());
    }

    // One ranged change per refresh, also for 10,000 rows; rows come and go at the end.
    // (10,000 real tasks would mean 10,000 synced resume files: the rows are made here.)
    void tenThousandRowsOneChangePerRefresh() {
        // Done = i % 1001 against a size of 1000 gives every percent from 0 to 100; row 999 holds
        // 999 of 1000 bytes, 99.9 %, shown as 99 %.
        std::vector<TDownRow> rows(10000);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].FileName = "f" + std::to_string(i);
            rows[i].Size = 1000;
            rows[i].Done = static_cast<std::int64_t>(i % 1001);
            rows[i].State = TTaskState::Waiting;
        }
        TTaskManager& manager = dm_->TaskManager();
        TDownListModel model(manager);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // The first refresh of the empty model inserts all 10,000 rows under one rowsInserted and
        // sends no dataChanged.
        model.Refresh(rows);
        QCOMPARE(model.rowCount(), 10000);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(changed.count(), 0);
        // The same rows again: a single dataChanged from (0, 0) to (9999, 8) covering all nine
        // columns, not one per row or cell.
        model.Refresh(rows);
        QCOMPARE(changed.count(), 1);
        const auto topLeft = changed.at(0).at(0).value<QModelIndex>();
        const auto bottomRight = changed.at(0).at(1).value<QModelIndex>();
        QCOMPARE(topLeft.row(), 0);
        QCOMPARE(bottomRight.row(), 9999);
        QCOMPARE(bottomRight.column(), 8);
        QCOMPARE(Text(model, 9999, 1), QStringLiteral("f9999"));
        QCOMPARE(Text(model, 999, 3), QStringLiteral("99 %"));
        QCOMPARE(reset.count(), 0);
        // Cutting to 9000 rows removes the last 1000 in one rowsRemoved and updates the rest in
        // one dataChanged ending at row 8999.
        rows.resize(9000);
        model.Refresh(rows);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(1).value<QModelIndex>().row(), 8999);

        // A view over it paints the rows it shows.
        QTableView view;
        view.setModel(&model);
        view.resize(800, 400);
        // grab() paints offscreen, so the view asks the model for the rows in its 800 × 400 area.
        view.grab();
    }

    // --- actions ---

    void deleteKeepingFilesGoesToRecycleBinAndRestores() {
        TDownTask* task = Add("http://127.0.0.1:1/keep.zip", "keep.zip");
        QVERIFY(task != nullptr);
        task->Stop();
        // Copied by value so the paths can still be checked after the task is deleted.
        const TDownTaskParam param = task->Param();
        auto form = Form();
        form->RefreshTick();
        SelectRow(*form, 0);
        shift_ = false; // the plain question: the files stay
        deleteFilesAnswer_ = true;
        // deleteFilesAnswer_ is true on purpose: the check below shows it is not acted on without
        // Shift.
        form->DeleteSelected();
        QCOMPARE(dm_->TaskManager().TaskCount(), 0);
        QCOMPARE(messages_.back(), QStringLiteral("请确定是否要删除当前下载任务？"));
        QVERIFY(std::filesystem::exists(param.CfgFileName));

        // The bin row keeps the name, the full destination and, in column 5, the text for an
        // unfinished task.
        form->ShowPage(TPage::Recycled);
        THistoryModel& bin = form->RecycledModel();
        QCOMPARE(bin.rowCount(), 1);
        QCOMPARE(Text(bin, 0, 0), QStringLiteral("keep.zip"));
        QCOMPARE(Text(bin, 0, 2), QString::fromStdString(param.DestFileName));
        QCOMPARE(Text(bin, 0, 5), QStringLiteral("未完成的任务"));

        SelectRow(*form, 0);
        // Restoring switches back to the downloading page and lists the task again with the same
        // destination; the bin row is gone.
        form->RestoreSelected();
        QCOMPARE(form->CurrentPage(), TPage::Downloading);
        QCOMPARE(bin.rowCount(), 0);
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
        QCOMPARE(form->DownModel().Row(0)->DestFileName, param.DestFileName);
    }

    void deleteWithFilesRemovesOnlyTheTasksFiles() {
        TDownTask* task = Add("http://127.0.0.1:1/gone.zip", "gone.zip");
        QVERIFY(task != nullptr);
        task->Stop();
        const TDownTaskParam param = task->Param();
        const std::filesystem::path neighbour = down_ / "neighbour.txt";
        test::MakePatternFile(neighbour, 10, 1);
        auto form = Form();
        form->RefreshTick();
        SelectRow(*form, 0);
        // With Shift held and the files answered for deletion, the task's resume and temporary
        // files go, while another file in the same folder and the folder itself stay.
        shift_ = true;
        deleteFilesAnswer_ = true;
        form->DeleteSelected();
        QCOMPARE(dm_->TaskManager().TaskCount(), 0);
        QVERIFY(!std::filesystem::exists(param.CfgFileName));
        // TempFileName may be empty for a task that never wrote data; then there is nothing to
        // remove.
        QVERIFY(param.TempFileName.empty() || !std::filesystem::exists(param.TempFileName));
        QVERIFY(std::filesystem::exists(neighbour));
        QVERIFY(std::filesystem::is_directory(down_));
        QVERIFY(dm_->SysParam().DeleteHint);
        form->ShowPage(TPage::Recycled);
        // A delete with files leaves no recycle-bin row.
        QCOMPARE(form->RecycledModel().rowCount(), 0);
    }

    // A recycle-bin row whose paths name folders: emptying the bin with its
    // files leaves the folders alone.
    void emptyingTheBinNeverRemovesAFolder() {
        // Folders are made where a row's destination, its resume file and its temporary file would
        // be, so removing the files would mean removing folders.
        const std::filesystem::path folder = down_ / "folder.iso";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(down_ / "folder.iso.cf.cfg");
        const std::filesystem::path temp = down_ / "tempdir";
        std::filesystem::create_directories(temp);
        // AddRecycled returns a positive id on success; the second row is a finished task whose
        // destination is another folder, made just after.
        QVERIFY(dm_->DBManager()->AddRecycled("folder.iso", "", 1, "http://h/folder.iso", "", folder.string(),
                                              temp.string(), Now(), 0, Now(), 0, "5%", 0, 0) > 0);
        QVERIFY(dm_->DBManager()->AddRecycled("done.iso", "", 1, "http://h/done.iso", "",
                                              folder.string() + "x", "", Now(), Now(), Now(), 1, "100%", 0,
                                              0) > 0);
        std::filesystem::create_directories(folder.string() + "x");
        auto form = Form();
        form->ShowPage(TPage::Recycled);
        QCOMPARE(form->RecycledModel().rowCount(), 2);
        deleteFilesAnswer_ = true;
        // Emptying with the delete-files answer removes both rows yet leaves all four folders.
        form->ClearRecycled();
        QCOMPARE(messages_.back(), QStringLiteral("您确定要清空垃圾箱吗？"));
        QCOMPARE(form->RecycledModel().rowCount(), 0);
        QVERIFY(std::filesystem::is_directory(folder));
        QVERIFY(std::filesystem::is_directory(temp));
        QVERIFY(std::filesystem::is_directory(down_ / "folder.iso.cf.cfg"));
        QVERIFY(std::filesystem::is_directory(folder.string() + "x"));
    }

    void startAndStopSelected() {
        TDownTask* task = Add("http://127.0.0.1:1/s.zip", "s.zip");
        QVERIFY(task != nullptr);
        task->Stop();
        auto form = Form();
        // Each action comes after a refresh and a fresh selection, so it works on the row as now
        // listed.
        form->RefreshTick();
        SelectRow(*form, 0);
        form->StartSelected();
        // Only leaving Stopped is checked; which state the restarted task reaches first is not
        // pinned.
        QVERIFY(task->State() != TTaskState::Stopped);
        form->RefreshTick();
        SelectRow(*form, 0);
        form->StopSelected();
        QCOMPARE(task->State(), TTaskState::Stopped);
        form->RefreshTick();
        QCOMPARE(Text(form->DownModel(), 0, 7), QStringLiteral("停止"));
    }

    void finishedListDeleteRestoreAndCopyLink() {
        TDBManager& history = *dm_->DBManager();
        const std::filesystem::path file = down_ / "big.iso";
        test::MakePatternFile(file, 100, 3);
        const TDateTime finish = EncodeDateTime({2023, 5, 6, 7, 8, 9, 0});
        // 5 × 1024³ = 5,368,709,120 bytes, above 2^32, so a size cut to 32 bits would show in the
        // restored row.
        const std::int64_t big = 5LL * 1024 * 1024 * 1024;
        const std::string hash(40, 'A');
        QVERIFY(history.AddDownHistory(file.string(), hash, big, finish, finish, "http://h/big.iso", "", 1000,
                                       0) > 0);
        QVERIFY(history.AddDownHistory((down_ / "plain.txt").string(), "", 5, finish, finish,
                                       "http://h/plain.txt", "", 10, 0) > 0);
        auto form = Form();
        form->ShowPage(TPage::DownHistory);
        THistoryModel& list = form->DownHistoryModel();
        QCOMPARE(list.rowCount(), 2);
        // The two rows share their finish time, so their order is not pinned and the row is found
        // by name.
        const int bigRow = Text(list, 0, 0) == QStringLiteral("big.iso") ? 0 : 1;
        QCOMPARE(Text(list, bigRow, 3), QStringLiteral("2023-05-06 07:08:09"));

        // A plain download without a hash copies its address; one with a hash a file link.
        SelectRow(*form, 1 - bigRow);
        form->CopySelectedLink();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://h/plain.txt"));
        SelectRow(*form, bigRow);
        form->CopySelectedLink();
        const QString link = QGuiApplication::clipboard()->text();
        QVERIFY2(link.startsWith(QStringLiteral("ravix://|file|big.iso|")), qPrintable(link));
        // The watch does not take back what the program copied.
        QVERIFY(form->SeenClipboardTexts().find(link.toStdString() + ";") != std::string::npos);

        // Deleted without its file, then restored with its times and its size above 2 GiB.
        deleteFilesAnswer_ = false;
        SelectRow(*form, bigRow);
        // Deleted with the files kept: the row moves to the bin and the file stays on disk.
        form->DeleteSelected();
        QCOMPARE(list.rowCount(), 1);
        QVERIFY(std::filesystem::exists(file));
        form->ShowPage(TPage::Recycled);
        QCOMPARE(Text(form->RecycledModel(), 0, 5), QStringLiteral("已完成的任务"));
        SelectRow(*form, 0);
        form->RestoreSelected();
        // The restored row is found by its full path among everything in the history table.
        const auto rows = history.QueryDownHistory();
        const auto restored = std::find_if(
            rows.begin(), rows.end(), [&](const TDownHistoryRow& r) { return r.FileName == file.string(); });
        QVERIFY(restored != rows.end());
        // Size and finish time come back exactly, so the 5 GiB size was not cut on its way through
        // the bin.
        QCOMPARE(restored->FileSize, big);
        QCOMPARE(restored->FinishTime, finish);

        // With its file.
        form->ShowPage(TPage::DownHistory);
        deleteFilesAnswer_ = true;
        // Restoring may have moved the row, so it is searched for by name again; the last match
        // stays selected.
        for (int i = 0; i < list.rowCount(); ++i) {
            if (Text(list, i, 0) == QStringLiteral("big.iso")) {
                SelectRow(*form, i);
            }
        }
        form->DeleteSelected();
        // Deleted with its file: the file goes and, as before, no bin row remains.
        QVERIFY(!std::filesystem::exists(file));
        form->ShowPage(TPage::Recycled);
        QCOMPARE(form->RecycledModel().rowCount(), 0);
    }

    void openFileAndFolderGoThroughTheShell() {
        TDBManager& history = *dm_->DBManager();
        const std::filesystem::path file = down_ / "here.txt";
        test::MakePatternFile(file, 10, 3);
        // here.txt exists on disk; moved.txt is in the history only, with an earlier finish time,
        // and the case expects it as the second row.
        history.AddDownHistory(file.string(), "", 10, Now(), Now(), "http://h/here.txt", "", 1, 0);
        history.AddDownHistory((down_ / "moved.txt").string(), "", 10, Now() - 1, Now() - 1,
                               "http://h/moved.txt", "", 1, 0);
        auto form = Form();
        form->ShowPage(TPage::DownHistory);
        THistoryModel& list = form->DownHistoryModel();
        QCOMPARE(list.rowCount(), 2);
        SelectRow(*form, 0);
        form->OpenSelectedFile();
        form->OpenSelectedFolder();
        // Opening the folder passes the file itself to ShowInExplorer, not its parent folder.
        QCOMPARE(shell_.Opened, std::vector<std::string>{file.string()});
        QCOMPARE(shell_.Shown, std::vector<std::string>{file.string()});
        // The details name the size, as a downloading row's do.
        QVERIFY(form->findChild<QLabel*>(QStringLiteral("lblTaskInfo"))
                    ->text()
                    .contains(QStringLiteral("(10 字节)")));
        // Nothing on the desktop opens the file: the user hears so.
        shell_.HasOpener = false;
        // With no program for the file, OpenDocument answers false and exactly one message
        // follows.
        const std::size_t before = messages_.size();
        form->OpenSelectedFile();
        QCOMPARE(messages_.size(), before + 1);
        QVERIFY(messages_.back().contains(QStringLiteral("没有可以打开这个文件的程序")));
        shell_.HasOpener = true;
        // A moved file: the box answers "删除记录", and the row goes without a recycle-bin row.
        const std::size_t opened = shell_.Opened.size();
        SelectRow(*form, 1);
        // The missing file reaches the box, which Form answers with 4: the row is dropped and the
        // shell is never called.
        form->OpenSelectedFile();
        QCOMPARE(list.rowCount(), 1);
        QCOMPARE(shell_.Opened.size(), opened);
        form->ShowPage(TPage::Recycled);
        QCOMPARE(form->RecycledModel().rowCount(), 0);
    }

    // The keys that select every row work while a list has the focus, and a
    // double click on the tree's root leaves the tree open.
    void listKeysAndTheTreeRoot() {
        // Three stopped tasks, so selecting all is seen as three rows.
        for (int i = 0; i < 3; ++i) {
            TDownTask* task =
                Add("http://127.0.0.1:1/k" + std::to_string(i) + ".zip", "k" + std::to_string(i));
            QVERIFY(task != nullptr);
            task->Stop();
        }
        auto form = Form();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->RefreshTick();
        QTableView* list = form->PageList(TPage::Downloading);
        list->setFocus();
        // Both a bare A and Ctrl+Space must select all three rows; the selection is cleared before
        // each.
        for (const auto& [key, modifiers] :
             {std::pair{Qt::Key_A, Qt::KeyboardModifiers{}},
              std::pair{Qt::Key_Space, Qt::KeyboardModifiers{Qt::ControlModifier}}}) {
            list->clearSelection();
            QTest::keyClick(list, key, modifiers);
            QCOMPARE(list->selectionModel()->selectedRows().size(), 3);
        }
        QTreeWidget& tree = form->Tree();
        QTreeWidgetItem* root = tree.topLevelItem(0);
        const QPoint at = tree.visualItemRect(root).center();
        // A double click would normally toggle the root; the case expects it still expanded after.
        QTest::mouseDClick(tree.viewport(), Qt::LeftButton, {}, at);
        QVERIFY(root->isExpanded());
    }

    // The uploads page belongs to an account: without a log-in it does not open.
    void uploadingPageAsksForALogIn() {
        auto form = Form();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTreeWidget& tree = form->Tree();
        // The second child of the root is the uploads page.
        QTreeWidgetItem* uploading = tree.topLevelItem(0)->child(1);
        QCOMPARE(uploading->text(0), QStringLiteral("正在上传"));
        // loginAnswer_ is empty, so the hook refuses: the click asks once and the downloading page
        // stays.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(uploading).center());
        QCOMPARE(loginAsked_, 1);
        QCOMPARE(form->CurrentPage(), TPage::Downloading);
        QCOMPARE(form->PageList(TPage::Downloading)->isVisible(), true);
    }

    void importResumeFile() {
        TDownTask* task = Add("http://127.0.0.1:1/imp.zip", "imp.zip");
        QVERIFY(task != nullptr);
        task->Stop();
        // The resume file path is kept; DeleteDownTask with false leaves that file on disk, which
        // the import then uses.
        const std::string cfg = task->Param().CfgFileName;
        dm_->TaskManager().DeleteDownTask(task, false);
        QCOMPARE(dm_->TaskManager().TaskCount(), 0);
        auto form = Form();
        form->ImportResumeFile(QString::fromStdString(cfg));
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
        // A path with no file behind it gives the import-failed message.
        form->ImportResumeFile(QString::fromStdString((down_ / "none.cf.cfg").string()));
        QVERIFY(messages_.back().startsWith(QStringLiteral("任务导入失败")));
    }

    // --- messages ---

    void finishedTaskNoticeAndShutdownCountdown() {
        auto form = Form();
        // The second field picks the notice: 1 reports a finished download, 2 a finished upload,
        // and 0 is ignored, leaving the last notice. Only the file name is shown, not its folder.
        form->HandleMessage({WM_TASK_FINISHED, 1, 0, (down_ / "a.iso").string()});
        QCOMPARE(form->LastNotice(), QStringLiteral("任务完成\na.iso\r\n下载完成。"));
        // ShutdownWhenDone is still off, so no countdown box.
        QVERIFY(form->ShutdownBox() == nullptr);
        form->HandleMessage({WM_TASK_FINISHED, 0, 0, "x"});
        QCOMPARE(form->LastNotice(), QStringLiteral("任务完成\na.iso\r\n下载完成。"));

        AppState().ShutdownWhenDone = true;
        // With the flag on and nothing running, the countdown box opens at 30 seconds.
        form->HandleMessage({WM_TASK_FINISHED, 2, 0, (down_ / "b.txt").string()});
        QCOMPARE(form->LastNotice(), QStringLiteral("任务完成\nb.txt\r\n上传完成。"));
        QVERIFY(form->ShutdownBox() != nullptr);
        QCOMPARE(form->ShutdownBox()->windowTitle(), QStringLiteral("关机倒计时 30 秒"));
        // 29 ticks take the title from 30 to 1 without switching off; the 30th calls PowerOff once
        // and closes the box.
        for (int i = 0; i < 29; ++i) {
            form->ShutdownTick();
        }
        QCOMPARE(form->ShutdownBox()->windowTitle(), QStringLiteral("关机倒计时 1 秒"));
        QCOMPARE(powerOff_.Calls, 0);
        form->ShutdownTick();
        QCOMPARE(powerOff_.Calls, 1);
        QVERIFY(form->ShutdownBox() == nullptr);

        // Cancelled: nothing is switched off, however long one waits.
        form->HandleMessage({WM_TASK_FINISHED, 1, 0, (down_ / "c.iso").string()});
        QVERIFY(form->ShutdownBox() != nullptr);
        // Rejecting the box cancels the countdown; 40 more ticks change nothing.
        form->ShutdownBox()->reject();
        QVERIFY(form->ShutdownBox() == nullptr);
        for (int i = 0; i < 40; ++i) {
            form->ShutdownTick();
        }
        QCOMPARE(powerOff_.Calls, 1);

        // A refused power-off is said, not swallowed.
        powerOff_.Accept = false;
        form->HandleMessage({WM_TASK_FINISHED, 1, 0, (down_ / "d.iso").string()});
        // OK switches off at once without waiting for ticks; the refusal then reaches the user as
        // a message.
        form->ShutdownBox()->button(QMessageBox::Ok)->click();
        QCOMPARE(powerOff_.Calls, 2);
        QCOMPARE(messages_.back(), QStringLiteral("系统拒绝了关机请求，计算机没有关闭。"));
    }

    void noCountdownWhileTasksRun() {
        // A server that takes the connection and never answers keeps the task running
        // (a refused one would soon leave it waiting between tries).
        const TUniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
        // A zeroed address with port 0 lets the kernel pick a free port, read back with
        // getsockname.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        QVERIFY(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0);
        // listen lets the kernel complete connections into the backlog; nothing ever accepts or
        // answers them.
        QVERIFY(::listen(silent.Get(), 8) == 0);
        QVERIFY(::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        TDownTask* task =
            Add("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/run.zip", "run.zip");
        QVERIFY(task != nullptr);
        // Up to 10 seconds for the task to count as running before the finish message arrives.
        QVERIFY(test::WaitUntil([&] { return dm_->TaskManager().RunningTaskCount() > 0; }, 10s));
        auto form = Form();
        AppState().ShutdownWhenDone = true;
        form->HandleMessage({WM_TASK_FINISHED, 1, 0, (down_ / "a.iso").string()});
        // A running task keeps the countdown from starting even with the flag on.
        QVERIFY(form->ShutdownBox() == nullptr);
    }

    void clipboardTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");
        // Spaces around an address are trimmed; a web page is not taken, a bare pick code is taken
        // but not one inside other words, and a file link is taken exactly as copied, capitals
        // included.
        QTest::newRow("web file") << QStringLiteral("  http://h.example/a/b.zip ")
                                  << QStringLiteral("http://h.example/a/b.zip");
        QTest::newRow("plain words") << QStringLiteral("hello world") << QString();
        QTest::newRow("web page") << QStringLiteral("http://h.example/index.html") << QString();
        QTest::newRow("pick code") << QStringLiteral("tAbC12345") << QStringLiteral("tAbC12345");
        QTest::newRow("pick code inside words") << QStringLiteral("see tAbC12345") << QString();
        QTest::newRow("file link") << QStringLiteral("RAVIX://|file|a.iso|12|") + QString(40, u'A') +
                                          QStringLiteral("|/")
                                   << QStringLiteral("RAVIX://|file|a.iso|12|") + QString(40, u'A') +
                                          QStringLiteral("|/");
    }
    void clipboardTexts() {
        QFETCH(QString, text);
        QFETCH(QString, url);
        std::string seen;
        // seen is shared by both calls, so the second copy of the same text is recognised.
        const auto taken = TakeClipboardText(text.toStdString(), seen, dm_->TaskManager());
        QCOMPARE(taken.has_value(), !url.isEmpty());
        if (taken) {
            QCOMPARE(QString::fromStdString(*taken), url);
            // Seen once: a second copy of the same text is left alone.
            QVERIFY(!TakeClipboardText(text.toStdString(), seen, dm_->TaskManager()).has_value());
        }
    }

    void clipboardSkipsAddressesAlreadyDownloading() {
        // An address already held by a task is not offered again, even on its first sight.
        QVERIFY(Add("http://127.0.0.1:1/dup.zip", "dup.zip") != nullptr);
        std::string seen;
        QVERIFY(!TakeClipboardText("http://127.0.0.1:1/dup.zip", seen, dm_->TaskManager()).has_value());
    }

    void handedOverTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        // A file link is found inside surrounding text; a command-line switch and plain words are
        // not links.
        QTest::newRow("file link in the middle") << QStringLiteral("  x ravix://|file|a|1|b|/ ") << true;
        QTest::newRow("web address") << QStringLiteral("https://h/a.iso") << true;
        QTest::newRow("switch") << QStringLiteral("-m") << false;
        QTest::newRow("words") << QStringLiteral("hello") << false;
    }
    void handedOverTexts() {
        QFETCH(QString, text);
        QFETCH(bool, taken);
        QCOMPARE(HandedOverLink(text.toStdString()).has_value(), taken);
    }

    void handedOverLinkBecomesATask() {
        auto form = Form();
        form->ShowPage(TPage::Recycled);
        // The handed-over text is trimmed, becomes a task and brings the downloading page forward.
        form->HandleMessage({WM_COPYDATA, 0, 0, "  " + nginx_->Url("/small.bin") + " "});
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
        QCOMPARE(form->CurrentPage(), TPage::Downloading);
        // A switch handed over adds nothing.
        form->HandleMessage({WM_COPYDATA, 0, 0, "-m"});
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
        // The case expects page 3 to be the finished-downloads page and an unknown 9 to change
        // nothing.
        form->HandleMessage({WM_SHOW_PAGE, 3, 0, {}});
        QCOMPARE(form->CurrentPage(), TPage::DownHistory);
        form->HandleMessage({WM_SHOW_PAGE, 9, 0, {}});
        QCOMPARE(form->CurrentPage(), TPage::DownHistory);
    }

    // --- window state ---

    void columnWidthsSavedAndRestored() {
        int widthSum = 0;
        int sizeWidth = 0;
        int stateWidth = 0;
        {
            auto form = Form();
            QTableView* list = form->PageList(TPage::Downloading);
            // The design widths are the least a column gets.
            QVERIFY(list->columnWidth(1) >= 112);
            QVERIFY(list->columnWidth(7) >= 79);
            sizeWidth = list->columnWidth(2);
            stateWidth = list->columnWidth(7);
            list->setColumnWidth(1, 450);
            for (int i = 0; i < list->model()->columnCount(); ++i) {
                widthSum += list->columnWidth(i);
            }
        }
        TIniFile ini(dm_->DataDir() / "Syscfg.ini");
        QCOMPARE(ini.ReadInteger("lvDowningList", "1", 0), 450);
        // Column 1's width is saved under its number and the sum of all widths under "Width".
        QCOMPARE(ini.ReadInteger("lvDowningList", "Width", 0), widthSum);
        // A value that is not a number falls back to the width the column got the first time.
        ini.WriteString("lvDowningList", "2", "wide");
        // A width saved narrower than the column's texts need is widened again.
        ini.WriteInteger("lvDowningList", "7", 20);
        auto form = Form();
        QTableView* list = form->PageList(TPage::Downloading);
        QCOMPARE(list->columnWidth(1), 450);
        QCOMPARE(list->columnWidth(2), sizeWidth);
        // Column 7, saved as 20, is widened back to the width its texts need.
        QCOMPARE(list->columnWidth(7), stateWidth);
    }

    // Realistic long values in the lists, at the smallest window and at the
    // size it opens at: no cell in view is cut, and at the opening size every
    // column of the downloading list is in view.
    void columnsShowEveryTextWhole() {
        AddHistorySamples();
        auto form = Form();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->DownModel().Refresh(LongSampleRows());
        // The opening size on a screen as large as it needs (the test screen is smaller).
        const QSize opening = form->FullSize();
        QVERIFY(opening.width() > 800);
        // The opening size is FullSize clamped to the screen's free area, yet never below 800 ×
        // 600: a full size of 1300 × 700 on a 1024 × 768 area opens at 1024 × 700.
        QCOMPARE(form->DefaultSize(),
                 opening.boundedTo(form->screen()->availableGeometry().size()).expandedTo(QSize(800, 600)));
        for (const QSize& size : {QSize(800, 600), opening}) {
            form->resize(size);
            QVERIFY(QTest::qWaitFor([&] { return form->size() == size; }, 5000));
            for (const TPage page : {TPage::Downloading, TPage::DownHistory, TPage::Recycled}) {
                form->ShowPage(page);
                QTableView* list = form->PageList(page);
                // The finished and bin pages must have rows from AddHistorySamples; the sample
                // rows are put back on the downloading page each time it is shown.
                QCOMPARE(list->model()->rowCount() > 0 || page == TPage::Downloading, true);
                if (page == TPage::Downloading) {
                    form->DownModel().Refresh(LongSampleRows());
                }
                // Posted events are handled first so the layout settles before the cells are
                // measured.
                QApplication::sendPostedEvents();
                const QStringList cut = ElidedVisibleCells(*list);
                QVERIFY2(cut.isEmpty(),
                         qPrintable(QStringLiteral("%1x%2 %3: %4")
                                        .arg(size.width())
                                        .arg(size.height())
                                        .arg(list->objectName(), cut.join(QStringLiteral("; ")))));
                if (size == opening && page == TPage::Downloading) {
                    const int last = list->model()->columnCount() - 1;
                    // At the opening size the last column's right edge is inside the viewport, so
                    // no column needs scrolling.
                    QVERIFY(list->columnViewportPosition(last) + list->columnWidth(last) <=
                            list->viewport()->width());
                }
            }
        }
        // A cut text is found: the check is not blind.
        QTableView* list = form->PageList(TPage::Downloading);
        form->ShowPage(TPage::Downloading);
        form->DownModel().Refresh(LongSampleRows());
        // 30 pixels cannot hold row 0's speed, 3,072,000 B/s / 1024 = 3000.0 KB/s, so it must be
        // reported cut.
        list->setColumnWidth(4, 30);
        QVERIFY(ElidedVisibleCells(*list).join(QString()).contains(QStringLiteral("3000.0 KB/s")));
    }

    void treeNamesThePages() {
        auto form = Form();
        QTreeWidget& tree = form->Tree();
        QStringList texts;
        // The iterator walks the tree depth first, so the list reads each parent before its
        // children.
        for (QTreeWidgetItemIterator it(&tree); *it != nullptr; ++it) {
            texts << (*it)->text(0);
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("Ravix下载"), QStringLiteral("正在下载"),
                                     QStringLiteral("正在上传"), QStringLiteral("已完成任务"),
                                     QStringLiteral("下载完成"), QStringLiteral("上传完成"),
                                     QStringLiteral("垃圾箱")}));
        // The finished-tasks parent shows the finished-downloads page.
        form->ShowPage(TPage::Finished);
        QCOMPARE(form->CurrentPage(), TPage::DownHistory);
    }

    // --- block map ---

    void blockMapLayout() {
        TfrmBlockFlash flash;
        flash.resize(331, 224);
        flash.show();
        QVERIFY(QTest::qWaitForWindowExposed(&flash));
        // The grid fills the 331 × 224 window.
        TFgBlockState& grid = flash.Grid();
        QCOMPARE(grid.size(), QSize(331, 224));
        grid.BeginUpdate();
        for (int i = 0; i < 300; ++i) {
            grid.AppendBead(TBeadValue::bvGray);
        }
        grid.EndUpdate();
        // 331 pixels give 33 columns; 300 beads need 300 / 33 = 9.09, rounded up to 10 rows, which
        // all fit, so there is no scrolling.
        QCOMPARE(grid.Columns(), 33);
        QCOMPARE(grid.TotalRows(), 10);
        QVERIFY(grid.HighestRow() <= 0);
        QVERIFY(!grid.ScrollEnabled());

        // Many more beads than fit: the scroll bar appears and scrolling stays within range.
        grid.BeginUpdate();
        // Appended to the 300 already there: 2300 beads need 70 rows, more than fit.
        for (int i = 0; i < 2000; ++i) {
            grid.AppendBead(TBeadValue::bvBlue);
        }
        grid.EndUpdate();
        QVERIFY(grid.ScrollEnabled());
        QVERIFY(grid.HighestRow() > 0);
        // ScrollTo clamps: far past the end stops at HighestRow, a negative row at 0.
        grid.ScrollTo(100000);
        QCOMPARE(grid.TopRow(), grid.HighestRow());
        grid.ScrollTo(-5);
        QCOMPARE(grid.TopRow(), 0);

        // Deleting from the end brings 12 beads to 10.
        grid.Clear();
        for (int i = 0; i < 12; ++i) {
            grid.AppendBead(TBeadValue::bvRed);
        }
        // Deleting the last bead each time brings 12 down to 10.
        while (grid.BeadCount() > 10) {
            grid.DeleteBead(grid.BeadCount() - 1);
        }
        QCOMPARE(grid.BeadCount(), 10);
    }

    void beadColours() {
        TFgBlockState grid;
        // Never shown: grab() renders the widget anyway.
        grid.resize(100, 40);
        const std::array<TBeadValue, 3> values = {TBeadValue::bvGray, TBeadValue::bvBlue, TBeadValue::bvRed};
        for (TBeadValue value : values) {
            grid.AppendBead(value);
        }
        const QImage shot = grid.grab().toImage();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const QRect bead = grid.BeadRect(static_cast<int>(i));
            const QPoint centre = bead.center();
            // The expected colour is the same point in the bead's own image, taken relative to the
            // bead's top-left corner.
            const QColor expected = BeadImages()[static_cast<std::size_t>(values[i])].toImage().pixelColor(
                centre - bead.topLeft());
            QCOMPARE(shot.pixelColor(centre).name(), expected.name());
        }
        const QColor gray = shot.pixelColor(grid.BeadRect(0).center());
        const QColor blue = shot.pixelColor(grid.BeadRect(1).center());
        const QColor red = shot.pixelColor(grid.BeadRect(2).center());
        // Beyond matching the images, blue and red beads must be led by their colour and the gray
        // one nearly neutral, red and blue within 16 steps.
        QVERIFY(blue.blue() > blue.red() && blue.blue() > blue.green());
        QVERIFY(red.red() > red.blue() && red.red() > red.green());
        QVERIFY(std::abs(gray.red() - gray.blue()) < 16);
    }

    void blockMapOfARealTask() {
        TDownTask* task = Add(nginx_->Url("/small.bin"), "map.bin");
        QVERIFY(task != nullptr);
        QVERIFY(test::WaitUntil([&] { return task->State() == TTaskState::Completed; }, 60s));
        TfrmBlockFlash flash;
        flash.resize(331, 224);
        flash.ShowListed(dm_->TaskManager(), task);
        // A finished task has every segment done, so every bead is blue.
        const int segments = task->FileManager().SegmentCount();
        QVERIFY(segments > 1);
        QCOMPARE(flash.Grid().BeadCount(), segments);
        // The tool tip gives the segment size as PiecesPerSegment in KB.
        QCOMPARE(flash.Grid().toolTip(),
                 QStringLiteral("块大小为%1KB").arg(task->FileManager().PiecesPerSegment()));
        for (int i = 0; i < segments; ++i) {
            QCOMPARE(flash.Grid().Bead(i), TBeadValue::bvBlue);
        }
        // A task that left the list clears the grid.
        dm_->TaskManager().DeleteDownTask(task, false);
        // Once the task is out of the manager, showing it again empties the grid.
        flash.ShowListed(dm_->TaskManager(), task);
        QCOMPARE(flash.Grid().BeadCount(), 0);
    }

    // --- properties ---

    void propertiesDialog() {
        TDownTask* waiting = Add("http://127.0.0.1:1/p.zip", "p.zip");
        QVERIFY(waiting != nullptr);
        waiting->Stop();
        TdlgFileInfo notStarted(dm_->TaskManager(), waiting, shell_);
        // Only when the stopped task never started are elapsed and remaining times 00:00;
        // otherwise the check is skipped.
        if (waiting->StartTick() == 0) {
            QCOMPARE(notStarted.ValueLabel(QStringLiteral("已用时间："))->text(), QStringLiteral("00:00"));
            QCOMPARE(notStarted.ValueLabel(QStringLiteral("估计剩余时间："))->text(),
                     QStringLiteral("00:00"));
        }

        TDownTask* done = Add(nginx_->Url("/small.bin"), "props.bin");
        QVERIFY(done != nullptr);
        QVERIFY(test::WaitUntil([&] { return done->State() == TTaskState::Completed; }, 60s));
        TdlgFileInfo dialog(dm_->TaskManager(), done, shell_);
        // 3 × 1024 × 1024 = 3,145,728 bytes, shown as 3.00 MB with the exact count.
        QCOMPARE(dialog.SizeText(), QStringLiteral("3.00 MB (3,145,728 字节)"));
        QCOMPARE(dialog.DestFileText(), QString::fromStdString((down_ / "props.bin").string()));
        // The 3 MiB file is listed in 3072 blocks.
        QCOMPARE(dialog.ValueLabel(QStringLiteral("文件块数目："))->text(), QStringLiteral("3072"));
        QCOMPARE(dialog.ValueLabel(QStringLiteral("已下载大小："))->text(), QStringLiteral("3.00 MB"));
        dialog.OpenFolder();
        // Opening the folder goes to OpenDocument with the download folder, not to ShowInExplorer.
        QCOMPARE(shell_.Opened.back(), down_.string());
        // Gone from the list: the dialog says so by refusing to refresh.
        dm_->TaskManager().DeleteDownTask(done, false);
        // Once the task is deleted, RefreshInfo returns false.
        QVERIFY(!dialog.RefreshInfo());
    }
    // Not a check: renders every page for docs/screenshots/ (scripts/screenshots.sh).
    // --- account, address look-up, settings, drops, mailbox, update ---

    void accountLevels_data() {
        QTest::addColumn<QString>("score");
        QTest::addColumn<QString>("score_text");
        QTest::addColumn<QString>("level_text");
        QTest::addColumn<QString>("hint");
        // Levels start at 30, 72 and 126 points, the gaps growing by 12 (30, 42, 54); 71 is level
        // 1 and 1 short of level 2; text that is not a number and negative scores count as 0.
        QTest::newRow("none") << "0"
                              << "积分：0 分"
                              << "等级：0 级"
                              << "到 1 级还差 30 分";
        QTest::newRow("just level 1") << "30"
                                      << "积分：30 分"
                                      << "等级：1 级"
                                      << "到 2 级还差 42 分";
        QTest::newRow("just level 2") << "72"
                                      << "积分：72 分"
                                      << "等级：2 级"
                                      << "到 3 级还差 54 分";
        QTest::newRow("one short of 2") << "71"
                                        << "积分：71 分"
                                        << "等级：1 级"
                                        << "到 2 级还差 1 分";
        QTest::newRow("not a number") << "many"
                                      << "积分：0 分"
                                      << "等级：0 级"
                                      << "到 1 级还差 30 分";
        QTest::newRow("negative") << "-5"
                                  << "积分：0 分"
                                  << "等级：0 级"
                                  << "到 1 级还差 30 分";
    }
    void accountLevels() {
        QFETCH(QString, score);
        QFETCH(QString, score_text);
        QFETCH(QString, level_text);
        QFETCH(QString, hint);
        QCOMPARE(Q(ScoreLabelText(S(score))), score_text);
        QCOMPARE(Q(LevelLabelText(S(score))), level_text);
        QCOMPARE(Q(LevelHintText(S(score))), hint);
    }

    void addressPane_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("pane");
        // The first token is the address and the second the provider, with the fifth appended to
        // it; the third and fourth are not shown, and fewer than two tokens give an empty pane.
        QTest::newRow("the service's answer") << R"(["10.1.2.3","电信","","",""])"
                                              << "IP: 10.1.2.3  ISP: 电信";
        QTest::newRow("with a place") << R"(["10.1.2.3","电信","广东","广州","天河"])"
                                      << "IP: 10.1.2.3  ISP: 电信天河";
        QTest::newRow("one token") << R"(["10.1.2.3"])"
                                   << "";
        QTest::newRow("no tokens") << "<html>busy</html>"
                                   << "";
    }
    void addressPane() {
        QFETCH(QString, answer);
        QFETCH(QString, pane);
        QCOMPARE(Q(AddressPaneText(S(answer))), pane);
        // For these rows the pane counts as holding an address exactly when its text is not empty.
        QCOMPARE(PaneHasAddress(S(pane)), !pane.isEmpty());
    }

    void logInShowsTheAccountAndLogsOut() {
        // A local service with one account, one password it accepts and a score of 72.
        test::TRavixdConfig config;
        test::TRavixdAccount alice;
        alice.Account = "alice@example.test";
        alice.Password = "open sesame";
        alice.UserId = 1001;
        alice.UserName = "Alice";
        alice.Email = "alice@example.test";
        alice.Score = "72";
        config.Accounts.push_back(alice);
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        auto form = Form();

        // A wrong password: the box says so and nothing is saved.
        loginAnswer_ = {"alice@example.test", "wrong", true};
        form->Login(false, false);
        // Each try drains the form's queued messages first, through the comma operator; the
        // attempt is over when no log-in is busy, the queue is empty and a message was recorded,
        // within 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            (form->DrainMessages(), !LoginBusy() && AppMessages().Count() == 0 && !messages_.empty()), 20000);
        QCOMPARE(messages_.back(), QString::fromUtf8(kLoginRefusedText));
        QVERIFY(!form->IsLoggedIn());
        // A refused password leaves nothing in the saved accounts.
        QVERIFY(!dm_->Accounts().Find("alice@example.test").has_value());

        loginAnswer_ = {"alice@example.test", "open sesame", true, true};
        // EnsureLogin returns before the service answers, so the account name is waited for.
        QVERIFY(form->EnsureLogin());
        QTRY_VERIFY_WITH_TIMEOUT((form->DrainMessages(), form->AccountNameText() == QStringLiteral("Alice")),
                                 20000);
        QCOMPARE(form->ScoreText(), QStringLiteral("积分：72 分"));
        // Level and hint share one text, joined by '|': 72 points is level 2, 54 short of level 3
        // at 126.
        QCOMPARE(form->LevelText(), QStringLiteral("等级：2 级|到 3 级还差 54 分"));
        QCOMPARE(form->LoginActionText(), QStringLiteral("退出登陆(&L)"));
        // Remembered only after the service accepted it.
        const std::optional<TSavedAccount> saved = dm_->Accounts().Find("alice@example.test");
        QVERIFY(saved.has_value());
        QVERIFY(saved->Remember);
        QCOMPARE(QString::fromStdString(saved->Password), QStringLiteral("open sesame"));

        // Logged in already: no window; the same entry logs out.
        const int asked = loginAsked_;
        // Already logged in: EnsureLogin succeeds without asking the hook.
        QVERIFY(form->EnsureLogin());
        QCOMPARE(loginAsked_, asked);
        // Login on a logged-in form logs out and clears the name.
        form->Login(false, false);
        QVERIFY(!form->IsLoggedIn());
        QVERIFY(form->AccountNameText().isEmpty());
        QCOMPARE(form->LoginActionText(), QStringLiteral("登录(&L)"));

        // A saved account that may log in alone does so when the start-up asks.
        form->HandleMessage({WM_LOGIN_STATE, 1, 0, {}});
        QTRY_VERIFY_WITH_TIMEOUT((form->DrainMessages(), form->AccountNameText() == QStringLiteral("Alice")),
                                 20000);
        QCOMPARE(loginAsked_, asked);
    }

    void loginWindowFillsFromSavedAccounts() {
        TAccountsFile accounts = dm_->Accounts();
        // Save takes the account, its password and two flags; the second account's password is not
        // kept.
        QVERIFY(accounts.Save("alice@example.test", "open sesame", true, true));
        QVERIFY(accounts.Save("bob", "forgotten", false, false));
        TfrmLogin dialog(accounts, "http://ravix.example", nullptr);
        auto* account = dialog.findChild<QComboBox*>(QStringLiteral("cbAccount"));
        auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"));
        auto* remember = dialog.findChild<QCheckBox*>(QStringLiteral("cbRemember"));
        auto* autoLogin = dialog.findChild<QCheckBox*>(QStringLiteral("cbAutoLogin"));
        QVERIFY(account != nullptr && password != nullptr && remember != nullptr && autoLogin != nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("登陆"));

        // The last saved account first, as it was saved: its password was not remembered.
        QCOMPARE(account->count(), 2);
        QCOMPARE(account->itemText(0), QStringLiteral("bob"));
        QCOMPARE(account->itemText(1), QStringLiteral("alice@example.test"));
        struct TCase {
            QString Account;
            QString Password;
            bool Remember;
            bool AutoLogin;
        };
        // Picking each account fills the fields as saved; an unknown account and blank text clear
        // the password and both boxes.
        const std::array<TCase, 4> cases = {{{"bob", "", false, false},
                                             {"alice@example.test", "open sesame", true, true},
                                             {"carol", "", false, false},
                                             {"  ", "", false, false}}};
        for (const TCase& c : cases) {
            account->setCurrentText(c.Account);
            QCOMPARE(password->text(), c.Password);
            QCOMPARE(remember->isChecked(), c.Remember);
            QCOMPARE(autoLogin->isChecked(), c.AutoLogin);
        }

        // Ticking the automatic log-in ticks "记住密码" too.
        account->setCurrentText(QStringLiteral("carol"));
        password->setText(QStringLiteral("pw"));
        // Ticking the automatic log-in also ticks remember, and Value() returns all four fields as
        // set.
        autoLogin->setChecked(true);
        QVERIFY(remember->isChecked());
        const TAccountLogin value = dialog.Value();
        QCOMPARE(Q(value.Account), QStringLiteral("carol"));
        QCOMPARE(Q(value.Password), QStringLiteral("pw"));
        QVERIFY(value.Remember && value.AutoLogin);
    }

    void loginWindowSavesRememberWithoutAutomaticLogin() {
        test::TRavixdConfig config;
        test::TRavixdAccount alice;
        alice.Account = "alice@example.test";
        alice.Password = "open sesame";
        alice.UserId = 1001;
        alice.UserName = "Alice";
        alice.Email = "alice@example.test";
        alice.Score = "72";
        config.Accounts.push_back(alice);
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        // The form's own windows: AnswerModal types into the real log-in dialog.
        realDialogs_ = true;
        auto form = Form();

        // The password remembered, the automatic log-in left off.
        QVERIFY(AnswerModal<TfrmLogin>(
            [&] { form->Login(false, false); },
            [&](TfrmLogin& dialog) {
                dialog.findChild<QComboBox*>(QStringLiteral("cbAccount"))
                    ->setCurrentText(QStringLiteral("alice@example.test"));
                dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"))
                    ->setText(QStringLiteral("open sesame"));
                dialog.findChild<QCheckBox*>(QStringLiteral("cbRemember"))->setChecked(true);
                dialog.findChild<QPushButton*>(QStringLiteral("btnLogin"))->click();
            }));
        QTRY_VERIFY_WITH_TIMEOUT((form->DrainMessages(), form->AccountNameText() == QStringLiteral("Alice")),
                                 20000);
        const std::optional<TSavedAccount> saved = dm_->Accounts().Find("alice@example.test");
        QVERIFY(saved.has_value());
        QVERIFY(saved->Remember);
        QVERIFY(!saved->AutoLogin);
        QCOMPARE(Q(saved->Password), QStringLiteral("open sesame"));
        // So the next start asks instead of logging in by itself.
        std::string name;
        std::string password;
        // LastAccount returns false without automatic log-in, yet still fills the name for the
        // box.
        QVERIFY(!dm_->Accounts().LastAccount(name, password));
        QCOMPARE(Q(name), QStringLiteral("alice@example.test"));
    }

    // A refused password leaves the window open with what was typed; the box
    // offers 确定 (type again) and 取消 (give up); the right password then logs
    // in and closes the window.
    void loginWindowStaysOpenUntilTheServiceAnswers() {
        test::TRavixdConfig config;
        test::TRavixdAccount alice;
        alice.Account = "alice@example.test";
        alice.Password = "open sesame";
        alice.UserId = 1001;
        alice.UserName = "Alice";
        alice.Email = "alice@example.test";
        alice.Score = "72";
        config.Accounts.push_back(alice);
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        realDialogs_ = true;
        auto form = Form();
        // Types `password`, logs in and waits for the refusal box; null when none came.
        const auto refused = [](TfrmLogin& dialog, const QString& password) -> QMessageBox* {
            dialog.findChild<QComboBox*>(QStringLiteral("cbAccount"))
                ->setCurrentText(QStringLiteral("alice@example.test"));
            dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"))->setText(password);
            auto* commit = dialog.findChild<QPushButton*>(QStringLiteral("btnLogin"));
            commit->click();
            if (!dialog.Waiting() || commit->isEnabled()) {
                return nullptr;
            }
            QMessageBox* box = nullptr;
            const bool shown = QTest::qWaitFor(
                [&] {
                    box = dialog.findChild<QMessageBox*>(QStringLiteral("boxLoginRefused"));
                    return box != nullptr && box->isVisible();
                },
                20000);
            return shown ? box : nullptr;
        };
        // Buttons are found by their text, since the box offers exactly two.
        const auto button = [](QMessageBox& box, const QString& text) -> QAbstractButton* {
            for (QAbstractButton* b : box.buttons()) {
                if (b->text() == text) {
                    return b;
                }
            }
            return nullptr;
        };

        QVERIFY(AnswerModal<TfrmLogin>(
            [&] { form->Login(false, false); },
            [&](TfrmLogin& dialog) {
                QMessageBox* box = refused(dialog, QStringLiteral("wrong"));
                QVERIFY(box != nullptr);
                QVERIFY(dialog.isVisible());
                QCOMPARE(box->text(), QString::fromUtf8(kLoginRefusedText));
                QCOMPARE(box->buttons().size(), 2);
                QAbstractButton* again = button(*box, QStringLiteral("确定"));
                QVERIFY(again != nullptr && button(*box, QStringLiteral("取消")) != nullptr);
                // The first button keeps the window open with what was typed.
                again->click();
                // What was typed stays, and the button is back.
                QVERIFY(dialog.isVisible());
                QCOMPARE(dialog.Value().Account, std::string("alice@example.test"));
                QCOMPARE(dialog.Value().Password, std::string("wrong"));
                QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("btnLogin"))->isEnabled());
                dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"))
                    ->setText(QStringLiteral("open sesame"));
                dialog.findChild<QPushButton*>(QStringLiteral("btnLogin"))->click();
                // The right password closes the window as accepted.
                QVERIFY(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 20000));
                QCOMPARE(dialog.result(), int(QDialog::Accepted));
            }));
        QVERIFY(form->IsLoggedIn());
        QCOMPARE(form->AccountNameText(), QStringLiteral("Alice"));

        // 取消 on a refusal closes the window, logged out.
        form->Logout();
        QVERIFY(AnswerModal<TfrmLogin>([&] { form->Login(false, false); },
                                       [&](TfrmLogin& dialog) {
                                           QMessageBox* box = refused(dialog, QStringLiteral("still wrong"));
                                           QVERIFY(box != nullptr);
                                           button(*box, QStringLiteral("取消"))->click();
                                           QVERIFY(!dialog.isVisible());
                                           QCOMPARE(dialog.result(), int(QDialog::Rejected));
                                       }));
        QVERIFY(!form->IsLoggedIn());
        // The real windows say everything themselves, so the recording hook received nothing.
        QVERIFY(messages_.empty());
    }

    // Without a service address the log-in window shows the way to set one.
    void loginWindowLinksToTheServiceSettings() {
        // An empty service address: the links offer the settings instead of the service's pages.
        TfrmLogin dialog(dm_->Accounts(), "", nullptr);
        int opened = 0;
        dialog.OpenServiceSettings = [&opened] { ++opened; };
        auto* links = dialog.findChild<QLabel*>(QStringLiteral("lblLinks"));
        QVERIFY(links != nullptr);
        QVERIFY(links->text().contains(QStringLiteral("设置服务地址")));
        QVERIFY(!links->text().contains(QStringLiteral("register")));
        // Activating the "options" link calls OpenServiceSettings once.
        Q_EMIT links->linkActivated(QStringLiteral("options"));
        QCOMPARE(opened, 1);
        // Once set, the service's own links take its place.
        dialog.SetServiceUrl("http://ravix.example");
        QVERIFY(links->text().contains(QStringLiteral("http://ravix.example/?action=register")));
        QVERIFY(!links->text().contains(QStringLiteral("设置服务地址")));
    }

    void addressLookUpFillsTheNetworkPane() {
        test::TRavixdConfig config;
        config.Isp = "电信";
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        auto form = Form();
        // The local service answers the look-up with the caller's loopback address and the
        // provider from config, and the pane is built as in addressPane.
        form->StartAddressLookup(false);
        QTRY_COMPARE_WITH_TIMEOUT(form->NetStateText(), QStringLiteral("IP: 127.0.0.1  ISP: 电信"), 20000);
    }

    void settingsChangedAreApplied() {
        auto form = Form();
        // The setting turns the URL handler registration on and off when the form hears of a
        // change.
        dm_->SysParam().AddIERightMenu = true;
        form->HandleMessage({WM_SETTINGS_CHANGED, 0, 0, {}});
        QVERIFY(IsUrlHandlerRegistered());
        dm_->SysParam().AddIERightMenu = false;
        form->HandleMessage({WM_SETTINGS_CHANGED, 0, 0, {}});
        QVERIFY(!IsUrlHandlerRegistered());
        // The clipboard watch follows the setting: an address copied while it is off stays.
        dm_->SysParam().WatchClipbord = false;
        form->HandleMessage({WM_SETTINGS_CHANGED, 0, 0, {}});
        const QString url = QString::fromStdString(nginx_->Url("/small.bin"));
        QGuiApplication::clipboard()->setText(url);
        // After 100 ms with the watch off, no task holds the copied address.
        QTest::qWait(100);
        QCOMPARE(dm_->TaskManager().FindTaskByUrl(url.toStdString()), -1);
    }

    // The account "bob" (password "pw") with two upload servers on closed ports:
    // upload tasks are made, never sent.
    static test::TRavixdConfig UploadAccount() {
        test::TRavixdConfig config;
        test::TRavixdAccount bob;
        bob.Account = "bob";
        bob.Password = "pw";
        bob.UserId = 1002;
        bob.Email = "bob@example.test";
        bob.UserName = "Bob";
        bob.Score = "1";
        bob.FtpUserName = "ftp-bob";
        bob.FtpPassword = "ftp-pw";
        config.Accounts.push_back(bob);
        // Upload servers on ports 1 and 2 on loopback, where nothing is expected to listen.
        config.UploadServers = {{"联通上传", "127.0.0.1", 1}, {"电信上传", "127.0.0.1", 2}};
        return config;
    }

    // First action whose text matches exactly, mnemonic ampersand included; null when none does.
    static QAction* FindAction(QWidget& window, const QString& text) {
        for (QAction* action : window.findChildren<QAction*>()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    void newUploadActionOpensTheUploadDialog() {
        test::TRavixdServer service(UploadAccount());
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        auto form = Form();
        QAction* action = FindAction(*form, QStringLiteral("新建上传(&U)"));
        QVERIFY(action != nullptr);
        const std::filesystem::path file = *sandbox_ / "照片.jpg";
        WriteFile(file, std::string(7000, 'p'));

        // The log-in refused: no dialog, nothing added.
        auto noDialog = [](TNewUpTaskForm&) { QFAIL("the upload dialog came up without a log-in"); };
        // loginAnswer_ is empty, so the log-in is refused: no upload dialog, and AnswerModal
        // reports none seen.
        QVERIFY(!AnswerModal<TNewUpTaskForm>([&] { action->trigger(); }, noDialog));
        QCOMPARE(loginAsked_, 1);
        QCOMPARE(form->UpModel().rowCount(), 0);

        // Logged in: the dialog lists the account's servers; its ticked file becomes an upload.
        loginAnswer_ = {"bob", "pw", false};
        QStringList servers;
        const bool shown =
            AnswerModal<TNewUpTaskForm>([&] { action->trigger(); },
                                        [&](TNewUpTaskForm& dialog) {
                                            // The server list comes from the service after the
                                            // log-in, so the dialog is given up to 20 seconds.
                                            QTRY_VERIFY_WITH_TIMEOUT(dialog.ServersKnown(), 20000);
                                            auto* combo =
                                                dialog.findChild<QComboBox*>(QStringLiteral("cbServer"));
                                            QVERIFY(combo != nullptr);
                                            for (int i = 0; i < combo->count(); ++i) {
                                                servers << combo->itemText(i);
                                            }
                                            dialog.AddFiles({Q(file.string())});
                                            dialog.accept();
                                        });
        QVERIFY(shown);
        // Two log-in requests in all: the refused one and this one.
        QCOMPARE(loginAsked_, 2);
        QCOMPARE(servers.size(), 2);
        QVERIFY(servers[0].startsWith(QStringLiteral("联通上传")));
        QCOMPARE(form->CurrentPage(), TPage::Uploading);
        QCOMPARE(form->UpModel().rowCount(), 1);
        const TUpRow* row = form->UpModel().Row(0);
        QVERIFY(row != nullptr);
        QCOMPARE(row->LocalPath, file.string());
        QVERIFY2(messages_.empty(), qPrintable(messages_.empty() ? QString() : messages_.back()));

        // Cancelled: nothing more.
        QVERIFY(AnswerModal<TNewUpTaskForm>(
            [&] { action->trigger(); },
            [&](TNewUpTaskForm& dialog) { dialog.AddFiles({Q(file.string())}); }));
        QCOMPARE(form->UpModel().rowCount(), 1);
    }

    void shareGestureOpensTheShareWindow() {
        const std::filesystem::path file = *sandbox_ / "共享的.mp3";
        WriteFile(file, std::string(3000, 's'));
        TShareFilesManager* shares = dm_->ShareManager();
        QVERIFY(shares != nullptr);
        // The file is put into the data module's share table before the form exists.
        QVERIFY(shares->AddShareFileAutoSize(file.string(), nullptr));
        auto form = Form();
        auto* tabs = form->findChild<QTabWidget*>(QStringLiteral("pcTaskInfo"));
        QVERIFY(tabs != nullptr);

        // Turning the flag on opens the share window over the data module's share table.
        QStringList listed;
        // Turning the flag on opens the share window; its list holds the shared file's name.
        QVERIFY(AnswerModal<TShareForm>([&] { form->ShareGesture(); },
                                        [&](TShareForm& dialog) {
                                            auto* list =
                                                dialog.findChild<QTreeWidget*>(QStringLiteral("ListView1"));
                                            QVERIFY(list != nullptr);
                                            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                                                listed << list->topLevelItem(i)->text(0);
                                            }
                                        }));
        QCOMPARE(listed, QStringList{QStringLiteral("共享的.mp3")});
        QVERIFY(AppState().ShowP2PUploads.load());
        QVERIFY(tabs->isTabVisible(tabs->indexOf(form->P2PUploadList())));

        // Turning it off only hides the tab.
        auto noDialog = [](TShareForm&) { QFAIL("the share window came up when the flag went off"); };
        QVERIFY(!AnswerModal<TShareForm>([&] { form->ShareGesture(); }, noDialog));
        QVERIFY(!AppState().ShowP2PUploads.load());
        QVERIFY(!tabs->isTabVisible(tabs->indexOf(form->P2PUploadList())));
    }

    void floatingWindowFollowsTheSettingAndOpensTheTrayMenu() {
        // Set before the form is built, so the floating window exists from the start.
        dm_->SysParam().ShowFlowWind = true;
        auto form = Form();
        QAction* item = FindAction(*form, QStringLiteral("显示/隐藏浮动窗口(&Z)"));
        QVERIFY(item != nullptr);
        QVERIFY(form->FlowWindow() != nullptr);
        QVERIFY(item->isChecked());

        // Any button but the left one: the tray's menu at the cursor, built though no tray exists here.
        QTest::mouseClick(form->FlowWindow(), Qt::RightButton, {}, QPoint(20, 20));
        QMenu& menu = form->TrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(menu.isVisible(), 5000);
        QCOMPARE(menu.objectName(), QStringLiteral("PmIcon"));
        QStringList items;
        for (QAction* action : menu.actions()) {
            if (!action->isSeparator()) {
                items << action->text();
            }
        }
        // Separators are skipped; the texts keep their mnemonics.
        QCOMPARE(items,
                 (QStringList{"显示/隐藏主窗口(&S)", "显示/隐藏浮动窗口(&Z)", "新建下载(&D)", "新建上传(&U)",
                              "登录(&L)", "参数设置(&S)...", "关于Ravix(&A)...", "退出程序(&X)"}));
        menu.hide();

        // The setting changed elsewhere (the options dialog) is applied at once.
        dm_->SysParam().ShowFlowWind = false;
        form->HandleMessage({WM_SETTINGS_CHANGED, 0, 0, {}});
        // After the settings message the window is gone and the menu item unchecked.
        QVERIFY(form->FlowWindow() == nullptr);
        QVERIFY(!item->isChecked());

        // The menu item shows it again and saves the setting.
        item->trigger();
        QVERIFY(form->FlowWindow() != nullptr);
        QVERIFY(item->isChecked());
        // The item saved ShowFlowWind as true under NormalSet in the settings file.
        QVERIFY(TIniFile(dm_->SysParam().FileName()).ReadBool("NormalSet", "ShowFlowWind", false));
    }

    void filesDroppedOnTheFloatingWindowAskForTheLogIn() {
        test::TRavixdServer service(UploadAccount());
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        dm_->SysParam().ShowFlowWind = true;
        auto form = Form();
        QVERIFY(form->FlowWindow() != nullptr);
        const std::filesystem::path file = *sandbox_ / "拖来的.doc";
        WriteFile(file, std::string(4000, 'd'));

        loginAnswer_ = {"bob", "pw", false};
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(Q(file.string()))});
        const QPointF at(24, 24);
        // The window must accept the drag of a local file before the drop is sent.
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form->FlowWindow(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form->FlowWindow(), &drop);

        // Logged out: the log-in window, then the upload.
        QTRY_COMPARE_WITH_TIMEOUT(form->UpModel().rowCount(), 1, 20000);
        QCOMPARE(loginAsked_, 1);
        QCOMPARE(form->CurrentPage(), TPage::Uploading);
        QCOMPARE(form->UpModel().Row(0)->LocalPath, file.string());
        QVERIFY2(messages_.empty(), qPrintable(messages_.empty() ? QString() : messages_.back()));
    }

    void droppedFilesBecomeUploads() {
        test::TRavixdServer service(UploadAccount());
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        auto form = Form();
        const std::filesystem::path file = *sandbox_ / "报告.pdf";
        WriteFile(file, std::string(5000, 'r'));
        const std::filesystem::path folder = *sandbox_ / "folder";
        std::filesystem::create_directories(folder);

        loginAnswer_ = {"bob", "pw", false};
        // The folder is passed over without a message; only the file becomes an upload.
        form->AddDroppedFiles({Q(file.string()), Q(folder.string())});
        QCOMPARE(loginAsked_, 1);
        QVERIFY2(messages_.empty(), qPrintable(messages_.empty() ? QString() : messages_.back()));
        QCOMPARE(form->CurrentPage(), TPage::Uploading);
        QCOMPARE(form->UpModel().rowCount(), 1);
        QCOMPARE(Text(form->UpModel(), 0, 1), QStringLiteral("报告.pdf"));
        const TUpRow* row = form->UpModel().Row(0);
        QVERIFY(row != nullptr);
        QCOMPARE(row->LocalPath, file.string());
        QVERIFY(messages_.empty());

        // The same file again is refused by name.
        form->AddDroppedFiles({Q(file.string())});
        QCOMPARE(form->UpModel().rowCount(), 1);
        QCOMPARE(messages_.size(), std::size_t{1});
        QVERIFY(messages_.back().startsWith(QStringLiteral("任务已经存在")));
    }

    void browserMailboxRequests() {
        // The pid in the name keeps concurrent test runs apart.
        mailbox_ = std::make_unique<TSharedMailbox>("/RavixMappingFile-test-" + std::to_string(getpid()));
        QVERIFY(mailbox_->Open());
        auto form = Form();
        const std::string url = nginx_->Url("/small.bin");

        // Kind 1: one download with its page and name.
        WriteMail(mailbox_->Bytes(), 1, {url, "描述", "http://example.org/page", "来自浏览器.bin", ""});
        form->HandleMessage({WM_BROWSER_MAIL, 1, 0, {}});
        // Taking the request clears it from the box; the address is the first seen text, so the
        // clipboard watch ignores it.
        QVERIFY(!mailbox_->HasRequest());
        TDownTask* task = nullptr;
        QVERIFY(dm_->TaskManager().FindTaskByUrl(url, &task) >= 0);
        QCOMPARE(Q(task->Param().RefererUrl), QStringLiteral("http://example.org/page"));
        QCOMPARE(Q(FileNamePart(task->Param().DestFileName)), QStringLiteral("来自浏览器.bin"));
        QVERIFY(form->SeenClipboardTexts().starts_with(url + ";"));
        QVERIFY(!form->MailboxBusy());

        // Kind 2: the page and its links go to the batch list.
        WriteMail(
            mailbox_->Bytes(), 2,
            {"http://example.org/list", "http://example.org/a.zip", "A", "http://example.org/b.iso", "B"});
        // Kind 2 hands every string to the batch hook unchanged: the page, then each link with its
        // text.
        form->HandleMessage({WM_BROWSER_MAIL, 2, 0, {}});
        QCOMPARE(batchLinks_, (QStringList{"http://example.org/list", "http://example.org/a.zip", "A",
                                           "http://example.org/b.iso", "B"}));

        // A length beyond the payload is dropped, and the mailbox freed for the next request.
        batchLinks_.clear();
        // The announced length is the whole payload size, more than the one string written, so the
        // request is dropped and the box freed.
        WriteMail(mailbox_->Bytes(), 2, {"http://example.org/list"}, kBrowserMailboxMaxPayload);
        form->HandleMessage({WM_BROWSER_MAIL, 2, 0, {}});
        QVERIFY(batchLinks_.isEmpty());
        QVERIFY(!mailbox_->HasRequest());

        // A request left before the window existed is taken at creation.
        WriteMail(mailbox_->Bytes(), 2, {"http://example.org/early", "http://example.org/c.zip", "C"});
        // The request waits in the box while no form exists; the new form takes it when created
        // and DrainMessages delivers it.
        form.reset();
        form = Form();
        form->DrainMessages();
        QCOMPARE(batchLinks_.value(0), QStringLiteral("http://example.org/early"));
    }

    void mailboxPageOpensTheBatchDialog() {
        mailbox_ = std::make_unique<TSharedMailbox>("/RavixMappingFile-test-" + std::to_string(getpid()));
        QVERIFY(mailbox_->Open());
        realDialogs_ = true;
        auto form = Form();
        const std::string url = nginx_->Url("/small.bin");
        // A relative link is no complete address: it is not listed.
        WriteMail(mailbox_->Bytes(), 2,
                  {"http://example.org/list", url, "小文件", "/relative/b.iso", "B",
                   "http://example.org/c.mp3", "C"});
        QStringList listed;
        const bool shown = AnswerModal<TNewTaskAllForm>(
            [&] {
                form->HandleMessage({WM_BROWSER_MAIL, 2, 0, {}});
            },
            [&](TNewTaskAllForm& dialog) {
                auto* files = dialog.findChild<QTreeWidget*>(QStringLiteral("lvFile"));
                QVERIFY(files != nullptr);
                for (int i = 0; i < files->topLevelItemCount(); ++i) {
                    listed << files->topLevelItem(i)->text(2);
                }
            });
        // AnswerModal cancelled the dialog, so nothing was added.
        QVERIFY(shown);
        QCOMPARE(listed, (QStringList{Q(url), QStringLiteral("http://example.org/c.mp3")}));
        // Cancelled: nothing was added, and the mailbox takes the next request.
        QCOMPARE(dm_->TaskManager().TaskCount(), 0);
        QVERIFY(!form->MailboxBusy());
        QVERIFY(!mailbox_->HasRequest());
    }

    void mailboxOthersMayWriteIsRefused() {
        const std::string name = "/RavixMappingFile-open-" + std::to_string(getpid());
        // Created 0600, then widened to 0666 by fchmod, which the umask does not reduce; sized to
        // a full box so only the mode is wrong.
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(fchmod(fd, 0666), 0);
        QCOMPARE(ftruncate(fd, static_cast<off_t>(kBrowserMailboxSize)), 0);
        close(fd);
        TSharedMailbox box(name);
        // A box others may write is refused: Open fails and no request is read from it.
        QVERIFY(!box.Open());
        QVERIFY(!box.HasRequest());
        QVERIFY(!box.Take(1).has_value());
        // Unlink still removes the name although Open failed.
        box.Unlink();
    }

    void updateSignatures_data() {
        QTest::addColumn<QString>("keyType");
        QTest::newRow("EC P-256") << "EC";
        QTest::newRow("RSA") << "RSA";
        QTest::newRow("Ed25519") << "ED25519";
    }
    void updateSignatures() {
        QFETCH(QString, keyType);
        const TTestKey key(keyType.toLatin1().constData());
        // A second key of the same type, for a valid signature made by the wrong key.
        const TTestKey other(keyType.toLatin1().constData());
        QVERIFY(key.Key && other.Key);
        const std::filesystem::path pem = *sandbox_ / "update.pem";
        key.WritePublic(pem);
        const std::filesystem::path package = *sandbox_ / "ravix_1.2.0_amd64.deb";
        const std::string body(200000, 'p');
        WriteFile(package, body);
        const std::string good = key.Sign(body);
        std::string flipped = good;
        // Flips the lowest bit of the signature's middle byte.
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
        const std::filesystem::path garbage = *sandbox_ / "garbage.pem";
        WriteFile(garbage, "not a key");

        // Each outcome in turn: valid, a changed or foreign signature, an empty signature, no key
        // path, a key file that is not a key, and a missing package.
        QCOMPARE(VerifyDetachedSignature(package, good, pem), TSignatureCheck::Valid);
        QCOMPARE(VerifyDetachedSignature(package, flipped, pem), TSignatureCheck::BadSignature);
        QCOMPARE(VerifyDetachedSignature(package, other.Sign(body), pem), TSignatureCheck::BadSignature);
        QCOMPARE(VerifyDetachedSignature(package, "", pem), TSignatureCheck::NoSignature);
        QCOMPARE(VerifyDetachedSignature(package, good, ""), TSignatureCheck::NoKey);
        QCOMPARE(VerifyDetachedSignature(package, good, garbage), TSignatureCheck::BadKey);
        QCOMPARE(VerifyDetachedSignature(*sandbox_ / "missing.deb", good, pem), TSignatureCheck::Unreadable);
        // One byte more in the package than was signed.
        WriteFile(package, body + "x");
        QCOMPARE(VerifyDetachedSignature(package, good, pem), TSignatureCheck::BadSignature);
    }

    void updatePackageRunsOnlyWhenSigned() {
        const TTestKey key("EC");
        const std::filesystem::path pem = *sandbox_ / "update.pem";
        key.WritePublic(pem);
        // The service's copy with its signature, and the copy the download left: a real
        // package newer than the program.
        const std::filesystem::path built = *sandbox_ / "ravix_newer.deb";
        // A package versioned one part beyond the client's own, so it counts as newer.
        QVERIFY(ravix::test::BuildDebPackage(built, std::string(kClientVersion) + ".1"));
        const std::string body = ReadText(built);
        // The served copy and the copy the download left hold the same bytes; each signature is
        // written next to the served one as ravix.deb.sig.
        WriteFile(*sandbox_ / "www" / "ravix.deb", body);
        const std::filesystem::path package = dm_->DataDir() / "Update" / "ravix.deb";
        std::filesystem::create_directories(package.parent_path());
        WriteFile(package, body);
        AppState().SetUpdateUrl(nginx_->Url("/ravix.deb"));
        auto form = Form();
        form->show();

        // Unsigned: refused, and the user told why.
        form->HandleMessage({WM_UPDATE_READY, 0, 1, package.string()});
        QTRY_VERIFY_WITH_TIMEOUT(!messages_.empty(), 20000);
        QCOMPARE(messages_.back(), Q(UpdateRefusedText(TSignatureCheck::NoKey)));
        {
            TIniFile ini(dm_->SysParam().FileName());
            ini.WriteString("NormalSet", std::string(kUpdatePublicKeyKey), pem.string());
        }
        // With the key set but no signature served: NoSignature.
        form->HandleMessage({WM_UPDATE_READY, 0, 1, package.string()});
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), std::size_t{2}, 20000);
        QCOMPARE(messages_.back(), Q(UpdateRefusedText(TSignatureCheck::NoSignature)));

        // Signed by someone else: refused.
        WriteFile(*sandbox_ / "www" / "ravix.deb.sig", TTestKey("EC").Sign(body));
        form->HandleMessage({WM_UPDATE_READY, 0, 1, package.string()});
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), std::size_t{3}, 20000);
        QCOMPARE(messages_.back(), Q(UpdateRefusedText(TSignatureCheck::BadSignature)));
        QVERIFY(shell_.Shown.empty() && shell_.Opened.empty());
        QVERIFY(form->isVisible());

        // Signed with the key but no newer than the program (an old release, this one, or
        // something that is no package at all): refused with the reason.
        const std::filesystem::path older = *sandbox_ / "ravix_older.deb";
        QVERIFY(ravix::test::BuildDebPackage(older, "1.0.9"));
        const std::filesystem::path same = *sandbox_ / "ravix_same.deb";
        QVERIFY(ravix::test::BuildDebPackage(same, std::string(kClientVersion)));
        // Correctly signed but refused by version: an older package, the same version, and 100,000
        // bytes that are no package at all.
        const std::vector<std::pair<std::string, QString>> refused{
            {ReadText(older),
             Q(UpdateVersionRefusedText(TUpdateVersionCheck::NotNewer, "1.0.9", kClientVersion))},
            {ReadText(same),
             Q(UpdateVersionRefusedText(TUpdateVersionCheck::NotNewer, kClientVersion, kClientVersion))},
            {std::string(100000, 'u'), Q(UpdateVersionRefusedText(TUpdateVersionCheck::Unreadable, "", ""))},
        };
        for (const auto& [bytes, reason] : refused) {
            WriteFile(package, bytes);
            WriteFile(*sandbox_ / "www" / "ravix.deb.sig", key.Sign(bytes));
            const std::size_t before = messages_.size();
            form->HandleMessage({WM_UPDATE_READY, 0, 1, package.string()});
            QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), before + 1, 20000);
            QCOMPARE(messages_.back(), reason);
            QVERIFY(shell_.Shown.empty() && shell_.Opened.empty());
            QVERIFY(form->isVisible());
            // A refused package leaves no update in progress.
            QVERIFY(!AppState().UpdateInProgress.load());
        }

        // Signed with the key and newer: it is handed to the desktop and the program ends.
        WriteFile(package, body);
        WriteFile(*sandbox_ / "www" / "ravix.deb.sig", key.Sign(body));
        form->HandleMessage({WM_UPDATE_READY, 0, 1, package.string()});
        // Seven messages in all: three signature refusals, three version refusals and this one.
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), std::size_t{7}, 20000);
        QCOMPARE(messages_.back(),
                 QStringLiteral("程序已经为您下载好了最新更新安装包，即将对Ravix进行更新。"));
        // The package is shown in the file manager and the window hides.
        QCOMPARE(shell_.Shown, std::vector<std::string>{package.string()});
        QVERIFY(!form->isVisible());
    }

    void updateAddressOnlyFromTheSession() {
        AppState().SetUpdateUrl(nginx_->Url("/small.bin"));
        // Both builds one above the client's, so an update is on offer.
        AppState().LatestBuild = kClientBuild + 1;
        AppState().SecondBuild = kClientBuild + 1;
        auto form = Form();
        // Not logged in to the service: the address is not trusted.
        form->HandleMessage({WM_UPDATE_AVAILABLE, 0, 0, {}});
        QCOMPARE(dm_->TaskManager().TaskCount(), 0);
        AppState().OnlineFlag = true;
        // Online, the offer becomes a download task of type 1 and marks an update in progress.
        form->HandleMessage({WM_UPDATE_AVAILABLE, 0, 0, {}});
        TDownTask* task = nullptr;
        QVERIFY(dm_->TaskManager().FindTaskByUrl(nginx_->Url("/small.bin"), &task) >= 0);
        QCOMPARE(int{task->Param().DownType}, 1);
        QVERIFY(AppState().UpdateInProgress.load());
        // One update at a time.
        form->HandleMessage({WM_UPDATE_AVAILABLE, 0, 0, {}});
        QCOMPARE(dm_->TaskManager().TaskCount(), 1);
        // The builds are put back here, since cleanup does not reset them.
        AppState().LatestBuild = kClientBuild;
        AppState().SecondBuild = kClientBuild;
    }

    void screenshots() {
        // Skipped unless RAVIX_SCREENSHOT_DIR names a folder for the pictures.
        const QByteArray folder = qgetenv("RAVIX_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            QSKIP("RAVIX_SCREENSHOT_DIR is not set");
        }
        std::filesystem::path out(folder.toStdString());
        TDownTask* done = Add(nginx_->Url("/small.bin"), "发布说明-完整版.bin");
        TDownTask* stopped = Add("http://127.0.0.1:1/中文文件.zip", "中文文件.zip");
        Add("http://127.0.0.1:1/ubuntu.iso", "ubuntu.iso");
        QVERIFY(done != nullptr && stopped != nullptr);
        stopped->Stop();
        QVERIFY(test::WaitUntil([&] { return done->State() == TTaskState::Completed; }, 60s));
        AddHistorySamples();
        auto form = Form();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->RefreshTick();
        const auto save = [&](QWidget& widget, const char* name) {
            QVERIFY(widget.grab().save(QString::fromStdString((out / name).string())));
        };
        // The lists with long values, at the size the window opens at and at the smallest.
        form->DownModel().Refresh(LongSampleRows());
        const QSize opening = form->DefaultSize();
        // The screenshot run expects a screen large enough for the full size.
        QCOMPARE(opening, form->FullSize());
        const std::array<std::pair<TPage, const char*>, 4> pages = {
            {{TPage::Downloading, "downloading.png"},
             {TPage::DownHistory, "finished.png"},
             {TPage::UpHistory, "uploads-finished.png"},
             {TPage::Recycled, "recycle-bin.png"}}};
        for (const QSize& size : {opening, QSize(800, 600)}) {
            form->resize(size);
            QVERIFY(QTest::qWaitFor([&] { return form->size() == size; }, 5000));
            for (const auto& [page, name] : pages) {
                form->ShowPage(page);
                SelectRow(*form, page == TPage::Downloading ? 2 : 0);
                QTest::qWait(200);
                if (page == TPage::Downloading) {
                    form->DownModel().Refresh(LongSampleRows());
                    SelectRow(*form, 2);
                }
                // At 800 × 600 the file gets a suffix: downloading.png becomes
                // downloading-800x600.png.
                const std::string file = size == opening
                                             ? std::string(name)
                                             : std::filesystem::path(name).stem().string() + "-800x600.png";
                save(*form, file.c_str());
            }
        }
        form->resize(opening);
        form->RefreshTick();
        form->ShowPage(TPage::Downloading);
        SelectRow(*form, 0);
        auto* tabs = form->findChild<QTabWidget*>(QStringLiteral("pcTaskInfo"));
        QVERIFY(tabs != nullptr);
        // The second tab of pcTaskInfo, shown after selecting the first row.
        tabs->setCurrentIndex(1);
        form->RefreshTick();
        QTest::qWait(200);
        QVERIFY(form->grab().save(QString::fromStdString((out / "block-map.png").string())));
        // The tray's menu (the floating window's right click opens the same).
        QMenu& trayMenu = form->TrayMenu();
        // The menu is popped up over the window so it can be grabbed.
        trayMenu.popup(form->mapToGlobal(QPoint(300, 150)));
        QVERIFY(QTest::qWaitForWindowExposed(&trayMenu));
        QTest::qWait(100);
        QVERIFY(trayMenu.grab().save(QString::fromStdString((out / "tray-menu.png").string())));
        trayMenu.hide();
        TdlgFileInfo dialog(dm_->TaskManager(), done, shell_);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.grab().save(QString::fromStdString((out / "properties.png").string())));
        auto* pageTabs = dialog.findChild<QTabWidget*>();
        pageTabs->setCurrentIndex(1);
        QTest::qWait(100);
        QVERIFY(dialog.grab().save(QString::fromStdString((out / "properties-download.png").string())));

        // The log-in window, and the window logged in with the network pane filled and the P2P tab shown.
        dm_->Accounts().Save("bob", "", false, false);
        dm_->Accounts().Save("alice@example.test", "secret", true, false);
        TfrmLogin login(dm_->Accounts(), "http://ravix.example", nullptr);
        login.show();
        QVERIFY(QTest::qWaitForWindowExposed(&login));
        QVERIFY(login.grab().save(QString::fromStdString((out / "login.png").string())));
        test::TRavixdConfig config;
        config.Isp = "电信";
        test::TRavixdAccount alice;
        alice.Account = "alice@example.test";
        alice.Password = "open sesame";
        alice.UserId = 1001;
        alice.UserName = "小明";
        alice.Email = "alice@example.test";
        alice.Score = "72";
        config.Accounts.push_back(alice);
        test::TRavixdServer service(config);
        QVERIFY(static_cast<bool>(service.Start()));
        dm_->SetWebApiUrl(service.WebUrl());
        loginAnswer_ = {"alice@example.test", "open sesame", false};
        QVERIFY(form->EnsureLogin());
        form->StartAddressLookup(false);
        QTRY_VERIFY_WITH_TIMEOUT(
            (form->DrainMessages(),
             !form->AccountNameText().isEmpty() && form->NetStateText().startsWith(QStringLiteral("IP:"))),
            20000);
        // The P2P tab is shown only for the picture and hidden again after.
        form->SetShowP2PUploads(true);
        tabs->setCurrentWidget(form->P2PUploadList());
        QTest::qWait(200);
        QVERIFY(form->grab().save(QString::fromStdString((out / "account-p2p.png").string())));
        form->SetShowP2PUploads(false);
    }
};

// QTEST_MAIN builds the QApplication and runs every private slot, with init and cleanup around
// each and each _data slot feeding its case.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
