/*
 * Draws a scrollable grid of small coloured beads, one per download segment, and fills it from a
 * task's segment states. TFgBlockState keeps the bead values and lays them out in rows as wide as
 * the widget allows. It paints the visible rows into an off-screen pixmap and copies that pixmap
 * on paint, showing a vertical scroll bar only when rows overflow. Changes between BeginUpdate and
 * EndUpdate are batched into one layout. TfrmBlockFlash holds one grid, remembers which task it
 * shows, and refreshes the beads under the task list lock and then the task's lock.
 */
#include "ui/FgBlockState.h"

#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <mutex>

namespace ravix::ui {

namespace {

// A 10x10 pixmap holding an outlined rounded square, shaded from a lighter tint at the top left to
// the colour itself at the bottom right. The half-pixel offset places the antialiased outline on
// pixel centres.
QPixmap MakeBead(const QColor& colour) {
    QPixmap bead(10, 10);
    bead.fill(Qt::transparent);
    QPainter painter(&bead);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient shade(0, 0, 10, 10);
    shade.setColorAt(0, colour.lighter(135));
    shade.setColorAt(1, colour);
    painter.setPen(colour.darker(140));
    painter.setBrush(shade);
    painter.drawRoundedRect(QRectF(0.5, 0.5, 8.5, 8.5), 2, 2);
    return bead;
}

} // namespace

// Built once on first use and shared by every caller. The function-local static makes that first
// construction thread-safe.
const std::vector<QPixmap>& BeadImages() {
    // In TBeadValue order: gray, blue, red, green, yellow.
    static const std::vector<QPixmap> images = {
        MakeBead(QColor(0xB4, 0xB4, 0xB4)), MakeBead(QColor(0x1E, 0x5A, 0xDC)),
        MakeBead(QColor(0xDC, 0x28, 0x28)), MakeBead(QColor(0x28, 0xB4, 0x3C)),
        MakeBead(QColor(0xF0, 0xC8, 0x1E))};
    return images;
}

TFgBlockState::TFgBlockState(QWidget* parent)
    : QWidget(parent), images_(BeadImages()), scrollBar_(new QScrollBar(Qt::Vertical, this)) {
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
    resize(185, 89);
    scrollBar_->hide();
    // The signal blockers in Layout and ScrollTo keep this handler from running when code moves
    // the bar.
    connect(scrollBar_, &QScrollBar::valueChanged, this, [this](int value) { ScrollTo(value); });
}

void TFgBlockState::AppendBead(TBeadValue value) {
    beads_.push_back(value);
    if (updating_ == 0) {
        Layout();
    }
}

// Out-of-range indices are ignored. A changed value needs only a redraw, since the bead count and
// so the layout stay the same.
void TFgBlockState::SetBead(int index, TBeadValue value) {
    if (index < 0 || index >= BeadCount()) {
        return;
    }
    beads_[static_cast<std::size_t>(index)] = value;
    if (updating_ == 0) {
        Redraw();
    }
}

void TFgBlockState::DeleteBead(int index) {
    if (index < 0 || index >= BeadCount()) {
        return;
    }
    beads_.erase(beads_.begin() + index);
    if (updating_ == 0) {
        Layout();
    }
}

void TFgBlockState::Clear() {
    beads_.clear();
    topRow_ = 0;
    if (updating_ == 0) {
        Layout();
    }
}

void TFgBlockState::BeginUpdate() {
    ++updating_;
}

// Calls nest, and only the outermost EndUpdate lays out. An EndUpdate without a matching
// BeginUpdate does nothing.
void TFgBlockState::EndUpdate() {
    if (updating_ > 0 && --updating_ == 0) {
        Layout();
    }
}

// The bead size follows the first image. An empty list keeps the previous size and then draws
// nothing, since no value has an image.
void TFgBlockState::SetImages(const std::vector<QPixmap>& images) {
    images_ = images;
    if (!images_.empty()) {
        beadWidth_ = std::max(1, images_.front().width());
        beadHeight_ = std::max(1, images_.front().height());
    }
    Layout();
}

bool TFgBlockState::ScrollEnabled() const {
    return !scrollBar_->isHidden();
}

// The first pass uses the full width. If rows overflow, the second pass leaves room for the scroll
// bar and keeps its result even if everything now fits. Example: 200 beads of 10x10 in 185x89 give
// 18 columns, 8 visible rows and 12 rows in all. With a 17-pixel bar, 168 pixels give 16 columns
// and 13 rows, so the top row ranges over 0 to 5.
void TFgBlockState::Layout() {
    // The scroll bar takes its width from the grid only while it is needed.
    int width = this->width();
    const int height = this->height();
    for (int pass = 0; pass < 2; ++pass) {
        columns_ = std::max(1, width / beadWidth_);
        visibleRows_ = height / beadHeight_;
        // A row is always added, so 18 beads in 18 columns count 2 rows.
        totalRows_ = BeadCount() / columns_ + 1;
        highestRow_ = totalRows_ - visibleRows_;
        if (highestRow_ <= 0 || pass == 1) {
            break;
        }
        width = std::max(beadWidth_, this->width() - scrollBar_->sizeHint().width());
    }
    if (highestRow_ > 0) {
        const int barWidth = scrollBar_->sizeHint().width();
        scrollBar_->setGeometry(this->width() - barWidth, 0, barWidth, height);
        // Blocks valueChanged, so setting the range and value does not call ScrollTo and redraw
        // into the old pixmap.
        const QSignalBlocker block(scrollBar_);
        scrollBar_->setRange(0, highestRow_);
        scrollBar_->setPageStep(std::max(1, visibleRows_ - 1));
        // Keeps the current scroll position while it is still reachable after a resize or a
        // removal.
        topRow_ = std::min(topRow_, highestRow_);
        scrollBar_->setValue(topRow_);
        scrollBar_->show();
    } else {
        scrollBar_->hide();
        topRow_ = 0;
    }
    // The pixmap covers only the grid area, so it never paints over the scroll bar. It is at least
    // 1x1.
    offscreen_ = QPixmap(std::max(1, width), std::max(1, height));
    Redraw();
}

void TFgBlockState::Redraw() {
    offscreen_.fill(palette().color(QPalette::Base));
    QPainter painter(&offscreen_);
    const int first = topRow_ * columns_;
    // Draws one row past the visible ones so that a partly visible last row appears. Bead values
    // that have no image are left blank.
    const int last = std::min(BeadCount(), (topRow_ + visibleRows_ + 1) * columns_);
    for (int i = std::max(0, first); i < last; ++i) {
        const auto value = static_cast<std::size_t>(beads_[static_cast<std::size_t>(i)]);
        if (value < images_.size()) {
            const QRect rect = BeadRect(i);
            painter.drawPixmap(rect.topLeft(), images_[value]);
        }
    }
    update();
}

QRect TFgBlockState::BeadRect(int index) const {
    if (index < 0 || index >= BeadCount() || columns_ <= 0) {
        return {};
    }
    const int row = index / columns_ - topRow_;
    // The row may equal visibleRows_; this is the partly visible row that Redraw also paints.
    if (row < 0 || row > visibleRows_) {
        return {};
    }
    return {(index % columns_) * beadWidth_, row * beadHeight_, beadWidth_, beadHeight_};
}

void TFgBlockState::ScrollTo(int row) {
    // highestRow_ is negative when everything fits, hence the max with 0.
    const int clamped = std::clamp(row, 0, std::max(0, highestRow_));
    if (clamped == topRow_) {
        return;
    }
    topRow_ = clamped;
    const QSignalBlocker block(scrollBar_);
    scrollBar_->setValue(topRow_);
    Redraw();
}

void TFgBlockState::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    painter.drawPixmap(0, 0, offscreen_);
}

void TFgBlockState::resizeEvent(QResizeEvent* /*event*/) {
    Layout();
}

void TFgBlockState::wheelEvent(QWheelEvent* event) {
    // Only whole notches of 120 count, so a smaller delta scrolls nothing.
    const int notches = event->angleDelta().y() / 120;
    ScrollTo(topRow_ - notches);
    event->accept();
}

void TFgBlockState::mousePressEvent(QMouseEvent* event) {
    setFocus();
    QWidget::mousePressEvent(event);
}

void TFgBlockState::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
        ScrollTo(topRow_ - 1);
        break;
    case Qt::Key_Down:
        ScrollTo(topRow_ + 1);
        break;
    case Qt::Key_PageUp:
        // Page keys move by one row less than a screenful, matching the scroll bar's page step, so
        // one row stays in view.
        ScrollTo(topRow_ - std::max(1, visibleRows_ - 1));
        break;
    case Qt::Key_PageDown:
        ScrollTo(topRow_ + std::max(1, visibleRows_ - 1));
        break;
    case Qt::Key_Home:
        ScrollTo(0);
        break;
    case Qt::Key_End:
        ScrollTo(highestRow_);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

TfrmBlockFlash::TfrmBlockFlash(QWidget* parent) : QWidget(parent), grid_(new TFgBlockState(this)) {
    resize(331, 224);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid_);
}

namespace {

TBeadValue BeadOf(const TSegment& segment) {
    switch (segment.State) {
    case TSegmentState::Finished:
        return TBeadValue::bvBlue;
    case TSegmentState::Taken:
        return TBeadValue::bvRed;
    case TSegmentState::Free:
        break;
    }
    return TBeadValue::bvGray;
}

} // namespace

void TfrmBlockFlash::ShowTask(TDownTask& task) {
    // Holds the task's lock while reading its segments. ShowListed calls this with the task list
    // lock already held, so the order is list first, then task.
    const std::lock_guard taskLock(task.TaskLock());
    TFileManager& files = task.FileManager();
    shown_ = &task;
    grid_->BeginUpdate();
    grid_->Clear();
    grid_->setToolTip(QStringLiteral("块大小为%1KB").arg(files.PiecesPerSegment()));
    for (const TSegment& segment : files.Segments()) {
        grid_->AppendBead(segment.Finished() ? TBeadValue::bvBlue : TBeadValue::bvGray);
    }
    grid_->EndUpdate();
}

void TfrmBlockFlash::UpdateTask(TDownTask& task) {
    const std::lock_guard taskLock(task.TaskLock());
    TFileManager& files = task.FileManager();
    // Without a block map, the beads are left as they are.
    if (!files.HasBlockMap()) {
        return;
    }
    const std::vector<TSegment>& segments = files.Segments();
    const auto count = static_cast<int>(segments.size());
    grid_->BeginUpdate();
    // Trims or extends the grid from the end to the segment count, then sets every bead, all
    // inside one update so the grid lays out once.
    while (grid_->BeadCount() > count) {
        grid_->DeleteBead(grid_->BeadCount() - 1);
    }
    while (grid_->BeadCount() < count) {
        grid_->AppendBead(TBeadValue::bvGray);
    }
    for (int i = 0; i < count; ++i) {
        grid_->SetBead(i, BeadOf(segments[static_cast<std::size_t>(i)]));
    }
    grid_->EndUpdate();
}

// The pointer is matched against the listed tasks before it is used, so a task that is no longer
// listed is never dereferenced. A newly matched task rebuilds the grid before its states are
// refreshed; no match clears the grid.
void TfrmBlockFlash::ShowListed(TTaskManager& manager, const TDownTask* task) {
    const std::lock_guard listLock(manager.TaskListLock());
    const int count = manager.TaskCount();
    for (int i = 0; i < count; ++i) {
        TDownTask* listed = manager.GetTask(i);
        if (listed != nullptr && listed == task) {
            if (shown_ != listed) {
                ShowTask(*listed);
            }
            UpdateTask(*listed);
            return;
        }
    }
    ClearBlocks();
}

// Forgetting the shown task makes the next ShowListed rebuild the grid from scratch.
void TfrmBlockFlash::ClearBlocks() {
    shown_ = nullptr;
    grid_->setToolTip({});
    grid_->Clear();
}

} // namespace ravix::ui
