#pragma once

// A self-signed certificate for 127.0.0.1 made by openssl for a test's TLS
// servers, and trusted by nobody until a test says so.

#include <filesystem>

#include <gtest/gtest.h>

namespace ravix::test {

struct TTestCertificate {
    std::filesystem::path Cert; // PEM, also the CA to trust
    std::filesystem::path Key;  // PEM, unencrypted
};

// Writes cert.pem and key.pem into `dir`; a failure holds openssl's output.
testing::AssertionResult MakeSelfSignedCertificate(const std::filesystem::path& dir, TTestCertificate& made);

} // namespace ravix::test
