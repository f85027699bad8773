#pragma once

// The bytes of a resume file (DestFileName + ".cf.cfg"): a 2116-byte header
// (the task's parameters, strings in 256-byte code page 936 fields), the piece
// bitmap and each segment's computed SHA-1. Only bytes in, bytes out; the
// file manager does the file work.
//
// Header offsets: 0 FileSize, 8 FileHash, 28 SampleHash, 48 NeedResolve,
// 49 DownType, 50 CheckHash, 51 UpdateMark, 52 FileName, 308 DestFileName,
// 564 TempFileName, 820 zero, 1076 SourceUrl bytes 255..509, 1332 SourceUrl
// bytes 0..254, 1588 RefererUrl, 1844 SourceUrl bytes 510..764, 2100
// AddResult, 2104 SpeedLimit, 2108 PickCodeTask, 2112 the spare word.
//
// A SourceUrl or RefererUrl longer than its slots is kept whole in a sidecar
// file ("<DestFileName>.cf.url"); the slots keep their layout and hold its
// first bytes.

#include "core/SHA1.h"
#include "engine/DownTaskParam.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

inline constexpr std::size_t kResumeHeaderSize = 2116;
inline constexpr std::size_t kResumeUrlSlotBytes = 255;
inline constexpr std::size_t kResumeUrlBytes = 3 * kResumeUrlSlotBytes;

namespace resume_offset {
inline constexpr std::size_t FileSize = 0;
inline constexpr std::size_t FileHash = 8;
inline constexpr std::size_t SampleHash = 28;
inline constexpr std::size_t NeedResolve = 48;
inline constexpr std::size_t DownType = 49;
inline constexpr std::size_t CheckHash = 50;
inline constexpr std::size_t UpdateMark = 51;
inline constexpr std::size_t FileName = 52;
inline constexpr std::size_t DestFileName = 308;
inline constexpr std::size_t TempFileName = 564;
inline constexpr std::size_t CfgFileName = 820;
inline constexpr std::size_t SourceUrlPart2 = 1076;
inline constexpr std::size_t SourceUrlPart1 = 1332;
inline constexpr std::size_t RefererUrl = 1588;
inline constexpr std::size_t SourceUrlPart3 = 1844;
inline constexpr std::size_t AddResult = 2100;
inline constexpr std::size_t SpeedLimit = 2104;
inline constexpr std::size_t PickCodeTask = 2108;
inline constexpr std::size_t Reserved = 2112;
} // namespace resume_offset

// 2116 + (pieces + 7) / 8 + 20 × segments; 2116 for an unknown size (0);
// -1 for a negative size or one too large for a block map.
std::int64_t ResumeFileSize(std::int64_t fileSize);

void WriteResumeHeader(std::span<std::byte, kResumeHeaderSize> out, const TDownTaskParam& param);
// Fills the stored fields; CfgFileName, Description and Spare are left as
// they are.
void ReadResumeHeader(std::span<const std::byte, kResumeHeaderSize> in, TDownTaskParam& param);

// What a resume file holds.
struct TResumeImage {
    TDownTaskParam Param;
    std::vector<std::uint8_t> PieceBitmap;
    std::vector<TSHA1Digest> SegmentHashes;
};

enum class TResumeParse {
    Ok,         // header, bitmap and hashes
    HeaderOnly, // a task saved before its size was known
    Rejected,   // too short, or its size disagrees with its header
};

// Writes the whole file image; false (nothing written) unless out.size()
// equals ResumeFileSize(param.FileSize). A bitmap or hash list of the wrong
// length is written as zeros.
bool WriteResumeImage(std::span<std::byte> out, const TDownTaskParam& param,
                      std::span<const std::uint8_t> pieceBitmap, std::span<const TSHA1Digest> segmentHashes);
// Reads a file image; the header fields are filled whenever 2116 bytes are
// there, the bitmap and hashes only for Ok.
TResumeParse ParseResumeImage(std::span<const std::byte> in, TResumeImage& image);

// Sidecar texts: the length in decimal, ':', the bytes, ','. GetNetString
// takes one from the front of `in`; false when it is not one.
void PutNetString(std::string& out, std::string_view text);
bool GetNetString(std::string_view& in, std::string& text);

// Sidecar for URLs longer than their slots.
std::string UrlSidecarNameOf(const std::string& cfgFileName);
bool NeedsUrlSidecar(const TDownTaskParam& param);
std::string EncodeUrlSidecar(const TDownTaskParam& param);
// Takes the URLs from a sidecar's bytes, but only those that begin with what
// the slots hold (a stale sidecar changes nothing). False when the bytes are
// not a sidecar.
bool ApplyUrlSidecar(std::string_view sidecar, TDownTaskParam& param);

} // namespace ravix
