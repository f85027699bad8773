#pragma once

// What the FTP clients of the program share: the anonymous log-in password, the
// parts of an ftp:// address, and the percent-decoding FTP names go through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravix {

// Password of anonymous log-ins (an e-mail-shaped placeholder by convention).
// Settable at any time from any thread; read at each log-in.
inline constexpr const char* kDefaultFtpAnonymousPassword = "guest@ravix.example";
std::string FtpAnonymousPassword();
void SetFtpAnonymousPassword(std::string password);

// Percent-decoding of FTP names: "%" and two hexadecimal digits of either case
// give that byte; an escape whose value is 0 or whose digits are not hexadecimal
// is dropped (all three characters); everything else is copied.
std::string FtpPercentDecode(std::string_view s);

// The parts of an ftp:// address. User and Password are percent-decoded; without
// a user in the address they are "anonymous" and FtpAnonymousPassword().
struct TFtpAddress {
    std::string Host{}; // without brackets for IPv6
    int Port = 21;
    std::string User{};
    std::string Password{};
    bool Anonymous = false; // no user in the address
    std::string Dir{};      // FtpDirFromUrl of the address, as it stands (encoded)
    std::string FileName{}; // text after the last '/', as it stands (encoded)
};

// Empty when `url` is not an ftp:// address with a host and a valid port.
std::optional<TFtpAddress> ParseFtpUrl(std::string_view url);

// An ftp:// address for libcurl that makes it send exactly `dir` (raw bytes,
// '/'-separated, may be empty) and `fileName` (raw bytes, may be empty) in its
// CWD and file commands; no credentials. Empty when a byte of either is NUL, CR
// or LF, which no FTP command may carry.
std::string CurlFtpUrl(const TFtpAddress& address, std::string_view dir, std::string_view fileName);

} // namespace ravix
