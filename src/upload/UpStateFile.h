#pragma once

// The record of one upload as its 1276-byte state file holds it, the lines of
// the upload list that name the state files, and where a state file goes.

#include "core/SHA1.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// Size of the record and of a state file.
inline constexpr std::size_t kUpTaskParamSize = 1276;

// The record of one upload. Texts are UTF-8 in memory; they are cut to their
// field on a character boundary when stored.
struct TUpTaskParam {
    std::string LocalPath{};   // at most 255 bytes stored
    std::string ServerLabel{}; // at most 255
    std::int64_t FileSize = 0;
    std::string Host{}; // at most 50
    std::int32_t Port = 21;
    std::string UserName{};   // at most 50
    std::string Password{};   // at most 50; plain in memory
    std::string RemoteDir{};  // at most 50; "upload" from the dialogs
    std::string RemoteName{}; // at most 255; the local file's name when empty
    std::string StatePath{};  // at most 255
    std::int32_t UpType = 1;
    std::int64_t Uploaded = 0;
    TSHA1Digest FileHash{};
    std::int32_t AlreadyListed = 0;
};

using TUpTaskParamArray = std::vector<TUpTaskParam>;

// The record laid out byte for byte; Password is written as given (the caller
// scrambles it or leaves it empty).
void EncodeUpTaskParam(const TUpTaskParam& param, std::span<std::byte, kUpTaskParamSize> out);
// Nothing when a length byte exceeds its field or a number is out of its range
// (negative size or offset, port outside 0..65535).
std::optional<TUpTaskParam> DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize> in);

// The lines of `UpList.dat` (code page 936 bytes, CRLF or LF) as UTF-8, empty ones left out.
std::vector<std::string> ReadUpListLines(std::string_view fileBytes);
// The state file a list line names: the trimmed text before its last ';' (the
// whole trimmed line when it has none).
std::string UpListStatePath(std::string_view line);

// A state file read through a mapping of its first 1276 bytes, the Password
// field turned back into the plain password (cut to 50 bytes); nothing when the
// file is missing, shorter or does not decode.
std::optional<TUpTaskParam> ReadUpStateFile(const std::string& path);

// The usual state file name: beside the local file, named after the server.
std::string DefaultUpStatePath(const std::string& localPath, const std::string& serverLabel);

} // namespace ravix
