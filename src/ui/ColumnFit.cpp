/*
 * Computes column widths for the program's table views from the current font and style, and lists
 * the cells whose text would be cut off. Each list has a factory that pairs its columns with
 * sample texts. FitColumns takes such a list, measures each column's title through the header
 * style and each sample through CellWidthFor. For free-text columns it also measures up to 1000
 * model rows. Widths only grow. ElidedVisibleCells rebuilds the style's cell layout to check the
 * result, using the same margin rule as TextMargin.
 */
#include "ui/ColumnFit.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <algorithm>

namespace ravix::ui {

namespace {

// The widest texts of the formats the lists use.
const QString kSizeSample = QStringLiteral("1023.99 Byte");
const QString kSpeedSample = QStringLiteral("99999.9 KB/s");
const QString kDurationSample = QStringLiteral("99:59:59");
const QString kTimeSample = QStringLiteral("2026-12-14 11:11:11");
const QString kDoneTotalSample = QStringLiteral("1023.99 Byte/1023.99 Byte");

// Samples and content default to none, so Fit(c[0]) keeps a column at the larger of its design
// width and its title.
TColumnFit Fit(const TColumn& column, QStringList samples = {}, bool content = false) {
    return TColumnFit{column, std::move(samples), content};
}

// The text margin the style leaves on each side of a cell's text.
int TextMargin(const QTableView& view) {
    // Initialising from the view gives the metric the view's own style state, so the margin
    // matches the one its cells are painted with.
    QStyleOptionViewItem option;
    option.initFrom(&view);
    const QStyle* style = view.style();
    return style->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, &view) + 1;
}

// Only the first 8 rows are probed, so a column whose icons start further down is measured without
// room for an icon. An empty model reports no icon.
bool HasIcon(const QTableView& view, int column) {
    const QAbstractItemModel* model = view.model();
    for (int row = 0, rows = std::min(model->rowCount(), 8); row < rows; ++row) {
        if (model->data(model->index(row, column), Qt::DecorationRole).isValid()) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each factory indexes its column table directly, so that table must have at least as many entries
// as the factory uses.
std::vector<TColumnFit> DownColumnFits() {
    const auto& c = kDownColumns;
    return {Fit(c[0]),
            Fit(c[1], {}, true),
            Fit(c[2], {kSizeSample}),
            Fit(c[3], {QStringLiteral("100 %")}),
            Fit(c[4], {kSpeedSample}),
            Fit(c[5], {QStringLiteral("共 999 源")}),
            Fit(c[6], {kDurationSample}),
            Fit(c[7], {QStringLiteral("校验[100%]"), QStringLiteral("连接中(第99次)"),
                       QStringLiteral("失败：无法连接到服务器"), QStringLiteral("失败：无法创建临时文件")}),
            Fit(c[8], {kDoneTotalSample})};
}

std::vector<TColumnFit> UpColumnFits() {
    const auto& c = kUpColumns;
    return {Fit(c[0]),
            Fit(c[1], {}, true),
            Fit(c[2], {kSizeSample}),
            Fit(c[3], {QStringLiteral("100 %")}),
            Fit(c[4], {kSpeedSample}),
            Fit(c[5], {kDurationSample}),
            Fit(c[6], {}, true),
            Fit(c[7], {kDoneTotalSample})};
}

std::vector<TColumnFit> HistoryColumnFits() {
    const auto& c = kHistoryColumns;
    return {Fit(c[0], {}, true), Fit(c[1], {kSizeSample}), Fit(c[2], {}, true), Fit(c[3], {kTimeSample}),
            Fit(c[4], {kSpeedSample})};
}

std::vector<TColumnFit> RecycledColumnFits() {
    const auto& c = kRecycledColumns;
    return {Fit(c[0], {}, true),
            Fit(c[1], {kSizeSample}),
            Fit(c[2], {}, true),
            Fit(c[3], {kTimeSample}),
            Fit(c[4], {}, true),
            Fit(c[5], {QString::fromUtf8(kUnfinishedTaskText), QString::fromUtf8(kFinishedTaskText)})};
}

std::vector<TColumnFit> SourceColumnFits() {
    const auto& c = kSourceColumns;
    return {Fit(c[0], {}, true), Fit(c[1], {kSpeedSample}), Fit(c[2], {}, true),
            Fit(c[3], {QStringLiteral("连接")}), Fit(c[4], {kSizeSample})};
}

// The text width plus a margin on each side. For example, text 100 pixels wide with a 3-pixel
// margin gives 106, then 108 with the final 2 when there is no icon.
int CellWidthFor(const QTableView& view, const QString& text, bool withIcon) {
    const QFontMetrics metrics(view.font());
    int width = metrics.horizontalAdvance(text) + 2 * TextMargin(view);
    if (withIcon) {
        // The icon and the gap the style puts after it.
        width += view.iconSize().isValid() ? view.iconSize().width() : 16;
        width += 2 * TextMargin(view);
    }
    // The grid line and rounding.
    return width + 2;
}

// Starts from the design width, so a column never comes out narrower than designed. The title is
// then measured by the header style, which includes the section margins the style adds.
int FittedWidth(const QTableView& view, const TColumnFit& fit, bool withIcon) {
    int width = fit.Column.Width;
    // The title with the header's own margins.
    const QHeaderView* header = view.horizontalHeader();
    QStyleOptionHeader option;
    option.initFrom(header);
    option.text = QString::fromUtf8(fit.Column.Title);
    option.fontMetrics = QFontMetrics(header->font());
    const QSize title = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    width = std::max(width, title.width());
    for (const QString& sample : fit.Samples) {
        width = std::max(width, CellWidthFor(view, sample, withIcon));
    }
    return width;
}

void FitColumns(QTableView& view, std::span<const TColumnFit> fits) {
    const QAbstractItemModel* model = view.model();
    // Columns beyond either the model or the fit list are left alone, so the fit list may be
    // shorter than the model.
    const int columns = std::min(model->columnCount(), static_cast<int>(fits.size()));
    for (int column = 0; column < columns; ++column) {
        const TColumnFit& fit = fits[static_cast<std::size_t>(column)];
        const bool icon = HasIcon(view, column);
        int width = FittedWidth(view, fit, icon);
        if (fit.FitsContent) {
            int longest = 0;
            // At most 1000 rows are measured, which bounds the cost on a long list. Rows past that
            // never widen the column.
            for (int row = 0, rows = std::min(model->rowCount(), 1000); row < rows; ++row) {
                longest = std::max(
                    longest, CellWidthFor(view, model->data(model->index(row, column)).toString(), icon));
            }
            // Only the content width is capped. With a longest cell of 600 and a fitted width of
            // 90, the column gets 420. A fitted width above 420, from a long title or sample,
            // still wins.
            width = std::max(width, std::min(longest, kMaxFittedWidth));
        }
        // Widening only: a column already wider, such as one the user dragged, keeps its width.
        if (view.columnWidth(column) < width) {
            view.setColumnWidth(column, width);
        }
    }
}

QStringList ElidedVisibleCells(const QTableView& view) {
    QStringList elided;
    const QAbstractItemModel* model = view.model();
    const QRect shown = view.viewport()->rect();
    const QFontMetrics metrics(view.font());
    const QStyle* style = view.style();
    // Every row and column is visited and filtered by visibility afterwards, so the cost grows
    // with the whole model rather than the viewport.
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < model->columnCount(); ++column) {
            const QModelIndex index = model->index(row, column);
            const QRect cell = view.visualRect(index);
            if (view.isColumnHidden(column) || !cell.intersects(shown)) {
                continue;
            }
            const QString text = model->data(index, Qt::DisplayRole).toString();
            if (text.isEmpty()) {
                continue;
            }
            // The text's room as the style lays the cell out when it paints it.
            QStyleOptionViewItem option;
            option.initFrom(view.viewport());
            option.rect = cell;
            option.font = view.font();
            option.fontMetrics = metrics;
            option.text = text;
            option.features = QStyleOptionViewItem::HasDisplay;
            option.textElideMode = view.textElideMode();
            if (const QVariant icon = model->data(index, Qt::DecorationRole); icon.isValid()) {
                option.features |= QStyleOptionViewItem::HasDecoration;
                option.icon = icon.value<QIcon>();
                option.decorationSize = view.iconSize().isValid() ? view.iconSize() : QSize(16, 16);
            }
            // The style's text rectangle for a plain cell, which already leaves room for the icon
            // when the cell has one.
            QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &option, &view);
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, &view) + 1;
            // A column with its own delegate is measured as a progress bar inset by 3 pixels at
            // the top left and 4 at the bottom right, instead of by the style's text rectangle.
            if (view.itemDelegateForColumn(column) != nullptr) {
                // The progress bar's frame, which its text is drawn in.
                room = cell.adjusted(3, 3, -4, -4).adjusted(margin, 0, -margin, 0);
            } else {
                room.adjust(margin, 0, -margin, 0);
            }
            // A cell is reported when right-eliding its text to the room's width changes the text.
            if (metrics.elidedText(text, Qt::ElideRight, room.width()) != text) {
                elided << QStringLiteral("%1,%2: %3").arg(row).arg(column).arg(text);
            }
        }
    }
    return elided;
}

} // namespace ravix::ui
