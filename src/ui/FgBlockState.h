#pragma once

// The block map: one small square (a bead) per segment of a download, grey
// for a free segment, red for one being fetched, blue for a finished one.
// TFgBlockState is the grid; TfrmBlockFlash holds one and fills it from a task.

#include <QPixmap>
#include <QWidget>
#include <cstdint>
#include <vector>

class QScrollBar;

namespace ravix {
class TDownTask;
class TTaskManager;
} // namespace ravix

namespace ravix::ui {

enum class TBeadValue : std::uint8_t { bvGray = 0, bvBlue = 1, bvRed = 2, bvGreen = 3, bvYellow = 4 };

// The five bead images (10 × 10), made once.
const std::vector<QPixmap>& BeadImages();

class TFgBlockState final : public QWidget {
    Q_OBJECT
public:
    explicit TFgBlockState(QWidget* parent = nullptr);

    void AppendBead(TBeadValue value);
    void SetBead(int index, TBeadValue value);
    void DeleteBead(int index);
    void Clear();
    // Between the two, appending and setting do not lay out or redraw.
    void BeginUpdate();
    void EndUpdate();
    // Replaces the images; the bead size becomes theirs.
    void SetImages(const std::vector<QPixmap>& images);

    [[nodiscard]] int BeadCount() const { return static_cast<int>(beads_.size()); }
    [[nodiscard]] TBeadValue Bead(int index) const { return beads_.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] int Columns() const { return columns_; }
    [[nodiscard]] int VisibleRows() const { return visibleRows_; }
    [[nodiscard]] int TotalRows() const { return totalRows_; }
    [[nodiscard]] int HighestRow() const { return highestRow_; }
    [[nodiscard]] int TopRow() const { return topRow_; }
    [[nodiscard]] bool ScrollEnabled() const;
    void ScrollTo(int row);
    // Where bead i is drawn, in widget coordinates (empty when not visible).
    [[nodiscard]] QRect BeadRect(int index) const;
    [[nodiscard]] QSize sizeHint() const override { return {185, 89}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Layout();
    void Redraw();

    std::vector<TBeadValue> beads_;
    std::vector<QPixmap> images_;
    int beadWidth_ = 10;
    int beadHeight_ = 10;
    int columns_ = 0;
    int visibleRows_ = 0;
    int totalRows_ = 0;
    int highestRow_ = -1;
    int topRow_ = 0;
    int updating_ = 0;
    QPixmap offscreen_;
    QScrollBar* scrollBar_;
};

class TfrmBlockFlash final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmBlockFlash(QWidget* parent = nullptr);

    // Both under the manager's list lock, for a task still listed.
    void ShowTask(TDownTask& task);
    void UpdateTask(TDownTask& task);
    // Shows the task the list names, or clears when it has gone.
    void ShowListed(TTaskManager& manager, const TDownTask* task);
    void ClearBlocks();
    [[nodiscard]] TFgBlockState& Grid() { return *grid_; }
    [[nodiscard]] const TDownTask* Shown() const { return shown_; }

private:
    TFgBlockState* grid_;
    const TDownTask* shown_ = nullptr;
};

} // namespace ravix::ui
