/*
 * Pins the resume file's byte layout and parsing: a fixed header of kResumeHeaderSize bytes, then
 * a piece bitmap with one bit per piece and one 20-byte SHA-1 per segment. THandHeader rebuilds
 * the header from offsets written out here, apart from WriteResumeHeader, and the tests compare
 * that against the writer's output and read it back with ReadResumeHeader. Names are stored as
 * one-byte-length slots in the encoding Utf8ToAnsi gives, with the source URL spread over three
 * slots and a separate sidecar text for longer URLs. ParseResumeImage and WriteResumeImage are
 * checked on whole images whose length must equal ResumeFileSize exactly.
 */
#include "engine/ResumeFile.h"

#include "platform/TextCodec.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

std::string Repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// A URL of `length` ASCII characters in which every position differs from its
// neighbours, so a slot taken from the wrong place shows.
std::string NumberedUrl(std::size_t length) {
    std::string url = "http://h/";
    for (std::size_t i = 0; url.size() < length; ++i) {
        url += static_cast<char>('a' + (i % 26));
        // The size check keeps the result exactly length long even when a digit would follow the
        // last letter.
        if (url.size() < length && i % 7 == 6) {
            url += std::to_string(i % 10);
        }
    }
    return url;
}

// Consecutive byte values starting at first, so two digests with different first bytes differ at
// every position.
TSHA1Digest DigestOf(std::uint8_t first) {
    TSHA1Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<std::uint8_t>(first + i);
    }
    return d;
}

// Every field gets a non-zero value unlike its neighbours, and FileSize has a different byte in
// each of its low six positions, so a swapped field or a wrong byte order changes the written
// header.
TDownTaskParam SampleParam() {
    TDownTaskParam p;
    p.FileSize = 0x0000010203040506LL;
    p.FileHash = DigestOf(0x10);
    p.SampleHash = DigestOf(0x40);
    p.NeedResolve = 1;
    p.DownType = 3;
    p.CheckHash = 1;
    p.UpdateMark = 7;
    p.FileName = "movie.avi";
    p.DestFileName = "/data/movie.avi";
    p.TempFileName = "/data/_tmp_movie.avi";
    p.CfgFileName = "/data/movie.avi.cf.cfg";
    p.SourceUrl = "http://example.test/movie.avi";
    p.RefererUrl = "http://example.test/";
    p.AddResult = 0xA1A2A3A4U;
    // A negative limit, stored by HandHeaderOf as the same bits in a uint32_t.
    p.SpeedLimit = -2;
    p.PickCodeTask = 1;
    p.Reserved = 0xCAFEBABEU;
    return p;
}

// The header built byte by byte from the layout, not from the writer.
class THandHeader {
public:
    // Starts all zero, so unused slot bytes and the unstored slot at 820 must be zero in the
    // writer's output too.
    THandHeader() : bytes_(kResumeHeaderSize, std::byte{0}) {}
    void Raw(std::size_t offset, const void* data, std::size_t length) {
        std::memcpy(bytes_.data() + offset, data, length);
    }
    // Little-endian, width bytes from offset: LE(0, 0x0102, 2) puts 0x02 then 0x01.
    void LE(std::size_t offset, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes_[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
        }
    }
    // One length byte followed by up to 255 bytes; the slots start 256 apart (52, 308, 564, up to
    // 1844, whose slot ends at 2100), so each field is exactly one slot.
    void Slot(std::size_t offset, const std::string& ansi) {
        ASSERT_LE(ansi.size(), 255U);
        bytes_[offset] = static_cast<std::byte>(ansi.size());
        Raw(offset + 1, ansi.data(), ansi.size());
    }
    const std::vector<std::byte>& Bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

// Lays out the fixed fields and single-slot names; each test fills the source URL's slots itself,
// since how the URL splits depends on its length.
THandHeader HandHeaderOf(const TDownTaskParam& p) {
    THandHeader h;
    h.LE(0, static_cast<std::uint64_t>(p.FileSize), 8);
    h.Raw(8, p.FileHash.data(), 20);
    h.Raw(28, p.SampleHash.data(), 20);
    h.LE(48, p.NeedResolve, 1);
    h.LE(49, p.DownType, 1);
    h.LE(50, p.CheckHash, 1);
    h.LE(51, p.UpdateMark, 1);
    h.Slot(52, Utf8ToAnsi(p.FileName));
    h.Slot(308, Utf8ToAnsi(p.DestFileName));
    h.Slot(564, Utf8ToAnsi(p.TempFileName));
    // 820: the resume file's own name is not stored.
    h.Slot(1588, Utf8ToAnsi(p.RefererUrl));
    h.LE(2100, p.AddResult, 4);
    h.LE(2104, static_cast<std::uint32_t>(p.SpeedLimit), 4);
    h.LE(2108, p.PickCodeTask, 4);
    h.LE(2112, p.Reserved, 4);
    return h;
}

std::vector<std::byte> WriteHeader(const TDownTaskParam& p) {
    // Prefilled with 0x5A rather than zero, so any byte WriteResumeHeader leaves unwritten differs
    // from the hand-built header.
    std::vector<std::byte> out(kResumeHeaderSize, std::byte{0x5A});
    WriteResumeHeader(std::span<std::byte, kResumeHeaderSize>(out.data(), kResumeHeaderSize), p);
    return out;
}

TDownTaskParam ReadHeader(const std::vector<std::byte>& bytes) {
    TDownTaskParam p;
    ReadResumeHeader(std::span<const std::byte, kResumeHeaderSize>(bytes.data(), kResumeHeaderSize), p);
    return p;
}

TEST(ResumeFileTest, HeaderMatchesTheLayoutByteForByte) {
    struct TCase {
        const char* Name;
        std::size_t UrlLength;
        std::size_t Part1;
        std::size_t Part2;
        std::size_t Part3;
    };
    // The source URL's slots in order are 1332, 1076 and 1844: 600 characters split as 255 + 255 +
    // 90, and 765 = 3 × 255 is the most they hold.
    const std::array cases{
        TCase{"short url", 30, 30, 0, 0},
        TCase{"255", 255, 255, 0, 0},
        TCase{"256", 256, 255, 1, 0},
        TCase{"510", 510, 255, 255, 0},
        TCase{"600 across three slots", 600, 255, 255, 90},
        TCase{"765", 765, 255, 255, 255},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDownTaskParam p = SampleParam();
        p.SourceUrl = NumberedUrl(c.UrlLength);
        ASSERT_EQ(p.SourceUrl.size(), c.UrlLength);
        THandHeader hand = HandHeaderOf(p);
        hand.Slot(1332, p.SourceUrl.substr(0, c.Part1));
        if (c.Part2 > 0) {
            hand.Slot(1076, p.SourceUrl.substr(255, c.Part2));
        }
        if (c.Part3 > 0) {
            hand.Slot(1844, p.SourceUrl.substr(510, c.Part3));
        }
        const std::vector<std::byte> written = WriteHeader(p);
        EXPECT_EQ(written, hand.Bytes());

        TDownTaskParam back = ReadHeader(written);
        EXPECT_EQ(back.SourceUrl, p.SourceUrl);
        // The header has no slot for CfgFileName, so it is copied back before comparing whole
        // params.
        back.CfgFileName = p.CfgFileName;
        EXPECT_EQ(back, p);
    }
}

TEST(ResumeFileTest, NameFieldsCutOnACharacterBoundary) {
    // "ab" and 200 two-byte characters: 402 bytes, cut to 254 (a 255th byte
    // would split a character).
    TDownTaskParam p = SampleParam();
    p.FileName = "ab" + Repeat("中", 200);
    p.DestFileName = "/下载/" + Repeat("文", 200);
    const std::vector<std::byte> written = WriteHeader(p);
    EXPECT_EQ(std::to_integer<int>(written[52]), 254);
    const std::string fileAnsi = Utf8ToAnsi("ab" + Repeat("中", 126));
    ASSERT_EQ(fileAnsi.size(), 254U);
    EXPECT_EQ(std::memcmp(written.data() + 53, fileAnsi.data(), fileAnsi.size()), 0);
    // The slot at 52 runs to byte 307; its last content byte stays zero rather than holding half a
    // character.
    EXPECT_EQ(std::to_integer<int>(written[52 + 255]), 0);
    const TDownTaskParam back = ReadHeader(written);
    EXPECT_EQ(back.FileName, "ab" + Repeat("中", 126));
    // "/下载/" is 6 bytes, then 124 two-byte characters: 254.
    EXPECT_EQ(back.DestFileName, "/下载/" + Repeat("文", 124));
}

TEST(ResumeFileTest, UrlSlotsJoinRawBytesAcrossCharacters) {
    // An odd ASCII prefix puts two-byte characters across both slot borders.
    TDownTaskParam p = SampleParam();
    p.SourceUrl = "http://h/x" + Repeat("路", 300);
    const std::string ansi = Utf8ToAnsi(p.SourceUrl);
    // 10 ASCII bytes plus 300 two-byte characters: 610 bytes, split 255 + 255 + 100.
    ASSERT_EQ(ansi.size(), 610U);
    const std::vector<std::byte> written = WriteHeader(p);
    EXPECT_EQ(std::to_integer<int>(written[1332]), 255);
    EXPECT_EQ(std::to_integer<int>(written[1076]), 255);
    EXPECT_EQ(std::to_integer<int>(written[1844]), 100);
    // Reading joins the three slots' raw bytes before converting, so characters cut at a slot
    // border come back whole.
    EXPECT_EQ(ReadHeader(written).SourceUrl, p.SourceUrl);
}

TEST(ResumeFileTest, LongUrlsKeepASlotPrefixAndComeBackWholeFromTheSidecar) {
    TDownTaskParam p = SampleParam();
    p.SourceUrl = NumberedUrl(800);
    p.RefererUrl = NumberedUrl(300);
    // NeedsUrlSidecar is false at 765 source bytes and true here; the header keeps only the first
    // 765 source bytes and the first 255 referer bytes.
    ASSERT_TRUE(NeedsUrlSidecar(p));
    const std::vector<std::byte> written = WriteHeader(p);
    TDownTaskParam back = ReadHeader(written);
    EXPECT_EQ(back.SourceUrl, p.SourceUrl.substr(0, 765));
    EXPECT_EQ(back.RefererUrl, p.RefererUrl.substr(0, 255));

    const std::string sidecar = EncodeUrlSidecar(p);
    ASSERT_TRUE(ApplyUrlSidecar(sidecar, back));
    EXPECT_EQ(back.SourceUrl, p.SourceUrl);
    EXPECT_EQ(back.RefererUrl, p.RefererUrl);

    // A sidecar left from another URL does not replace what the slots hold.
    TDownTaskParam other = SampleParam();
    other.SourceUrl = NumberedUrl(800);
    other.SourceUrl[100] = '#';
    TDownTaskParam stale = ReadHeader(WriteHeader(other));
    // ApplyUrlSidecar still returns true but keeps the slot URL, because the slot prefix differs
    // from the sidecar's URL at index 100.
    ASSERT_TRUE(ApplyUrlSidecar(sidecar, stale));
    EXPECT_EQ(stale.SourceUrl, other.SourceUrl.substr(0, 765));

    TDownTaskParam small = SampleParam();
    EXPECT_FALSE(NeedsUrlSidecar(small));
    small.SourceUrl = NumberedUrl(765);
    EXPECT_FALSE(NeedsUrlSidecar(small));
    // The sidecar name swaps the trailing .cf.cfg for .cf.url.
    EXPECT_EQ(UrlSidecarNameOf("/d/a.bin.cf.cfg"), "/d/a.bin.cf.url");
}

TEST(ResumeFileTest, SidecarParserRejectsDamagedBytes) {
    // Each string breaks the length-prefixed n:bytes, framing: a wrong length, no comma, a missing
    // second field, a non-digit, trailing bytes, a negative or an oversized length.
    const std::array<std::string, 8> damaged{
        "", "5:abc,", "3:abc", "3:abc,", "x:abc,0:,", "3:abc,0:,extra", "-1:a,0:,", "9999999999:a,0:,",
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        TDownTaskParam p = SampleParam();
        const TDownTaskParam before = p;
        EXPECT_FALSE(ApplyUrlSidecar(bytes, p));
        // A rejected sidecar leaves every field as it was, not half applied.
        EXPECT_EQ(p, before);
    }
}

// A header followed by zero bytes up to size, so the length alone decides the parse result.
std::vector<std::byte> Image(std::int64_t fileSize, std::size_t size) {
    TDownTaskParam p = SampleParam();
    p.FileSize = fileSize;
    std::vector<std::byte> bytes(size, std::byte{0});
    WriteResumeHeader(std::span<std::byte, kResumeHeaderSize>(bytes.data(), kResumeHeaderSize), p);
    return bytes;
}

TEST(ResumeFileTest, ParseChecksTheSizeAgainstTheHeader) {
    struct TCase {
        const char* Name;
        std::int64_t FileSize;
        std::size_t Bytes;
        TResumeParse Expected;
    };
    // Worked sizes: a known size of 1 needs 2116 + 1 bitmap byte + 20 hash bytes = 2137; 300 KiB
    // is 300 pieces, a 38-byte bitmap and two segments, so 2116 + 38 + 40.
    const std::array cases{
        TCase{"size unknown, header only", 0, 2116, TResumeParse::HeaderOnly},
        TCase{"one byte file", 1, 2137, TResumeParse::Ok},
        TCase{"one byte short", 1, 2136, TResumeParse::Rejected},
        TCase{"one byte long", 1, 2138, TResumeParse::Rejected},
        TCase{"header alone for a known size", 1, 2116, TResumeParse::Rejected},
        TCase{"shorter than a header", 0, 2115, TResumeParse::Rejected},
        TCase{"unknown size with a map", 0, 2137, TResumeParse::Rejected},
        TCase{"negative size", -5, 2116, TResumeParse::Rejected},
        TCase{"negative size with bytes", -5, 2137, TResumeParse::Rejected},
        TCase{"size beyond any map", INT64_MAX, 2137, TResumeParse::Rejected},
        TCase{"300 KiB", 300 * 1024, 2116 + 38 + 40, TResumeParse::Ok},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::byte> bytes =
            c.Bytes >= kResumeHeaderSize ? Image(c.FileSize, c.Bytes) : std::vector<std::byte>(c.Bytes);
        TResumeImage image;
        EXPECT_EQ(ParseResumeImage(bytes, image), c.Expected);
        if (c.Expected != TResumeParse::Ok) {
            // On any result other than Ok, the map fields stay empty.
            EXPECT_TRUE(image.PieceBitmap.empty());
            EXPECT_TRUE(image.SegmentHashes.empty());
        }
    }
}

TEST(ResumeFileTest, ImageRoundTripKeepsBitmapAndHashes) {
    TDownTaskParam p = SampleParam();
    p.FileSize = 3 * 256 * 1024 + 1000; // 769 pieces, 4 segments
    const std::int64_t size = ResumeFileSize(p.FileSize);
    // ceil(769 / 8) = 97 bitmap bytes and 4 × 20 hash bytes.
    ASSERT_EQ(size, 2116 + 97 + 80);
    std::vector<std::uint8_t> bitmap(97);
    for (std::size_t i = 0; i < bitmap.size(); ++i) {
        // Varied bytes, so a shifted or truncated bitmap would not compare equal.
        bitmap[i] = static_cast<std::uint8_t>(i * 37 + 1);
    }
    const std::vector<TSHA1Digest> hashes{DigestOf(1), TSHA1Digest{}, DigestOf(3), DigestOf(200)};
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    ASSERT_TRUE(WriteResumeImage(bytes, p, bitmap, hashes));
    EXPECT_EQ(std::memcmp(bytes.data() + 2116, bitmap.data(), bitmap.size()), 0);
    // Hashes start right after the bitmap; index 2 is 40 bytes in.
    EXPECT_EQ(std::memcmp(bytes.data() + 2116 + 97 + 40, hashes[2].data(), 20), 0);

    TResumeImage image;
    ASSERT_EQ(ParseResumeImage(bytes, image), TResumeParse::Ok);
    EXPECT_EQ(image.PieceBitmap, bitmap);
    EXPECT_EQ(image.SegmentHashes, hashes);
    image.Param.CfgFileName = p.CfgFileName;
    EXPECT_EQ(image.Param, p);

    // One byte too long is refused: the buffer must be exactly ResumeFileSize long.
    std::vector<std::byte> wrongSize(static_cast<std::size_t>(size) + 1);
    EXPECT_FALSE(WriteResumeImage(wrongSize, p, bitmap, hashes));
}

} // namespace
} // namespace ravix
