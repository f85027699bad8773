// The settings' parsers of outside text on arbitrary bytes: a proxy variable's
// value, a no_proxy list against a host (the input split at its first line
// feed), the download-address check and the desktop entry's Exec quoting.

#include "app/SystemOptionUnit.h"
#include "platform/DesktopIntegration.h"
#include "platform/SystemProxy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view first = text.substr(0, split);
    const std::string_view second =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

    if (const auto entry = ravix::ParseProxyUrl(text)) {
        // A usable proxy always has a host without blanks and a real port.
        if (entry->Host.empty() || entry->Port == 0 ||
            entry->Host.find_first_of(" \t\r\n") != std::string::npos) {
            __builtin_trap();
        }
    }
    (void)ravix::NoProxyMatches(first, second);
    (void)ravix::TSystemParam::IsDownloadUrl(text);

    const std::string exec = ravix::DesktopExecLine(first, "%u");
    if (exec.find_first_of("\r\n") != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
