/*
 * Lays out one upload record as a fixed block of kUpTaskParamSize bytes and reads it back. Each
 * text field is a length byte followed by the converted text, each integer is little-endian at its
 * fixed offset, and the digest is copied raw. ReadUpStateFile maps that block from a state file,
 * decodes it, and then turns the stored password back into plain text. Alongside this, the code
 * splits the upload list into lines, takes the state path from a line, and builds the default
 * state-file path beside the local file.
 */
#include "upload/UpStateFile.h"

#include "core/Encrypt.h"
#include "core/SHA1.h"
#include "platform/TextCodec.h"
#include "sources/TextFunc.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

// A long text field takes 256 bytes (a length byte plus 255) and a short one takes 51. For
// example, LocalPath runs from 0 to 255 and ServerLabel starts at 256; Host starts at 520 and Port
// follows it at 571.
constexpr std::size_t kLongText = 255;
constexpr std::size_t kShortText = 50;
// The longest name of a file Linux file systems take, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

// Each offset is the previous field's start plus its width. FileSize takes the 8 bytes 512..519,
// Port the 4 bytes 571..574, UpType 4 bytes, Uploaded 8 bytes, and FileHash the 20 bytes up to
// 1272.
struct TFieldOffsets {
    static constexpr std::size_t LocalPath = 0;
    static constexpr std::size_t ServerLabel = 256;
    static constexpr std::size_t FileSize = 512;
    static constexpr std::size_t Host = 520;
    static constexpr std::size_t Port = 571;
    static constexpr std::size_t UserName = 575;
    static constexpr std::size_t Password = 626;
    static constexpr std::size_t RemoteDir = 677;
    static constexpr std::size_t RemoteName = 728;
    static constexpr std::size_t StatePath = 984;
    static constexpr std::size_t UpType = 1240;
    static constexpr std::size_t Uploaded = 1244;
    static constexpr std::size_t FileHash = 1252;
    static constexpr std::size_t AlreadyListed = 1272;
};
// The last field's 4 bytes end exactly at the record size, so the offsets and the size cannot
// drift apart without failing to compile.
static_assert(TFieldOffsets::AlreadyListed + 4 == kUpTaskParamSize);

// The single length byte holds the converted size, so this relies on Utf8ToAnsiCut returning at
// most `capacity` bytes. Bytes after the text keep the zeros that EncodeUpTaskParam filled in
// first.
void PutText(std::span<std::byte> out, std::size_t offset, std::size_t capacity, std::string_view utf8) {
    const std::string ansi = Utf8ToAnsiCut(utf8, capacity);
    out[offset] = static_cast<std::byte>(ansi.size());
    std::memcpy(out.data() + offset + 1, ansi.data(), ansi.size());
}

// A length larger than the field would read into the next field, so it is refused. For example, a
// Host length byte of 51 makes the whole record fail to decode.
bool GetText(std::span<const std::byte> in, std::size_t offset, std::size_t capacity, std::string& text) {
    const auto length = static_cast<std::size_t>(in[offset]);
    if (length > capacity) {
        return false;
    }
    text = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(in.data() + offset + 1), length));
    return true;
}

// The value is moved into its unsigned type so that the right shifts bring in zeros. The low byte
// is written first; for example, an int64 of -1 becomes eight 0xFF bytes.
template <typename T>
void PutInt(std::span<std::byte> out, std::size_t offset, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<std::byte>(bits & 0xFFU);
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8U);
    }
}

// Walks from the highest byte down and shifts left each time, so the byte at `offset` ends up
// lowest. The final cast back to the signed type turns eight 0xFF bytes into -1 again.
template <typename T>
T GetInt(std::span<const std::byte> in, std::size_t offset) {
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8U) | static_cast<std::uint8_t>(in[offset + i]));
    }
    return static_cast<T>(bits);
}

// Every byte at or below a space counts as blank, control characters included. Bytes of 0x80 and
// above are compared as unsigned, so they are kept.
std::string Trimmed(std::string_view s) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

} // namespace

// Zero-filling first means unused text bytes and the gaps between fields are always zero, so the
// same record always encodes to the same bytes.
void EncodeUpTaskParam(const TUpTaskParam& param, std::span<std::byte, kUpTaskParamSize> out) {
    std::fill(out.begin(), out.end(), std::byte{0});
    using O = TFieldOffsets;
    PutText(out, O::LocalPath, kLongText, param.LocalPath);
    PutText(out, O::ServerLabel, kLongText, param.ServerLabel);
    PutInt<std::int64_t>(out, O::FileSize, param.FileSize);
    PutText(out, O::Host, kShortText, param.Host);
    PutInt<std::int32_t>(out, O::Port, param.Port);
    PutText(out, O::UserName, kShortText, param.UserName);
    PutText(out, O::Password, kShortText, param.Password);
    PutText(out, O::RemoteDir, kShortText, param.RemoteDir);
    PutText(out, O::RemoteName, kLongText, param.RemoteName);
    PutText(out, O::StatePath, kLongText, param.StatePath);
    PutInt<std::int32_t>(out, O::UpType, param.UpType);
    PutInt<std::int64_t>(out, O::Uploaded, param.Uploaded);
    std::memcpy(out.data() + O::FileHash, param.FileHash.data(), param.FileHash.size());
    PutInt<std::int32_t>(out, O::AlreadyListed, param.AlreadyListed);
}

std::optional<TUpTaskParam> DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize> in) {
    using O = TFieldOffsets;
    TUpTaskParam param;
    // All text fields are checked before any number is read, so one overlong length byte rejects
    // the record with nothing partly filled being returned.
    if (!GetText(in, O::LocalPath, kLongText, param.LocalPath) ||
        !GetText(in, O::ServerLabel, kLongText, param.ServerLabel) ||
        !GetText(in, O::Host, kShortText, param.Host) ||
        !GetText(in, O::UserName, kShortText, param.UserName) ||
        !GetText(in, O::Password, kShortText, param.Password) ||
        !GetText(in, O::RemoteDir, kShortText, param.RemoteDir) ||
        !GetText(in, O::RemoteName, kLongText, param.RemoteName) ||
        !GetText(in, O::StatePath, kLongText, param.StatePath)) {
        return std::nullopt;
    }
    param.FileSize = GetInt<std::int64_t>(in, O::FileSize);
    param.Port = GetInt<std::int32_t>(in, O::Port);
    param.UpType = GetInt<std::int32_t>(in, O::UpType);
    param.Uploaded = GetInt<std::int64_t>(in, O::Uploaded);
    // The digest bytes are taken as they are, with no check.
    std::memcpy(param.FileHash.data(), in.data() + O::FileHash, param.FileHash.size());
    param.AlreadyListed = GetInt<std::int32_t>(in, O::AlreadyListed);
    // A value of -1 passes for FileSize and Uploaded; anything lower fails, as does a port outside
    // 0..65535.
    if (param.FileSize < -1 || param.Uploaded < -1 || param.Port < 0 || param.Port > 65535) {
        return std::nullopt;
    }
    return param;
}

// Splits on LF, drops one trailing CR per line, and skips lines that trim to nothing. Kept lines
// are converted but not trimmed. For example, "a\r\n \r\nb" gives "a" and "b", and a last line
// without a newline still counts.
std::vector<std::string> ReadUpListLines(std::string_view fileBytes) {
    std::vector<std::string> lines;
    while (!fileBytes.empty()) {
        const std::size_t end = fileBytes.find('\n');
        std::string_view line = fileBytes.substr(0, end);
        // With no newline left, the whole rest is consumed and the loop ends after this line.
        fileBytes.remove_prefix(end == std::string_view::npos ? fileBytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!Trimmed(line).empty()) {
            lines.push_back(AnsiToUtf8(line));
        }
    }
    return lines;
}

// For example, " /x/a.cfg ; 3" gives "/x/a.cfg"; only the last ';' splits the line, so an earlier
// ';' stays part of the path.
std::string UpListStatePath(std::string_view line) {
    const std::size_t cut = line.rfind(';');
    return Trimmed(cut == std::string_view::npos ? line : line.substr(0, cut));
}

// The result is the local file's name, then '_', then the cleaned server label, then ".cfg",
// placed in the local file's own folder. A path with no '/' gives a bare name.
std::string DefaultUpStatePath(const std::string& localPath, const std::string& serverLabel) {
    std::string label = SanitizeFileName(Trimmed(serverLabel));
    // Any control character left after SanitizeFileName becomes '_'.
    std::replace_if(
        label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; }, '_');
    const std::size_t slash = localPath.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string name = localPath.substr(nameStart) + "_" + label + ".cfg";
    if (name.size() > kMaxFileNameBytes) {
        // Longer than a file name may be: a cut of it, told apart from the cuts
        // of other long names by the digest of the whole one.
        const std::string tail = "~" + DigestToHex(SHA1String(name)).substr(0, 16) + ".cfg";
        // The tail is 21 bytes ('~', 16 hex digits, ".cfg"), so `keep` starts at 234. It moves
        // back while name[keep], the first byte to be dropped, is a UTF-8 continuation byte, so no
        // character is split.
        std::size_t keep = kMaxFileNameBytes - tail.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U) {
            --keep;
        }
        name = name.substr(0, keep) + tail;
    }
    return localPath.substr(0, nameStart) + name;
}

// Only a regular file of at least kUpTaskParamSize bytes is read. Any bytes past the record are
// ignored.
std::optional<TUpTaskParam> ReadUpStateFile(const std::string& path) {
    std::optional<TUpTaskParam> record;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= static_cast<off_t>(kUpTaskParamSize)) {
        // The mapping is read-only and is unmapped before the descriptor is closed; the decoded
        // strings own their own bytes, so nothing points into it afterwards.
        void* view = ::mmap(nullptr, kUpTaskParamSize, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            record = DecodeUpTaskParam(std::span<const std::byte, kUpTaskParamSize>(
                static_cast<const std::byte*>(view), kUpTaskParamSize));
            ::munmap(view, kUpTaskParamSize);
        }
    }
    ::close(fd);
    if (record) {
        // The stored password is unscrambled, cut back to the short-field limit the same way it
        // would be stored, and only then converted to UTF-8.
        record->Password = AnsiToUtf8(Utf8ToAnsiCut(UnscrambleText(record->Password), kShortText));
    }
    return record;
}

} // namespace ravix
