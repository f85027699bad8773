#pragma once

// The new-upload dialog: files picked by the user and the upload server of the
// logged-in account (the list fetched anew, off the main thread, each time the
// dialog is shown; the recommended server selected).

#include "upload/FtpUpTaskClass.h"
#include "upload/GetServerThread.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace ravix {
class TDM;
}

namespace ravix::ui {

struct TNewUpTaskEnv {
    // What the main window's network pane shows: the recommended server is picked by it.
    std::string NetStatusCaption;
    std::function<void(const QString& text, const QString& caption)> ShowMessage;
    // The file picker; unset: the platform's open-file dialog.
    std::function<QStringList()> ChooseFiles;
};

class TNewUpTaskForm final : public QDialog {
    Q_OBJECT
public:
    TNewUpTaskForm(TDM& dm, TNewUpTaskEnv env, QWidget* parent = nullptr);
    ~TNewUpTaskForm() override;
    TNewUpTaskForm(const TNewUpTaskForm&) = delete;
    TNewUpTaskForm& operator=(const TNewUpTaskForm&) = delete;

    // Adds each path not yet listed as a ticked row.
    void AddFiles(const QStringList& paths);
    void RemoveFiles();
    // Unticks all when any is ticked, else ticks all.
    void ToggleAll();
    // One record per ticked row, for the selected server; none before the server list arrived.
    [[nodiscard]] std::vector<TUpTaskParam> Records() const;
    // Starts fetching the server list (showing the dialog does it too).
    void FetchServers();
    [[nodiscard]] bool ServersKnown() const { return servers_.has_value(); }

signals:
    void ServersArrived();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ServersFetched(std::uint64_t generation, const TUploadServerList& servers);
    void UpdateRows();

    TDM& dm_;
    TNewUpTaskEnv env_;
    QComboBox* cbServer_ = nullptr;
    QLabel* lblState_ = nullptr;
    QTreeWidget* lvFiles_ = nullptr;
    QPushButton* btnOK_ = nullptr;
    std::unique_ptr<TGetServerThread> fetch_;
    std::uint64_t generation_ = 0;
    std::optional<TUploadServerList> servers_;
};

// Shows the dialog; on OK appends one record per ticked file to `records`.
bool ChooseUploadFiles(TDM& dm, std::vector<TUpTaskParam>& records, const TNewUpTaskEnv& env,
                       QWidget* parent);

} // namespace ravix::ui
