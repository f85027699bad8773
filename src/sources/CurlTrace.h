#pragma once

// The request and response headers of libcurl's transfers on standard error,
// for ravix-get -v. Bodies never show, and credentials are masked: a trace is
// pasted into bug reports.

#include <cstddef>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace ravix {

// One header line (without its line end) as the trace shows it: the values of
// Authorization, Proxy-Authorization, Cookie and Set-Cookie and the argument
// of FTP's PASS become "***", and control bytes are dropped.
std::string MaskedHeaderLine(std::string_view line);

// A CURLOPT_DEBUGFUNCTION: header text in either direction, one line per
// header, "> " before what was sent and "< " before what came back.
int TraceCurlHeaders(CURL* handle, curl_infotype type, char* data, std::size_t size, void* user);

} // namespace ravix
