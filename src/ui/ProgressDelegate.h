#pragma once

// The progress column: a framed bar with "n %" over it.

#include <QStyledItemDelegate>

namespace ravix::ui {

class TProgressDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

} // namespace ravix::ui
