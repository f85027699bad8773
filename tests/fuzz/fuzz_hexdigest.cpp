/*
 * Checks the hex parser against a class made here from each input's length and digits, aborting
 * when the parser's result does not fit that class.
 */
#include "core/SHA1.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Any text: either the zero digest, or exactly 40 hexadecimal digits whose
// upper-case form is the digest's text form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ravix::TSHA1Digest digest = ravix::HexToDigest(text);
    // kSHA1DigestSize counts bytes, so valid text has twice as many characters; the cast to
    // unsigned char keeps bytes above 0x7F valid arguments for isxdigit.
    const bool allHex = size == 2 * ravix::kSHA1DigestSize &&
                        std::all_of(text.begin(), text.end(),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!allHex) {
        if (!ravix::IsZeroDigest(digest)) {
            std::abort();
        }
        return 0;
    }
    // The upper-cased copy lets lower-case input pass, and parsing that copy again must give the
    // same digest.
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (ravix::DigestToHex(digest) != upper || !ravix::SameDigest(ravix::HexToDigest(upper), digest)) {
        std::abort();
    }
    return 0;
}
