#pragma once

// The record that describes a download task: filled by the application,
// copied into the task's file manager and stored in its resume file.

#include "core/SHA1.h"

#include <cstdint>
#include <string>

namespace ravix {

struct TDownTaskParam {
    std::int64_t FileSize = 0; // 0 while unknown
    TSHA1Digest FileHash{};    // zero while unknown
    TSHA1Digest SampleHash{};  // filled at completion
    std::uint8_t NeedResolve = 0;
    std::uint8_t DownType = 0; // 0 normal, 1 program update, 3 sequential
    std::uint8_t CheckHash = 0;
    std::uint8_t UpdateMark = 0;
    std::string FileName;     // name without directory
    std::string DestFileName; // full path of the finished file
    std::string TempFileName; // full path of the temp file (set by the file manager)
    std::string CfgFileName;  // full path of the resume file
    std::string Spare;        // not used; its resume slot carries part of a long SourceUrl
    std::string SourceUrl;
    std::string RefererUrl;
    std::string Description; // not stored
    // The user chose FileName: a server's name for the file does not replace it (not stored).
    bool FixedName = false;
    std::uint32_t AddResult = 0;
    std::int32_t SpeedLimit = 0;
    std::uint32_t PickCodeTask = 0;
    std::uint32_t Reserved = 0; // stored and restored, not used

    bool operator==(const TDownTaskParam&) const = default;
};

// AddDownTask's answers in AddResult.
inline constexpr std::uint32_t kAddResultNew = 0;
inline constexpr std::uint32_t kAddResultExisting = 1;
inline constexpr std::uint32_t kAddResultNoTempFile = 2;

inline constexpr const char* kTempFilePrefix = "_tmp_";
inline constexpr const char* kResumeFileSuffix = ".cf.cfg";

// DestFileName + ".cf.cfg".
std::string ResumeFileNameOf(const std::string& destFileName);

// A path split the way the temp-name and " (n)" rules need it: directory with
// its trailing separator, file part, and the file part cut at its last dot.
struct TPathParts {
    std::string Directory;
    std::string File;
    std::string Stem;
    std::string Extension; // with the dot; empty when the name has none
};
TPathParts SplitPath(const std::string& path);

// Whether a resume image found at `cfgFileName` may drive a task: its target
// is a file in the folder the image lies in and its temp file, when named, is
// that folder's "_tmp_" + the target's name. Anything else was not written by
// the engine for that folder (planted, or carried over from elsewhere) and
// would make the task write or delete files outside it.
bool ResumeImageBelongsAt(const std::string& cfgFileName, const TDownTaskParam& param);

// The resume file keeps FileName, DestFileName and TempFileName in 255-byte
// code page 936 fields, so every stored path must fit whole. Call this at
// task creation and whenever the name changes, before the temp file is made:
// it shortens the name part of DestFileName (keeping its extension, cutting on
// a character boundary) so that the longest temp name the numbered fallback
// can produce still fits, and sets FileName to the (new) name part. False,
// with `error` set and `param` unchanged, when even a one-character name does
// not fit (the directory is too long).
bool FitPathFields(TDownTaskParam& param, std::string& error);

// Text of FitPathFields' refusal.
inline constexpr const char* kPathTooLongText = "文件路径过长";

} // namespace ravix
