/*
 * Turns libcurl's header traffic into masked lines on standard error. TraceCurlHeaders is
 * installed as a debug callback. It splits each block libcurl passes into lines and runs each line
 * through MaskedHeaderLine. It then writes the whole block in one locked write, so that transfers
 * on different threads do not interleave their lines.
 */
#include "sources/CurlTrace.h"

#include "sources/CurlEasy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace ravix {
namespace {

constexpr std::string_view kMask = "***";

// Equal only when the lengths match and every byte matches after tolower; the cast to unsigned
// char keeps bytes above 0x7F out of tolower's negative range.
bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string MaskedHeaderLine(std::string_view line) {
    static constexpr std::array<std::string_view, 4> kSecretHeaders{"Authorization", "Proxy-Authorization",
                                                                    "Cookie", "Set-Cookie"};
    // The name is whatever precedes the first colon, with trailing blanks and tabs trimmed, so
    // "Cookie : a=b" still matches; the kept part runs through the colon, giving "Cookie : ***".
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.remove_suffix(1);
        }
        if (std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                        [name](std::string_view secret) { return SameLetters(name, secret); })) {
            return HeaderSafeText(line.substr(0, colon + 1)) + " " + std::string(kMask);
        }
    }
    // An FTP command: the verb, then its argument after one blank.
    if (line.size() >= 4 && SameLetters(line.substr(0, 4), "PASS") && (line.size() == 4 || line[4] == ' ')) {
        // The verb counts only when it stands alone or is followed by a blank, so "PASS secret"
        // shows as "PASS ***" while "PASSIVE" passes unmasked.
        return HeaderSafeText(line.substr(0, 4)) + " " + std::string(kMask);
    }
    return HeaderSafeText(line);
}

int TraceCurlHeaders(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size, void* /*user*/) {
    if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
        return 0; // bodies and libcurl's own remarks stay out
    }
    const std::string_view prefix = type == CURLINFO_HEADER_OUT ? "> " : "< ";
    std::string text;
    std::string_view rest(data, size);
    // Each '\n' ends a line and a trailing '\r' is dropped; a last piece without '\n' still counts
    // as a line.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue; // the blank line that ends a header block
        }
        text += prefix;
        text += MaskedHeaderLine(line);
        text += '\n';
    }
    if (!text.empty()) {
        // Transfers run on many threads: one block at a time.
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    return 0;
}

} // namespace ravix
