#pragma once

// The web API and the address check of ravixd over HTTP:
//
//   GET|POST /?ct=upload_api&ac=<call>&version=3   login (POST form "passwd", "account"),
//                                                  logout (POST; ends the cookie's session),
//                                                  get_user_info, get_ftp_config,
//                                                  get_pick_code_info (pickcode=<code>)
//   GET /ip                                        ["<client address>","<isp>","","",""]
//
// A log-in sets the session cookie; every call that needs an account looks the cookie up in
// the store, so nothing the client says about itself is trusted. Sessions end after the
// configured lifetime, at a log-out, or when the account logs in too often elsewhere. Failed
// log-ins are counted per account and per address; beyond a few, log-ins are refused (429)
// for a while whatever the password; an unknown account costs the key derivation a known one
// costs. Calls without version=3 are refused. Each request is logged with its target and the
// client's address. Requests arrive through THttpFront, which bounds their size, their time
// and the connections of each address.

#include "server/ServerConfig.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravix {

class TServerStore;

class EServerStartup : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kWebSessionCookie = "ravix_session";

// The cookie value of `name` in a Cookie header ("a=1; b=2"); empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);
// Percent-decoding of one form member's text, '+' as space; bad escapes stay as they are.
std::string DecodeFormText(std::string_view text);
// True when `password` opens `account` (PBKDF2, plain text or salted SHA-256, compared in
// constant time).
bool CheckAccountPassword(const TServerAccount& account, std::string_view password);
// Lower-case hex SHA-256 of salt + password, the form "password_sha256" holds.
std::string PasswordSha256(std::string_view salt, std::string_view password);

class TWebApiServer {
public:
    TWebApiServer(const TServerConfig& config, TServerStore& store);
    ~TWebApiServer();
    TWebApiServer(const TWebApiServer&) = delete;
    TWebApiServer& operator=(const TWebApiServer&) = delete;

    // Binds the configured address (EServerStartup when it cannot) and serves on threads of its own.
    void Start();
    // Stops serving and joins every thread; idempotent.
    void Stop();

    class TImpl;

private:
    std::unique_ptr<TImpl> impl_;
};

} // namespace ravix
