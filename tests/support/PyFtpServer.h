#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::test {

struct TFtpAccount {
    std::string Name{};
    std::string Password{};
    std::filesystem::path Home{};
    // pyftpdlib's letters: e cwd, l list, r retrieve, a append, d delete, f rename,
    // m mkdir, w store, M chmod, T set time.
    std::string Permissions = "elradfmwMT";
};

struct TPyFtpOptions {
    std::vector<TFtpAccount> Accounts{};
    // Home of the "anonymous" account; none when empty.
    std::optional<std::filesystem::path> AnonymousHome{};
    std::string AnonymousPermissions = "elr";
    // Every connection is greeted with "421 " and this text and closed (a server out of slots).
    std::string RefuseText{};
    // STOR and APPE are answered "552 Upload directory is full." (a full account).
    bool UploadDirFull = false;
    // The first upload's data connection is cut once the server has about this many bytes of it.
    std::int64_t DropUploadAfter = 0;
    // Uploads are received at about this many bytes a second (0: as fast as they come).
    std::int64_t UploadBytesPerSecond = 0;
};

// An FTP server on 127.0.0.1 with user accounts and optional anonymous access, run by the
// system's interpreter (/usr/bin/python3, which has the Debian modules) from a script in the
// work folder. Passive data ports are chosen by the kernel. REST, APPE, SIZE, MDTM and MKD
// are on, as are UTF-8 names.
class TPyFtpServer : public TServerProcess {
public:
    explicit TPyFtpServer(TPyFtpOptions options);
    ~TPyFtpServer() override;

    // "ftp://[user:password@]127.0.0.1:PORT" + path; `path` starts with '/'. The user and
    // password are written as given (callers pass URL-safe ones).
    std::string Url(std::string_view path, const TFtpAccount* account = nullptr) const;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;

private:
    TPyFtpOptions options_;
};

} // namespace ravix::test
