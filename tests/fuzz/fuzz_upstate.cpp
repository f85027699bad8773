// Upload state files and UpList.dat come from disk and may be cut or damaged:
// the record parser must stay inside its 1276 bytes, and whatever it accepts
// must store again as a record that parses.

#include "upload/FtpUpTaskClass.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravix;
    if (size >= kUpTaskParamSize) {
        const std::span<const std::byte, kUpTaskParamSize> in(reinterpret_cast<const std::byte*>(data),
                                                              kUpTaskParamSize);
        if (const std::optional<TUpTaskParam> param = DecodeUpTaskParam(in)) {
            std::array<std::byte, kUpTaskParamSize> out{};
            EncodeUpTaskParam(*param, out);
            const std::optional<TUpTaskParam> again = DecodeUpTaskParam(out);
            if (!again || again->FileSize != param->FileSize || again->Uploaded != param->Uploaded ||
                again->Port != param->Port || again->FileHash != param->FileHash) {
                std::abort();
            }
        }
    }
    for (const std::string& line :
         ReadUpListLines(std::string_view(reinterpret_cast<const char*>(data), size))) {
        static_cast<void>(UpListStatePath(line));
    }
    return 0;
}
