#pragma once

// The batch dialog: every link of a web page, filtered by type, keyword and
// selection; the chosen ones are added one by one, each through the
// new-download dialog until the user keeps the same settings for the rest.

#include <QDialog>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QTreeWidget;

namespace ravix {
class TDM;
}

namespace ravix::ui {

// Whether `url` is a complete address as the batch takes it.
bool IsBatchAddress(const std::string& url);

struct TBatchEnv {
    // "是否使用相同配置？" after a task was added; true for "确定". Unset: a box asks.
    std::function<bool()> AskSameSettings;
};

class TNewTaskAllForm final : public QDialog {
    Q_OBJECT
public:
    // `links`: the page address, then link address and link text alternately.
    TNewTaskAllForm(TDM& dm, QStringList links, TBatchEnv env = {}, QWidget* parent = nullptr);

    // 0 全部, 1 图片, 2 音频, 3 视频, 4 自定义.
    void ChooseGroup(int group);
    void SetExtensionChecked(const QString& extension, bool checked);
    void SetKeyword(const QString& keyword);
    void SelectAll();
    void InvertSelection();
    void CheckHighlighted();
    // The "下载" button: adds the ticked rows; returns the number of tasks added.
    int Download();
    [[nodiscard]] int CheckedCount() const;

private:
    void Fill();
    void FillExtensions();
    void RowsChanged();

    TDM& dm_;
    QStringList links_;
    TBatchEnv env_;
    std::string added_; // addresses listed, each followed by ';'
    QButtonGroup* groups_ = nullptr;
    QListWidget* lvExt_ = nullptr;
    QLineEdit* edtFilter_ = nullptr;
    QTreeWidget* lvFile_ = nullptr;
    QLabel* lblTotal_ = nullptr;
    bool updating_ = false;
};

// Shows the batch dialog for a page's links; true when it closed with OK.
bool ShowBatchDialog(TDM& dm, const QStringList& links, QWidget* parent);

} // namespace ravix::ui
