/*
 * Turns the engine's and the upload manager's failure reasons into English lines for the user, and
 * escapes file names so each prints on a single line. EngineReasonText matches the engine's reason
 * strings exactly: it first splits off the details after ": " for the two reasons that carry them,
 * and otherwise falls back to the raw text. UploadReasonText gives a fixed line for upload error
 * kinds with a known remedy and otherwise prefers the server's own text.
 */
#include "cli/JobTexts.h"

#include "cli/RavixGetApp.h"

namespace ravix::cli {

// duration_cast truncates, so any fraction of a second in kStallLimit is dropped from the number
// shown.
std::string StallText(std::string_view what) {
    return std::string(what) + " for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) + " s";
}

std::string EngineReasonText(const std::string& reason) {
    // A reason with details: the engine's text, ": ", what and why.
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos) {
        const std::string head = reason.substr(0, colon);
        if (head == kCreateTempFailedText) {
            // The head is translated by recursing into the exact-match branch below, and the
            // details are appended after a space.
            return EngineReasonText(head) + " " + reason.substr(colon + 2);
        }
        if (head == kNoRoomForFileText) {
            // "SIZE > FREE", in bytes.
            const std::string sizes = reason.substr(colon + 2);
            const std::size_t gt = sizes.find(" > ");
            if (gt != std::string::npos) {
                return "the file (" + FormatSize(std::atoll(sizes.c_str())) +
                       ") is larger than the free space of its folder (" +
                       FormatSize(std::atoll(sizes.c_str() + gt + 3)) + ")";
            }
        }
    }
    if (reason == kSourceChangedText) {
        return "the file on the server changed since the download began; --restart downloads it again";
    }
    if (reason == "磁盘空间不足") {
        return "no space left on the target disk";
    }
    if (reason == "写入文件失败") {
        return "cannot write the file";
    }
    if (reason == "无法创建临时文件") {
        return "cannot create the temporary file";
    }
    if (reason == "文件校验失败") {
        return "verification failed";
    }
    if (reason == "无法移动文件到目标位置") {
        return "cannot move the finished file to its target";
    }
    if (reason == kNoWebApiAddressText) {
        return kNoWebApiAddressLine;
    }
    if (reason == kUserNotLoginText) {
        return "the web API wants a log-in for this pick code";
    }
    // Unknown reasons pass through unchanged; only an empty one becomes "failed".
    return reason.empty() ? "failed" : reason;
}

std::string UploadReasonText(TUpErrorKind kind, const std::string& text) {
    switch (kind) {
    case TUpErrorKind::TooManyConnections:
        return "the upload server has no free connection; try again later";
    case TUpErrorKind::UploadDirFull:
        return "the upload folder on the server is full";
    case TUpErrorKind::ServerClosed:
        return "the upload server closed the connection (maintenance?); try again later";
    case TUpErrorKind::LocalFileChanged:
        return "the file changed while it was uploaded; the same command uploads it again";
    case TUpErrorKind::DifferentRemoteFile:
        return "a different file of that name is already on the server; --restart replaces it";
    default:
        break;
    }
    // Kinds with no fixed line use the server's text when there is any, then the kind's own name;
    // None with no text is reported as stopped rather than refused.
    if (!text.empty()) {
        return text;
    }
    return kind == TUpErrorKind::None ? std::string("stopped") : UpErrorKindText(kind);
}

std::string EscapedName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr std::string_view kHex = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4U];
            out += kHex[byte & 0xFU];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace ravix::cli
