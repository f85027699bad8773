/*
 * Splits paths on '/' into directory, file, stem and extension, and builds on that split to derive
 * the resume file's name. It also checks that a resume image's target and temp paths lie in the
 * image's own folder. FitPathFields shortens a destination's stem, measured in the resume file's
 * code page, so the longest numbered temp name still fits the fixed-size path fields.
 */
#include "engine/DownTaskParam.h"

#include "platform/TextCodec.h"

#include <filesystem>

namespace ravix {

std::string ResumeFileNameOf(const std::string& destFileName) {
    return destFileName + kResumeFileSuffix;
}

TPathParts SplitPath(const std::string& path) {
    TPathParts parts;
    const std::size_t slash = path.find_last_of('/');
    // Only '/' separates: "a/b.txt" gives Directory "a/", File "b.txt", Stem "b" and Extension
    // ".txt". A path without '/' has an empty Directory, and ".cfg" gives an empty Stem with
    // Extension ".cfg".
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    parts.Directory = path.substr(0, nameStart);
    parts.File = path.substr(nameStart);
    const std::size_t dot = parts.File.find_last_of('.');
    if (dot == std::string::npos) {
        parts.Stem = parts.File;
    } else {
        parts.Stem = parts.File.substr(0, dot);
        parts.Extension = parts.File.substr(dot);
    }
    return parts;
}

bool ResumeImageBelongsAt(const std::string& cfgFileName, const TDownTaskParam& param) {
    const TPathParts image = SplitPath(cfgFileName);
    const TPathParts target = SplitPath(param.DestFileName);
    if (image.File.empty() || target.File.empty() || target.File == "." || target.File == "..") {
        return false;
    }
    const auto folder = [](const std::string& directory) {
        // An empty directory stands for the current one, and lexical normalisation makes "a/./"
        // and "a/" compare equal without touching the disk.
        return std::filesystem::path(directory.empty() ? "." : directory).lexically_normal();
    };
    if (folder(image.Directory) != folder(target.Directory)) {
        return false;
    }
    // With no temp name yet the check passes; otherwise it must be exactly the target's directory,
    // then "_tmp_", then the target's file name.
    return param.TempFileName.empty() ||
           param.TempFileName == target.Directory + kTempFilePrefix + target.File;
}

bool FitPathFields(TDownTaskParam& param, std::string& error) {
    // The longest name stored is the temp name of the last numbered attempt:
    // directory + "_tmp_" + stem + "(99)" + extension.
    constexpr std::size_t kNumberRoom = 4;
    const std::size_t prefix = std::char_traits<char>::length(kTempFilePrefix);
    const TPathParts parts = SplitPath(param.DestFileName);
    const std::string dirAnsi = Utf8ToAnsi(parts.Directory);
    const std::string stemAnsi = Utf8ToAnsi(parts.Stem);
    const std::string extAnsi = Utf8ToAnsi(parts.Extension);
    // Everything but the stem, in code page bytes: directory, prefix, the four bytes of the "(99)"
    // suffix and the extension.
    const std::size_t fixed = dirAnsi.size() + prefix + kNumberRoom + extAnsi.size();
    std::string stem = parts.Stem;
    if (parts.File.empty()) {
        error = kPathTooLongText;
        return false;
    }
    if (fixed + stemAnsi.size() > kShortStringMax) {
        // The stem keeps only the bytes left over, cut back by AnsiBoundary so no multibyte
        // character is split. No room left, or a cut of zero, is refused with `param` untouched.
        const std::size_t cut = fixed < kShortStringMax ? AnsiBoundary(stemAnsi, kShortStringMax - fixed) : 0;
        if (cut == 0) {
            error = kPathTooLongText;
            return false;
        }
        stem = AnsiToUtf8(std::string_view(stemAnsi).substr(0, cut));
    }
    // Only the stem changes; directory and extension are kept as they were, in UTF-8.
    param.FileName = stem + parts.Extension;
    param.DestFileName = parts.Directory + param.FileName;
    error.clear();
    return true;
}

} // namespace ravix
