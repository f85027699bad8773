/*
 * Paints the progress cell: the item's usual background with its text removed, then a white framed
 * box filled from the left in green by the row's percent, with "n %" centred over it.
 */
#include "ui/ProgressDelegate.h"

#include "ui/TaskModels.h"
#include "ui/UiText.h"

#include <QPainter>
#include <algorithm>

namespace ravix::ui {

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // The text is cleared so the base paint draws only the background and selection, not the
    // cell's own text under the bar.
    background.text.clear();
    QStyledItemDelegate::paint(painter, background, QModelIndex());

    const int percent = std::clamp(index.data(kPercentRole).toInt(), 0, 100);
    const QRect frame = option.rect.adjusted(3, 3, -4, -4);
    painter->save();
    painter->setPen(BgrColor(kRowFontBgr));
    painter->setBrush(Qt::white);
    painter->drawRect(frame);
    QRect bar = frame.adjusted(1, 1, 0, 0);
    // The fill is a share of the inner width, truncated by integer division: with 150 px and 37 %,
    // 150 * 37 / 100 gives 55 px.
    bar.setWidth(bar.width() * percent / 100);
    painter->fillRect(bar, QColor(0x7C, 0xC5, 0x76));
    painter->setPen(BgrColor(kSelectedFontBgr));
    painter->drawText(frame, Qt::AlignCenter, QStringLiteral("%1 %").arg(percent));
    painter->restore();
}

} // namespace ravix::ui
