#include "platform/TextCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <iconv.h>

namespace ravix {
namespace {

constexpr const char* kAnsiCharset = "GB18030";

struct TIconvCloser {
    void operator()(iconv_t* cd) const {
        iconv_close(*cd);
        delete cd;
    }
};
using TIconvHandle = std::unique_ptr<iconv_t, TIconvCloser>;

TIconvHandle OpenConverter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
    return TIconvHandle(new iconv_t(cd));
}

// Code page 936 has the euro sign as the single byte 0x80, where GB18030 has
// A2 E3 and no meaning for 0x80. Windows peers and files write 0x80, so it is
// read and written as code page 936 does; A2 E3 still reads as the euro sign.
constexpr std::string_view kEuroUtf8 = "\xE2\x82\xAC";
constexpr char kEuroAnsi = '\x80';

// Converts with `cd`. Each input byte that does not start a convertible
// sequence becomes `replacement(byte)` (already in the target charset) and
// conversion goes on with the next byte.
template <typename TReplacement>
std::string Convert(iconv_t cd, std::string_view in, TReplacement replacement) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.reserve(in.size() * 2);
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof(buffer);
        const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            continue;
        }
        // EILSEQ or EINVAL (truncated sequence at the end): skip one byte.
        out.append(replacement(*src));
        ++src;
        --srcLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    std::size_t dstLeft = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return out;
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string Utf8ToAnsi(std::string_view utf8) {
    if (IsAscii(utf8)) {
        return std::string(utf8);
    }
    thread_local TIconvHandle cd = OpenConverter(kAnsiCharset, "UTF-8");
    const auto unconvertible = [](char) { return std::string_view("?"); };
    std::string out;
    // The euro sign splits the text; it cannot be part of another character.
    for (std::size_t pos = 0;;) {
        const std::size_t euro = utf8.find(kEuroUtf8, pos);
        out.append(Convert(*cd, utf8.substr(pos, euro - pos), unconvertible));
        if (euro == std::string_view::npos) {
            return out;
        }
        out.push_back(kEuroAnsi);
        pos = euro + kEuroUtf8.size();
    }
}

std::string AnsiToUtf8(std::string_view ansi) {
    if (IsAscii(ansi)) {
        return std::string(ansi);
    }
    thread_local TIconvHandle cd = OpenConverter("UTF-8", kAnsiCharset);
    return Convert(*cd, ansi, [](char byte) {
        return byte == kEuroAnsi ? kEuroUtf8 : std::string_view("\xEF\xBF\xBD");
    });
}

std::size_t AnsiBoundary(std::string_view ansi, std::size_t maxBytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(ansi[i]); };
    std::size_t pos = 0;
    const std::size_t limit = std::min(maxBytes, ansi.size());
    while (pos < limit) {
        std::size_t width = 1;
        const unsigned char lead = at(pos);
        if (lead >= 0x81 && lead <= 0xFE && pos + 1 < ansi.size()) {
            const unsigned char second = at(pos + 1);
            width = (second >= 0x30 && second <= 0x39) ? 4 : 2;
        }
        if (pos + width > limit) {
            break;
        }
        pos += width;
    }
    return pos;
}

std::string Utf8ToAnsiCut(std::string_view utf8, std::size_t maxBytes) {
    std::string ansi = Utf8ToAnsi(utf8);
    ansi.resize(AnsiBoundary(ansi, maxBytes));
    return ansi;
}

void WriteShortString(std::span<std::byte, kShortStringFieldSize> field, std::string_view utf8) {
    const std::string ansi = Utf8ToAnsiCut(utf8, kShortStringMax);
    std::fill(field.begin(), field.end(), std::byte{0});
    field[0] = static_cast<std::byte>(ansi.size());
    std::memcpy(field.data() + 1, ansi.data(), ansi.size());
}

std::string ReadShortString(std::span<const std::byte, kShortStringFieldSize> field) {
    const auto length = std::to_integer<std::size_t>(field[0]);
    return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(field.data() + 1), length));
}

} // namespace ravix
