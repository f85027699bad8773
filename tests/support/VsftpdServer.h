#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::test {

// Anonymous, read-only vsftpd on 127.0.0.1 in the foreground. vsftpd refuses an anonymous
// root the ftp user can write to, so the root is made mode 0755 (owner root); files in it
// must be readable by others. Passive data ports are chosen by the kernel.
// With `anonymousUploads`, anonymous sessions may store new files (STOR) into folders of
// the root that the ftp user can write to.
class TVsftpdServer : public TServerProcess {
public:
    explicit TVsftpdServer(std::filesystem::path anonymousRoot, bool anonymousUploads = false);
    ~TVsftpdServer() override;

    // Empty when vsftpd can run here, else the reason it cannot (for GTEST_SKIP).
    static std::string Unavailable();

    // "ftp://127.0.0.1:PORT" + path; `path` starts with '/'.
    std::string Url(std::string_view path) const;

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;
    std::string ExtraDiagnostics() const override;

private:
    std::filesystem::path anonymousRoot_;
    bool anonymousUploads_;
};

} // namespace ravix::test
