#pragma once

// The proxy query a component asks before it connects.

#include <functional>
#include <string>

namespace ravix {

// What the connection is for.
inline constexpr int kProxyKindUdp = 0;
inline constexpr int kProxyKindFtp = 1;
inline constexpr int kProxyKindHttp = 2;

// (host, port, user name, password, kind) -> true when the returned proxy is to be used.
using TGetProxyEvent =
    std::function<bool(std::string& host, int& port, std::string& user, std::string& password, int kind)>;

} // namespace ravix
