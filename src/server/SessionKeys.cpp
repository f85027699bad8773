/*
 * Draws non-zero 32-bit secrets from OpenSSL's generator and reduces a session key to the 32-bit
 * form it is kept in: a SHA-256 of a fixed domain text, the user id and the key, cut to four
 * bytes.
 */
#include "server/SessionKeys.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ravix {

std::uint32_t RandomSecretWord() {
    std::uint32_t word = 0;
    // Zero is drawn again, so the result is never 0.
    while (word == 0) {
        std::array<unsigned char, 4> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw std::runtime_error("no random bytes for a session secret");
        }
        // The four random bytes form the word least significant byte first.
        word = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
               (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    }
    return word;
}

std::uint32_t KeptSessionKey(std::uint32_t userID, std::uint32_t key) {
    // The user id is mixed in so that one table of digests does not serve every user.
    constexpr std::string_view kDomain = "ravixd session key\n";
    // Digest input: the domain text, then the user id and then the key, each as four bytes least
    // significant first.
    std::array<unsigned char, kDomain.size() + 8> input{};
    std::copy(kDomain.begin(), kDomain.end(), input.begin());
    for (std::size_t i = 0; i < 4; ++i) {
        input[kDomain.size() + i] = static_cast<unsigned char>(userID >> (8 * i));
        input[kDomain.size() + 4 + i] = static_cast<unsigned char>(key >> (8 * i));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    // Only the first four digest bytes are kept, read least significant first.
    return static_cast<std::uint32_t>(digest[0]) | (static_cast<std::uint32_t>(digest[1]) << 8) |
           (static_cast<std::uint32_t>(digest[2]) << 16) | (static_cast<std::uint32_t>(digest[3]) << 24);
}

} // namespace ravix
