#pragma once

// Requests to ravixd's web API as they arrive: the head is gathered from the bytes received so
// far under a bound on its size and its line count, then read into a request. Bodies are sized by
// Content-Length only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravix {

struct THttpRequest {
    std::string Method;
    std::string Target; // as sent: path and query
    std::string Path;   // the target up to its '?'
    std::vector<std::pair<std::string, std::string>> Headers;
    std::size_t ContentLength = 0;
    bool ExpectsContinue = false;
    std::string Body;
    std::string RemoteAddr;

    // The first header of this name (compared without case); empty when absent.
    [[nodiscard]] std::string Header(std::string_view name) const;
};

struct THttpResponse {
    int Status = 200;
    std::string ContentType = "text/plain";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;

    void SetContent(std::string body, std::string contentType) {
        Body = std::move(body);
        ContentType = std::move(contentType);
    }
};

struct THttpHeadLimits {
    std::size_t MaxBytes = 64 * 1024;
    std::size_t MaxLines = 100;
    std::size_t MaxBody = 64 * 1024;
};

// Gathers one request head, in whatever pieces it comes. Each byte is looked at once, however
// small the pieces.
class THttpHeadReader {
public:
    enum class EState { NeedMore, Complete, TooLarge };

    explicit THttpHeadReader(THttpHeadLimits limits = {}) : limits_(limits) {}

    // Takes bytes received; once Complete, the bytes past the head stay in Rest().
    EState Feed(std::string_view bytes);
    [[nodiscard]] EState State() const { return state_; }
    [[nodiscard]] std::string_view Head() const;
    [[nodiscard]] std::string_view Rest() const;

private:
    THttpHeadLimits limits_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    std::size_t headEnd_ = 0;
    EState state_ = EState::NeedMore;
};

// A head that does not follow HTTP/1.x's form reads as the status to answer it with.
struct THeadFault {
    int Status = 400;
    std::string Reason;
};

// Reads a complete head (request line and header lines, up to and with the blank line).
std::pair<std::optional<THttpRequest>, THeadFault> ParseHttpHead(std::string_view head,
                                                                 const THttpHeadLimits& limits = {});

// The whole answer as it goes on the wire; the connection ends after it.
std::string SerializeResponse(const THttpResponse& response);

} // namespace ravix
