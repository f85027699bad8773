/*
 * Drives a small always-on-top window that shows running downloads one at a time. On each timer
 * Tick it collects the running tasks and passes the next one in turn to ShowTask. ShowTask records
 * that task's speed into a 36-slot history keyed by the task's address and sets the percentage
 * label. paintEvent draws either an arrow icon or the shown task's history as vertical bars. Drops
 * are parsed by ReadDrop and acted on after the drop ends: links go to new downloads, files go to
 * a hook. The position is read from and saved to the settings file only where PositionsKept
 * allows.
 */
#include "ui/FlowWindow.h"

#include "app/AppMessages.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/IniFile.h"
#include "ui/NewTaskfrm.h"
#include "ui/UiText.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <cmath>

namespace ravix::ui {
namespace {

// Section of the settings file that holds the window's Left and Top.
constexpr const char* kSection = "FlowWindow";
constexpr int kDefaultTop = 55;
// The default left edge sits this far from the primary screen's right edge: a 1920-pixel screen
// gives 1820.
constexpr int kRightOffset = 100;
constexpr int kSize = 48;
const QColor kBackground(255, 252, 236);
const QColor kLabelColour(1, 36, 92);
const QColor kGraphColour(117, 161, 221);
constexpr const char* kMozUrl = "text/x-moz-url";

} // namespace

int FlowProgress(std::int64_t done, std::int64_t size, bool complete) {
    if (complete) {
        return 100;
    }
    // A size of zero or less shows 0 rather than dividing by it.
    if (size <= 0) {
        return 0;
    }
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(size);
    if (percent >= 100.0) {
        return 100;
    }
    // Truncated, not rounded: 995 of 1000 gives 99.5, then 99; 250 of 1000 gives 25; 1000 of 1000
    // not marked complete already returned 100 above.
    return percent > 99.0 ? 99 : static_cast<int>(percent);
}

int FlowSpeedSample(std::int64_t speed) {
    const double capped = static_cast<double>(std::clamp<std::int64_t>(speed, 0, kFlowFullSpeed));
    // Speeds are clamped to 0..kFlowFullSpeed and scaled to 35. Half of kFlowFullSpeed gives 17.5,
    // which nearbyint turns into 18 in the default rounding mode; twice kFlowFullSpeed gives 35.
    return static_cast<int>(std::nearbyint(capped / static_cast<double>(kFlowFullSpeed) * 35.0));
}

TDropContents ReadDrop(const QMimeData& data) {
    TDropContents contents;
    // This form takes precedence; when it is present, the plain URL list is not read at all.
    if (data.hasFormat(QString::fromUtf8(kMozUrl))) {
        // Address and title on alternate lines, in UTF-16.
        const QByteArray raw = data.data(QString::fromUtf8(kMozUrl));
        // The byte count is halved, so an odd trailing byte is left out.
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()),
                                                raw.size() / static_cast<qsizetype>(sizeof(char16_t)));
        const QStringList lines = text.split(QLatin1Char('\n'));
        // Steps two lines at a time; a blank address line drops its pair, and a last address with
        // no title line uses the address as title.
        for (qsizetype i = 0; i < lines.size(); i += 2) {
            const QString url = lines[i].trimmed();
            if (url.isEmpty()) {
                continue;
            }
            const QString title = i + 1 < lines.size() ? lines[i + 1].trimmed() : QString();
            contents.Links.push_back({S(url), S(title.isEmpty() ? url : title)});
        }
        return contents;
    }
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) {
            contents.Files.push_back(S(url.toLocalFile()));
        } else if (url.isValid() && !url.scheme().isEmpty()) {
            const std::string text = S(url.toString(QUrl::FullyEncoded));
            contents.Links.push_back({text, text});
        }
    }
    return contents;
}

TFlowWindow::TFlowWindow(TDM& dm, TFlowHooks hooks)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), dm_(dm),
      hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("FlowWindow"));
    setWindowTitle(QStringLiteral("浮动窗口"));
    setToolTip(QStringLiteral("Ravix - Nimbo网盘专用客户端"));
    setFixedSize(kSize, kSize);
    setWindowOpacity(230.0 / 255.0);
    setAcceptDrops(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kBackground);
    setPalette(palette);
    setAutoFillBackground(true);

    labRave_ = new QLabel(this);
    labRave_->setObjectName(QStringLiteral("LabRave"));
    labRave_->setGeometry(2, 2, 44, 12);
    labRave_->setAlignment(Qt::AlignCenter);
    QFont font = labRave_->font();
    font.setPointSize(9);
    labRave_->setFont(font);
    QPalette labelPalette = labRave_->palette();
    labelPalette.setColor(QPalette::WindowText, kLabelColour);
    labRave_->setPalette(labelPalette);
    // Lets clicks on the label reach the window, so a press anywhere starts a move or opens the
    // menu.
    labRave_->setAttribute(Qt::WA_TransparentForMouseEvents);
    labRave_->hide();

    if (PositionsKept()) {
        const TIniFile ini(dm_.DataDir() / TSystemParam::kFileName);
        const QScreen* screen = QGuiApplication::primaryScreen();
        // With no primary screen, 1024 is taken as the width for the default position.
        const int width = screen != nullptr ? screen->geometry().width() : 1024;
        move(ini.ReadInteger(kSection, "Left", width - kRightOffset),
             ini.ReadInteger(kSection, "Top", kDefaultTop));
    }
    // Set only after the restored move, so moveEvent never writes back the position just read.
    placed_ = true;
    ShowIdle(0);
}

bool TFlowWindow::PositionsKept() {
    return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

QString TFlowWindow::LabelText() const {
    return labRave_->text();
}

bool TFlowWindow::LabelVisible() const {
    return !labRave_->isHidden();
}

void TFlowWindow::ShowIdle(int image) {
    labRave_->hide();
    // Any value other than 1 counts as idle.
    image_ = image == 1 ? 1 : 0;
    // Zero means no task is shown; paintEvent then draws the icon instead of a graph.
    shown_ = 0;
    update();
}

void TFlowWindow::ShowTask(const TFlowSample& sample, int runningTasks) {
    image_ = 1;
    shown_ = sample.Key;
    const int progress = FlowProgress(sample.Done, sample.Size, sample.Complete);
    // operator[] creates a zero-filled history the first time a task is shown.
    auto& samples = history_[sample.Key];
    samples.back() = static_cast<std::uint8_t>(FlowSpeedSample(sample.Speed));
    repaint();
    // The graph scrolls after it was drawn: the newest sample stays until the next one.
    std::rotate(samples.begin(), samples.begin() + 1, samples.end());
    // Say slot 34 holds 7 and slot 35 holds the new 9. The left rotate moves them to 33 and 34,
    // and this copy makes the tail 7, 9, 9.
    samples.back() = samples[kFlowGraphSlots - 2];
    labRave_->setText(QStringLiteral("%1%").arg(progress));
    labRave_->show();
    if (progress == 100) {
        labRave_->setText(QStringLiteral("100%"));
        // Only a caller can pass zero; Tick always passes at least one.
        if (runningTasks == 0) {
            image_ = 0;
        }
        labRave_->hide();
        update();
    }
}

void TFlowWindow::Tick(TTaskManager& tasks) {
    std::vector<TFlowSample> running;
    for (int i = 0; i < tasks.TaskCount(); ++i) {
        TDownTask* task = tasks.GetTask(i);
        // Only tasks whose state counts as running take part; null entries are skipped.
        if (task == nullptr || !StateCountsAsRunning(task->State())) {
            continue;
        }
        TFlowSample sample;
        // The task's address is its history key, so a history lasts only while that task stays in
        // the running list.
        sample.Key = reinterpret_cast<std::uintptr_t>(task);
        sample.Done = task->DownloadedBytes();
        sample.Size = task->Param().FileSize;
        sample.Speed = task->TotalSpeed();
        sample.Complete = task->State() == TTaskState::Completed;
        running.push_back(sample);
    }
    if (running.empty()) {
        ShowIdle(0);
        return;
    }
    // Advanced before use and taken modulo the current count: with three running tasks and
    // rotation_ at 2, the next tick shows index 0, and a smaller count keeps the index in range.
    rotation_ = (rotation_ + 1) % static_cast<int>(running.size());
    ShowTask(running[static_cast<std::size_t>(rotation_)], static_cast<int>(running.size()));
    // Forget the histories of tasks that went.
    std::erase_if(history_, [&running](const auto& entry) {
        return std::none_of(running.begin(), running.end(),
                            [&entry](const TFlowSample& s) { return s.Key == entry.first; });
    });
}

void TFlowWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner(2, 2, 44, 44);
    if (image_ == 0 || shown_ == 0) {
        // Idle (or busy between tasks): the program's arrow into a tray.
        painter.setPen(Qt::NoPen);
        // Blue when idle, green when busy with no task shown.
        painter.setBrush(image_ == 0 ? QColor(47, 110, 186) : QColor(46, 160, 90));
        painter.drawRoundedRect(inner.adjusted(6, 6, -6, -6), 6, 6);
        painter.setBrush(Qt::white);
        const QPolygonF arrow({QPointF(24, 34), QPointF(15, 24), QPointF(20, 24), QPointF(20, 13),
                               QPointF(28, 13), QPointF(28, 24), QPointF(33, 24)});
        painter.drawPolygon(arrow);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(kGraphColour);
    const auto it = history_.find(shown_);
    if (it == history_.end()) {
        return;
    }
    // Each slot is a one-pixel column from x 4 to 39, rising from y 40; a value of 35 reaches y 5,
    // and zero draws nothing.
    for (int i = 0; i < kFlowGraphSlots; ++i) {
        const int value = it->second[static_cast<std::size_t>(i)];
        if (value > 0) {
            painter.drawLine(4 + i, 40, 4 + i, 40 - value);
        }
    }
}

void TFlowWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    QPainterPath path;
    // For the 48-pixel window this is a 45 by 45 rounded rectangle from (2,2); the mask clips the
    // window to it.
    path.addRoundedRect(QRectF(2, 2, width() - 3, height() - 3), 2, 2);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void TFlowWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The compositor moves the window, on every desktop.
        if (windowHandle() != nullptr) {
            // The native move takes the place of tracking the mouse by hand; without a native
            // window the press does nothing.
            windowHandle()->startSystemMove();
        }
        return;
    }
    // Any press other than the left one opens the menu at the global cursor point, when a hook is
    // set.
    if (hooks_.ShowMenu) {
        hooks_.ShowMenu(event->globalPosition().toPoint());
    }
}

void TFlowWindow::mouseDoubleClickEvent(QMouseEvent*) {
    if (hooks_.ToggleMain) {
        hooks_.ToggleMain();
    }
}

void TFlowWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Every move of a placed, visible window writes its place, on desktops that keep positions.
    if (placed_ && isVisible() && PositionsKept()) {
        SavePosition();
    }
}

void TFlowWindow::SavePosition() {
    TIniFile ini(dm_.DataDir() / TSystemParam::kFileName);
    ini.WriteInteger(kSection, "Top", y());
    ini.WriteInteger(kSection, "Left", x());
}

void TFlowWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Modal dialogs disable every other window; this one stays usable.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        // Deferred to the event loop so the window is re-enabled after the disabling change has
        // finished, not inside it.
        QTimer::singleShot(0, this, [this] { setEnabled(true); });
    }
}

void TFlowWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    // Only drags that carry URLs or the moz-url form are accepted; others stay refused.
    if (mime->hasUrls() || mime->hasFormat(QString::fromUtf8(kMozUrl))) {
        event->acceptProposedAction();
    }
}

void TFlowWindow::dropEvent(QDropEvent* event) {
    TDropContents contents = ReadDrop(*event->mimeData());
    // Accepted at once; the parsed contents are moved into the deferred callback that does the
    // work.
    event->acceptProposedAction();
    // After the drop has ended: the dialogs must not hold up the program it came from.
    QTimer::singleShot(0, this, [this, contents = std::move(contents)] {
        if (!contents.Links.empty()) {
            AddDroppedLinks(contents.Links);
        }
        std::vector<std::string> files;
        for (const std::string& file : contents.Files) {
            std::error_code ec;
            // Folders are left out; a path whose type cannot be read counts as not a directory and
            // is passed on.
            if (!std::filesystem::is_directory(file, ec)) {
                files.push_back(file);
            }
        }
        if (!files.empty() && hooks_.DropFiles) {
            hooks_.DropFiles(files);
        }
    });
}

void TFlowWindow::AddDroppedLinks(const std::vector<TDroppedLink>& links) {
    // Cleared first so a cancel left over from an earlier batch does not stop this one.
    BatchCancelled() = false;
    int added = 0;
    for (const TDroppedLink& link : links) {
        TDownTaskParam param;
        param.SourceUrl = link.Url;
        param.Description = link.Title;
        // Each link goes through CreateDownTask, and only the successful ones are counted.
        if (dm_.CreateDownTask(param, true, true)) {
            ++added;
        }
        // A dialog cancelled stops the rest of the drop.
        if (BatchCancelled()) {
            break;
        }
    }
    if (added > 0) {
        // Posted only when at least one download was added; LinksAdded is emitted either way, with
        // zero when none were.
        AppMessages().Post(WM_SHOW_PAGE, 1, 0);
    }
    emit LinksAdded(added);
}

} // namespace ravix::ui
