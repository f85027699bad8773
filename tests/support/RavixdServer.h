#pragma once

#include "support/ServerProcess.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravix::test {

// What a test's ravixd knows; written as its JSON configuration file.
struct TRavixdSpace {
    std::string Name{};
    std::int64_t Size = 0;
    std::int64_t SizeLimit = 0;
    std::int64_t SizeUsed = 0;
};

struct TRavixdAccount {
    std::string Account{};
    std::string Password{};       // plain text; leave empty when PasswordSha256 is set
    std::string PasswordSha256{}; // lower-case hex SHA-256 of Salt + password
    std::string Salt{};
    std::int32_t UserId = 0;
    std::int32_t GroupId = 0;
    std::string UserName{};
    std::string Email{};
    bool IsVip = false;
    std::optional<std::string> Score{}; // absent: the answer has no "score"
    bool ScoreAsNumber = false;         // write Score as a JSON number (it must be one)
    std::vector<TRavixdSpace> Spaces{};
    std::string FtpUserName{};
    std::string FtpPassword{};
    std::int64_t UploadSizeLimit = 0;
};

struct TRavixdUploadServer {
    std::string Desc{};
    std::string Ip{};
    std::int32_t Port = 21;
};

struct TRavixdDownload {
    std::string Url{};
    std::string UrlKey{};
};

struct TRavixdPickCode {
    std::string Code{};
    std::string FileName{};
    std::string Sha1{};
    std::optional<std::vector<TRavixdDownload>> DownloadUrls{}; // absent: no "DownloadUrl"
    bool Shared = false;                                        // answered without a log-in
    std::string Message{};                                      // a refusal instead of the file
    bool Broken = false;                                        // answered with cut JSON
};

struct TRavixdConfig {
    std::vector<TRavixdAccount> Accounts{};
    std::vector<TRavixdUploadServer> UploadServers{};
    std::vector<TRavixdPickCode> PickCodes{};
    std::string Isp = "loopback";
    // Both set: the web API answers over TLS with this PEM certificate and key.
    std::filesystem::path TlsCert{};
    std::filesystem::path TlsKey{};
    // Non-zero: a "udp" section with this port on 127.0.0.1.
    std::uint16_t UdpPort = 0;
    // Non-zero: the state lives in the redis-server on this loopback port.
    std::uint16_t RedisPort = 0;
    // Not empty: the state lives in the Redis Cluster of these loopback nodes.
    std::vector<std::uint16_t> RedisClusterPorts{};
    // Members of a JSON object text merged into the top level, e.g. R"({"groups": [...]})".
    std::string ExtraJson{};
};

// The real ravixd binary on 127.0.0.1 with a configuration written from a TRavixdConfig into
// its work folder (the state file lives there too, so a restart keeps the state).
class TRavixdServer : public TServerProcess {
public:
    explicit TRavixdServer(TRavixdConfig config = {});
    ~TRavixdServer() override;

    // Takes effect at the next Start.
    TRavixdConfig& Config() { return config_; }

    // "http://127.0.0.1:PORT", or https with TLS (no trailing slash).
    std::string WebUrl() const;
    std::filesystem::path ConfigPath() const { return WorkDir() / "ravixd.json"; }
    std::filesystem::path StorePath() const { return WorkDir() / "ravixd.sqlite"; }

    static std::filesystem::path BinaryPath();
    // The configuration file text for a web port and a state file.
    static std::string ConfigText(const TRavixdConfig& config, std::uint16_t webPort,
                                  const std::filesystem::path& storePath);

protected:
    std::vector<std::string> Prepare(std::uint16_t port) override;

private:
    TRavixdConfig config_;
};

} // namespace ravix::test
