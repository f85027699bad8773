/*
 * Turns a TRavixdConfig into the JSON configuration file of the ravixd binary, and runs that
 * binary through TServerProcess. Prepare writes ConfigText's output to ConfigPath and returns the
 * binary's command line. ConfigText is static, so the same text can be produced without a running
 * server. Two helpers map each account and each pick code to one JSON object.
 */
#include "support/RavixdServer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ravix::test {

namespace {

using nlohmann::json;

json AccountJson(const TRavixdAccount& a) {
    json item{{"account", a.Account},
              {"user_id", a.UserId},
              {"group_id", a.GroupId},
              {"user_name", a.UserName},
              {"email", a.Email},
              {"is_vip", a.IsVip},
              {"ftp_username", a.FtpUserName},
              {"ftp_password", a.FtpPassword},
              {"upload_size_limit", a.UploadSizeLimit}};
    // A non-empty hash takes precedence: the plain password is then left out, and the salt is
    // written beside the hash even when empty.
    if (!a.PasswordSha256.empty()) {
        item["password_sha256"] = a.PasswordSha256;
        item["salt"] = a.Salt;
    } else {
        item["password"] = a.Password;
    }
    if (a.Score) {
        // With ScoreAsNumber set, the string is parsed as JSON, so "42" becomes the number 42, and
        // text that is not valid JSON makes json::parse throw. Otherwise the score is written as a
        // JSON string.
        item["score"] = a.ScoreAsNumber ? json::parse(*a.Score) : json(*a.Score);
    }
    json spaces = json::array();
    for (const TRavixdSpace& s : a.Spaces) {
        spaces.push_back(
            {{"name", s.Name}, {"size", s.Size}, {"size_limit", s.SizeLimit}, {"size_used", s.SizeUsed}});
    }
    item["spaces"] = std::move(spaces);
    return item;
}

json PickCodeJson(const TRavixdPickCode& p) {
    json item{{"code", p.Code},     {"file_name", p.FileName}, {"sha1", p.Sha1},
              {"shared", p.Shared}, {"message", p.Message},    {"broken", p.Broken}};
    // An absent list leaves out the key, while an empty vector writes an empty array, so tests can
    // tell the two cases apart.
    if (p.DownloadUrls) {
        json urls = json::array();
        for (const TRavixdDownload& d : *p.DownloadUrls) {
            urls.push_back({{"url", d.Url}, {"url_key", d.UrlKey}});
        }
        item["download_urls"] = std::move(urls);
    }
    return item;
}

} // namespace

TRavixdServer::TRavixdServer(TRavixdConfig config) : config_(std::move(config)) {}

TRavixdServer::~TRavixdServer() {
    Stop();
}

std::string TRavixdServer::WebUrl() const {
    return (config_.TlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(Port());
}

std::filesystem::path TRavixdServer::BinaryPath() {
    // RAVIXD_PATH is a preprocessor definition, so the binary path is fixed at compile time.
    return RAVIXD_PATH;
}

std::string TRavixdServer::ConfigText(const TRavixdConfig& config, std::uint16_t webPort,
                                      const std::filesystem::path& storePath) {
    json doc{{"web", {{"host", "127.0.0.1"}, {"port", webPort}, {"isp", config.Isp}}},
             {"store", {{"path", storePath.string()}}}};
    // Only the certificate path is tested; TlsKey is written beside it whatever it holds.
    if (!config.TlsCert.empty()) {
        doc["web"]["tls_cert"] = config.TlsCert.string();
        doc["web"]["tls_key"] = config.TlsKey.string();
    }
    // Either a single Redis port or a list of cluster ports switches the backend to redis; with
    // both set, both keys are written.
    if (config.RedisPort != 0) {
        doc["store"]["backend"] = "redis";
        doc["store"]["redis_port"] = config.RedisPort;
    }
    if (!config.RedisClusterPorts.empty()) {
        doc["store"]["backend"] = "redis";
        for (const auto port : config.RedisClusterPorts) {
            doc["store"]["redis_cluster"].push_back("127.0.0.1:" + std::to_string(port));
        }
    }
    if (config.UdpPort != 0) {
        doc["udp"] = {{"host", "127.0.0.1"}, {"port", config.UdpPort}};
    }
    json accounts = json::array();
    for (const TRavixdAccount& a : config.Accounts) {
        accounts.push_back(AccountJson(a));
    }
    doc["accounts"] = std::move(accounts);
    json servers = json::array();
    for (const TRavixdUploadServer& s : config.UploadServers) {
        servers.push_back({{"desc", s.Desc}, {"ip", s.Ip}, {"port", s.Port}});
    }
    doc["upload_servers"] = std::move(servers);
    json codes = json::array();
    for (const TRavixdPickCode& p : config.PickCodes) {
        codes.push_back(PickCodeJson(p));
    }
    doc["pick_codes"] = std::move(codes);
    if (!config.ExtraJson.empty()) {
        // update merges at the top level only. An ExtraJson key that already exists, such as
        // "accounts", replaces the generated value whole. Malformed text throws from json::parse.
        doc.update(json::parse(config.ExtraJson));
    }
    return doc.dump(2);
}

std::vector<std::string> TRavixdServer::Prepare(std::uint16_t port) {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out << ConfigText(config_, port, StorePath());
    out.close();
    // The check comes after close, so a failed flush throws before the binary could start with a
    // partial file.
    if (!out) {
        throw std::runtime_error("cannot write " + ConfigPath().string());
    }
    return {BinaryPath().string(), "--config", ConfigPath().string()};
}

} // namespace ravix::test
