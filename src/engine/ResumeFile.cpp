#include "engine/ResumeFile.h"

namespace ravix {
std::int64_t ResumeFileSize(std::int64_t) {
    return -1;
}
void WriteResumeHeader(std::span<std::byte, kResumeHeaderSize>, const TDownTaskParam&) {}
void ReadResumeHeader(std::span<const std::byte, kResumeHeaderSize>, TDownTaskParam&) {}
bool WriteResumeImage(std::span<std::byte>, const TDownTaskParam&, std::span<const std::uint8_t>,
                      std::span<const TSHA1Digest>) {
    return false;
}
TResumeParse ParseResumeImage(std::span<const std::byte>, TResumeImage&) {
    return TResumeParse::Rejected;
}
std::string UrlSidecarNameOf(const std::string& cfgFileName) {
    return cfgFileName;
}
bool NeedsUrlSidecar(const TDownTaskParam&) {
    return false;
}
std::string EncodeUrlSidecar(const TDownTaskParam&) {
    return {};
}
bool ApplyUrlSidecar(std::string_view, TDownTaskParam&) {
    return false;
}
} // namespace ravix
