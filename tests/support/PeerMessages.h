#pragma once

// Peer messages built by hand, byte by byte as a foreign client would send
// them, for tests that play the other side of the peer protocol.

#include "core/CmdConstUnit.h"
#include "core/SHA1.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ravix::test {

// `width` bytes of `value`, least significant first.
inline void Put(std::vector<std::byte>& m, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        m[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

inline void PutBytes(std::vector<std::byte>& m, std::size_t at, std::span<const std::byte> bytes) {
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
}

// A length byte, then the text.
inline void PutText(std::vector<std::byte>& m, std::size_t at, std::string_view text) {
    m[at] = static_cast<std::byte>(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        m[at + 1 + i] = static_cast<std::byte>(text[i]);
    }
}

inline std::span<const std::byte> AsBytes(const TSHA1Digest& digest) {
    return {reinterpret_cast<const std::byte*>(digest.data()), digest.size()};
}

// File query 17: by digest (kind 0) or by name (kind 2, the name in the tag).
inline std::vector<std::byte> Query17(const TSHA1Digest& digest, std::int64_t size, std::uint32_t userId,
                                      std::uint8_t kind = 0, std::string_view tag = {}) {
    std::vector<std::byte> m(296);
    Put(m, 0, CMD_FILE_QUERY, 2);
    PutBytes(m, 4, AsBytes(digest));
    Put(m, 24, static_cast<std::uint64_t>(size), 8);
    Put(m, 32, userId, 4);
    Put(m, 36, 1234, 2);
    m[38] = std::byte{3};
    m[39] = std::byte{kind};
    PutText(m, 40, tag);
    return m;
}

// Piece request 19 for `pieces`, the count byte after the entries' head.
inline std::vector<std::byte> PieceRequest(const TSHA1Digest& digest, std::uint32_t userId,
                                           const std::vector<std::int32_t>& pieces, std::uint8_t kind = 0,
                                           std::string_view tag = {}, std::uint8_t nat = 3) {
    std::vector<std::byte> m(293 + 4 * pieces.size());
    Put(m, 0, CMD_PIECE_REQUEST, 2);
    PutBytes(m, 4, AsBytes(digest));
    Put(m, 24, userId, 4);
    m[34] = std::byte{nat};
    m[35] = std::byte{kind};
    m[36] = static_cast<std::byte>(pieces.size());
    PutText(m, 37, tag);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Put(m, 293 + 4 * i, static_cast<std::uint32_t>(pieces[i]), 4);
    }
    return m;
}

// A bitmap request (31) for `digest` from `userId`.
inline std::vector<std::byte> BitmapRequest(const TSHA1Digest& digest, std::uint32_t userId) {
    std::vector<std::byte> m(28);
    Put(m, 0, 31, 2);
    Put(m, 4, userId, 4);
    PutBytes(m, 8, AsBytes(digest));
    return m;
}

} // namespace ravix::test
