#include "support/ConfigText.h"

#include <stdexcept>

namespace ravix::test {

std::string QuotedConfigValue(std::string_view value) {
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '\n' || c == '\r' || c == '\0') {
            throw std::invalid_argument("unsafe character in configuration value: " + std::string(value));
        }
    }
    return "\"" + std::string(value) + "\"";
}

std::string BareConfigValue(std::string_view value) {
    if (value.empty()) {
        throw std::invalid_argument("empty configuration value");
    }
    for (const char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._/@+").find(c) != std::string_view::npos;
        if (!plain) {
            throw std::invalid_argument("unsafe character in configuration value: " + std::string(value));
        }
    }
    return std::string(value);
}

} // namespace ravix::test
