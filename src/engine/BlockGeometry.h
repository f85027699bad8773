#pragma once

// How a file is cut into 1 KiB pieces and pieces into segments.

#include <cstdint>
#include <limits>

namespace ravix {

inline constexpr std::int64_t kPieceSize = 1024;
// Piece indices are 32-bit; a larger file has no block map (about 2 TiB).
inline constexpr std::int64_t kMaxBlockMapFileSize =
    static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) * kPieceSize;

// Piece states in the block map.
inline constexpr std::uint8_t kPieceFree = 0;
inline constexpr std::uint8_t kPieceRequested = 1;
inline constexpr std::uint8_t kPieceFinished = 255;

struct TBlockGeometry {
    std::int32_t PieceCount = 0;
    std::int32_t PiecesPerSegment = 512;
    std::int32_t SegmentCount = 0;

    [[nodiscard]] bool Valid() const { return PieceCount > 0; }
    [[nodiscard]] std::int64_t SegmentBytes() const { return PiecesPerSegment * kPieceSize; }
    [[nodiscard]] std::int32_t SegmentOfPiece(std::int64_t piece) const {
        return static_cast<std::int32_t>(piece / PiecesPerSegment);
    }
    [[nodiscard]] std::int32_t PiecesInSegment(std::int32_t segment) const {
        const std::int64_t first = static_cast<std::int64_t>(segment) * PiecesPerSegment;
        const std::int64_t rest = PieceCount - first;
        return static_cast<std::int32_t>(rest < PiecesPerSegment ? rest : PiecesPerSegment);
    }
};

// Pieces per segment grow with the file so that a big file keeps a small map.
// A size of 0 or less, or beyond kMaxBlockMapFileSize, gives an empty geometry.
constexpr TBlockGeometry BlockGeometryOf(std::int64_t fileSize) {
    TBlockGeometry g;
    if (fileSize <= 0 || fileSize > kMaxBlockMapFileSize) {
        return g;
    }
    if (fileSize <= 134217728) {
        g.PiecesPerSegment = 256;
    } else if (fileSize <= 268435456) {
        g.PiecesPerSegment = 512;
    } else if (fileSize <= 536870912) {
        g.PiecesPerSegment = 1024;
    } else {
        g.PiecesPerSegment = 2048;
    }
    const std::int64_t pieces = fileSize / kPieceSize + (fileSize % kPieceSize != 0 ? 1 : 0);
    g.PieceCount = static_cast<std::int32_t>(pieces);
    g.SegmentCount = static_cast<std::int32_t>((pieces + g.PiecesPerSegment - 1) / g.PiecesPerSegment);
    return g;
}

} // namespace ravix
