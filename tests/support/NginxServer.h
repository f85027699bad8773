#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::test {

struct TNginxOptions {
    // Both set: HTTPS with this PEM certificate and key.
    std::filesystem::path TlsCert{};
    std::filesystem::path TlsKey{};
    // Not empty: every file asks for this user and password (basic authentication).
    std::string User{};
    std::string Password{};
    // Not empty: a line for each request in this nginx log_format (its
    // variables: $request, $http_user_agent, …), read back with RequestLog().
    std::string LogFormat{};
    // Put into the server block as it is: extra locations, say.
    std::string ServerConfig{};
};

// nginx serving a folder on 127.0.0.1 with its static-file defaults: byte ranges,
// HEAD, ETag and Last-Modified. One process (no workers), in the foreground.
class TNginxServer : public TServerProcess {
public:
    explicit TNginxServer(std::filesystem::path documentRoot, TNginxOptions options = {});
    ~TNginxServer() override;

    // "http://127.0.0.1:PORT" + path (https with TLS); `path` starts with '/'.
    std::string Url(std::string_view path) const;

    // The lines logged so far with TNginxOptions::LogFormat (nginx writes each at once).
    std::vector<std::string> RequestLog() const;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;

private:
    std::filesystem::path documentRoot_;
    TNginxOptions options_;
};

} // namespace ravix::test
