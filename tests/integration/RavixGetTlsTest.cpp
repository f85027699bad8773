// ravix-get against servers whose certificate is private: nginx on TLS and
// ravixd's web API on TLS, both with a certificate the test made. A refusal
// says what is wrong with the certificate; --ca-certificate (and the setting
// it leaves) makes it trusted, and checking is never switched off.

#include "core/SHA1.h"
#include "integration/RavixGetSandbox.h"
#include "platform/IniFile.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"
#include "support/RavixdServer.h"
#include "support/TestCertificate.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUntrusted = "the server's certificate is not trusted: self-signed certificate";

class RavixGetTlsTest : public TRavixGetSandbox {
protected:
    void SetUp() override { ASSERT_TRUE(MakeSelfSignedCertificate(keys_.Path(), certificate_)); }

    TTempDir keys_;
    TTestCertificate certificate_;
};

TEST_F(RavixGetTlsTest, APrivateCertificateIsRefusedInWordsAndTrustedWhenGiven) {
    const auto first = MakePatternFile(web_ / "first.bin", 700000, 4);
    const auto second = MakePatternFile(web_ / "second.bin", 300000, 5);
    MakePatternFile(web_ / "third.bin", 300000, 6);
    TNginxServer nginx(web_.Path(), {.TlsCert = certificate_.Cert, .TlsKey = certificate_.Key});
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(nginx.Url("/first.bin").rfind("https://", 0), 0U);

    std::string output;
    ASSERT_EQ(Run({nginx.Url("/first.bin")}, "untrusted.log", &output), "exited with status 1") << output;
    EXPECT_NE(output.find(std::string("first.bin: ") + kUntrusted), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(Down() / "first.bin"));

    ASSERT_EQ(Run({"--ca-certificate", certificate_.Cert.string(), nginx.Url("/first.bin")}, "trusted.log",
                  &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "first.bin") == first);

    // The setting it left is honoured without the option.
    EXPECT_EQ(TIniFile(Data() / "Syscfg.ini").ReadString("NormalSet", "CaCertificate", ""),
              certificate_.Cert.string());
    ASSERT_EQ(Run({nginx.Url("/second.bin")}, "setting.log", &output), "exited with status 0") << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "second.bin") == second);

    // A trusted certificate for another name is still refused.
    std::string otherName = nginx.Url("/third.bin");
    otherName.replace(otherName.find("127.0.0.1"), 9, "localhost");
    ASSERT_EQ(Run({otherName}, "name.log", &output), "exited with status 1") << output;
    EXPECT_NE(output.find("the server's certificate names another host"), std::string::npos) << output;

    // A file that cannot be read is a bad command line.
    EXPECT_EQ(Run({"--ca-certificate", (keys_ / "missing.pem").string(), nginx.Url("/first.bin")},
                  "missing.log", &output),
              "exited with status 2")
        << output;
    EXPECT_NE(output.find("missing.pem: cannot be read"), std::string::npos) << output;
}

TEST_F(RavixGetTlsTest, TheWebApiOnAPrivateCertificate) {
    const auto content = MakePatternFile(web_ / "0a1b2c.mkv", 400000, 8);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    TRavixdConfig config;
    config.PickCodes = {{"tshare01", "holiday.mkv", DigestToHex(SHA1Buffer(content)),
                         std::vector<TRavixdDownload>{{nginx.Url("/0a1b2c.mkv"), ""}}, true}};
    config.TlsCert = certificate_.Cert;
    config.TlsKey = certificate_.Key;
    TRavixdServer service(config);
    ASSERT_TRUE(service.Start());
    ASSERT_EQ(service.WebUrl().rfind("https://", 0), 0U);

    std::string output;
    ASSERT_EQ(Run({"--api", service.WebUrl(), "tshare01"}, "untrusted.log", &output), "exited with status 1")
        << output;
    EXPECT_NE(output.find(kUntrusted), std::string::npos) << output;

    ASSERT_EQ(Run({"--ca-certificate", certificate_.Cert.string(), "tshare01"}, "trusted.log", &output),
              "exited with status 0")
        << output;
    EXPECT_TRUE(ReadFileBytes(Down() / "holiday.mkv") == content) << output;
}

} // namespace
} // namespace ravix::test
