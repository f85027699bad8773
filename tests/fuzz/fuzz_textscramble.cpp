#include "core/Encrypt.h"
#include "platform/TextCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Arbitrary text read as scrambled hex must decode without harm; arbitrary
// bytes must survive a scramble round trip, and so must any text that the
// code page conversion itself keeps intact.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)ravix::UnscrambleText(input);
    if (ravix::UnscrambleBytes(input).size() != size / 2) {
        std::abort();
    }

    const std::string hex = ravix::ScrambleBytes(input);
    if (hex.size() != 2 * size || ravix::UnscrambleBytes(hex) != input) {
        std::abort();
    }
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            std::abort();
        }
    }

    if (ravix::AnsiToUtf8(ravix::Utf8ToAnsi(input)) == input &&
        ravix::UnscrambleText(ravix::ScrambleText(input)) != input) {
        std::abort();
    }
    return 0;
}
