#include "sources/ResolveUrlClass.h"

#include "sources/CurlEasy.h"

#include <utility>

namespace ravix {

std::string PickCodeDomain() {
    return kDefaultPickCodeDomain;
}
void SetPickCodeDomain(std::string /*domain*/) {}
std::string PickCodeExpression() {
    return {};
}
TUrlKind ClassifyUrl(std::string_view /*text*/) {
    return TUrlKind::Other;
}
std::string NeutraliseServerName(std::string_view name) {
    return std::string(name);
}
std::string ContentDispositionName(const std::vector<std::string>& /*headerLines*/) {
    return {};
}

TResolveUrl::TResolveUrl(std::string referer, bool visitReferer, std::string url)
    : Referer(std::move(referer)), VisitReferer(visitReferer), Url(std::move(url)), Kind(ClassifyUrl(Url)),
      FinalUrl(Url) {}
TResolveUrl::~TResolveUrl() = default;
void TResolveUrl::Start() {
    if (OnTerminate) {
        OnTerminate(*this);
    }
}
bool TResolveUrl::Finished() const noexcept {
    return true;
}
bool TResolveUrl::WaitFor(std::chrono::milliseconds /*timeout*/) const {
    return true;
}

} // namespace ravix
