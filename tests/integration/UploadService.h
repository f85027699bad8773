// The cloud service as uploads meet it on loopback: pyftpdlib with Alice's FTP
// account, and ravixd that logs Alice in and names that FTP server.

#pragma once

#include "support/PyFtpServer.h"
#include "support/RavixdServer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace ravix::test {

inline constexpr const char* kUploadAccount = "alice";
inline constexpr const char* kUploadPassword = "open sesame";

class TUploadService {
public:
    // `before` are listed ahead of the working server; `bytesPerSecond` slows
    // what the FTP server takes (0: as fast as it comes).
    bool Start(const std::filesystem::path& ftpHome, std::vector<TRavixdUploadServer> before = {},
               std::int64_t bytesPerSecond = 0) {
        TPyFtpOptions ftpOptions;
        ftpOptions.Accounts.push_back({"ftp-alice", "ftp-secret", ftpHome});
        ftpOptions.UploadBytesPerSecond = bytesPerSecond;
        ftp_ = std::make_unique<TPyFtpServer>(ftpOptions);
        if (!ftp_->Start()) {
            return false;
        }
        TRavixdConfig config;
        TRavixdAccount alice;
        alice.Account = kUploadAccount;
        alice.Password = kUploadPassword;
        alice.UserId = 1001;
        alice.UserName = "Alice";
        alice.Email = "alice@example.test";
        alice.Score = "1";
        alice.FtpUserName = "ftp-alice";
        alice.FtpPassword = "ftp-secret";
        alice.UploadSizeLimit = 1'000'000'000;
        config.Accounts.push_back(alice);
        config.UploadServers = std::move(before);
        config.UploadServers.push_back({"loopback", "127.0.0.1", ftp_->Port()});
        service_ = std::make_unique<TRavixdServer>(config);
        return service_->Start();
    }

    TPyFtpServer& Ftp() { return *ftp_; }
    TRavixdServer& Service() { return *service_; }

private:
    std::unique_ptr<TPyFtpServer> ftp_;
    std::unique_ptr<TRavixdServer> service_;
};

} // namespace ravix::test
