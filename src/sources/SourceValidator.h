#pragma once

// What an HTTP server says identifies the version of the file behind an
// address: its entity tag and its modification date. Bytes fetched under one
// version and bytes fetched under another must never meet in one file.

#include <string>
#include <string_view>
#include <vector>

namespace ravix {

struct TSourceValidator {
    std::string Url;          // the source address it belongs to (a candidate's key)
    std::string ETag;         // as sent, quotes and any "W/" included; empty when none
    std::string LastModified; // as sent; empty when none

    [[nodiscard]] bool Empty() const { return ETag.empty() && LastModified.empty(); }
    bool operator==(const TSourceValidator&) const = default;
};

// True when the two name different versions: the entity tags decide when both
// have one, else the dates when both have one; otherwise nothing is known.
bool ValidatorsDisagree(const TSourceValidator& known, const TSourceValidator& seen);

// The If-Range value for `validator`: its entity tag when strong, else its
// date; empty when it has neither (no If-Range is sent then).
std::string IfRangeValue(const TSourceValidator& validator);

// The validator kept for `url`, or nullptr.
const TSourceValidator* FindValidator(const std::vector<TSourceValidator>& list, std::string_view url);

} // namespace ravix
