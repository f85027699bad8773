#pragma once

// Regular-expression matching in an ECMAScript-like dialect (\S, \w, \d, lazy
// quantifiers, groups, alternation). Text and patterns are UTF-8; text bytes
// that are not valid UTF-8 never take part in a match.

#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// Stores the first match of `pattern` in `text` into `result` and returns true.
// Without a match, or when the pattern is invalid, returns false and leaves
// `result` untouched.
bool RegexFirstMatch(std::string_view text, std::string_view pattern, bool ignoreCase, std::string& result);

// Appends every match of `pattern` in `text`, letter case ignored, to `list`
// (empty matches included); true when there was at least one. An invalid
// pattern matches nothing.
bool RegexAllMatches(std::string_view text, std::string_view pattern, std::vector<std::string>& list);

} // namespace ravix
