// Base64Decode and IsBase64Text on arbitrary bytes, and standard padded
// encoding of the same bytes decoding back to them.

#include "sources/UrlLinkClass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Builds the standard padded encoding without the code under test. Each group of up to three bytes
// becomes a 24-bit number, padded with zero bytes, and four six-bit indices are taken from the top
// down. With n real bytes the first n+1 characters come from the alphabet and the rest are '='.
// For example, the single byte 0x4D gives group 0x4D0000, indices 19 and 16, and so "TQ==".
std::string Encode(std::string_view bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63U] : '=');
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = ravix::Base64Decode(bytes);
    // Four input characters decode to at most three bytes, so (size + 3) / 4 * 3 bounds any
    // output; 5 characters allow up to 6 bytes.
    if (decoded.size() > (size + 3) / 4 * 3) {
        __builtin_trap();
    }
    (void)ravix::IsBase64Text(bytes);
    const std::string encoded = Encode(bytes);
    // The encoding of any input must be accepted as base64 text and must decode back to exactly
    // the same bytes.
    if (!ravix::IsBase64Text(encoded) || ravix::Base64Decode(encoded) != bytes) {
        __builtin_trap();
    }
    return 0;
}
