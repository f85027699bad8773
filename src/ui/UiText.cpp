/*
 * Turns engine values into the texts the lists and tooltips show: percentages, sizes, speeds,
 * times and task states. Failure reasons arrive as English phrases joined by ", and ", each
 * optionally followed by ": details". FailReasonText splits them, translates each head through a
 * fixed table and keeps the details as given. DownRowStateText shows only the first head, and
 * DownRowHintText shows the whole chain.
 */
#include "ui/UiText.h"

#include "platform/DateTime.h"
#include "sources/FormatFunc.h"
#include "sources/NimboDiskOrder.h"

#include <cmath>
#include <cstdio>

namespace ravix::ui {

// A size of zero or less gives 0. Anything between 99 and 100 percent is held at 99, e.g. 999 of
// 1000 bytes gives 99.9 and shows 99, not 100. Done above size shows 100. Below 99 the value
// rounds half away from zero, so 5 of 1000 bytes shows 1.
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

// Only the verifying state adds a bracketed percent after the state's text.
std::string DownStateText(TTaskState state, int verifyPercent) {
    std::string text = TaskStateText(state);
    if (state == TTaskState::Verifying) {
        text += "[" + std::to_string(verifyPercent) + "%]";
    }
    return text;
}

namespace {

constexpr std::string_view kReasonJoint = ", and ";
constexpr std::string_view kRefusedHead = "server refused the request (";
constexpr std::string_view kSilentTail = " (the service gave no answer)";

// One reason without joints.
std::string OneReasonText(std::string_view reason) {
    struct TWords {
        std::string_view Engine;
        const char* Shown;
    };
    static constexpr std::array<TWords, 10> kWords = {{
        {"cannot connect to the server", "无法连接到服务器"},
        {"cannot resolve the host name", "无法解析服务器的主机名"},
        {"cannot resolve the proxy's host name", "无法解析代理服务器的主机名"},
        {"not found on the server", "服务器上没有这个文件"},
        {"the server gave no file size", "服务器没有给出文件大小"},
        {"the server gave no answer", "服务器没有应答"},
        {kNoPeerHasFileText, "没有用户拥有这个文件"},
        {kNoSourceText, "没有服务器地址，也没有可以寻找用户的服务"},
        {kNoWebApiAddressText, "没有设置网页接口地址"},
        {kUserNotLoginText, "需要登录"},
    }};
    std::string tail;
    if (reason.ends_with(kSilentTail)) {
        reason.remove_suffix(kSilentTail.size());
        tail = "（服务没有应答）";
    }
    for (const TWords& words : kWords) {
        if (reason == words.Engine) {
            return words.Shown + tail;
        }
    }
    // For example, "server refused the request (403)" keeps "403" between full-width brackets.
    if (reason.starts_with(kRefusedHead) && reason.ends_with(")")) {
        const std::string_view inner =
            reason.substr(kRefusedHead.size(), reason.size() - kRefusedHead.size() - 1);
        return "服务器拒绝了请求（" + std::string(inner) + "）" + tail;
    }
    return std::string(reason) + tail;
}

// The reason up to its details ("head: details").
std::string_view ReasonHead(std::string_view reason) {
    // Only the first ": " splits, so later colons stay in the details.
    const std::size_t colon = reason.find(": ");
    return colon == std::string_view::npos ? reason : reason.substr(0, colon);
}

} // namespace

// Each ", and "-separated part gives its translated head plus, if it had details, a full-width
// colon and those details untranslated. For example, "cannot connect to the server: timed out, and
// the server gave no answer" gives both heads translated and joined, with "：timed out" after the
// first.
std::string FailReasonText(std::string_view reason) {
    std::string text;
    while (!reason.empty()) {
        const std::size_t joint = reason.find(kReasonJoint);
        const std::string_view part = reason.substr(0, joint);
        const std::string_view head = ReasonHead(part);
        if (!text.empty()) {
            text += "，并且";
        }
        text += OneReasonText(head);
        if (head.size() < part.size()) {
            // Adding 2 skips the ": " that ReasonHead stopped at.
            text += "：" + std::string(part.substr(head.size() + 2));
        }
        if (joint == std::string_view::npos) {
            break;
        }
        reason.remove_prefix(joint + kReasonJoint.size());
    }
    return text;
}

std::string DownRowStateText(TTaskState state, int verifyPercent, std::int32_t resolveAttempts,
                             std::string_view failReason) {
    // The column shows only the first reason's head; its details and any later reasons are left to
    // the tooltip.
    if (state == TTaskState::Failed && !failReason.empty()) {
        const std::size_t joint = failReason.find(kReasonJoint);
        return std::string(TaskStateText(state)) + "：" +
               OneReasonText(ReasonHead(failReason.substr(0, joint)));
    }
    // The attempt count is shown only while initializing and only after at least one attempt.
    if (state == TTaskState::Initializing && resolveAttempts > 0) {
        return "连接中(第" + std::to_string(resolveAttempts) + "次)";
    }
    return DownStateText(state, verifyPercent);
}

std::string DownRowHintText(TTaskState state, std::int32_t resolveAttempts, std::string_view failReason,
                            std::string_view lastResolveError) {
    // A failure with no reason still gets a hint, with a fixed unknown-reason text.
    if (state == TTaskState::Failed) {
        return "下载失败：" + (failReason.empty() ? std::string("原因不明") : FailReasonText(failReason));
    }
    if (state != TTaskState::Initializing || resolveAttempts <= 0) {
        return {};
    }
    std::string text = "正在第" + std::to_string(resolveAttempts) + "次连接服务器";
    if (!lastResolveError.empty()) {
        text += "，上次：" + FailReasonText(lastResolveError);
    }
    return text;
}

std::string DownSpeedText(TTaskState state, std::int64_t bytesPerSecond) {
    return state == TTaskState::Downloading ? FormatSpeed(bytesPerSecond) : std::string("0 KB/s");
}

std::string DoneTotalText(std::int64_t done, std::int64_t total) {
    // done is capped at total, so an overrun shows as the whole size and never more.
    return FormatSize(done > total ? total : done) + "/" + FormatSize(total);
}

std::string SourceCountText(std::int64_t count) {
    return "共 " + std::to_string(count) + " 源";
}

std::string SourceStateText(int state) {
    static constexpr std::array<const char*, 5> kTexts = {"连接", "连接", "就绪", "传输", "等待"};
    // A state outside the five known values gives an empty text.
    return state >= 0 && state < static_cast<int>(kTexts.size()) ? kTexts[static_cast<std::size_t>(state)]
                                                                 : "";
}

std::string RecycledStateText(int srcFileState) {
    return srcFileState == 1 ? kFinishedTaskText : kUnfinishedTaskText;
}

std::string UserTypeText(int natType) {
    // natType 0 and 4 give one text; every other value gives the other.
    return natType != 0 && natType != 4 ? "用户类型：内网用户" : "用户类型：外网用户";
}

std::string UpStateColumnText(const TUpTaskInfo& info) {
    if (info.ErrorKind != TUpErrorKind::None) {
        return info.ErrorText.empty() ? UpErrorKindText(info.ErrorKind) : info.ErrorText;
    }
    return UpTaskStateText(info.State);
}

std::string HistoryTimeText(double dateTime) {
    // A zero time gives an empty cell instead of a decoded date.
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
    // Only '/' separates parts; a path with no slash is returned whole.
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SizeWithBytesText(std::int64_t bytes) {
    std::string digits = std::to_string(bytes < 0 ? -bytes : bytes);
    // Commas go in from the right every three digits, so 1234567 gives "1,234,567". The sign is
    // then put back in front of the digits.
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return FormatSize(bytes) + " (" + (bytes < 0 ? "-" : "") + digits + " 字节)";
}

} // namespace ravix::ui
