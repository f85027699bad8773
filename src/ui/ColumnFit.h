#pragma once

// Column widths that follow the font, and the check that a list shows its
// texts whole. A column's width is the largest of its design width, its
// title and the widest text its format can produce; columns of free text
// (names, paths) also grow to the longest text they hold, up to a cap.

#include "ui/UiText.h"

#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <span>
#include <vector>

class QTableView;

namespace ravix::ui {

struct TColumnFit {
    TColumn Column;
    // The widest texts the column's format can produce.
    QStringList Samples;
    // Free text: the column also grows to its longest cell (up to kMaxFittedWidth).
    bool FitsContent = false;
};

inline constexpr int kMaxFittedWidth = 420;

// The layouts of the lists, with their samples.
std::vector<TColumnFit> DownColumnFits();
std::vector<TColumnFit> UpColumnFits();
std::vector<TColumnFit> HistoryColumnFits();
std::vector<TColumnFit> RecycledColumnFits();
std::vector<TColumnFit> SourceColumnFits();

// The width a cell of `view`'s column needs to show `text` whole (with the
// column's icon, when `withIcon`).
int CellWidthFor(const QTableView& view, const QString& text, bool withIcon);
// The width the column needs by its design, title and samples.
int FittedWidth(const QTableView& view, const TColumnFit& fit, bool withIcon);
// Widens every column to its fitted width, and the free-text columns to their
// longest cell (never narrowing one the user made wider).
void FitColumns(QTableView& view, std::span<const TColumnFit> fits);
// The cells shown in `view`'s viewport whose text does not fit their cell, as
// "row,column: text" (the progress column included).
QStringList ElidedVisibleCells(const QTableView& view);

} // namespace ravix::ui
