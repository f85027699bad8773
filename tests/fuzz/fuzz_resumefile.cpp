// Resume-file bytes come from disk and may be cut or damaged: the parser and
// the URL and version sidecar readers must stay inside them, and whatever
// parses must write back to the same map and the same versions.

#include "engine/ResumeFile.h"
#include "engine/ResumeValidator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravix;
    const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
    TResumeImage image;
    const TResumeParse parsed = ParseResumeImage(in, image);
    if (parsed == TResumeParse::Ok) {
        std::vector<std::byte> out(size);
        if (!WriteResumeImage(out, image.Param, image.PieceBitmap, image.SegmentHashes)) {
            std::abort();
        }
        TResumeImage again;
        if (ParseResumeImage(out, again) != TResumeParse::Ok || again.PieceBitmap != image.PieceBitmap ||
            again.SegmentHashes != image.SegmentHashes || again.Param.FileSize != image.Param.FileSize) {
            std::abort();
        }
    }
    TDownTaskParam param = image.Param;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ApplyUrlSidecar(text, param);
    std::vector<TSourceValidator> validators;
    if (DecodeValidatorSidecar(text, validators)) {
        std::vector<TSourceValidator> again;
        if (!DecodeValidatorSidecar(EncodeValidatorSidecar(validators), again) || again != validators) {
            std::abort();
        }
    }
    return 0;
}
