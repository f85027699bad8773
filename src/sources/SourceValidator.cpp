#include "sources/SourceValidator.h"

#include "sources/UrlFunc.h"

#include <algorithm>

namespace ravix {

bool ValidatorsDisagree(const TSourceValidator& known, const TSourceValidator& seen) {
    if (!known.ETag.empty() && !seen.ETag.empty()) {
        return known.ETag != seen.ETag;
    }
    if (!known.LastModified.empty() && !seen.LastModified.empty()) {
        return known.LastModified != seen.LastModified;
    }
    return false;
}

std::string IfRangeValue(const TSourceValidator& validator) {
    // A weak tag may not stand in If-Range; the date may.
    if (!validator.ETag.empty() && !validator.ETag.starts_with("W/")) {
        return validator.ETag;
    }
    return validator.LastModified;
}

const TSourceValidator* FindValidator(const std::vector<TSourceValidator>& list, std::string_view url) {
    // Kept files hold URLs without their passwords; a password names no other file.
    const std::string key = StripUrlPassword(url);
    const auto found = std::find_if(list.begin(), list.end(), [&key](const TSourceValidator& v) {
        return StripUrlPassword(v.Url) == key;
    });
    return found == list.end() ? nullptr : &*found;
}

} // namespace ravix
