#pragma once

// The share maintenance window: the share table page by page, the digests of
// one file computed on a thread of its own, adding and removing shared files,
// and adding the media files of a folder tree through a scan that runs off the
// main thread behind a progress window.

#include "core/SHA1.h"
#include "ui/FolderScan.h"

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace ravix {
class TDM;
class TShareFilesManager;
} // namespace ravix

namespace ravix::ui {

inline constexpr int kSharePageSize = 20;

struct TShareEnv {
    std::function<void(const QString& text, const QString& caption)> ShowMessage;
    std::function<bool(const QString& text, const QString& caption)> AskOkCancel;
    // Pickers; unset: the platform's dialogs.
    std::function<QString()> ChooseFile;
    std::function<QString()> ChooseFolder;
};

// The scan's progress window.
class TfrmProgress final : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* parent = nullptr);
    void Show(const TScanProgress& progress, const std::string& current);
    void Finish(std::int64_t added);
    [[nodiscard]] bool Cancelled() const { return cancelled_; }

private:
    QLabel* lblFile_ = nullptr;
    QLabel* lblState_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* button_ = nullptr;
    bool cancelled_ = false;
    bool finished_ = false;
};

class TShareForm final : public QDialog {
    Q_OBJECT
public:
    TShareForm(TDM& dm, TShareFilesManager& shares, TShareEnv env, QWidget* parent = nullptr);
    ~TShareForm() override;
    TShareForm(const TShareForm&) = delete;
    TShareForm& operator=(const TShareForm&) = delete;

    void ReadShareList();
    // 0 first, 1 previous, 2 next, 3 last, 4 all, 5 the chosen page.
    void Navigate(int tag);
    void ExamineFile(const QString& path);
    void StopCalc();
    void AddExaminedFile();
    void DeleteSelected();
    // Scans `folder` (off the main thread) and shares its media files; returns when done or cancelled.
    void AddFolder(const QString& folder);
    [[nodiscard]] bool Calculating() const { return calcRunning_; }
    [[nodiscard]] int PageCount() const;
    [[nodiscard]] TfrmProgress* ProgressWindow() const { return progress_.get(); }
    [[nodiscard]] QString WindowCaption() const;

signals:
    void CalcDone(bool success);
    void ScanDone(qint64 added);

private:
    void ShowPage(int page);
    void ShowRange(int from, int to, int page);
    void CalcFinished(bool success, const TSHA1Digest& digest, const TSHA1Digest& sampled, std::int64_t size);
    void FillLink();
    void StopThreads();

    TDM& dm_;
    TShareFilesManager& shares_;
    TShareEnv env_;
    QLineEdit* edtFilePath_ = nullptr;
    QLineEdit* edtFileName_ = nullptr;
    QLineEdit* edtFileSize_ = nullptr;
    QLineEdit* edtFileHash_ = nullptr;
    QLineEdit* edtWebHash_ = nullptr;
    QLineEdit* edtP2PLink_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QPushButton* btnStopCalcHash_ = nullptr;
    QGroupBox* groupBox1_ = nullptr;
    QTreeWidget* listView1_ = nullptr;
    QComboBox* comboBox1_ = nullptr;
    QTimer* timer1_ = nullptr;
    int page_ = 0;

    std::thread calcThread_;
    std::shared_ptr<std::atomic<bool>> calcCancel_;
    std::shared_ptr<std::atomic<int>> calcProgress_;
    bool calcRunning_ = false;

    std::thread scanThread_;
    std::mutex currentMutex_; // guards current_
    std::string current_;     // the file the scan added last
    std::atomic<bool> scanStop_{false};
    std::unique_ptr<TfrmProgress> progress_;
};

} // namespace ravix::ui
