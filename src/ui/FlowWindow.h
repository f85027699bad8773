#pragma once

// The floating window: a small always-on-top tool window that shows the
// running downloads' progress and speed in turn, takes links and files dropped
// on it and toggles the main window on a double click. Its place is kept in
// Syscfg.ini; where the desktop places windows itself (Wayland) it keeps none.

#include <QPixmap>
#include <QWidget>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QLabel;
class QMimeData;

namespace ravix {
class TDM;
class TTaskManager;
} // namespace ravix

namespace ravix::ui {

inline constexpr int kFlowGraphSlots = 36;
inline constexpr std::int64_t kFlowFullSpeed = 368'640;

// One display step's view of a task.
struct TFlowSample {
    std::uintptr_t Key = 0; // which task: its speed history
    std::int64_t Done = 0;
    std::int64_t Size = 0;
    std::int64_t Speed = 0;
    bool Complete = false;
};

// The progress the label shows: 100 only when complete, 99 for anything between.
int FlowProgress(std::int64_t done, std::int64_t size, bool complete);
// The height of a speed bar: 0..35, rounded half to even.
int FlowSpeedSample(std::int64_t speed);

// A link dropped on the window: its address and title (the address when none came).
struct TDroppedLink {
    std::string Url;
    std::string Title;
};
// What a drop carries: links (text/x-moz-url with titles, else text/uri-list) and local files.
struct TDropContents {
    std::vector<TDroppedLink> Links;
    std::vector<std::string> Files;
};
TDropContents ReadDrop(const QMimeData& data);

struct TFlowHooks {
    // A double click: show or hide the main window.
    std::function<void()> ToggleMain;
    // Any other button than the left one: the main window's menu at this screen point.
    std::function<void(const QPoint&)> ShowMenu;
    // Dropped files (not folders); the upload part takes them.
    std::function<void(const std::vector<std::string>&)> DropFiles;
};

class TFlowWindow final : public QWidget {
    Q_OBJECT
public:
    TFlowWindow(TDM& dm, TFlowHooks hooks = {});

    // One display step for a task.
    void ShowTask(const TFlowSample& sample, int runningTasks);
    // The label hidden; image 0 (idle) or 1 (busy).
    void ShowIdle(int image);
    // The refresh timer's step: the next running task in turn, else idle.
    void Tick(TTaskManager& tasks);
    // Adds the dropped links as downloads (each through the new-download dialog).
    void AddDroppedLinks(const std::vector<TDroppedLink>& links);

    [[nodiscard]] QString LabelText() const;
    [[nodiscard]] bool LabelVisible() const;
    [[nodiscard]] int Image() const { return image_; }
    [[nodiscard]] const std::array<std::uint8_t, kFlowGraphSlots>& History(std::uintptr_t key) {
        return history_[key];
    }
    // Whether this desktop lets a window place itself.
    [[nodiscard]] static bool PositionsKept();

signals:
    void LinksAdded(int count);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void SavePosition();

    TDM& dm_;
    TFlowHooks hooks_;
    QLabel* labRave_ = nullptr;
    int image_ = 0;
    bool placed_ = false;
    std::uintptr_t shown_ = 0;
    int rotation_ = 0;
    std::map<std::uintptr_t, std::array<std::uint8_t, kFlowGraphSlots>> history_;
};

} // namespace ravix::ui
