#include "ui/UiText.h"

#include "platform/DateTime.h"
#include "sources/FormatFunc.h"

#include <cmath>
#include <cstdio>

namespace ravix::ui {

int ShownPercent(std::int64_t done, std::int64_t size) {
    if (size <= 0) {
        return 0;
    }
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(size);
    // Rounding alone would show a file that lacks its last bytes as done.
    if (percent > 99.0 && percent < 100.0) {
        return 99;
    }
    if (percent >= 100.0) {
        return 100;
    }
    return static_cast<int>(std::lround(percent));
}

std::string DownStateText(TTaskState state, int verifyPercent) {
    std::string text = TaskStateText(state);
    if (state == TTaskState::Verifying) {
        text += "[" + std::to_string(verifyPercent) + "%]";
    }
    return text;
}

std::string DownSpeedText(TTaskState state, std::int64_t bytesPerSecond) {
    return state == TTaskState::Downloading ? FormatSpeed(bytesPerSecond) : std::string("0 KB/s");
}

std::string DoneTotalText(std::int64_t done, std::int64_t total) {
    return FormatSize(done > total ? total : done) + "/" + FormatSize(total);
}

std::string SourceCountText(std::int64_t count) {
    return "共 " + std::to_string(count) + " 源";
}

std::string SourceStateText(int state) {
    static constexpr std::array<const char*, 5> kTexts = {"连接", "连接", "就绪", "传输", "等待"};
    return state >= 0 && state < static_cast<int>(kTexts.size()) ? kTexts[static_cast<std::size_t>(state)]
                                                                 : "";
}

std::string RecycledStateText(int srcFileState) {
    return srcFileState == 1 ? kFinishedTaskText : kUnfinishedTaskText;
}

std::string UserTypeText(int natType) {
    return natType != 0 && natType != 4 ? "用户类型：内网用户" : "用户类型：外网用户";
}

std::string UpStateColumnText(const TUpTaskInfo& info) {
    if (info.ErrorKind != TUpErrorKind::None) {
        return info.ErrorText.empty() ? UpErrorKindText(info.ErrorKind) : info.ErrorText;
    }
    return UpTaskStateText(info.State);
}

std::string HistoryTimeText(double dateTime) {
    if (dateTime == 0.0) {
        return {};
    }
    const TDateTimeParts parts = DecodeDateTime(dateTime);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.Year, parts.Month, parts.Day,
                  parts.Hour, parts.Minute, parts.Second);
    return text;
}

std::string FileNamePart(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SizeWithBytesText(std::int64_t bytes) {
    std::string digits = std::to_string(bytes < 0 ? -bytes : bytes);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return FormatSize(bytes) + " (" + (bytes < 0 ? "-" : "") + digits + " 字节)";
}

} // namespace ravix::ui
