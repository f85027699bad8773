// The parts of ravixd's web API that decide who is logged in: password checks, cookies and
// form decoding.

#include "server/WebApiServer.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// The three accounts cover a plaintext password, a salted SHA-256 hash and no password at all.
TEST(WebApiServer, PasswordChecks) {
    TServerAccount plain;
    plain.Account = "a";
    plain.Password = "secret";
    TServerAccount hashed;
    hashed.Account = "b";
    hashed.Salt = "NaCl";
    // With the "abc" check below, PasswordSha256 hashes the salt followed by the password.
    hashed.PasswordSha256 = PasswordSha256("NaCl", "secret");
    // An account with no password configured must refuse even an empty password.
    TServerAccount empty;
    empty.Account = "c";

    struct TCase {
        const char* Name;
        const TServerAccount* Account;
        const char* Given;
        bool Expected;
    };
    // Prefix, longer and case-changed inputs must fail. The stored hex itself is refused when
    // given as the password.
    const std::array<TCase, 9> cases{{
        {"plain right", &plain, "secret", true},
        {"plain wrong", &plain, "secreT", false},
        {"plain prefix", &plain, "secre", false},
        {"plain longer", &plain, "secrets", false},
        {"hash right", &hashed, "secret", true},
        {"hash wrong", &hashed, "Secret", false},
        {"hash text given as password", &hashed, hashed.PasswordSha256.c_str(), false},
        {"no password configured, empty given", &empty, "", false},
        {"plain empty given", &plain, "", false},
    }};
    // SCOPED_TRACE adds the case name to any failure in this iteration.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CheckAccountPassword(*c.Account, c.Given), c.Expected);
    }
    // A known vector: SHA-256("abc").
    EXPECT_EQ(PasswordSha256("a", "bc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

// The cookie name must match whole, so a longer name containing it does not count. The space after
// ';' is optional, and an empty header or an empty value gives "".
TEST(WebApiServer, CookieValue) {
    struct TCase {
        const char* Header;
        const char* Expected;
    };
    const std::array<TCase, 7> cases{{
        {"ravix_session=abc", "abc"},
        {"a=1; ravix_session=abc; b=2", "abc"},
        {"a=1;ravix_session=abc", "abc"},
        {"xravix_session=abc", ""},
        {"ravix_sessionx=abc", ""},
        {"", ""},
        {"ravix_session=", ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Header);
        EXPECT_EQ(CookieValue(c.Header, kWebSessionCookie), c.Expected);
    }
}

// %XX is decoded in either hex case and '+' becomes a space. Raw bytes pass through. A '%' without
// two hex digits after it stays as written, so "%%41" keeps the first '%' and decodes the rest.
TEST(WebApiServer, DecodeFormText) {
    struct TCase {
        const char* Encoded;
        const char* Expected;
    };
    const std::array<TCase, 8> cases{{
        {"a%20b%2Bc", "a b+c"},
        {"a+b", "a b"},
        {"%e4%B8%AD", "\xE4\xB8\xAD"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Encoded);
        EXPECT_EQ(DecodeFormText(c.Encoded), c.Expected);
    }
}

} // namespace
} // namespace ravix
