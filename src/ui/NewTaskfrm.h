#pragma once

// The new-download dialog: edits one task record before CreateDownTask adds
// it. The link is resolved on a thread of its own (size, server's name), a pick
// code is looked up at the web API, the space bar compares the size with the
// free space of the target folder's file system, and the folders used are kept
// in DirList.his.

#include "engine/DownTaskParam.h"
#include "net/ProxyTypes.h"
#include "sources/ResolveUrlClass.h"

#include <QDialog>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;
class QProgressBar;
class QPushButton;

namespace ravix {
class TDM;
}

namespace ravix::ui {

// Set whenever a new-download dialog is cancelled; a batch of downloads stops on it.
std::atomic<bool>& BatchCancelled();

inline constexpr const char* kDirListFileName = "DirList.his";

// What the dialog needs from the program; NewTaskEnvFor fills it from the data module.
struct TNewTaskEnv {
    std::string DownDir;               // the setting DownDir
    std::filesystem::path DirListFile; // DirList.his
    TGetProxyEvent Proxy;
    // The web API's pick-code look-up; empty: DefaultPickCodeLookup().
    TPickCodeLookup PickCodeLookup;
    // Waits for a running log-in; true when none runs any more. Empty: none runs.
    std::function<bool(std::chrono::milliseconds)> WaitLoginDone;
    // A message box with OK (text, caption); tests record it.
    std::function<void(const QString&, const QString&)> ShowMessage;
    // The folder picker (title, start folder); an empty answer changes nothing.
    std::function<QString(const QString&, const QString&)> ChooseFolder;
};

TNewTaskEnv NewTaskEnvFor(TDM& dm);

// --- the rules behind the fields ---

// ".ext" of a file name (from its last dot; a leading dot starts no extension); empty without one.
std::string FileExtension(std::string_view name);
// Trimmed, each of \ / : * ? " < > | made '_'; with an extension the base name is trimmed again.
std::string CleanFileName(std::string_view name);
// The free bytes the user may take and the total bytes of the file system holding `folder`,
// or of its nearest existing parent; nothing when none can be asked.
struct TDiskSpace {
    std::uint64_t Free = 0;
    std::uint64_t Total = 0;
};
std::optional<TDiskSpace> DiskSpaceFor(const std::filesystem::path& folder);
// "所需空间：%s            可用空间：%s": the size, "未知" for 0, "空间不足" when it does not fit.
std::string SpaceText(std::int64_t needed, std::uint64_t free);
// The folder history: one folder per line, newest first, no empty lines.
QStringList LoadDirList(const std::filesystem::path& file);
// Writes `folders` with `used` moved to the top; false when the file cannot be written.
bool SaveDirList(const std::filesystem::path& file, QStringList folders, const QString& used);
// The service's file page for a bare pick code.
std::string PickCodePageUrl(std::string_view code);

class TNewTaskForm final : public QDialog {
    Q_OBJECT
public:
    TNewTaskForm(TDownTaskParam& param, TNewTaskEnv env, QWidget* parent = nullptr);
    ~TNewTaskForm() override;
    TNewTaskForm(const TNewTaskForm&) = delete;
    TNewTaskForm& operator=(const TNewTaskForm&) = delete;

    // The steps of the buttons, also run by tests.
    void Confirm();
    void Browse();
    void UpdateSpace();

    // Whether a resolution or a look-up is running.
    [[nodiscard]] bool Busy() const { return ResolvePending() || (resolver_ != nullptr && !resolverDone_); }
    // An address typed is resolved once the typing paused this long.
    static constexpr int kTypingPauseMs = 600;
    // Resolutions started (each a request to the server or the web API).
    [[nodiscard]] int ResolutionsStarted() const { return resolutionsStarted_; }
    [[nodiscard]] bool IsPickCode() const { return isPickCode_; }

    void reject() override;

signals:
    // A resolution or look-up ended and its results are in the fields.
    void ResolveDone();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void AddressChanged();
    void StartResolver(const std::string& referer, const std::string& url, bool pickCode);
    // StartResolver once the typing paused (at once while the dialog fills itself).
    void ScheduleResolver(const std::string& referer, const std::string& url, bool pickCode);
    [[nodiscard]] bool ResolvePending() const;
    void StopResolver();
    void ResolverFinished(std::uint64_t generation);
    void NameEntered();
    void CopyBack();
    void SetState(const QString& text);

    TDownTaskParam& param_;
    TNewTaskEnv env_;

    QLineEdit* edtSourceURL_ = nullptr;
    QComboBox* edtSavePath_ = nullptr;
    QLineEdit* edtReName_ = nullptr;
    QLineEdit* edtReferUrl_ = nullptr;
    QProgressBar* pnlSpace_ = nullptr;
    QLabel* lblState_ = nullptr;
    QPushButton* btnOK_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
    QPushButton* btnBrowse_ = nullptr;
    QWidget* titleBar_ = nullptr;

    std::unique_ptr<TResolveUrl> resolver_;
    // Tells a look-up waiting for the log-in that its dialog went away.
    std::shared_ptr<std::atomic<bool>> lookupCancelled_;
    std::uint64_t generation_ = 0;
    bool resolverDone_ = false;
    bool isPickCode_ = false;
    std::string pickFileName_;
    QTimer* typingPause_ = nullptr;
    struct TPendingResolve {
        std::string Referer;
        std::string Url;
        bool PickCode = false;
    } pendingResolve_;
    int resolutionsStarted_ = 0;
    bool initialising_ = false;
    std::uint64_t freeBytes_ = 0;
    std::uint64_t totalBytes_ = 0;
};

// The driver CreateDownTask runs: true when the dialog closed with OK.
bool ShowNewTaskDialog(TDownTaskParam& param, const TNewTaskEnv& env, QWidget* parent);

} // namespace ravix::ui
