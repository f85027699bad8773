/*
 * Formats error texts for logs: a socket error code with its system message and the API that
 * failed, and a caught exception with its demangled class name, the place that caught it and its
 * what() text.
 */
#include "net/NetErrors.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

namespace ravix {

std::string SocketErrorText(int code, std::string_view api) {
    // strerror is not thread-safe; the GNU strerror_r returns the text it chose.
    char text[256] = {};
    const char* message = strerror_r(code, text, sizeof text);
    std::string result = "Windows socket error: ";
    result += message;
    result += " (" + std::to_string(code) + "), on API '";
    result += api;
    result += "'";
    return result;
}

std::string ExceptionClassName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so std::free releases it; when status is
    // nonzero the mangled name is used as it is.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
    // Only the part after the last "::" is kept, so "std::runtime_error" gives "runtime_error".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) {
        name.erase(0, colon + 2);
    }
    return name;
}

std::string RaisedExceptionText(std::string_view place, const std::exception& error) {
    // For place Load and a runtime_error with message x, the result is "Load" raised exception
    // class [runtime_error] with message "x".
    std::string result = "\"";
    result += place;
    result += "\" raised exception class [";
    result += ExceptionClassName(error);
    result += "] with message \"";
    result += error.what();
    result += "\"";
    return result;
}

} // namespace ravix
