// What servers and links hand to the source workers, on arbitrary bytes: FTP
// addresses, header lines and names. Nothing that reaches a command, a header or
// a path may carry a line break, a separator or a control byte.

#include "sources/CurlEasy.h"
#include "sources/FileNameRules.h"
#include "sources/FtpClass.h"
#include "sources/ResolveUrlClass.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool HasControl(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Check(ravix::FtpPercentDecode(text).size() <= size);
    if (const std::optional<ravix::TFtpAddress> address = ravix::ParseFtpUrl(text)) {
        Check(address->Port > 0 && address->Port <= 65535);
        Check(!address->Host.empty());
        Check(address->User.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
        Check(address->Password.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
        const std::string url = ravix::CurlFtpUrl(*address, ravix::FtpPercentDecode(address->Dir),
                                                  ravix::FtpPercentDecode(address->FileName));
        // Past the host (where internationalised names may stay as they are) every
        // byte is printable ASCII; the host itself is exactly the parsed one.
        const std::size_t path = url.empty() ? 0 : url.find('/', 6);
        if (!url.empty()) {
            Check(path != std::string::npos);
            const std::string host = url.substr(6, url.rfind(':', path) - 6);
            Check(host == address->Host || host == "[" + address->Host + "]");
        }
        for (std::size_t i = 0; i < url.size(); ++i) {
            const auto b = static_cast<unsigned char>(url[i]);
            Check(b > 0x20 && b != 0x7F && (i < path || b < 0x7F));
        }
    }

    for (char c : ravix::EscapeUrlForCurl(text)) {
        Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
    }
    Check(!HasControl(ravix::HeaderSafeText(text)));

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    const std::string disposition = ravix::ContentDispositionName(lines);
    Check(disposition.find_first_of("\\/:*?\"<>|") == std::string::npos);
    for (const std::string& candidate : {disposition, std::string(text)}) {
        const std::string name = ravix::NeutraliseServerName(candidate);
        Check(name.size() == candidate.size());
        Check(name.find_first_of("/\\") == std::string::npos && !HasControl(name));
        Check(name != "." && name != "..");
        // Never hidden, never one of the engine's own names beside a download.
        Check(!name.starts_with('.') && !name.starts_with(ravix::kEngineTempPrefix));
        for (const std::string_view suffix : ravix::kEngineFileSuffixes) {
            Check(!name.ends_with(suffix));
        }
        Check(ravix::NeutraliseServerName(name) == name);
        Check(!HasControl(ravix::TerminalSafeText(candidate)));
    }
    (void)ravix::ClassifyUrl(text);
    return 0;
}
