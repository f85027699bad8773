// ravixd's request heads on arbitrary bytes, fed whole and in pieces: the reader keeps to its
// bounds, finds the same end however the bytes are cut, and a head it accepts reads into a
// request whose fields carry no line break and whose body size is within its bound.

#include "server/HttpHead.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks small bounds, so that they are reached often.
    ravix::THttpHeadLimits limits;
    limits.MaxBytes = 64 + data[0] * 4U;
    limits.MaxLines = 2 + data[0] % 16U;
    limits.MaxBody = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    ravix::THttpHeadReader whole(limits);
    const auto state = whole.Feed(bytes);
    ravix::THttpHeadReader pieces(limits);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        pieces.Feed(bytes.substr(i, 3));
    }
    if (pieces.State() != state ||
        (state == ravix::THttpHeadReader::EState::Complete &&
         (pieces.Head() != whole.Head() || whole.Head().size() > limits.MaxBytes))) {
        std::abort();
    }
    if (state != ravix::THttpHeadReader::EState::Complete) {
        return 0;
    }
    const auto [request, fault] = ravix::ParseHttpHead(whole.Head(), limits);
    if (!request) {
        if (fault.Status < 400 || fault.Status > 499) {
            std::abort();
        }
        return 0;
    }
    if (request->ContentLength > limits.MaxBody ||
        request->Target.find_first_of("\r\n") != std::string::npos) {
        std::abort();
    }
    for (const auto& [name, value] : request->Headers) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
    }
    ravix::THttpResponse response;
    response.Headers = request->Headers;
    response.ContentType = request->Target;
    const std::string text = ravix::SerializeResponse(response);
    if (text.find("\r\n\r\n") != text.size() - 4) {
        std::abort();
    }
    return 0;
}
