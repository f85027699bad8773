/*
 * Runs openssl req as a child process to write an unencrypted 2048-bit RSA key and a self-signed
 * certificate for the loopback address, valid two days, then polls every 20 ms for up to a minute
 * until it exits.
 */
#include "support/TestCertificate.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <thread>

namespace ravix::test {

testing::AssertionResult MakeSelfSignedCertificate(const std::filesystem::path& dir, TTestCertificate& made) {
    made.Cert = dir / "cert.pem";
    made.Key = dir / "key.pem";
    TChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           made.Key.string(), "-out", made.Cert.string(), "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          dir / "openssl.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (openssl.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only the exact clean-exit description counts as success; any other outcome fails with
    // openssl's log attached.
    if (openssl.Describe() != "exited with status 0") {
        return testing::AssertionFailure() << "openssl " << openssl.Describe() << ": " << openssl.LogText();
    }
    return testing::AssertionSuccess();
}

} // namespace ravix::test
