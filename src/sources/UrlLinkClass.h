#pragma once

// The program's own file link:
//   ravix://|file|<name>|<size>|<40 hex digits of the SHA-1>|/
// The name is written as it is or in Base64.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

enum class TLinkKind : std::uint8_t { None = 0, File = 1, Play = 2 };

// A name/value pair kept with a link; the parser never fills one.
struct TParseList {
    std::string Name;
    std::string Value;
};

struct TEd2kFileLink {
    TLinkKind Kind = TLinkKind::None;
    std::string FileName; // UTF-8
    std::int64_t FileSize = 0;
    std::string HashText; // as written in the link
    std::vector<TParseList> Items;
};

class TEd2kLinkManager {
public:
    // nullptr when the text is not a file link (or the link could not be built).
    static std::unique_ptr<TEd2kFileLink> ParseLink(std::string_view text);
};

// Plain form, or an HTML anchor around it when `html`. The kind is always "file"
// and the name is never encoded.
std::string BuildFileLink(std::string_view hashText, std::string_view fileName, bool html, std::int64_t size);

// Lenient RFC 4648 decoding: characters outside the alphabet act as padding,
// unpadded tails of 2 or 3 characters decode, a lone trailing character is ignored.
std::string Base64Decode(std::string_view text);

// True for the empty text and for text made only of A-Z, a-z, 0-9, '+', '/' and '='.
bool IsBase64Text(std::string_view text);

} // namespace ravix
