#pragma once

// The main window's lists as table models. The task lists are read from the
// task manager and the upload manager once per refresh, as a snapshot taken
// under their list locks: a task the engine removes meanwhile is never touched
// by a paint, and painting never holds an engine lock. Each refresh changes the
// row count at the end only and reports one ranged dataChanged, so the
// selection (by row, as in a virtual list) stays where it was.

#include "app/DBManagerUnit.h"
#include "engine/DownTaskClass.h"
#include "upload/FtpUpTaskClass.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <cstdint>
#include <string>
#include <vector>

namespace ravix {
class TTaskManager;
class TFTPUpFileManager;
} // namespace ravix

namespace ravix::ui {

// The progress column's percentage (an int) for the progress delegate.
inline constexpr int kPercentRole = Qt::UserRole + 1;

// One downloading row as last read. `Task` names the task and is only ever
// compared, never followed, outside the task list lock.
struct TDownRow {
    const TDownTask* Task = nullptr;
    std::string DestFileName;
    std::string TempFileName;
    std::string SourceUrl;
    std::string FileName;
    std::int64_t Size = 0;
    std::int64_t Done = 0;
    TTaskState State = TTaskState::Initializing;
    int VerifyPercent = 0;
    std::int64_t Speed = 0;
    std::int64_t Sources = 0;
    std::int64_t RemainSeconds = 0;
    bool Started = false;
    // Why the task failed, and the tries at its own address with the last one's fault.
    std::string FailReason;
    std::int32_t ResolveAttempts = 0;
    std::string LastResolveError;
};

std::vector<TDownRow> SnapshotDownTasks(TTaskManager& manager);

struct TUpRow {
    std::string LocalPath;
    std::string ServerLabel;
    TUpTaskInfo Info;
    std::int64_t Size = 0;
    std::int64_t Done = 0;
};

std::vector<TUpRow> SnapshotUpTasks(TFTPUpFileManager& manager);

QIcon DownStateIcon(TTaskState state);
QIcon UpStateIcon(TUpTaskState state);
// The desktop's icon for a file of this name (by its extension; it need not exist).
QIcon FileTypeIcon(const std::string& fileName);
// The desktop's name for the file's type.
QString FileTypeName(const std::string& fileName);

// Shared by the lists: row count changes at the end, then one dataChanged.
class TSnapshotModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Emitted with the first and last changed rows of each refresh (tests count them).
    Q_SIGNAL void refreshed(int rowCount);

protected:
    virtual int ColumnTotal() const = 0;
    virtual QString ColumnTitle(int column) const = 0;
    // Brings the row count from `oldCount` to `newCount` around `swap`, then
    // reports the rows that stayed as changed.
    template <typename TSwap>
    void Replace(int oldCount, int newCount, TSwap swap);
};

class TDownListModel final : public TSnapshotModel {
    Q_OBJECT
public:
    explicit TDownListModel(TTaskManager& manager, QObject* parent = nullptr);
    void Refresh();
    // Shows these rows in place of the last ones.
    void Refresh(std::vector<TDownRow> rows);
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] const TDownRow* Row(int row) const;
    [[nodiscard]] const std::vector<TDownRow>& Rows() const { return rows_; }

protected:
    int ColumnTotal() const override;
    QString ColumnTitle(int column) const override;

private:
    TTaskManager& manager_;
    std::vector<TDownRow> rows_;
};

class TUpListModel final : public TSnapshotModel {
    Q_OBJECT
public:
    explicit TUpListModel(TFTPUpFileManager& manager, QObject* parent = nullptr);
    void Refresh();
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] const TUpRow* Row(int row) const;

protected:
    int ColumnTotal() const override;
    QString ColumnTitle(int column) const override;

private:
    TFTPUpFileManager& manager_;
    std::vector<TUpRow> rows_;
};

// The finished downloads, finished uploads or the recycle bin, newest first.
class THistoryModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum class TKind { Downloads, Uploads, Recycled };
    THistoryModel(TKind kind, TDBManager* history, QObject* parent = nullptr);
    // Reads the table again. A read that fails keeps what was listed before it
    // and asks the database to repair the table.
    void Reload();
    [[nodiscard]] TKind Kind() const { return kind_; }
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] std::int64_t RowId(int row) const;
    // Column "路径" of the row.
    [[nodiscard]] std::string RowPath(int row) const;
    [[nodiscard]] const std::vector<TDownHistoryRow>& Downloads() const { return downloads_; }
    [[nodiscard]] const std::vector<TUpHistoryRow>& Uploads() const { return uploads_; }
    [[nodiscard]] const std::vector<TRecycledRow>& Recycled() const { return recycled_; }

private:
    TKind kind_;
    TDBManager* history_;
    std::vector<TDownHistoryRow> downloads_;
    std::vector<TUpHistoryRow> uploads_;
    std::vector<TRecycledRow> recycled_;
};

} // namespace ravix::ui
