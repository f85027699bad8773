#pragma once

// The configuration of ravixd: one JSON file. Sections this build reads:
//
//   "web"            {"host": "127.0.0.1", "port": 8080, "isp": "text for /ip",
//                     "tls_cert": "cert.pem", "tls_key": "key.pem",   (both or neither: https)
//                     "session_lifetime": 604800 (seconds from log-in to the session's end),
//                     "max_sessions_per_account": 10 (a new log-in ends the oldest beyond it)}
//   "udp"            {"host": "0.0.0.0", "port": 9000}          (optional; the session services)
//   "store"          {"path": "ravixd.sqlite", "backend": "sqlite" | "redis",
//                     "redis_host": "127.0.0.1", "redis_port": 6379,
//                     "redis_cluster": ["10.0.0.1:7000", "10.0.0.2:7000", "[fd00::3]:7000"]}
//                    (the web sessions always live in "path"; users, sessions, announcements,
//                     reports and segment hashes in the back-end, which several instances
//                     may share when it is redis. "redis_cluster" names some nodes of a
//                     Redis Cluster, tried in turn for its slot map, in place of
//                     "redis_host" and "redis_port", which it excludes)
//   "accounts"       [{"account", "password_hash" | "password" | "password_sha256" + "salt",
//                      "user_id", "group_id",
//                      "user_name", "email", "is_vip", "score" (text or number; leave it out to
//                      answer without one), "spaces": [{"name", "size", "size_limit", "size_used"}],
//                      "ftp_username", "ftp_password", "upload_size_limit"}]
//   "upload_servers" [{"desc", "ip", "port"}]
//   "pick_codes"     [{"code", "file_name", "sha1", "download_urls": [{"url", "url_key"}] (leave
//                      it out to answer without one), "shared" (no log-in needed), "message" (a
//                      refusal to give instead of the file), "broken" (answer with cut JSON, for
//                      tests)}]
//
// Paths are relative to the file's folder. "password_hash" is what `ravixd --hash-password` prints
// (PBKDF2, see PasswordHash.h). "password_sha256", the lower-case hex SHA-256 of salt + password, is
// still accepted but fast to guess: ravixd names such accounts when it starts, and replacing the
// member with a "password_hash" of the same password upgrades it. "password" holds the plain text and
// is meant for tests. Any other section is ignored, and so is
// any member not listed. Every listed member is checked for its type; a wrong one is an error naming it.

#include "server/RedisCluster.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravix {

class EServerConfig : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TListenAddress {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0;
};

struct TAccountSpace {
    std::string Name{};
    std::int64_t Size = 0;
    std::int64_t SizeLimit = 0;
    std::int64_t SizeUsed = 0;
};

struct TServerAccount {
    std::string Account{};
    std::string PasswordHash{};   // "pbkdf2-sha256$..." (PasswordHash.h)
    std::string Password{};       // plain text (tests); empty when a hash is given
    std::string PasswordSha256{}; // lower-case hex of SHA-256(Salt + password)
    std::string Salt{};
    std::int32_t UserId = 0;
    std::int32_t GroupId = 0;
    std::string UserName{};
    std::string Email{};
    bool IsVip = false;
    std::optional<nlohmann::json> Score{}; // a string or a number, sent as configured
    std::vector<TAccountSpace> Spaces{};
    std::string FtpUserName{};
    std::string FtpPassword{};
    std::int64_t UploadSizeLimit = 0;
};

struct TUploadServer {
    std::string Desc{};
    std::string Ip{};
    std::int32_t Port = 21;
};

struct TPickDownload {
    std::string Url{};
    std::string UrlKey{};
};

struct TPickCodeEntry {
    std::string Code{};
    std::string FileName{};
    std::string Sha1{};
    std::optional<std::vector<TPickDownload>> DownloadUrls{};
    bool Shared = false;
    std::string Message{};
    bool Broken = false;
};

struct TServerConfig {
    std::filesystem::path FileName{};
    TListenAddress Web{};
    std::string Isp = "local";
    std::filesystem::path TlsCert{}; // PEM; with TlsKey the web API answers over TLS only
    std::filesystem::path TlsKey{};
    std::int64_t SessionLifetime = 7 * 24 * 3600; // seconds
    std::int64_t MaxSessionsPerAccount = 10;
    std::optional<TListenAddress> Udp{};
    std::filesystem::path StorePath{};
    std::string StoreBackend = "sqlite";
    std::string RedisHost = "127.0.0.1";
    std::uint16_t RedisPort = 6379;
    // Not empty: the back-end is the Redis Cluster these nodes belong to.
    std::vector<TRedisAddress> RedisCluster{};
    std::vector<TServerAccount> Accounts{};
    std::vector<TUploadServer> UploadServers{};
    std::vector<TPickCodeEntry> PickCodes{};
    // The whole file, for services that read sections of their own.
    nlohmann::json Document{};
};

// Reads and checks the file; EServerConfig with a one-line reason on any fault.
TServerConfig LoadServerConfig(const std::filesystem::path& fileName);

// One line for each account the desktop program and ravix-get cannot upload
// with, naming what it lacks (and one when no upload server is listed). Such
// accounts are not faults of the file: tests and pick-code-only accounts use them.
std::vector<std::string> UploadAccountWarnings(const TServerConfig& config);

} // namespace ravix
