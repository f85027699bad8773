#pragma once

// The texts, colours and column layouts the main window shows. Kept apart from
// the widgets so that the lists, the tests and the screenshots agree on them.

#include "engine/DownTaskClass.h"
#include "upload/FtpUpTaskClass.h"

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravix::ui {

// Colours are written 0x00BBGGRR where the program keeps them.
inline QColor BgrColor(std::uint32_t bgr) {
    return QColor::fromRgb(static_cast<int>(bgr & 0xFFU), static_cast<int>((bgr >> 8U) & 0xFFU),
                           static_cast<int>((bgr >> 16U) & 0xFFU));
}
inline constexpr std::uint32_t kSelectedFontBgr = 11163662; // also the window's font colour
inline constexpr std::uint32_t kSelectedBackBgr = 12906967;
inline constexpr std::uint32_t kRowFontBgr = 10452060;
inline constexpr std::uint32_t kOddRowBackBgr = 16249584;

inline const QString kMainTitle = QStringLiteral("Ravix - Nimbo网盘专用客户端");

// The navigation tree's nodes, by index.
enum class TPage : int {
    Root = 0,
    Downloading = 1,
    Uploading = 2,
    Finished = 3,
    DownHistory = 4,
    UpHistory = 5,
    Recycled = 6,
};
inline constexpr std::array<const char*, 7> kTreeNodeTexts = {
    "Ravix下载", "正在下载", "正在上传", "已完成任务", "下载完成", "上传完成", "垃圾箱"};

struct TColumn {
    const char* Title;
    int Width;
};
inline constexpr int kDefaultColumnWidth = 78;
inline constexpr std::array<TColumn, 9> kDownColumns = {{{"", 24},
                                                         {"文件名", 112},
                                                         {"大小", 78},
                                                         {"进度", 96},
                                                         {"速度", 78},
                                                         {"资源", 78},
                                                         {"剩余时间", 78},
                                                         {"状态", 79},
                                                         {"已下载/总大小", 100}}};
inline constexpr std::array<TColumn, 8> kUpColumns = {{{"", 24},
                                                       {"文件名", 140},
                                                       {"大小", 78},
                                                       {"进度", 80},
                                                       {"速度", 78},
                                                       {"剩余时间", 78},
                                                       {"状态", 114},
                                                       {"已上传/总大小", 100}}};
inline constexpr std::array<TColumn, 5> kHistoryColumns = {
    {{"文件名", 160}, {"大小", 78}, {"路径", 260}, {"完成时间", 132}, {"速度", 78}}};
inline constexpr std::array<TColumn, 6> kRecycledColumns = {
    {{"文件名", 160}, {"大小", 78}, {"路径", 220}, {"删除时间", 132}, {"临时文件", 220}, {"状态", 100}}};
inline constexpr std::array<TColumn, 5> kSourceColumns = {
    {{"文件名", 128}, {"下载速度", 128}, {"源信息", 260}, {"状态", 128}, {"下载大小", 128}}};

// The progress column: the rounded percentage of `done` over `size` (0 when the
// size is unknown), never 100 before the last byte and never above 100.
int ShownPercent(std::int64_t done, std::int64_t size);
// "校验[45%]" while verifying, else the state's name.
std::string DownStateText(TTaskState state, int verifyPercent);
// The engine's reason for a failure in the program's words (details after
// ": " are kept as given); unknown reasons are shown as they are.
std::string FailReasonText(std::string_view reason);
// The state column of a downloading row: "失败：<reason up to its details>"
// for a failed task, "连接中(第N次)" while the task's own address is being
// asked again and again, else as DownStateText.
std::string DownRowStateText(TTaskState state, int verifyPercent, std::int32_t resolveAttempts,
                             std::string_view failReason);
// The row's tooltip: why it failed, or how the connection goes; empty otherwise.
std::string DownRowHintText(TTaskState state, std::int32_t resolveAttempts, std::string_view failReason,
                            std::string_view lastResolveError);
// The speed of a downloading task, "0 KB/s" in any other state.
std::string DownSpeedText(TTaskState state, std::int64_t bytesPerSecond);
// "%s/%s": the done part never shown above the total.
std::string DoneTotalText(std::int64_t done, std::int64_t total);
std::string SourceCountText(std::int64_t count);
// A source's state (0..4) as the sources tab names it.
std::string SourceStateText(int state);
// The recycle bin's state column (SrcFileState).
std::string RecycledStateText(int srcFileState);
inline constexpr const char* kUnfinishedTaskText = "未完成的任务";
inline constexpr const char* kFinishedTaskText = "已完成的任务";
// "用户类型：内网用户" or "用户类型：外网用户" by the NAT type.
std::string UserTypeText(int natType);
// The upload list's state column: the error text when there is one.
std::string UpStateColumnText(const TUpTaskInfo& info);
// "yyyy-MM-dd HH:mm:ss"; empty for 0.
std::string HistoryTimeText(double dateTime);
// The file-name part of a path.
std::string FileNamePart(std::string_view path);
// "1.50 KB (1,536 字节)".
std::string SizeWithBytesText(std::int64_t bytes);

inline QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string S(const QString& text) {
    return text.toStdString();
}

} // namespace ravix::ui
