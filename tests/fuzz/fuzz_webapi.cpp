// The web API's answer parsers on arbitrary bytes: they read only their input, never throw,
// and never report a pick code as found without its download list being well formed.

#include "sources/NimboDiskOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);

    ravix::TUserInfo info;
    ravix::ParseUserInfoAnswer(answer, info);

    ravix::TFTPConfig config;
    std::int64_t limit = 0;
    std::string message;
    if (ravix::ParseFtpConfigAnswer(answer, config, limit, message) == ravix::TFtpConfigResult::Filled &&
        (config.Addresses.size() != config.Descriptions.size() ||
         config.Ports.size() != config.Addresses.size())) {
        std::abort();
    }

    ravix::TNewDown pick;
    if (ravix::ParsePickCodeAnswer(answer, pick)) {
        if (pick.Urls.size() != pick.Referers.size() || pick.HashText.size() > 40) {
            std::abort();
        }
        for (const std::string& url : pick.Urls) {
            if (url.empty()) {
                std::abort();
            }
        }
    }
    ravix::IsLoginSuccess(answer);
    ravix::IsValidUtf8(answer);
    return 0;
}
