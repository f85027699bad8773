#include "ui/ClipboardWatch.h"

#include "app/SystemOptionUnit.h"
#include "core/AsciiText.h"
#include "engine/TaskManager.h"
#include "sources/RegexFunc.h"
#include "sources/ResolveUrlClass.h"

#include <algorithm>
#include <cctype>

namespace ravix::ui {

namespace {

constexpr std::string_view kFileLinkPattern = R"(ravix://\|file\|[^|]*\|\d+\|\w{40}\|/)";
constexpr std::string_view kAddressPattern = R"((\S)*://(\S)*(:\d+)?/(\W)??(\S)*)";

bool WholeMatch(std::string_view text, std::string_view pattern, bool ignoreCase) {
    std::string match;
    return RegexFirstMatch(text, pattern, ignoreCase, match) && match == text;
}

} // namespace

std::string Trimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return c <= ' '; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> TakeClipboardText(std::string_view copied, std::string& seen,
                                             TTaskManager& tasks) {
    const std::string text = Trimmed(copied);
    if (text.empty() || seen.find(text + ";") != std::string::npos) {
        return std::nullopt;
    }
    if (!TSystemParam::IsDownloadUrl(text) && !WholeMatch(text, PickCodeExpression(), false) &&
        !WholeMatch(text, kFileLinkPattern, true)) {
        return std::nullopt;
    }
    seen.insert(0, text + ";");
    std::string url;
    if (!RegexFirstMatch(text, kAddressPattern, true, url) || url.empty()) {
        url = text;
    }
    url = Trimmed(url);
    if (url.empty() || tasks.FindTaskByUrl(url) >= 0) {
        return std::nullopt;
    }
    return url;
}

std::optional<std::string> HandedOverLink(std::string_view text) {
    const std::string trimmed = Trimmed(text);
    const std::string lower = LowerAsciiText(trimmed);
    if (lower.find("ravix://") != std::string::npos || lower.starts_with("http://") ||
        lower.starts_with("https://") || lower.starts_with("ftp://")) {
        return trimmed;
    }
    return std::nullopt;
}

} // namespace ravix::ui
