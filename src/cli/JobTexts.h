#pragma once

// The words ravix-get prints for what happened to a job: why a download or an
// upload failed, and a file name as one safe line.

#include "upload/FtpUpTaskManager.h"

#include <string>
#include <string_view>

namespace ravix::cli {

inline constexpr const char* kNoWebApiAddressLine =
    "no web-API address is set, and pick codes are looked up there: give one with --api URL";

// "what for 300 s": a task that received nothing for the stall limit.
std::string StallText(std::string_view what);
// The engine's reason for a failed download, as a line for the user.
std::string EngineReasonText(const std::string& reason);
// An upload's refusal or error, as a line for the user.
std::string UploadReasonText(TUpErrorKind kind, const std::string& text);
// A file name as one line of text: control bytes and backslashes escaped.
std::string EscapedName(std::string_view name);

} // namespace ravix::cli
