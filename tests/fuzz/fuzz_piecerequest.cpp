// Piece requests come from any address: the parser must stay inside the
// message, accept at most 16 pieces and name exactly as many as the count byte.

#include "engine/UpTaskClass.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravix;
    const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(data), size);
    if (const std::optional<TPieceRequest> request = TPieceRequest::Parse(payload)) {
        const auto count = static_cast<std::size_t>(payload[36]);
        if (size < kPieceRequestHeadSize || request->Pieces.size() != count || count > kMaxRequestPieces) {
            std::abort();
        }
        for (std::size_t i = 0; i < count; ++i) {
            // An index the message cannot hold reads as -1.
            if (kPieceRequestHeadSize + 4 * (i + 1) > size && request->Pieces[i] != -1) {
                std::abort();
            }
        }
    }
    return 0;
}
