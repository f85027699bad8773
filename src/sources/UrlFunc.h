#pragma once

// Cutting, resolving and decoding of web and FTP addresses.

#include "core/SHA1.h"

#include <string>
#include <string_view>

namespace ravix {

// Text after the last '/'; all of `url` when it has none.
std::string FileNameFromUrl(std::string_view url);

// Folder of the file an ftp:// address names, between '/' characters:
// ftp://u:p@host:21/dir/sub/file.zip gives "/dir/sub/", a file under the root "//".
std::string FtpDirFromUrl(std::string_view url);

// Target of a redirect `location` received for `base`.
std::string ResolveRelativeUrl(std::string_view base, std::string_view location);

// Percent-decoding to bytes: "%" and two upper-case hex digits give that byte,
// '+' a blank and '&' a line break ("\r\n"). Everything else, including an escape
// with lower-case or missing digits, is copied as it stands.
std::string DecodeUrlText(std::string_view s);

// True when `s` begins with `head` (ignored when empty) or with one of the
// schemes and host prefixes that mark an address, in any letter case.
bool IsUrlText(std::string_view s, std::string_view head);

// The URL without the user name and password of its authority
// ("ftp://user:pass@host/f" gives "ftp://host/f"): they never leave the machine.
std::string StripUrlCredentials(std::string_view url);

// The URL with the password taken out of its authority, the user name kept
// ("http://user:pass@host/f" gives "http://user@host/f" and "pass"); a URL
// without one is returned whole with an empty password.
struct TUrlPassword {
    std::string Url;
    std::string Password;
};
TUrlPassword SplitUrlPassword(std::string_view url);
// The URL without its password (SplitUrlPassword(url).Url).
std::string StripUrlPassword(std::string_view url);
// `url`, whose authority holds a user name and no password, with `password`
// put back; unchanged when `password` is empty or the URL names no user.
std::string WithUrlPassword(std::string_view url, std::string_view password);

// What names a source URL at the index, in download reports and URL look-ups
// alike: the SHA-1 of the URL without credentials, in lower case.
TSHA1Digest SourceUrlDigest(std::string_view url);

} // namespace ravix
