#include "app/CreateDownTask.h"

#include "app/DBManagerUnit.h"
#include "core/AsciiText.h"
#include "core/SHA1.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "sources/FileNameRules.h"
#include "sources/UrlFunc.h"
#include "sources/UrlLinkClass.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

namespace ravix {
namespace {

// The name part of a path: what follows the last '/'. "." and ".." name folders.
std::string NamePart(std::string_view path) {
    // A path ending in '/' gives an empty name; "dl/x.iso" gives "x.iso".
    const std::size_t slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name == "." || name == "..") {
        return {};
    }
    return name;
}

bool HasFolderPart(std::string_view path) {
    return path.find('/') != std::string_view::npos;
}

// Only the first "%s" is replaced: "A%sB" with "x" gives "AxB". A pattern without it comes back
// unchanged.
std::string ReplacePercent(std::string_view pattern, std::string_view value) {
    const std::size_t at = pattern.find("%s");
    if (at == std::string_view::npos) {
        return std::string(pattern);
    }
    std::string out(pattern.substr(0, at));
    out += value;
    out += pattern.substr(at + 2);
    return out;
}

} // namespace

std::string DeriveFileName(std::string_view sourceUrl) {
    const std::string decoded = DecodeUrlText(TrimControls(sourceUrl));
    std::string_view text = decoded;
    if (const std::size_t query = text.find('?'); query != std::string_view::npos) {
        text = text.substr(0, query);
    }
    text = TrimControls(text);
    if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos) {
        text = text.substr(slash + 1);
    }
    std::string name(TrimControls(text));
    for (char& c : name) {
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    name = std::string(TrimControls(name));
    if (name == "." || name == "..") {
        return {};
    }
    return NeutraliseFileName(name);
}

std::string TargetPathIn(std::string_view folder, std::string_view fileName) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += fileName;
    return path;
}

namespace {

// Error codes keep a missing or unreadable file from throwing: it counts as not having the size.
bool FileHasSize(const std::string& path, std::int64_t size) {
    std::error_code ec;
    const std::uintmax_t have = std::filesystem::file_size(path, ec);
    return !ec && std::filesystem::is_regular_file(path, ec) && have == static_cast<std::uintmax_t>(size);
}

// The history row that speaks for the target: the newest finished download of
// the same address in the target's folder whose file is still whole (it may
// have taken a free name beside another file), else the row of the target path.
std::optional<TDownHistoryRow> HistoryRowFor(TDBManager& history, const TDownTaskParam& param) {
    // Rows come newest ID first, so the first one in the same folder whose file is still whole
    // wins. Folders are compared as exact parent paths.
    if (!param.SourceUrl.empty()) {
        const std::filesystem::path folder = std::filesystem::path(param.DestFileName).parent_path();
        for (TDownHistoryRow& row : history.FindDownHistoryBySource(param.SourceUrl)) {
            if (std::filesystem::path(row.FileName).parent_path() == folder &&
                FileHasSize(row.FileName, row.FileSize)) {
                return std::move(row);
            }
        }
    }
    // FindDownHistoryByFile returns -1 when no row has that path, which gives no row here.
    const std::int64_t id = history.FindDownHistoryByFile(param.DestFileName);
    return id >= 0 ? history.GetDownHistory(id) : std::nullopt;
}

} // namespace

bool IsSameFinishedFile(const TDownTaskParam& param, const TDownHistoryRow& row) {
    // An empty recorded address never matches, and a zero hash is never compared. The size check
    // is made against the param's target path, not the row's.
    const bool sameUrl =
        !row.SourceUrl.empty() && TrimControls(row.SourceUrl) == TrimControls(param.SourceUrl);
    const bool sameHash = !IsZeroDigest(param.FileHash) &&
                          LowerAsciiText(row.FileHash) == LowerAsciiText(DigestToHex(param.FileHash));
    return (sameUrl || sameHash) && FileHasSize(param.DestFileName, row.FileSize);
}

bool CreateDownTask(TDownTaskParam& param, bool showDialog, bool checkExisting,
                    const TCreateTaskContext& context, TDownTask** task) {
    if (task != nullptr) {
        *task = nullptr;
    }
    const TCreateTaskHooks& hooks = context.Hooks;
    if (LowerAsciiText(param.SourceUrl).starts_with("ravix://")) {
        if (const auto link = TEd2kLinkManager::ParseLink(param.SourceUrl); link != nullptr) {
            if (!param.FixedName) {
                param.FileName = link->FileName;
            }
            param.FileSize = link->FileSize;
            param.FileHash = HexToDigest(link->HashText);
            param.NeedResolve = 0;
        }
    } else {
        param.NeedResolve = 1;
        if (param.FileName.empty()) {
            param.FileName = DeriveFileName(param.SourceUrl);
        }
    }
    // The dialog may edit `param`. A refusal returns before any path is set, and `task` stays
    // nullptr.
    if (showDialog && hooks.ShowNewTaskDialog && !hooks.ShowNewTaskDialog(param)) {
        return false;
    }
    // Runs after the dialog because the dialog may have put a folder part or spaces into the name.
    param.FileName = NamePart(TrimControls(param.FileName));
    // Update downloads go under AppDataDir/Update. That path contains '/', so the DownDir step
    // below leaves it alone.
    if (param.DownType == 1) {
        param.DestFileName = TargetPathIn((context.AppDataDir / "Update").string(), param.FileName);
    }
    // An empty target, or a bare name, is replaced by the name inside DownDir.
    if (!HasFolderPart(param.DestFileName)) {
        param.DestFileName = TargetPathIn(context.DownDir, param.FileName);
    }
    // Checked after the path is built. A name that was only a folder part ends here with no task.
    if (param.FileName.empty()) {
        return false;
    }
    if (checkExisting && context.History != nullptr) {
        std::optional<TDownHistoryRow> row;
        try {
            row = HistoryRowFor(*context.History, param);
        } catch (const EDBManager&) {
            row.reset(); // an unreadable history asks nothing
        }
        // DestFileName briefly points at the recorded file so that the existence test checks the
        // file actually finished. It is restored before AddDownTask.
        const std::string target = param.DestFileName;
        if (row) {
            param.DestFileName = row->FileName;
        }
        std::error_code ec;
        if (row && std::filesystem::exists(param.DestFileName, ec)) {
            // Set before asking, so the question hooks already see it.
            param.AddResult = 3;
            // With neither hook set the answer is "No", and no task is created.
            const bool again = hooks.AskRedownload
                                   ? hooks.AskRedownload(param, *row)
                                   : hooks.AskYesNo && hooks.AskYesNo(kAskRedownloadText, kHintCaption);
            if (!again) {
                return false;
            }
            // The finished file stays: AddDownTask gives the new task a free name.
        }
        param.DestFileName = target;
    }
    // The outcome is read from param.AddResult; a null task alone does not say why.
    TDownTask* added = context.TaskManager.AddDownTask(param);
    if (task != nullptr) {
        *task = added;
    }
    // Update downloads return true whatever AddDownTask gave, and show no hint.
    if (param.DownType == 1) {
        return true;
    }
    if (added != nullptr) {
        // The task manager returned a task that was already there: the hint names that task's
        // file, not the requested one.
        if (param.AddResult == kAddResultExisting) {
            if (hooks.BringToFront) {
                hooks.BringToFront();
            }
            if (hooks.ShowHintBox) {
                hooks.ShowHintBox(ReplacePercent(kAlreadyDownloadingText, added->Param().FileName), "");
            }
        }
        return true;
    }
    if (param.AddResult == kAddResultNoTempFile && hooks.ShowHintBox) {
        hooks.ShowHintBox(kCreateTargetFailedText, "");
    }
    return false;
}

} // namespace ravix
