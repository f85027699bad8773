/*
 * Tests the fixed-size binary upload-state record and the text files built around it. Hand-built
 * bytes from SampleBytes are compared with what EncodeUpTaskParam writes, and DecodeUpTaskParam
 * must turn those bytes back into SampleParam's values. Each text field is a length byte followed
 * by code-page-936 bytes, and each number is little-endian. ReadUpStateFile reads this record from
 * disk. The list-file helpers pull state paths out of list lines, and DefaultUpStatePath builds
 * state-file names next to the local file.
 */
#include "core/Encrypt.h"
#include "platform/TextCodec.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"
#include "upload/FtpUpTaskClass.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

using TRecordBytes = std::array<std::byte, kUpTaskParamSize>;

// Writes the length byte, then the raw bytes. The caller chooses offsets and texts so that the
// text fits its field, since nothing here checks the bound.
void PutText(TRecordBytes& bytes, std::size_t offset, std::string_view text) {
    bytes[offset] = static_cast<std::byte>(text.size());
    std::memcpy(bytes.data() + offset + 1, text.data(), text.size());
}

// Stores the value low byte first. For example, 2121 (0x849) over 4 bytes becomes 0x49, 0x08,
// 0x00, 0x00.
void PutLe(TRecordBytes& bytes, std::size_t offset, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

// The UTF-8 twin of SampleBytes: the Chinese texts here match the 936 bytes there. The password is
// left to each test.
TUpTaskParam SampleParam() {
    TUpTaskParam param;
    param.LocalPath = "/home/u/照片.jpg";
    param.ServerLabel = "电信上传";
    param.FileSize = 0x0102030405LL;
    param.Host = "ftp.example.org";
    param.Port = 2121;
    param.UserName = "cloud";
    param.Password = "pw";
    param.RemoteDir = "upload";
    param.RemoteName = "照片.jpg";
    param.StatePath = "/home/u/照片.jpg_电信上传.cfg";
    param.UpType = 1;
    param.Uploaded = 400;
    for (std::size_t i = 0; i < param.FileHash.size(); ++i) {
        param.FileHash[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    param.AlreadyListed = 1;
    return param;
}

// The record laid out by hand from the field table, texts in code page 936.
TRecordBytes SampleBytes(std::string_view password) {
    // Value-initialised to zero, so the unused tail of every text field is zero, which the encoder
    // must reproduce.
    TRecordBytes bytes{};
    PutText(bytes, 0, "/home/u/\xD5\xD5\xC6\xAC.jpg");
    PutText(bytes, 256, "\xB5\xE7\xD0\xC5\xC9\xCF\xB4\xAB");
    // The 8-byte size starts right after the 256-byte label field, at 256 + 256.
    PutLe(bytes, 512, 0x0102030405ULL, 8);
    PutText(bytes, 520, "ftp.example.org");
    PutLe(bytes, 571, 2121, 4);
    PutText(bytes, 575, "cloud");
    PutText(bytes, 626, password);
    PutText(bytes, 677, "upload");
    PutText(bytes, 728, "\xD5\xD5\xC6\xAC.jpg");
    PutText(bytes, 984, "/home/u/\xD5\xD5\xC6\xAC.jpg_\xB5\xE7\xD0\xC5\xC9\xCF\xB4\xAB.cfg");
    PutLe(bytes, 1240, 1, 4);
    PutLe(bytes, 1244, 400, 8);
    // The 20 hash bytes run to 1271. AlreadyListed then ends the record at 1272 + 4 = 1276 bytes.
    for (std::size_t i = 0; i < 20; ++i) {
        bytes[1252 + i] = static_cast<std::byte>(0xA0 + i);
    }
    PutLe(bytes, 1272, 1, 4);
    return bytes;
}

TEST(UpTaskParamLayout, EncodesEveryFieldAtItsOffsetAndDecodesBack) {
    TRecordBytes encoded{};
    encoded.fill(std::byte{0x55}); // stale bytes must not survive
    EncodeUpTaskParam(SampleParam(), encoded);
    EXPECT_EQ(encoded, SampleBytes("pw"));

    // Decoding is checked against the hand-built bytes, not the encoder's output, so a shared
    // mistake in both directions cannot pass.
    const std::optional<TUpTaskParam> decoded = DecodeUpTaskParam(SampleBytes("pw"));
    ASSERT_TRUE(decoded);
    const TUpTaskParam expected = SampleParam();
    EXPECT_EQ(decoded->LocalPath, expected.LocalPath);
    EXPECT_EQ(decoded->ServerLabel, expected.ServerLabel);
    EXPECT_EQ(decoded->FileSize, expected.FileSize);
    EXPECT_EQ(decoded->Host, expected.Host);
    EXPECT_EQ(decoded->Port, expected.Port);
    EXPECT_EQ(decoded->Password, "pw");
    EXPECT_EQ(decoded->RemoteName, expected.RemoteName);
    EXPECT_EQ(decoded->StatePath, expected.StatePath);
    EXPECT_EQ(decoded->Uploaded, expected.Uploaded);
    EXPECT_EQ(decoded->FileHash, expected.FileHash);
    EXPECT_EQ(decoded->AlreadyListed, 1);
}

TEST(UpTaskParamLayout, LongTextsAreCutToTheirFieldOnACharacterBoundary) {
    TUpTaskParam param = SampleParam();
    param.Host = std::string(49, 'h') + "中"; // 49 + 2 bytes in code page 936: the character goes
    param.LocalPath = std::string(300, 'p');
    TRecordBytes encoded{};
    EncodeUpTaskParam(param, encoded);
    // The Host field is 51 bytes with 50 for text. The 2-byte character would reach 51, so only
    // the 49 ASCII bytes are kept.
    EXPECT_EQ(static_cast<int>(encoded[520]), 49);
    // 300 bytes cannot fit the one-byte length, so LocalPath stops at 255 bytes.
    EXPECT_EQ(static_cast<int>(encoded[0]), 255);
    EXPECT_EQ(encoded[571], std::byte{2121 & 0xFF}); // the port right after the cut field is intact
}

TEST(UpTaskParamLayout, RejectsLengthsBeyondTheirFieldAndImpossibleNumbers) {
    struct TCase {
        const char* Name;
        std::size_t Offset;
        std::uint64_t Value;
        std::size_t Size;
    };
    // A one-byte length of 51 exceeds the 50 text bytes of Host and RemoteDir. A port of 70000 is
    // out of the 16-bit range. ~0ULL - 5 reads as -6 when the field is taken as signed.
    const TCase cases[] = {
        {"host length 51", 520, 51, 1},       {"password length 200", 626, 200, 1},
        {"remote dir length 51", 677, 51, 1}, {"port 70000", 571, 70000, 4},
        {"negative size", 512, ~0ULL - 5, 8}, {"negative uploaded", 1244, ~0ULL - 5, 8},
    };
    for (const TCase& c : cases) {
        TRecordBytes bytes = SampleBytes("pw");
        // Each case starts from a valid record, so one bad field alone must cause the rejection.
        PutLe(bytes, c.Offset, c.Value, c.Size);
        EXPECT_FALSE(DecodeUpTaskParam(bytes)) << c.Name;
    }
}

TEST(UpStateFile, ReadsTheFirst1276BytesAndUnscramblesThePassword) {
    TTempDir dir;
    const TRecordBytes bytes = SampleBytes(ScrambleText("secret"));
    std::vector<std::byte> longer(bytes.begin(), bytes.end());
    // Ten trailing bytes after the record must be ignored rather than rejected.
    longer.resize(kUpTaskParamSize + 10, std::byte{0x7F});
    WriteFileBytes(dir / "long.cfg", longer);
    const std::optional<TUpTaskParam> read = ReadUpStateFile((dir / "long.cfg").string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Password, "secret");
    EXPECT_EQ(read->Uploaded, 400);

    // One byte short of a full record fails, as do a missing path and a directory.
    WriteFileBytes(dir / "short.cfg", std::span<const std::byte>(bytes.data(), kUpTaskParamSize - 1));
    EXPECT_FALSE(ReadUpStateFile((dir / "short.cfg").string()));
    EXPECT_FALSE(ReadUpStateFile((dir / "missing.cfg").string()));
    EXPECT_FALSE(ReadUpStateFile(dir.Path().string())); // a folder
}

TEST(UpListFile, NamesStatePathsBeforeTheLastSemicolon) {
    const std::vector<std::string> lines =
        ReadUpListLines("/a/x.bin_S.cfg;S\r\n  /b/y;z.bin_T.cfg ; T\r\n\r\n/c/plain.cfg\n\xD5\xD5.cfg;L");
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(UpListStatePath(lines[0]), "/a/x.bin_S.cfg");
    // Only the last semicolon splits, and the spaces around the path are trimmed.
    EXPECT_EQ(UpListStatePath(lines[1]), "/b/y;z.bin_T.cfg");
    EXPECT_EQ(UpListStatePath(lines[2]), "/c/plain.cfg");
    // A 936-encoded line comes back as UTF-8.
    EXPECT_EQ(UpListStatePath(lines[3]), "照.cfg");
    // The label's outer spaces are trimmed and its '/' becomes '_', so the name stays in the local
    // file's directory.
    EXPECT_EQ(DefaultUpStatePath("/d/f.iso", " 电信 / 1 "), "/d/f.iso_电信 _ 1.cfg");
}

// The state file lies beside the local file under a name the file system takes:
// a name past 255 bytes is cut, the cuts of different names told apart.
TEST(UpListFile, StatePathNamesStayWithinTheFileNameLimit) {
    // 255 bytes, a character across the place where the cut falls.
    const std::string longName = std::string(232, 'n') + "照片" + std::string(13, 'm') + ".bin";
    const std::string first = DefaultUpStatePath("/d/" + longName, "Loopback");
    // Same length as the first 253 bytes plus one differing byte, so both names must be cut and
    // must still differ after cutting.
    const std::string other = DefaultUpStatePath("/d/" + longName.substr(0, 253) + "x", "Loopback");
    struct TCase {
        const char* Name;
        std::string Path;
    };
    const TCase cases[] = {
        {"long name", first},
        {"long name ending otherwise", other},
        {"long label", DefaultUpStatePath("/d/f.bin", std::string(300, 'L'))},
        {"line break in the label", DefaultUpStatePath("/d/f.bin", "one\ntwo")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::filesystem::path path(c.Path);
        EXPECT_EQ(path.parent_path(), "/d");
        EXPECT_LE(path.filename().string().size(), 255U);
        EXPECT_TRUE(c.Path.ends_with(".cfg"));
        EXPECT_EQ(c.Path.find('\n'), std::string::npos);
        // Cut on a character boundary: the name is still UTF-8 that round-trips.
        EXPECT_EQ(AnsiToUtf8(Utf8ToAnsiCut(c.Path, 1000)), c.Path);
    }
    EXPECT_NE(first, other);
    // The same input must give the same cut name, or a saved state file could not be found again.
    EXPECT_EQ(DefaultUpStatePath("/d/" + longName, "Loopback"), first);
    // The cut keeps the start of the local name, so the first 200 'n' bytes survive.
    EXPECT_EQ(std::filesystem::path(first).filename().string().substr(0, 200), std::string(200, 'n'));
}

} // namespace
} // namespace ravix
