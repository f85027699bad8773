/*
 * Runs vsftpd as a foreground child serving anonymous FTP from a given folder on the loopback
 * address. Unavailable checks up front the three things it needs, the program, root rights and the
 * ftp system user, so a test can skip. Prepare, given the chosen port, fixes folder rights, writes
 * vsftpd.conf into the work folder and returns the command line; ExtraDiagnostics adds vsftpd's
 * own log to failure reports.
 */
#include "support/VsftpdServer.h"

#include "support/ConfigText.h"

#include <fstream>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace ravix::test {
namespace {

constexpr const char* kProgram = "/usr/sbin/vsftpd";

} // namespace

TVsftpdServer::TVsftpdServer(std::filesystem::path anonymousRoot, bool anonymousUploads)
    : anonymousRoot_(std::move(anonymousRoot)), anonymousUploads_(anonymousUploads) {}

TVsftpdServer::~TVsftpdServer() {
    Stop();
}

std::string TVsftpdServer::Unavailable() {
    if (::access(kProgram, X_OK) != 0) {
        return std::string(kProgram) + " is not installed";
    }
    // It switches to root's rights to chroot and bind, then to the ftp user for anonymous sessions.
    if (::geteuid() != 0) {
        return "vsftpd needs root to run its anonymous sessions";
    }
    if (::getpwnam("ftp") == nullptr) {
        return "vsftpd's anonymous sessions need the system user \"ftp\"";
    }
    return {};
}

std::string TVsftpdServer::Url(std::string_view path) const {
    return "ftp://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> TVsftpdServer::Prepare(std::uint16_t port) {
    namespace fs = std::filesystem;
    const fs::path work = WorkDir();
    // Exactly 0755: group and others may read and enter but never write, as the anonymous root
    // must be.
    fs::permissions(anonymousRoot_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // The empty, unwritable folder vsftpd chroots its unprivileged helper into; the package's
    // /var/run/vsftpd/empty may be missing on a machine that never started the service.
    const fs::path empty = work / "empty";
    // An existing folder is kept, and its rights are reset to 0755 either way.
    fs::create_directories(empty);
    fs::permissions(empty, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // vsftpd reads values up to the end of the line, unquoted.
    const auto value = [](const fs::path& path) { return BareConfigValue(path.string()); };
    const fs::path conf = work / "vsftpd.conf";
    std::ofstream out(conf, std::ios::trunc);
    // background=NO keeps vsftpd in the child process; both passive port bounds at 0 leave data
    // ports to the kernel; uploads need write_enable and anon_upload_enable together, and without
    // the flag only write_enable=NO is written.
    out << "listen=YES\n"
        << "listen_ipv6=NO\n"
        << "background=NO\n"
        << "seccomp_sandbox=NO\n"
        << "listen_address=127.0.0.1\n"
        << "listen_port=" << port << "\n"
        << "anonymous_enable=YES\n"
        << "no_anon_password=YES\n"
        << "local_enable=NO\n"
        << (anonymousUploads_ ? "write_enable=YES\nanon_upload_enable=YES\n" : "write_enable=NO\n")
        << "anon_root=" << value(anonymousRoot_) << "\n"
        << "secure_chroot_dir=" << value(empty) << "\n"
        << "pasv_enable=YES\n"
        << "pasv_min_port=0\n"
        << "pasv_max_port=0\n"
        << "use_localtime=NO\n"
        << "xferlog_enable=YES\n"
        << "xferlog_std_format=NO\n"
        << "log_ftp_protocol=YES\n"
        << "vsftpd_log_file=" << value(work / "vsftpd.log") << "\n";
    out.close();
    // vsftpd takes the configuration file as its only argument.
    return {kProgram, conf.string()};
}

std::string TVsftpdServer::ExtraDiagnostics() const {
    // Failure reports also get vsftpd's own log, which the configuration sends into the work
    // folder.
    return FileForDiagnostics(WorkDir() / "vsftpd.log");
}

} // namespace ravix::test
