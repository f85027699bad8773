#include "sources/RegexFunc.h"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cstdint>
#include <memory>

#include <pcre2.h>

namespace ravix {
namespace {

struct TCodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using TCodePtr = std::unique_ptr<pcre2_code, TCodeDeleter>;

struct TMatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using TMatchDataPtr = std::unique_ptr<pcre2_match_data, TMatchDataDeleter>;

// Two programs per pattern. Text that is valid UTF-8 (nearly all of it) runs
// the JIT-compiled one. Text with broken bytes runs the interpreter with
// PCRE2_MATCH_INVALID_UTF, where broken bytes never match; the JIT of that mode
// mishandles \S, \W and \D on multi-byte characters in the PCRE2 we build on.
struct TCompiledPattern {
    std::string Pattern;
    bool IgnoreCase = false;
    TCodePtr Strict;
    TCodePtr Lenient;
};

// Callers match the same few patterns over and over (every clipboard change),
// so each thread keeps its last compiled patterns; that is what makes the JIT
// pay off.
constexpr std::size_t kCacheSize = 8;

// '$' only at the very end and \uhhhh escapes, as in ECMAScript.
constexpr std::uint32_t kBaseOptions = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX;

TCodePtr CompileOne(std::string_view pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    return TCodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                  &error, &errorOffset, nullptr));
}

// The compiled pattern, owned by this thread's cache; nullptr when invalid.
const TCompiledPattern* Compile(std::string_view pattern, bool ignoreCase) {
    thread_local std::vector<TCompiledPattern> cache;
    const auto hit = std::find_if(cache.begin(), cache.end(), [&](const TCompiledPattern& entry) {
        return entry.IgnoreCase == ignoreCase && entry.Pattern == pattern;
    });
    if (hit != cache.end()) {
        std::rotate(cache.begin(), hit, hit + 1);
        return &cache.front();
    }
    const std::uint32_t options = kBaseOptions | (ignoreCase ? PCRE2_CASELESS : 0U);
    TCodePtr strict = CompileOne(pattern, options);
    TCodePtr lenient = CompileOne(pattern, options | PCRE2_MATCH_INVALID_UTF);
    if (!strict || !lenient) {
        return nullptr;
    }
    // Without the JIT (unsupported machine) the interpreter gives the same results.
    pcre2_jit_compile(strict.get(), PCRE2_JIT_COMPLETE);
    if (cache.size() >= kCacheSize) {
        cache.pop_back();
    }
    cache.insert(cache.begin(),
                 TCompiledPattern{std::string(pattern), ignoreCase, std::move(strict), std::move(lenient)});
    return &cache.front();
}

bool IsUtfError(int rc) {
    return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21;
}

// One search over a text, switching to the lenient program for good once the
// text turns out not to be valid UTF-8.
class TMatcher {
public:
    TMatcher(const TCompiledPattern& pattern, std::string_view text)
        : pattern_(pattern), text_(text),
          data_(pcre2_match_data_create_from_pattern(pattern.Strict.get(), nullptr)) {}

    // Offsets [start, end) of the first match at or after `offset`; false when
    // there is none or matching failed (for example on a backtracking limit).
    bool Find(std::size_t offset, std::size_t& start, std::size_t& end) {
        if (!data_) {
            return false;
        }
        int rc = Run(offset);
        if (IsUtfError(rc) && !lenient_) {
            lenient_ = true;
            rc = Run(offset);
        }
        if (rc < 0) {
            return false;
        }
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data_.get());
        start = vector[0];
        end = vector[1];
        // \K inside a lookahead can report an end before the start.
        return start <= end && end <= text_.size();
    }

private:
    int Run(std::size_t offset) {
        const pcre2_code* code = lenient_ ? pattern_.Lenient.get() : pattern_.Strict.get();
        return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), offset, 0,
                           data_.get(), nullptr);
    }

    const TCompiledPattern& pattern_;
    std::string_view text_;
    TMatchDataPtr data_;
    bool lenient_ = false;
};

std::size_t NextCharacter(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
        ++at;
    }
    return at;
}

} // namespace

bool RegexFirstMatch(std::string_view text, std::string_view pattern, bool ignoreCase, std::string& result) {
    const TCompiledPattern* compiled = Compile(pattern, ignoreCase);
    if (compiled == nullptr) {
        return false;
    }
    TMatcher matcher(*compiled, text);
    std::size_t start = 0;
    std::size_t end = 0;
    if (!matcher.Find(0, start, end)) {
        return false;
    }
    result.assign(text.substr(start, end - start));
    return true;
}

bool RegexAllMatches(std::string_view text, std::string_view pattern, std::vector<std::string>& list) {
    const TCompiledPattern* compiled = Compile(pattern, true);
    if (compiled == nullptr) {
        return false;
    }
    TMatcher matcher(*compiled, text);
    bool found = false;
    std::size_t offset = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (offset <= text.size() && matcher.Find(offset, start, end)) {
        list.emplace_back(text.substr(start, end - start));
        found = true;
        // After an empty match the search goes on one character further, so it cannot stall.
        if (end == start || end <= offset) {
            if (end >= text.size()) {
                break;
            }
            offset = NextCharacter(text, end);
        } else {
            offset = end;
        }
    }
    return found;
}

} // namespace ravix
