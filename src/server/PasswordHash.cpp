/*
 * Derives and checks stored passwords with OpenSSL's PBKDF2-HMAC-SHA256. Make draws a salt and
 * derives a key, Text writes the stored string, and Parse reads one back, checking the prefix, the
 * iteration bounds, the hex and the key length. Matches derives again from a candidate password
 * with the stored salt and iterations and compares the two keys in constant time. Decoy builds a
 * random hash of the same cost. Every derivation adds one to a process-wide counter that
 * DerivationCount reads.
 */
#include "server/PasswordHash.h"

#include <array>
#include <atomic>
#include <charconv>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ravix {

namespace {

// Parse refuses any text without this prefix, so a hash in another scheme parses to nothing
// instead of giving a wrong match.
constexpr std::string_view kPrefix = "pbkdf2-sha256$";
// Derive always asks PBKDF2 for this many bytes, and Parse accepts only keys of this length, that
// is 64 hex digits.
constexpr std::size_t kKeySize = 32;
// The salt length that Make and Decoy draw; Parse accepts any non-empty, even-length hex salt.
constexpr std::size_t kSaltSize = 16;

// Relaxed, because it is a plain tally that orders no other memory; any thread may add to it.
std::atomic<std::uint64_t> derivations{0};

// Lower-case, two digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string Hex(const std::vector<unsigned char>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// Empty or odd-length text gives nothing, which also refuses an empty salt.
std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        // Base-16 from_chars takes either case, so "A7" and "a7" both give 167, while "7g" fails
        // because parsing stops at the 'g'.
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2 || text[i] == '+' || text[i] == '-') {
            return std::nullopt;
        }
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

std::vector<unsigned char> Derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  std::uint32_t iterations) {
    // Counted before deriving, so a call that then throws still counts.
    derivations.fetch_add(1, std::memory_order_relaxed);
    std::vector<unsigned char> key(kKeySize);
    // Sizes and iterations are narrowed to int for the OpenSSL call; counts up to kMaxIterations
    // fit.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("PBKDF2 is not available");
    }
    return key;
}

} // namespace

// For example, "pbkdf2-sha256$1000$<32 hex digits>$<64 hex digits>" gives Iterations 1000, a
// 16-byte salt and the 32-byte key.
std::optional<TPasswordHash> TPasswordHash::Parse(std::string_view text) {
    if (!text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    text.remove_prefix(kPrefix.size());
    const std::size_t first = text.find('$');
    // With no first '$' the second search is skipped and both stay npos, so any text with fewer
    // than two '$' after the prefix is refused.
    const std::size_t second = first == std::string_view::npos ? first : text.find('$', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    TPasswordHash hash;
    const std::string_view count = text.substr(0, first);
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), hash.Iterations);
    // The whole field must be decimal digits within the bounds: "", "1e3" and "999" are all
    // refused.
    if (count.empty() || error != std::errc() || end != count.data() + count.size() ||
        hash.Iterations < kMinIterations || hash.Iterations > kMaxIterations) {
        return std::nullopt;
    }
    auto salt = FromHex(text.substr(first + 1, second - first - 1));
    auto key = FromHex(text.substr(second + 1));
    if (!salt || !key || key->size() != kKeySize) {
        return std::nullopt;
    }
    hash.Salt = std::move(*salt);
    hash.Key = std::move(*key);
    return hash;
}

std::string TPasswordHash::Make(std::string_view password, std::uint32_t iterations) {
    TPasswordHash hash;
    hash.Iterations = iterations;
    hash.Salt.resize(kSaltSize);
    // A failed draw throws instead of keeping a zero salt; two calls with one password give
    // different salts and so different keys.
    if (RAND_bytes(hash.Salt.data(), static_cast<int>(hash.Salt.size())) != 1) {
        throw std::runtime_error("no random bytes for a salt");
    }
    hash.Key = Derive(password, hash.Salt, iterations);
    return hash.Text();
}

std::string TPasswordHash::Text() const {
    return std::string(kPrefix) + std::to_string(Iterations) + "$" + Hex(Salt) + "$" + Hex(Key);
}

TPasswordHash TPasswordHash::Decoy(std::uint32_t iterations) {
    TPasswordHash hash;
    hash.Iterations = iterations;
    hash.Salt.resize(kSaltSize);
    // Random bytes as the key: no password derives them but by chance of 2^-256.
    hash.Key.resize(kKeySize);
    if (RAND_bytes(hash.Salt.data(), static_cast<int>(hash.Salt.size())) != 1 ||
        RAND_bytes(hash.Key.data(), static_cast<int>(hash.Key.size())) != 1) {
        throw std::runtime_error("no random bytes for a decoy hash");
    }
    return hash;
}

std::uint64_t TPasswordHash::DerivationCount() {
    return derivations.load(std::memory_order_relaxed);
}

bool TPasswordHash::Matches(std::string_view password) const {
    // Costs one full derivation even when the hash is a Decoy.
    const std::vector<unsigned char> derived = Derive(password, Salt, Iterations);
    // The size test comes first because CRYPTO_memcmp compares one fixed length; its time then
    // does not depend on where the bytes differ.
    return derived.size() == Key.size() && CRYPTO_memcmp(derived.data(), Key.data(), Key.size()) == 0;
}

} // namespace ravix
