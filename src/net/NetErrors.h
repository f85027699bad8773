#pragma once

// Texts with which the transport reports socket failures and exceptions caught
// at the top of its thread loops.

#include <exception>
#include <string>
#include <string_view>

namespace ravix {

// "Windows socket error: %s (%d), on API '%s'" filled with the system's text
// for `code` (an errno value), the code and the failing call.
std::string SocketErrorText(int code, std::string_view api);

// The exception's class name without namespaces ("EUDPError", "runtime_error").
std::string ExceptionClassName(const std::exception& error);

// "\"%s\" raised exception class [%s] with message \"%s\"".
std::string RaisedExceptionText(std::string_view place, const std::exception& error);

} // namespace ravix
