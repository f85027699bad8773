#pragma once

// The digests a user may give for a download's file (--checksum, and the
// checksum= field of a link list), and the check of a file against one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ravix::cli {

enum class TDigestKind : std::uint8_t { Sha1, Sha256 };

struct TChecksum {
    TDigestKind Kind = TDigestKind::Sha256;
    std::string Hex; // lower case

    bool operator==(const TChecksum&) const = default;
};

// "sha-1=HEX" or "sha-256=HEX" ("sha1" and "sha256" too, any case); false
// when it is not one or the digest has not the length of its kind.
bool ParseChecksum(std::string_view text, TChecksum& checksum);

// "sha-1" or "sha-256".
std::string_view DigestName(TDigestKind kind);

// The file's digest in lower-case hex; empty when it cannot be read.
std::string FileDigestHex(const std::filesystem::path& path, TDigestKind kind);

// Empty when the file has the digest; else why not, with both digests.
std::string CheckFileChecksum(const std::filesystem::path& path, const TChecksum& expected);

} // namespace ravix::cli
