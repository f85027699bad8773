#pragma once

// The properties of one downloading task ("属性"), refreshed every second. The
// dialog names its task and finds it again under the list lock at each
// refresh; once the task has left the list the dialog closes itself.

#include <QDialog>
#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QTimer;

namespace ravix {
class TDownTask;
class TTaskManager;
class TShell;
} // namespace ravix

namespace ravix::ui {

class TdlgFileInfo final : public QDialog {
    Q_OBJECT
public:
    TdlgFileInfo(TTaskManager& manager, const TDownTask* task, TShell& shell, QWidget* parent = nullptr);

    // Reads the task again; false when it is no longer listed.
    bool RefreshInfo();
    // "打开目录": the finished file's folder for a completed task, else the temp file's.
    void OpenFolder();
    // The value label next to a caption such as "已用时间："; null when there is none.
    [[nodiscard]] QLabel* ValueLabel(const QString& caption) const;
    [[nodiscard]] QString DestFileText() const;
    [[nodiscard]] QString TempFileText() const;
    [[nodiscard]] QString SizeText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    TTaskManager& manager_;
    const TDownTask* task_;
    TShell& shell_;
    QTimer* timer_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* type_;
    QLabel* size_;
    QLineEdit* dest_;
    QLineEdit* temp_;
    bool completed_ = false;
    std::string lastUseTime_;
};

} // namespace ravix::ui
