/*
 * Parses the digests a user gives, computes a file's SHA-1 or SHA-256 through OpenSSL's EVP
 * interface, and compares the two. ParseChecksum lowers the case of the given hex, and
 * FileDigestHex emits lower-case hex, so CheckFileChecksum can compare them as plain strings. Any
 * open, read or digest failure makes FileDigestHex return an empty string, and CheckFileChecksum
 * reports that as an unreadable file.
 */
#include "cli/Checksum.h"

#include "core/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace ravix::cli {
namespace {

// Deleter for the unique_ptr, so the EVP context is freed on every early return of FileDigestHex.
struct TFreeDigestContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Two hex digits per byte: SHA-1 has 20 bytes, so 40 digits, and SHA-256 has 32 bytes, so 64
// digits.
std::size_t HexLength(TDigestKind kind) {
    return kind == TDigestKind::Sha1 ? 40 : 64;
}

} // namespace

bool ParseChecksum(std::string_view text, TChecksum& checksum) {
    // Only the first '=' splits name from digest, so "sha-1=ab=cd" gives the digest "ab=cd", which
    // the hex test below refuses.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    std::string name(text.substr(0, eq));
    std::string hex(text.substr(eq + 1));
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::transform(name.begin(), name.end(), name.begin(), lower);
    std::transform(hex.begin(), hex.end(), hex.begin(), lower);
    TDigestKind kind{};
    if (name == "sha-1" || name == "sha1") {
        kind = TDigestKind::Sha1;
    } else if (name == "sha-256" || name == "sha256") {
        kind = TDigestKind::Sha256;
    } else {
        return false;
    }
    // For example, "SHA256=" followed by 64 hex digits in any case passes, while 63 digits fail.
    // The checksum argument is written only after every check has passed.
    if (hex.size() != HexLength(kind) ||
        !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return false;
    }
    checksum.Kind = kind;
    checksum.Hex = std::move(hex);
    return true;
}

std::string_view DigestName(TDigestKind kind) {
    return kind == TDigestKind::Sha1 ? "sha-1" : "sha-256";
}

std::string FileDigestHex(const std::filesystem::path& path, TDigestKind kind) {
    // A failed open leaves the descriptor negative, and the test below returns empty for it just
    // as for a missing context or a failed init.
    const TUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::unique_ptr<EVP_MD_CTX, TFreeDigestContext> context(EVP_MD_CTX_new());
    if (file.Get() < 0 || context == nullptr ||
        EVP_DigestInit_ex(context.get(), kind == TDigestKind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) !=
            1) {
        return {};
    }
    // Reads 1 MiB at a time. A read cut short by a signal (EINTR) is retried, and any other read
    // error ends with an empty result.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {};
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            return {};
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return {};
    }
    // Each byte becomes two digits, high nibble first; for example 0xA7 gives "a7".
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4U];
        hex += kHex[digest[i] & 0xFU];
    }
    return hex;
}

std::string CheckFileChecksum(const std::filesystem::path& path, const TChecksum& expected) {
    const std::string got = FileDigestHex(path, expected.Kind);
    if (got.empty()) {
        return "cannot read the finished file to check its checksum";
    }
    // A plain comparison is enough because both sides are lower case.
    if (got == expected.Hex) {
        return {};
    }
    const std::string name(DigestName(expected.Kind));
    return "checksum mismatch: expected " + name + " " + expected.Hex + ", got " + got;
}

} // namespace ravix::cli
