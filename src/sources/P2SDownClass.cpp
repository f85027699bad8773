#include "sources/P2SDownClass.h"

#include "sources/CurlEasy.h"

#include <utility>

namespace ravix {

TP2SStream::TP2SStream() : buffer_(std::make_unique<std::byte[]>(kUnit)) {}
std::size_t TP2SStream::Write(const std::byte* /*data*/, std::size_t count) {
    return count;
}
bool TP2SStream::Flush() {
    return true;
}
void TP2SStream::Reset() noexcept {}

TP2SDownFile::TP2SDownFile(std::string referer, std::string url, int kind, int sourceId)
    : referer_(std::move(referer)), url_(std::move(url)), kind_(kind), sourceId_(sourceId) {}
TP2SDownFile::~TP2SDownFile() = default;
void TP2SDownFile::Start(std::int64_t fileSize) {
    fileSize_ = fileSize;
    stopped_ = true;
}
void TP2SDownFile::RequestStop() noexcept {
    stopped_ = true;
}
void TP2SDownFile::SetReadSize(int bytes) noexcept {
    readSize_ = bytes;
}

} // namespace ravix
