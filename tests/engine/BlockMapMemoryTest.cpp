// A server may claim any size: the block map's memory follows the segments
// being fetched, not the size claimed.

#include "FileManagerTestSupport.h"

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

std::int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

std::int32_t SegmentsHoldingPieces(TFileManager& fm) {
    std::int32_t count = 0;
    for (const TSegment& segment : fm.Segments()) {
        count += segment.HoldsPieceArray() ? 1 : 0;
    }
    return count;
}

using TBlockMapMemoryTest = test::TFileManagerFixture;

TEST_F(TBlockMapMemoryTest, OnlySegmentsBeingFetchedHoldPieceStates) {
    TFileManager& fm = Make();
    fm.Abort(); // no hash thread reads a temp file that is not there
    const std::lock_guard lock(owner_.TaskLock());
    // 512 GiB: 2048-piece segments, 262144 of them.
    fm.Param().FileSize = std::int64_t{512} << 30;
    const std::int64_t before = ResidentKiB();
    ASSERT_TRUE(fm.BuildBlockMap());
    EXPECT_EQ(SegmentsHoldingPieces(fm), 0);
    // A map of one byte per piece would be 512 MiB; the segments and the
    // piece bitmap (64 MiB) stay far below that.
    EXPECT_LT(ResidentKiB() - before, 256 * 1024);

    const std::int64_t first = 3 * std::int64_t{fm.PiecesPerSegment()};
    ASSERT_TRUE(fm.MarkPiece(first + 5, kPieceRequested));
    EXPECT_EQ(SegmentsHoldingPieces(fm), 1);
    EXPECT_EQ(fm.PieceState(first + 5), kPieceRequested);
    EXPECT_EQ(fm.PieceState(first + 6), kPieceFree);
    for (std::int32_t i = 0; i < fm.PiecesPerSegment(); ++i) {
        fm.MarkPiece(first + i, kPieceFinished);
    }
    // Finished: all its pieces share one state again.
    EXPECT_TRUE(fm.Segment(3).Finished());
    EXPECT_EQ(fm.Segment(3).DoneCount, fm.PiecesPerSegment());
    EXPECT_EQ(fm.PieceState(first + 7), kPieceFinished);
    EXPECT_EQ(SegmentsHoldingPieces(fm), 0);
    // A reset frees it as well.
    fm.ResetSegment(3);
    EXPECT_EQ(fm.PieceState(first + 7), kPieceFree);
    EXPECT_EQ(fm.Segment(3).DoneCount, 0);
    EXPECT_EQ(SegmentsHoldingPieces(fm), 0);
}

} // namespace
} // namespace ravix
