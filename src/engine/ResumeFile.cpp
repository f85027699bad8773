/*
 * Lays out the resume file and reads it back: a fixed header of task parameters, then one bit per
 * piece rounded up to whole bytes, then one digest per segment, with ResumeFileSize giving the
 * exact length for a file size. Integers are little-endian, and strings sit in length-prefixed
 * slots, the source URL split over three raw slots. URLs too long for their slots are also written
 * whole to a netstring sidecar, which ApplyUrlSidecar takes back only when it matches the header's
 * truncated copy.
 */
#include "engine/ResumeFile.h"

#include "engine/BlockGeometry.h"
#include "platform/TextCodec.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ravix {

namespace {

// Writes sizeof(T) bytes, lowest first, from the value widened to 64 bits: a uint16_t 0x0102
// becomes 02 01, and a negative value keeps its two's-complement bytes.
template <typename T>
void PutLE(std::span<std::byte> out, std::size_t offset, T value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<std::byte>(bits & 0xFFU);
        bits >>= 8U;
    }
}

// Folds the bytes from the highest offset down, so 02 01 reads as 0x0102; the narrowing cast back
// to T restores the sign of signed fields.
template <typename T>
T GetLE(std::span<const std::byte> in, std::size_t offset) {
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i > 0; --i) {
        bits = (bits << 8U) | std::to_integer<std::uint64_t>(in[offset + i - 1]);
    }
    return static_cast<T>(bits);
}

// The offset must leave kShortStringFieldSize bytes inside the header, since the result has that
// fixed extent.
std::span<std::byte, kShortStringFieldSize> Field(std::span<std::byte, kResumeHeaderSize> out,
                                                  std::size_t offset) {
    return out.subspan(offset).first<kShortStringFieldSize>();
}

std::span<const std::byte, kShortStringFieldSize> Field(std::span<const std::byte, kResumeHeaderSize> in,
                                                        std::size_t offset) {
    return in.subspan(offset).first<kShortStringFieldSize>();
}

// A URL slot takes raw code page 936 bytes, so that the parts join back to the
// exact bytes even where a character straddles two slots.
void PutRawSlot(std::span<std::byte, kShortStringFieldSize> field, std::string_view bytes) {
    // The first byte holds the length and the bytes follow it; the callers pass slices of at most
    // kResumeUrlSlotBytes.
    field[0] = static_cast<std::byte>(bytes.size());
    std::memcpy(field.data() + 1, bytes.data(), bytes.size());
}

std::string_view GetRawSlot(std::span<const std::byte, kShortStringFieldSize> field) {
    // The view points into the field itself, so it lives only as long as the bytes it was read
    // from.
    const auto length = std::to_integer<std::size_t>(field[0]);
    return {reinterpret_cast<const char*>(field.data() + 1), length};
}

// The bytes the three slots hold: the whole URL when it fits, otherwise its
// longest prefix that ends on a character boundary (the rest is in the sidecar).
std::string SourceUrlSlotBytes(const std::string& url) {
    // The limit applies to the converted bytes, not to the UTF-8 length, because the slots store
    // the converted form.
    std::string ansi = Utf8ToAnsi(url);
    if (ansi.size() > kResumeUrlBytes) {
        ansi.resize(AnsiBoundary(ansi, kResumeUrlBytes));
    }
    return ansi;
}

} // namespace

// Netstring form: "abc" becomes 3:abc, and an empty text becomes 0:, so texts may hold colons and
// commas.
void PutNetString(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
    out += ',';
}

// Accepts one to nine length digits before the colon and a comma right after the text. On success
// in moves past the comma, so "3:abc,rest" yields "abc" and leaves "rest". A failure after the
// colon check may already have moved in.
bool GetNetString(std::string_view& in, std::string& text) {
    const std::size_t colon = in.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) {
        return false;
    }
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(in.data(), in.data() + colon, length);
    if (ec != std::errc{} || end != in.data() + colon) {
        return false;
    }
    in.remove_prefix(colon + 1);
    if (in.size() < length + 1 || in[length] != ',') {
        return false;
    }
    text.assign(in.substr(0, length));
    in.remove_prefix(length + 1);
    return true;
}

// A zero file size means the header alone, and a geometry that is not valid gives -1. Otherwise,
// for example, 10 pieces in 1 segment add 2 bitmap bytes and one digest to the header.
std::int64_t ResumeFileSize(std::int64_t fileSize) {
    if (fileSize == 0) {
        return static_cast<std::int64_t>(kResumeHeaderSize);
    }
    const TBlockGeometry g = BlockGeometryOf(fileSize);
    if (!g.Valid()) {
        return -1;
    }
    return static_cast<std::int64_t>(kResumeHeaderSize) + (static_cast<std::int64_t>(g.PieceCount) + 7) / 8 +
           static_cast<std::int64_t>(kSHA1DigestSize) * g.SegmentCount;
}

void WriteResumeHeader(std::span<std::byte, kResumeHeaderSize> out, const TDownTaskParam& param) {
    namespace off = resume_offset;
    // Zero fill makes every slot left unwritten, such as an unused URL part, read back with length
    // 0.
    std::fill(out.begin(), out.end(), std::byte{0});
    PutLE<std::int64_t>(out, off::FileSize, param.FileSize);
    std::memcpy(out.data() + off::FileHash, param.FileHash.data(), kSHA1DigestSize);
    std::memcpy(out.data() + off::SampleHash, param.SampleHash.data(), kSHA1DigestSize);
    out[off::NeedResolve] = static_cast<std::byte>(param.NeedResolve);
    out[off::DownType] = static_cast<std::byte>(param.DownType);
    out[off::CheckHash] = static_cast<std::byte>(param.CheckHash);
    out[off::UpdateMark] = static_cast<std::byte>(param.UpdateMark);
    WriteShortString(Field(out, off::FileName), param.FileName);
    WriteShortString(Field(out, off::DestFileName), param.DestFileName);
    WriteShortString(Field(out, off::TempFileName), param.TempFileName);
    // A password in a URL never reaches the file: the task keeps it elsewhere.
    const std::string url = SourceUrlSlotBytes(StripUrlPassword(param.SourceUrl));
    const std::string_view urlView(url);
    PutRawSlot(Field(out, off::SourceUrlPart1), urlView.substr(0, kResumeUrlSlotBytes));
    // Part 2 and part 3 are filled only when the URL runs past the slots before them; otherwise
    // the zero fill leaves them empty.
    if (urlView.size() > kResumeUrlSlotBytes) {
        PutRawSlot(Field(out, off::SourceUrlPart2), urlView.substr(kResumeUrlSlotBytes, kResumeUrlSlotBytes));
    }
    if (urlView.size() > 2 * kResumeUrlSlotBytes) {
        PutRawSlot(Field(out, off::SourceUrlPart3), urlView.substr(2 * kResumeUrlSlotBytes));
    }
    WriteShortString(Field(out, off::RefererUrl), StripUrlPassword(param.RefererUrl));
    PutLE<std::uint32_t>(out, off::AddResult, param.AddResult);
    PutLE<std::int32_t>(out, off::SpeedLimit, param.SpeedLimit);
    PutLE<std::uint32_t>(out, off::PickCodeTask, param.PickCodeTask);
    PutLE<std::uint32_t>(out, off::Reserved, param.Reserved);
}

void ReadResumeHeader(std::span<const std::byte, kResumeHeaderSize> in, TDownTaskParam& param) {
    namespace off = resume_offset;
    param.FileSize = GetLE<std::int64_t>(in, off::FileSize);
    std::memcpy(param.FileHash.data(), in.data() + off::FileHash, kSHA1DigestSize);
    std::memcpy(param.SampleHash.data(), in.data() + off::SampleHash, kSHA1DigestSize);
    param.NeedResolve = std::to_integer<std::uint8_t>(in[off::NeedResolve]);
    param.DownType = std::to_integer<std::uint8_t>(in[off::DownType]);
    param.CheckHash = std::to_integer<std::uint8_t>(in[off::CheckHash]);
    param.UpdateMark = std::to_integer<std::uint8_t>(in[off::UpdateMark]);
    param.FileName = ReadShortString(Field(in, off::FileName));
    param.DestFileName = ReadShortString(Field(in, off::DestFileName));
    param.TempFileName = ReadShortString(Field(in, off::TempFileName));
    // Part 3 is appended only when part 2 is full, which mirrors the writer; a URL of exactly two
    // full slots finds part 3 empty, so nothing is added.
    const std::string_view part2 = GetRawSlot(Field(in, off::SourceUrlPart2));
    std::string url(GetRawSlot(Field(in, off::SourceUrlPart1)));
    url += part2;
    if (part2.size() >= kResumeUrlSlotBytes) {
        url += GetRawSlot(Field(in, off::SourceUrlPart3));
    }
    // The joined raw bytes are converted as a whole, so a character split across two slots is
    // rebuilt before the conversion.
    param.SourceUrl = AnsiToUtf8(url);
    param.RefererUrl = ReadShortString(Field(in, off::RefererUrl));
    param.AddResult = GetLE<std::uint32_t>(in, off::AddResult);
    param.SpeedLimit = GetLE<std::int32_t>(in, off::SpeedLimit);
    param.PickCodeTask = GetLE<std::uint32_t>(in, off::PickCodeTask);
    param.Reserved = GetLE<std::uint32_t>(in, off::Reserved);
}

// out must be exactly ResumeFileSize bytes long. The bitmap and the hashes are copied only when
// their counts match the geometry; otherwise those regions stay zero and the file claims no
// pieces.
bool WriteResumeImage(std::span<std::byte> out, const TDownTaskParam& param,
                      std::span<const std::uint8_t> pieceBitmap, std::span<const TSHA1Digest> segmentHashes) {
    const std::int64_t size = ResumeFileSize(param.FileSize);
    if (size < 0 || out.size() != static_cast<std::size_t>(size)) {
        return false;
    }
    WriteResumeHeader(out.first<kResumeHeaderSize>(), param);
    std::span<std::byte> rest = out.subspan(kResumeHeaderSize);
    std::fill(rest.begin(), rest.end(), std::byte{0});
    // Only a zero file size leaves nothing after the header.
    if (rest.empty()) {
        return true;
    }
    const TBlockGeometry g = BlockGeometryOf(param.FileSize);
    const auto bitmapBytes = static_cast<std::size_t>((static_cast<std::int64_t>(g.PieceCount) + 7) / 8);
    if (pieceBitmap.size() == bitmapBytes) {
        std::memcpy(rest.data(), pieceBitmap.data(), bitmapBytes);
    }
    if (segmentHashes.size() == static_cast<std::size_t>(g.SegmentCount)) {
        std::byte* at = rest.data() + bitmapBytes;
        for (const TSHA1Digest& hash : segmentHashes) {
            std::memcpy(at, hash.data(), kSHA1DigestSize);
            at += kSHA1DigestSize;
        }
    }
    return true;
}

TResumeParse ParseResumeImage(std::span<const std::byte> in, TResumeImage& image) {
    // Clearing first means that any result other than Ok leaves no bitmap or hashes behind.
    image.PieceBitmap.clear();
    image.SegmentHashes.clear();
    if (in.size() < kResumeHeaderSize) {
        return TResumeParse::Rejected;
    }
    // The header is decoded before any size check, so even a rejected image fills image.Param
    // whenever a whole header is present.
    ReadResumeHeader(in.first<kResumeHeaderSize>(), image.Param);
    const std::int64_t expected = ResumeFileSize(image.Param.FileSize);
    if (in.size() == kResumeHeaderSize) {
        // A header alone is a task whose size was unknown when it was saved;
        // with a size in the header it is a cut file.
        return image.Param.FileSize == 0 ? TResumeParse::HeaderOnly : TResumeParse::Rejected;
    }
    // The length must match the header's file size exactly; extra bytes after the header of a
    // zero-size task are rejected too.
    if (expected < 0 || static_cast<std::uint64_t>(expected) != in.size() || image.Param.FileSize == 0) {
        return TResumeParse::Rejected;
    }
    const TBlockGeometry g = BlockGeometryOf(image.Param.FileSize);
    // Computed like WriteResumeImage, so the bitmap and the digests are read from the offsets they
    // were written to.
    const auto bitmapBytes = static_cast<std::size_t>((static_cast<std::int64_t>(g.PieceCount) + 7) / 8);
    const std::span<const std::byte> bitmap = in.subspan(kResumeHeaderSize, bitmapBytes);
    image.PieceBitmap.resize(bitmapBytes);
    std::memcpy(image.PieceBitmap.data(), bitmap.data(), bitmapBytes);
    image.SegmentHashes.resize(static_cast<std::size_t>(g.SegmentCount));
    const std::byte* at = in.data() + kResumeHeaderSize + bitmapBytes;
    for (TSHA1Digest& hash : image.SegmentHashes) {
        std::memcpy(hash.data(), at, kSHA1DigestSize);
        at += kSHA1DigestSize;
    }
    return TResumeParse::Ok;
}

// "task.cfg" becomes "task.url"; a name without the .cfg ending just gains .url, so "task" becomes
// "task.url".
std::string UrlSidecarNameOf(const std::string& cfgFileName) {
    constexpr std::string_view kCfg = ".cfg";
    if (cfgFileName.size() >= kCfg.size() &&
        cfgFileName.compare(cfgFileName.size() - kCfg.size(), kCfg.size(), kCfg) == 0) {
        return cfgFileName.substr(0, cfgFileName.size() - kCfg.size()) + ".url";
    }
    return cfgFileName + ".url";
}

// The sizes are checked with passwords stripped and in the converted encoding, matching what the
// header slots actually hold.
bool NeedsUrlSidecar(const TDownTaskParam& param) {
    return Utf8ToAnsi(StripUrlPassword(param.SourceUrl)).size() > kResumeUrlBytes ||
           Utf8ToAnsi(StripUrlPassword(param.RefererUrl)).size() > kShortStringMax;
}

std::string EncodeUrlSidecar(const TDownTaskParam& param) {
    std::string out;
    PutNetString(out, StripUrlPassword(param.SourceUrl));
    PutNetString(out, StripUrlPassword(param.RefererUrl));
    return out;
}

// The sidecar must hold exactly two netstrings and nothing after them; on any failure param is
// left unchanged.
bool ApplyUrlSidecar(std::string_view sidecar, TDownTaskParam& param) {
    std::string source;
    std::string referer;
    if (!GetNetString(sidecar, source) || !GetNetString(sidecar, referer) || !sidecar.empty()) {
        return false;
    }
    // A sidecar belongs to the slots only when they hold exactly the prefix the
    // writer would have stored for it; anything else is left from another save.
    if (SourceUrlSlotBytes(source) == Utf8ToAnsi(param.SourceUrl)) {
        param.SourceUrl = source;
    }
    // The referer slot keeps the text as Utf8ToAnsiCut cuts it to kShortStringMax, so the sidecar
    // copy is cut the same way before it is compared.
    if (Utf8ToAnsiCut(referer, kShortStringMax) == Utf8ToAnsi(param.RefererUrl)) {
        param.RefererUrl = referer;
    }
    return true;
}

} // namespace ravix
