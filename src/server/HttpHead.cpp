/*
 * Gathers a request head from received bytes, parses it into a THttpRequest, and writes answers
 * back as bytes. THttpHeadReader::Feed finds the blank line that ends the head and applies the
 * byte and line bounds. The caller then hands Head() to ParseHttpHead, which checks the request
 * line and headers and turns framing it refuses into a status in THeadFault. SerializeResponse
 * builds the reply and drops header values that could split lines.
 */
#include "server/HttpHead.h"

#include <algorithm>
#include <charconv>

namespace ravix {

namespace {

// Ignores case for ASCII letters only; every byte outside A to Z must match exactly, so
// "Content-Length" equals "content-LENGTH".
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// RFC 9110's tchar.
bool TokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is not a token, so a header line that begins with ':' is refused.
bool Token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), TokenChar);
}

// Strips only spaces and tabs, the optional whitespace around a header value; any other byte at
// the edges, such as a NUL, stays for the caller's check to see.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The next line without its end (CRLF or a bare LF).
std::string_view NextLine(std::string_view& text) {
    // With no LF left, the rest is the last line and text becomes empty. Only one CR right before
    // the LF is dropped, so "a\r\r\n" yields "a\r".
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Gives the reason phrase for the status line; a status outside this list still goes out with its
// number and the phrase Unknown.
const char* Reason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// Header values never carry a line break into the answer.
bool SafeValue(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace

// Searches in arrival order. A header that is present with an empty value and a header that is
// absent both yield an empty string.
std::string THttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (SameText(key, name)) {
            return value;
        }
    }
    return {};
}

THttpHeadReader::EState THttpHeadReader::Feed(std::string_view bytes) {
    // After TooLarge, further bytes are dropped. After Complete they are kept, so Rest() grows as
    // the body arrives.
    if (state_ != EState::NeedMore) {
        if (state_ == EState::Complete) {
            buffer_.append(bytes);
        }
        return state_;
    }
    buffer_.append(bytes);
    // A blank line ends the head: "\n\n" or "\n\r\n". Only new bytes are scanned.
    for (; scanned_ < buffer_.size(); ++scanned_) {
        if (buffer_[scanned_] != '\n') {
            continue;
        }
        ++lines_;
        // The look back reaches into bytes kept from earlier calls, so a blank line split across
        // pieces, such as "\r\n" followed by "\r\n", is still found.
        const bool blank = (scanned_ >= 1 && buffer_[scanned_ - 1] == '\n') ||
                           (scanned_ >= 2 && buffer_[scanned_ - 1] == '\r' && buffer_[scanned_ - 2] == '\n');
        // scanned_ > 1 keeps a lone "\n\n" at the very start from ending the head. The blank line
        // counts toward lines_, but reaching it ends the head before the line bound is checked.
        if (blank && scanned_ > 1) {
            // Example: with MaxBytes 65536, a head ending at index 65536 is 65537 bytes long and
            // reads as TooLarge. Bytes buffered past the head do not count.
            if (scanned_ + 1 > limits_.MaxBytes) {
                return state_ = EState::TooLarge;
            }
            headEnd_ = scanned_ + 1;
            return state_ = EState::Complete;
        }
        if (lines_ > limits_.MaxLines) {
            return state_ = EState::TooLarge;
        }
    }
    // With no blank line yet, every buffered byte belongs to the head, so all of them count toward
    // the bound.
    if (buffer_.size() > limits_.MaxBytes) {
        state_ = EState::TooLarge;
    }
    return state_;
}

std::string_view THttpHeadReader::Head() const {
    return std::string_view(buffer_).substr(0, headEnd_);
}

std::string_view THttpHeadReader::Rest() const {
    return std::string_view(buffer_).substr(headEnd_);
}

std::pair<std::optional<THttpRequest>, THeadFault> ParseHttpHead(std::string_view head,
                                                                 const THttpHeadLimits& limits) {
    const auto fault = [](int status, std::string reason) {
        return std::pair<std::optional<THttpRequest>, THeadFault>{std::nullopt, {status, std::move(reason)}};
    };
    // Blank lines before the request line are allowed (RFC 9112, 2.2).
    std::string_view line;
    do {
        if (head.empty()) {
            return fault(400, "no request line");
        }
        line = NextLine(head);
    } while (line.empty());
    THttpRequest request;
    // Needs exactly two single spaces. "GET /a?b=1 HTTP/1.1" gives Method GET and Target "/a?b=1";
    // an extra space, a tab as separator or a missing version is refused.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return fault(400, "bad request line");
    }
    request.Method = std::string(line.substr(0, first));
    request.Target = std::string(line.substr(first + 1, second - first - 1));
    const std::string_view version = line.substr(second + 1);
    // The method must be a token, and the target may hold no NUL, tab or CR. The explicit length 3
    // keeps the NUL in the set, where a plain literal would stop at it. Only HTTP/1.1 and HTTP/1.0
    // are read.
    if (!Token(request.Method) || request.Target.empty() ||
        request.Target.find_first_of(std::string_view("\0\t\r", 3)) != std::string::npos ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return fault(400, "bad request line");
    }
    // Path is the target up to its first '?', so "/a?b=1" gives "/a"; with no '?' it is the whole
    // target.
    request.Path = request.Target.substr(0, request.Target.find('?'));
    std::optional<std::size_t> length;
    bool chunked = false;
    while (!head.empty()) {
        line = NextLine(head);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        // The name must be a token right up to the colon, so a space before the colon is refused.
        if (colon == std::string_view::npos || !Token(line.substr(0, colon))) {
            return fault(400, "bad header line");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        // No LF can appear here, since lines are split at LF; a CR inside the value is refused.
        if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
            return fault(400, "bad header value");
        }
        if (SameText(name, "Content-Length")) {
            std::size_t parsed = 0;
            // Only plain decimal digits pass: a sign, inner spaces or trailing text leave end
            // short, and a value too big for size_t sets an error. A repeated header passes only
            // if it equals the first, so "5" then "5" is accepted and "5" then "6" gets 400.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
                (length && *length != parsed)) {
                return fault(400, "bad Content-Length");
            }
            length = parsed;
        } else if (SameText(name, "Transfer-Encoding")) {
            // Any Transfer-Encoding value counts, whatever it names.
            chunked = true;
        } else if (SameText(name, "Expect")) {
            if (!SameText(value, "100-continue")) {
                return {std::nullopt, {417, "unknown expectation"}};
            }
            request.ExpectsContinue = true;
        }
        // Every header, duplicates included, is kept in arrival order with its trimmed value.
        request.Headers.emplace_back(name, value);
    }
    if (chunked) {
        // Smuggling hides in a length given twice; and the clients send none.
        return fault(length ? 400 : 411, "bodies are sized by Content-Length");
    }
    // Without a Content-Length the request has no body.
    request.ContentLength = length.value_or(0);
    if (request.ContentLength > limits.MaxBody) {
        return fault(413, "body too large");
    }
    return {std::move(request), {}};
}

std::string SerializeResponse(const THttpResponse& response) {
    // The status line and framing headers come first. Content-Length is always the body's size and
    // Connection is always close, whatever the handler put in Headers.
    std::string out = "HTTP/1.1 " + std::to_string(response.Status) + " " + Reason(response.Status) + "\r\n";
    out +=
        "Content-Type: " + (SafeValue(response.ContentType) ? response.ContentType : "text/plain") + "\r\n";
    out += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : response.Headers) {
        // A header whose name is not a token, or whose value holds a CR or LF, is silently left
        // out.
        if (Token(name) && SafeValue(value)) {
            out += name + ": " + value + "\r\n";
        }
    }
    out += "\r\n";
    out += response.Body;
    return out;
}

} // namespace ravix
