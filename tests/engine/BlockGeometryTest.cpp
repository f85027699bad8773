/*
 * Table-driven checks of BlockGeometryOf and ResumeFileSize. The first test pins down how a file
 * size becomes 1 KiB pieces grouped into segments, and how many pieces a segment holds as files
 * grow: 256 up to 128 MiB, then 512, 1024 and 2048. The second test covers sizes that get no block
 * map at all. In the table, each expected resume size reads as 2116 bytes, plus one bit per piece
 * rounded up to whole bytes, plus 20 bytes per segment.
 */
#include "engine/BlockGeometry.h"

#include "engine/ResumeFile.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace ravix {
namespace {

TEST(BlockGeometryTest, SegmentSizeFollowsFileSize) {
    struct TCase {
        std::int64_t FileSize;
        std::int32_t Pieces;
        std::int32_t PiecesPerSegment;
        std::int32_t Segments;
        std::int32_t LastSegmentPieces;
        std::int64_t ResumeSize;
    };
    constexpr std::int64_t MiB = 1048576;
    // Each threshold is tested exactly and one byte past it. Worked example for 128 MiB + 1: that
    // is 131073 pieces at 512 per segment, so ceil(131073/512) = 257 segments, and the last one
    // holds 131073 - 256*512 = 1 piece. Its resume size is 2116 + ceil(131073/8) = 16385 + 20*257.
    const std::array cases{
        TCase{1, 1, 256, 1, 1, 2116 + 1 + 20},
        TCase{1023, 1, 256, 1, 1, 2137},
        TCase{1024, 1, 256, 1, 1, 2137},
        TCase{1025, 2, 256, 1, 2, 2137},
        TCase{256 * 1024, 256, 256, 1, 256, 2116 + 32 + 20},
        TCase{256 * 1024 + 1, 257, 256, 2, 1, 2116 + 33 + 40},
        TCase{128 * MiB, 131072, 256, 512, 256, 2116 + 16384 + 20 * 512},
        TCase{128 * MiB + 1, 131073, 512, 257, 1, 2116 + 16385 + 20 * 257},
        TCase{256 * MiB, 262144, 512, 512, 512, 2116 + 32768 + 20 * 512},
        TCase{300 * MiB, 307200, 1024, 300, 1024, 2116 + 38400 + 20 * 300},
        TCase{512 * MiB, 524288, 1024, 512, 1024, 2116 + 65536 + 20 * 512},
        TCase{512 * MiB + 1, 524289, 2048, 257, 1, 2116 + 65537 + 20 * 257},
        TCase{5000 * MiB, 5120000, 2048, 2500, 2048, 2116 + 640000 + 20 * 2500},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.FileSize);
        const TBlockGeometry g = BlockGeometryOf(c.FileSize);
        EXPECT_TRUE(g.Valid());
        EXPECT_EQ(g.PieceCount, c.Pieces);
        EXPECT_EQ(g.PiecesPerSegment, c.PiecesPerSegment);
        EXPECT_EQ(g.SegmentCount, c.Segments);
        EXPECT_EQ(g.PiecesInSegment(g.SegmentCount - 1), c.LastSegmentPieces);
        // The first segment holds min(pieces, per-segment) pieces, which covers files smaller than
        // one segment, such as 1025 bytes giving 2 pieces.
        EXPECT_EQ(g.PiecesInSegment(0), std::min(c.Pieces, c.PiecesPerSegment));
        EXPECT_EQ(ResumeFileSize(c.FileSize), c.ResumeSize);
    }
}

TEST(BlockGeometryTest, SizesWithoutAMap) {
    // Zero, negative, one past kMaxBlockMapFileSize and INT64_MAX must all give an invalid
    // geometry with no segments.
    const std::array<std::int64_t, 4> sizes{0, -1, kMaxBlockMapFileSize + 1, INT64_MAX};
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(BlockGeometryOf(size).Valid());
        EXPECT_EQ(BlockGeometryOf(size).SegmentCount, 0);
    }
    // A zero size still has a resume file made of the fixed 2116 bytes alone, while negative and
    // over-limit sizes give -1.
    EXPECT_EQ(ResumeFileSize(0), 2116);
    EXPECT_EQ(ResumeFileSize(-1), -1);
    EXPECT_EQ(ResumeFileSize(kMaxBlockMapFileSize + 1), -1);
    EXPECT_TRUE(BlockGeometryOf(kMaxBlockMapFileSize).Valid());
    // The largest size that has a map yields exactly INT32_MAX pieces, so piece indexes fit in
    // int32.
    EXPECT_EQ(BlockGeometryOf(kMaxBlockMapFileSize).PieceCount, INT32_MAX);
}

} // namespace
} // namespace ravix
