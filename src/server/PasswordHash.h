#pragma once

// Stored passwords made slow to guess: PBKDF2-HMAC-SHA256 with a random salt, kept as
// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" (the "password_hash" of an account).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

struct TPasswordHash {
    static constexpr std::uint32_t kDefaultIterations = 600'000;
    static constexpr std::uint32_t kMinIterations = 1'000;
    static constexpr std::uint32_t kMaxIterations = 100'000'000;

    std::uint32_t Iterations = kDefaultIterations;
    std::vector<unsigned char> Salt;
    std::vector<unsigned char> Key; // 32 bytes

    // Nothing for any other text (and for iteration counts outside the bounds).
    static std::optional<TPasswordHash> Parse(std::string_view text);
    // A new stored form of `password` with 16 random bytes of salt.
    static std::string Make(std::string_view password, std::uint32_t iterations = kDefaultIterations);
    [[nodiscard]] std::string Text() const;
    // Compared in constant time.
    [[nodiscard]] bool Matches(std::string_view password) const;
    // A hash with these iterations that no password matches: checking a password against it
    // costs what checking one against a real account costs.
    static TPasswordHash Decoy(std::uint32_t iterations);
    // Derivations run by this process so far.
    static std::uint64_t DerivationCount();
};

} // namespace ravix
