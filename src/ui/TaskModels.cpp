/*
 * Builds the main window's table models. The two live task lists copy each task's shown values
 * into plain rows while holding the engine's list lock, and they paint only from those copies.
 * Refresh takes a new snapshot and hands it to Replace, which swaps the row vector inside the
 * matching insert or remove notifications and then reports the rows that stayed as changed. The
 * history model reads finished downloads, finished uploads or the recycle bin from the database on
 * Reload, and it drops finished uploads whose files have gone. State and file-type icons are drawn
 * or looked up once and kept in function-local caches.
 */
#include "ui/TaskModels.h"

#include "engine/TaskManager.h"
#include "sources/FormatFunc.h"
#include "ui/UiText.h"
#include "upload/FtpUpTaskManager.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <filesystem>
#include <mutex>

namespace ravix::ui {

// Rows come back in the manager's order, and each holds only copied values plus the task's
// pointer.
std::vector<TDownRow> SnapshotDownTasks(TTaskManager& manager) {
    std::vector<TDownRow> rows;
    // The list lock keeps every listed task alive: the engine unlinks tasks under
    // it and frees them only after releasing it.
    const std::lock_guard listLock(manager.TaskListLock());
    // The count is read under the lock. A null task before the count is reached ends the walk
    // early, so fewer rows than the count can come back.
    const int count = manager.TaskCount();
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TDownTask* task = manager.GetTask(i);
        if (task == nullptr) {
            break;
        }
        // The parameters are copied into a local once, so the names, paths and size come from a
        // single read.
        const TDownTaskParam param = task->Param();
        TDownRow row;
        row.Task = task;
        row.DestFileName = param.DestFileName;
        row.TempFileName = param.TempFileName;
        row.SourceUrl = param.SourceUrl;
        // A task with no FileName is listed under the last part of its destination path, e.g.
        // "/data/a.iso" gives "a.iso".
        row.FileName = FileNamePart(param.FileName.empty() ? param.DestFileName : param.FileName);
        row.Size = param.FileSize;
        row.Done = task->DownloadedBytes();
        row.State = task->State();
        // Verify progress is read only while verifying; other states show 0.
        row.VerifyPercent = row.State == TTaskState::Verifying ? task->VerifyProgress() : 0;
        row.Speed = task->TotalSpeed();
        row.Sources = static_cast<std::int64_t>(task->ServerSourceCount() + task->PeerSourceCount());
        row.RemainSeconds = task->RemainSeconds();
        // A task that has never started shows zeros in the remaining-time column, whatever
        // RemainSeconds holds.
        row.Started = task->StartTick() != 0;
        // Only the fields the current state shows are read. The others keep their defaults (empty
        // text, zero attempts), which the hint and state texts treat as nothing to show.
        if (row.State == TTaskState::Failed) {
            row.FailReason = task->FailReason();
        } else if (row.State == TTaskState::Initializing) {
            row.ResolveAttempts = task->ResolveAttempts();
            row.LastResolveError = task->LastResolveError();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The walk is the same as for downloads, under the object ListLock returns, which lives until the
// function returns. Upload rows hold no task pointer at all.
std::vector<TUpRow> SnapshotUpTasks(TFTPUpFileManager& manager) {
    std::vector<TUpRow> rows;
    const auto listLock = manager.ListLock();
    const int count = manager.UpTaskCount();
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TFTPUpTask* task = manager.GetUpTask(i);
        if (task == nullptr) {
            break;
        }
        TUpRow row;
        row.LocalPath = task->LocalPath();
        row.ServerLabel = task->ServerLabel();
        row.Info = task->Info();
        row.Size = task->FileSize();
        row.Done = task->Uploaded();
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// State images drawn once: a coloured disc with the state's mark.
QIcon StateIcon(const QColor& colour, const QString& mark) {
    // The pixmap is a transparent 16-pixel square. The 13-pixel disc starts at 1.5, so its
    // antialiased outline stays inside the square.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is the fill colour darkened to 130%, which keeps light discs visible on a white
    // list.
    painter.setPen(colour.darker(130));
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setBold(true);
    painter.setFont(font);
    // The mark is centred on the whole square as white, bold, 10-pixel text.
    painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, mark);
    return QIcon(pixmap);
}

struct TStateBadge {
    QColor Colour;
    const char* Mark;
};

// Grows the cache until it reaches index and draws the icon the first time it is asked for. A null
// entry means it has not been drawn yet; later calls return the stored icon.
const QIcon& CachedIcon(std::vector<QIcon>& cache, std::size_t index, const TStateBadge& badge) {
    if (cache.size() <= index) {
        cache.resize(index + 1);
    }
    if (cache[index].isNull()) {
        cache[index] = StateIcon(badge.Colour, QString::fromUtf8(badge.Mark));
    }
    return cache[index];
}

} // namespace

// The state's underlying value picks one of the eight badges. A value past them gives a null icon
// instead of reading out of range.
QIcon DownStateIcon(TTaskState state) {
    static const std::array<TStateBadge, 8> kBadges = {{{QColor(0x90, 0x90, 0x90), "…"},
                                                        {QColor(0xC8, 0x9B, 0x2E), "‖"},
                                                        {QColor(0x3C, 0x8D, 0xD8), "~"},
                                                        {QColor(0x2E, 0xA0, 0x4B), "↓"},
                                                        {QColor(0x8E, 0x5C, 0xC8), "?"},
                                                        {QColor(0x7A, 0x7A, 0x7A), "■"},
                                                        {QColor(0x1F, 0x7A, 0x3A), "✓"},
                                                        {QColor(0xC8, 0x32, 0x32), "!"}}};
    // The cache is function-local, so each state's icon is drawn on first use and kept until exit.
    static std::vector<QIcon> cache;
    const auto index = static_cast<std::size_t>(state);
    return index < kBadges.size() ? CachedIcon(cache, index, kBadges[index]) : QIcon();
}

// There are six badges for upload states, picked by index in the same way.
QIcon UpStateIcon(TUpTaskState state) {
    static const std::array<TStateBadge, 6> kBadges = {{{QColor(0x90, 0x90, 0x90), "…"},
                                                        {QColor(0xC8, 0x9B, 0x2E), "‖"},
                                                        {QColor(0x3C, 0x8D, 0xD8), "~"},
                                                        {QColor(0x2E, 0xA0, 0x4B), "↑"},
                                                        {QColor(0x7A, 0x7A, 0x7A), "■"},
                                                        {QColor(0x1F, 0x7A, 0x3A), "✓"}}};
    static std::vector<QIcon> cache;
    const auto index = static_cast<std::size_t>(state);
    return index < kBadges.size() ? CachedIcon(cache, index, kBadges[index]) : QIcon();
}

// Icons are cached by the lower-cased last suffix, so "a.TXT" and "b.txt" share one entry and
// "x.tar.gz" is looked up under "gz". The first name seen with a suffix decides the icon for every
// later name with it.
QIcon FileTypeIcon(const std::string& fileName) {
    static QHash<QString, QIcon> cache;
    const QString suffix = QFileInfo(Q(fileName)).suffix().toLower();
    auto found = cache.find(suffix);
    if (found == cache.end()) {
        // The type is matched by name only, so the file need not exist. The icon is the theme's
        // icon for the type, else its generic icon, else the desktop's plain-file icon.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(Q(fileName), QMimeDatabase::MatchExtension);
        QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull()) {
            icon = QFileIconProvider().icon(QFileIconProvider::File);
        }
        found = cache.insert(suffix, icon);
    }
    return *found;
}

QString FileTypeName(const std::string& fileName) {
    // There is no cache here: each call builds a QMimeDatabase and looks the name up again.
    return QMimeDatabase().mimeTypeForFile(Q(fileName), QMimeDatabase::MatchExtension).comment();
}

// The table is flat: a valid parent has no columns.
int TSnapshotModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnTotal();
}

QVariant TSnapshotModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal display titles inside the column range are given; everything else is empty.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnTotal()) {
        return ColumnTitle(section);
    }
    return {};
}

template <typename TSwap>
void TSnapshotModel::Replace(int oldCount, int newCount, TSwap swap) {
    // Rows are added or removed only at the end, so existing row numbers keep their positions.
    // Going from 5 rows to 3 removes rows 3 and 4 around the swap; going from 3 to 5 inserts rows
    // 3 and 4.
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        // The swap must happen between begin and end, so views see the new count exactly when they
        // are told of it.
        swap();
        endInsertRows();
    } else if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        swap();
        endRemoveRows();
    } else {
        swap();
    }
    // The rows present both before and after (3 in both examples) are reported as one dataChanged
    // over every column, since any of their values may differ.
    const int stayed = std::min(oldCount, newCount);
    if (stayed > 0) {
        Q_EMIT dataChanged(index(0, 0), index(stayed - 1, ColumnTotal() - 1));
    }
    // Emitted on every refresh with the new row count, even when that count is 0.
    Q_EMIT refreshed(newCount);
}

TDownListModel::TDownListModel(TTaskManager& manager, QObject* parent)
    : TSnapshotModel(parent), manager_(manager) {}

void TDownListModel::Refresh() {
    Refresh(SnapshotDownTasks(manager_));
}

void TDownListModel::Refresh(std::vector<TDownRow> rows) {
    // After the swap the old rows sit in the parameter and are freed when this returns.
    Replace(static_cast<int>(rows_.size()), static_cast<int>(rows.size()), [&] { rows_.swap(rows); });
}

int TDownListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TDownListModel::ColumnTotal() const {
    return static_cast<int>(kDownColumns.size());
}

QString TDownListModel::ColumnTitle(int column) const {
    return QString::fromUtf8(kDownColumns[static_cast<std::size_t>(column)].Title);
}

// Returns null for any row outside the current snapshot; data() checks for that first.
const TDownRow* TDownListModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

QVariant TDownListModel::data(const QModelIndex& index, int role) const {
    const TDownRow* row = Row(index.row());
    if (row == nullptr) {
        return {};
    }
    const int column = index.column();
    // Column 0 carries only the state icon.
    if (role == Qt::DecorationRole && column == 0) {
        return DownStateIcon(row->State);
    }
    // The progress delegate reads the percent as an int from column 3, computed by the same
    // ShownPercent as the display text below.
    if (role == kPercentRole && column == 3) {
        return ShownPercent(row->Done, row->Size);
    }
    if (role == Qt::TextAlignmentRole) {
        // The file name column is left aligned; every other column is centred.
        return column == 1 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
    }
    if (role == Qt::ToolTipRole) {
        // The hint is empty unless the task failed or is retrying its connection. Column 1 shows
        // the destination path with the hint on a second line; other columns show only the hint,
        // or no tooltip.
        const QString hint =
            Q(DownRowHintText(row->State, row->ResolveAttempts, row->FailReason, row->LastResolveError));
        if (column == 1) {
            return hint.isEmpty() ? Q(row->DestFileName) : Q(row->DestFileName) + QStringLiteral("\n") + hint;
        }
        return hint.isEmpty() ? QVariant() : QVariant(hint);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (column) {
    case 1:
        return Q(row->FileName);
    case 2:
        return Q(FormatSize(row->Size));
    case 3:
        return QStringLiteral("%1 %").arg(ShownPercent(row->Done, row->Size));
    case 4:
        return Q(DownSpeedText(row->State, row->Speed));
    case 5:
        return Q(SourceCountText(row->Sources));
    case 6:
        // A task that never started shows zeros instead of whatever remaining time the engine
        // reports.
        return Q(row->Started ? FormatDuration(static_cast<std::int32_t>(row->RemainSeconds)) : "00:00:00");
    case 7:
        // A failed task shows only its first reason's head here; the whole chain is in the
        // tooltip.
        return Q(DownRowStateText(row->State, row->VerifyPercent, row->ResolveAttempts, row->FailReason));
    case 8:
        return Q(DoneTotalText(row->Done, row->Size));
    default:
        return {};
    }
}

TUpListModel::TUpListModel(TFTPUpFileManager& manager, QObject* parent)
    : TSnapshotModel(parent), manager_(manager) {}

void TUpListModel::Refresh() {
    // The refresh swaps rows as the download list does, but the snapshot is taken here.
    std::vector<TUpRow> rows = SnapshotUpTasks(manager_);
    Replace(static_cast<int>(rows_.size()), static_cast<int>(rows.size()), [&] { rows_.swap(rows); });
}

int TUpListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TUpListModel::ColumnTotal() const {
    return static_cast<int>(kUpColumns.size());
}

QString TUpListModel::ColumnTitle(int column) const {
    return QString::fromUtf8(kUpColumns[static_cast<std::size_t>(column)].Title);
}

const TUpRow* TUpListModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

QVariant TUpListModel::data(const QModelIndex& index, int role) const {
    const TUpRow* row = Row(index.row());
    if (row == nullptr) {
        return {};
    }
    const int column = index.column();
    if (role == Qt::DecorationRole && column == 0) {
        return UpStateIcon(row->Info.State);
    }
    if (role == kPercentRole && column == 3) {
        return ShownPercent(row->Done, row->Size);
    }
    if (role == Qt::TextAlignmentRole) {
        return column == 1 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    // Speed and remaining time are shown only while transferring; any other state shows fixed zero
    // texts.
    const bool transferring = row->Info.State == TUpTaskState::Transferring;
    switch (column) {
    case 1:
        return Q(FileNamePart(row->LocalPath));
    case 2:
        return Q(FormatSize(row->Size));
    case 3:
        return QStringLiteral("%1 %").arg(ShownPercent(row->Done, row->Size));
    case 4:
        return Q(transferring ? FormatSpeed(row->Info.CurSpeed) : std::string("0 KB/s"));
    case 5:
        return Q(transferring ? FormatDuration(static_cast<std::int32_t>(row->Info.Remaining)) : "00:00:00");
    case 6:
        // An error kind other than None replaces the state text.
        return Q(UpStateColumnText(row->Info));
    case 7:
        return Q(DoneTotalText(row->Done, row->Size));
    default:
        return {};
    }
}

THistoryModel::THistoryModel(TKind kind, TDBManager* history, QObject* parent)
    : QAbstractTableModel(parent), kind_(kind), history_(history) {}

void THistoryModel::Reload() {
    // Reload does a full reset, not the ranged update of the task lists. endResetModel runs
    // whether the read succeeds or throws.
    beginResetModel();
    // Without a database the lists keep what they held, and the reset still completes.
    if (history_ != nullptr) {
        try {
            switch (kind_) {
            case TKind::Downloads:
                // The list is assigned only after the query returns, so a throwing query leaves
                // the old rows.
                downloads_ = history_->QueryDownHistory();
                break;
            case TKind::Uploads: {
                // The query runs before uploads_ is cleared, so a throwing query leaves the old
                // rows listed.
                std::vector<TUpHistoryRow> rows = history_->QueryUpHistory();
                uploads_.clear();
                // A finished upload whose file is gone leaves the history.
                for (TUpHistoryRow& row : rows) {
                    std::error_code ec;
                    // With an error code, exists returns false instead of throwing when the check
                    // itself fails, so such a row is also deleted from the database.
                    if (std::filesystem::exists(row.FileName, ec)) {
                        uploads_.push_back(std::move(row));
                    } else {
                        history_->DeleteUpHistory(row.ID);
                    }
                }
                break;
            }
            case TKind::Recycled:
                recycled_ = history_->QueryRecycled();
                break;
            }
        } catch (const std::exception&) {
            // Any std::exception from the reads or deletes makes the database repair the table of
            // the list being loaded.
            history_->RepairTable(kind_ == TKind::Downloads ? kDownFileHisTable
                                  : kind_ == TKind::Uploads ? kUpFileHisTable
                                                            : kDelFileListTable);
        }
    }
    endResetModel();
}

int THistoryModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    switch (kind_) {
    case TKind::Downloads:
        return static_cast<int>(downloads_.size());
    case TKind::Uploads:
        return static_cast<int>(uploads_.size());
    case TKind::Recycled:
        return static_cast<int>(recycled_.size());
    }
    return 0;
}

int THistoryModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    // The recycle bin has its own column set; the two history kinds share the other.
    return static_cast<int>(kind_ == TKind::Recycled ? kRecycledColumns.size() : kHistoryColumns.size());
}

QVariant THistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The bounds use columnCount for the current kind, so the index fits whichever title table is
    // chosen below.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) {
        return {};
    }
    const auto column = static_cast<std::size_t>(section);
    return QString::fromUtf8(kind_ == TKind::Recycled ? kRecycledColumns[column].Title
                                                      : kHistoryColumns[column].Title);
}

// -1 marks a row outside the list currently loaded.
std::int64_t THistoryModel::RowId(int row) const {
    if (row < 0 || row >= rowCount()) {
        return -1;
    }
    const auto i = static_cast<std::size_t>(row);
    switch (kind_) {
    case TKind::Downloads:
        return downloads_[i].ID;
    case TKind::Uploads:
        return uploads_[i].ID;
    case TKind::Recycled:
        return recycled_[i].ID;
    }
    return -1;
}

// Recycle-bin rows give their destination path; a row out of range gives an empty string.
std::string THistoryModel::RowPath(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    const auto i = static_cast<std::size_t>(row);
    switch (kind_) {
    case TKind::Downloads:
        return downloads_[i].FileName;
    case TKind::Uploads:
        return uploads_[i].FileName;
    case TKind::Recycled:
        return recycled_[i].DestFileName;
    }
    return {};
}

QVariant THistoryModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    const auto i = static_cast<std::size_t>(row);
    // The path is computed for every role, since the icon, the tooltip and the name and path
    // columns all come from it.
    const std::string path = RowPath(row);
    if (role == Qt::DecorationRole && index.column() == 0) {
        // The icon comes from the path's extension, so a file that has gone still gets one.
        return FileTypeIcon(path);
    }
    if (role == Qt::ToolTipRole && index.column() == 0) {
        return Q(path);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    // Recycle-bin rows have six columns of their own, among them the temp file and the task's
    // finished state.
    if (kind_ == TKind::Recycled) {
        const TRecycledRow& r = recycled_[i];
        switch (index.column()) {
        case 0:
            return Q(FileNamePart(r.DestFileName));
        case 1:
            return Q(FormatSize(r.FileSize));
        case 2:
            return Q(r.DestFileName);
        case 3:
            return Q(HistoryTimeText(r.DelTime));
        case 4:
            return Q(r.TempFileName);
        case 5:
            // Source state 1 gives the finished-task text; any other value gives the unfinished
            // one.
            return Q(RecycledStateText(r.SrcFileState));
        default:
            return {};
        }
    }
    // Download and upload history share one column layout, so each field is picked by kind.
    const std::int64_t size = kind_ == TKind::Downloads ? downloads_[i].FileSize : uploads_[i].FileSize;
    const double finish = kind_ == TKind::Downloads ? downloads_[i].FinishTime : uploads_[i].FinishTime;
    const std::int64_t speed = kind_ == TKind::Downloads ? downloads_[i].AvgSpeed : uploads_[i].AvgSpeed;
    switch (index.column()) {
    case 0:
        return Q(FileNamePart(path));
    case 1:
        return Q(FormatSize(size));
    case 2:
        return Q(path);
    case 3:
        return Q(HistoryTimeText(finish));
    case 4:
        return Q(FormatSpeed(speed));
    default:
        return {};
    }
}

} // namespace ravix::ui
