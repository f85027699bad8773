#include "server/ServerConfig.h"

#include "server/PasswordHash.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace ravix {

namespace {

using nlohmann::json;

// Every check names the member by its path so that one line tells the operator what to mend.
std::string At(const std::string& path, const char* name) {
    // An empty path gives the bare name for top-level members. Otherwise the result is dotted:
    // "web" and "port" give "web.port".
    return path.empty() ? std::string(name) : path + "." + name;
}

// Holds only the file name, so every message it throws starts with that name.
class TReader {
public:
    explicit TReader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void Fail(const std::string& path, const std::string& what) const {
        throw EServerConfig(file_ + ": " + path + ": " + what);
    }

    // A member set to null counts as absent, so writing null and leaving the member out mean the
    // same. The returned pointer points into object and lives only as long as object does.
    const json* Member(const json& object, const std::string& path, const char* name, bool required) const {
        const auto it = object.find(name);
        if (it == object.end() || it->is_null()) {
            if (required) {
                Fail(At(path, name), "missing");
            }
            return nullptr;
        }
        return &*it;
    }

    // The fallback is used only when the member is absent or null. An empty string that is given
    // comes back as is, so callers that need text check for empty themselves.
    std::string Text(const json& object, const std::string& path, const char* name, bool required = false,
                     std::string fallback = {}) const {
        const json* value = Member(object, path, name, required);
        if (value == nullptr) {
            return fallback;
        }
        if (!value->is_string()) {
            Fail(At(path, name), "must be a string");
        }
        return value->get<std::string>();
    }

    // Refuses floats such as 1.0. An unsigned value is compared with high before the cast, because
    // a value past the int64 range would wrap negative: 18446744073709551615 would become -1 and
    // pass a low bound of INT32_MIN. A fallback is returned without the range check.
    std::int64_t Integer(const json& object, const std::string& path, const char* name, std::int64_t low,
                         std::int64_t high, bool required = false, std::int64_t fallback = 0) const {
        const json* value = Member(object, path, name, required);
        if (value == nullptr) {
            return fallback;
        }
        if (!value->is_number_integer()) {
            Fail(At(path, name), "must be an integer");
        }
        const bool isUnsigned = value->is_number_unsigned();
        if (isUnsigned && value->get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
            Fail(At(path, name), "out of range");
        }
        const std::int64_t number =
            isUnsigned ? static_cast<std::int64_t>(value->get<std::uint64_t>()) : value->get<std::int64_t>();
        if (number < low || number > high) {
            Fail(At(path, name), "out of range");
        }
        return number;
    }

    // An absent or null member gives false; there is no other fallback.
    bool Boolean(const json& object, const std::string& path, const char* name) const {
        const json* value = Member(object, path, name, false);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_boolean()) {
            Fail(At(path, name), "must be true or false");
        }
        return value->get<bool>();
    }

    // A required member that is missing fails inside Member. An optional one that is missing
    // returns nullptr for the caller to test.
    const json* Object(const json& object, const std::string& path, const char* name, bool required) const {
        const json* value = Member(object, path, name, required);
        if (value != nullptr && !value->is_object()) {
            Fail(At(path, name), "must be an object");
        }
        return value;
    }

    const json* Array(const json& object, const std::string& path, const char* name) const {
        const json* value = Member(object, path, name, false);
        if (value != nullptr && !value->is_array()) {
            Fail(At(path, name), "must be an array");
        }
        return value;
    }

    void RequireObject(const json& value, const std::string& path) const {
        if (!value.is_object()) {
            Fail(path, "must be an object");
        }
    }

    TListenAddress Listen(const json& section, const std::string& path) const {
        TListenAddress address;
        address.Host = Text(section, path, "host", false, "127.0.0.1");
        if (address.Host.empty()) {
            Fail(path + ".host", "must not be empty");
        }
        address.Port = static_cast<std::uint16_t>(Integer(section, path, "port", 1, 65535, true));
        return address;
    }

private:
    std::string file_;
};

// The length must match exactly and only 0-9 and a-f are allowed, so upper-case hex is refused.
bool IsLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Throws at the first bad member. salt is read but not checked.
TServerAccount ReadAccount(const TReader& r, const json& item, const std::string& path) {
    r.RequireObject(item, path);
    TServerAccount a;
    a.Account = r.Text(item, path, "account", true);
    if (a.Account.empty()) {
        r.Fail(path + ".account", "must not be empty");
    }
    a.PasswordHash = r.Text(item, path, "password_hash");
    a.Password = r.Text(item, path, "password");
    a.PasswordSha256 = r.Text(item, path, "password_sha256");
    a.Salt = r.Text(item, path, "salt");
    // Text gives "" for an absent member, so an empty string counts as not given. Giving both
    // password and password_sha256 makes given 2 and fails; giving none makes it 0 and fails too.
    const int given = static_cast<int>(!a.PasswordHash.empty()) + static_cast<int>(!a.Password.empty()) +
                      static_cast<int>(!a.PasswordSha256.empty());
    if (given != 1) {
        r.Fail(path, "give exactly one of \"password_hash\", \"password\" and \"password_sha256\"");
    }
    if (!a.PasswordHash.empty() && !TPasswordHash::Parse(a.PasswordHash)) {
        r.Fail(path + ".password_hash", "is not what ravixd --hash-password prints");
    }
    if (!a.PasswordSha256.empty() && !IsLowerHex(a.PasswordSha256, 64)) {
        r.Fail(path + ".password_sha256", "must be 64 lower-case hex digits");
    }
    constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
    // user_id is required and must fit int32. group_id defaults to 0 when absent.
    a.UserId = static_cast<std::int32_t>(r.Integer(item, path, "user_id", kInt32Min, kInt32Max, true));
    a.GroupId = static_cast<std::int32_t>(r.Integer(item, path, "group_id", kInt32Min, kInt32Max));
    a.UserName = r.Text(item, path, "user_name");
    a.Email = r.Text(item, path, "email");
    a.IsVip = r.Boolean(item, path, "is_vip");
    // A string or a number is kept as the JSON value given, with no conversion.
    if (const json* score = r.Member(item, path, "score", false); score != nullptr) {
        if (!score->is_string() && !score->is_number()) {
            r.Fail(path + ".score", "must be a string or a number");
        }
        a.Score = *score;
    }
    // Each entry must be an object. Its sizes range from 0 to the int64 maximum and default to 0.
    if (const json* spaces = r.Array(item, path, "spaces"); spaces != nullptr) {
        for (std::size_t i = 0; i < spaces->size(); ++i) {
            const std::string at = path + ".spaces[" + std::to_string(i) + "]";
            const json& s = (*spaces)[i];
            r.RequireObject(s, at);
            TAccountSpace space;
            space.Name = r.Text(s, at, "name");
            space.Size = r.Integer(s, at, "size", 0, kInt64Max);
            space.SizeLimit = r.Integer(s, at, "size_limit", 0, kInt64Max);
            space.SizeUsed = r.Integer(s, at, "size_used", 0, kInt64Max);
            a.Spaces.push_back(std::move(space));
        }
    }
    a.FtpUserName = r.Text(item, path, "ftp_username");
    a.FtpPassword = r.Text(item, path, "ftp_password");
    a.UploadSizeLimit = r.Integer(item, path, "upload_size_limit", 0, kInt64Max);
    return a;
}

// DownloadUrls is set only when the array is present, so an absent list and an empty one stay
// apart. Each entry must be an object with a "url".
TPickCodeEntry ReadPickCode(const TReader& r, const json& item, const std::string& path) {
    r.RequireObject(item, path);
    TPickCodeEntry p;
    p.Code = r.Text(item, path, "code", true);
    if (p.Code.empty()) {
        r.Fail(path + ".code", "must not be empty");
    }
    p.FileName = r.Text(item, path, "file_name");
    p.Sha1 = r.Text(item, path, "sha1");
    if (const json* urls = r.Array(item, path, "download_urls"); urls != nullptr) {
        p.DownloadUrls.emplace();
        for (std::size_t i = 0; i < urls->size(); ++i) {
            const std::string at = path + ".download_urls[" + std::to_string(i) + "]";
            const json& u = (*urls)[i];
            r.RequireObject(u, at);
            p.DownloadUrls->push_back({r.Text(u, at, "url", true), r.Text(u, at, "url_key")});
        }
    }
    p.Shared = r.Boolean(item, path, "shared");
    p.Message = r.Text(item, path, "message");
    p.Broken = r.Boolean(item, path, "broken");
    return p;
}

} // namespace

// Builds one line per account that lacks an e-mail, a score or both, with the reasons joined by "
// and ". An account lacking both gives "account "x" cannot upload: it has no "email" (…) and no
// "score" (…)". One more line is added when accounts exist but no upload server is listed. This
// function never fails the load.
std::vector<std::string> UploadAccountWarnings(const TServerConfig& config) {
    std::vector<std::string> warnings;
    for (const TServerAccount& account : config.Accounts) {
        std::vector<std::string> lacks;
        // A client counts a log-in without an e-mail address as none ("user not login").
        if (account.Email.empty()) {
            lacks.emplace_back("no \"email\" (the client does not count the log-in)");
        }
        // A client cannot read an account without a score ("gave no account").
        if (!account.Score) {
            lacks.emplace_back("no \"score\" (the client cannot read the account)");
        }
        if (lacks.empty()) {
            continue;
        }
        std::string line = "account \"" + account.Account + "\" cannot upload: it has ";
        for (std::size_t i = 0; i < lacks.size(); ++i) {
            line += (i == 0 ? "" : " and ") + lacks[i];
        }
        warnings.push_back(std::move(line));
    }
    if (!config.Accounts.empty() && config.UploadServers.empty()) {
        warnings.emplace_back("no \"upload_servers\" are listed: no account can upload");
    }
    return warnings;
}

// The reader is built first so that every failure names the file. Binary mode reads the bytes
// unchanged, and bad() catches a read that failed partway.
TServerConfig LoadServerConfig(const std::filesystem::path& fileName) {
    const TReader r(fileName.string());
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw EServerConfig(fileName.string() + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw EServerConfig(fileName.string() + ": cannot be read");
    }

    TServerConfig config;
    config.FileName = fileName;
    // Parses with exceptions turned off, so invalid JSON yields a discarded value instead of
    // throwing. The parsed document is kept whole in config.
    config.Document = json::parse(text.str(), nullptr, false);
    if (config.Document.is_discarded()) {
        throw EServerConfig(fileName.string() + ": not valid JSON");
    }
    const json& doc = config.Document;
    r.RequireObject(doc, "(top level)");

    const json* web = r.Object(doc, "", "web", true);
    config.Web = r.Listen(*web, "web");
    // When isp is absent, the default already in TServerConfig stays.
    config.Isp = r.Text(*web, "web", "isp", false, config.Isp);
    // The address check's reader splits the answer at quotes and takes no blanks inside a token.
    if (config.Isp.find_first_of(" \t\r\n\"\\") != std::string::npos) {
        r.Fail("web.isp", "must hold no blanks, quotes or backslashes");
    }
    // Resolves a relative path against the configuration file's directory: "tls/cert.pem" next to
    // "/srv/conf/server.json" gives "/srv/conf/tls/cert.pem". Absolute paths pass through
    // unchanged.
    const auto besideFile = [&fileName](const std::string& path) {
        const std::filesystem::path p(path);
        return p.is_relative() ? fileName.parent_path() / p : p;
    };
    const std::string cert = r.Text(*web, "web", "tls_cert");
    const std::string key = r.Text(*web, "web", "tls_key");
    // A certificate without a key, or a key without a certificate, is refused.
    if (cert.empty() != key.empty()) {
        r.Fail("web", "give both \"tls_cert\" and \"tls_key\" or neither");
    }
    if (!cert.empty()) {
        config.TlsCert = besideFile(cert);
        config.TlsKey = besideFile(key);
    }
    // 10 * 366 * 24 * 3600 = 316,224,000 seconds is the upper bound. When a member is absent, the
    // defaults in TServerConfig stay.
    constexpr std::int64_t kTenYears = 10LL * 366 * 24 * 3600;
    config.SessionLifetime =
        r.Integer(*web, "web", "session_lifetime", 1, kTenYears, false, config.SessionLifetime);
    config.MaxSessionsPerAccount =
        r.Integer(*web, "web", "max_sessions_per_account", 1, 100000, false, config.MaxSessionsPerAccount);
    // Without a udp section, config.Udp keeps its default.
    if (const json* udp = r.Object(doc, "", "udp", false); udp != nullptr) {
        config.Udp = r.Listen(*udp, "udp");
    }

    const json* store = r.Object(doc, "", "store", true);
    const std::string storePath = r.Text(*store, "store", "path", true);
    if (storePath.empty()) {
        r.Fail("store.path", "must not be empty");
    }
    config.StorePath = besideFile(storePath);
    // Defaults to "sqlite" when absent; any value other than the two names is refused.
    config.StoreBackend = r.Text(*store, "store", "backend", false, "sqlite");
    if (config.StoreBackend != "sqlite" && config.StoreBackend != "redis") {
        r.Fail("store.backend", "must be \"sqlite\" or \"redis\"");
    }
    // The Redis host and port are read whatever the backend is; the port defaults to 6379.
    config.RedisHost = r.Text(*store, "store", "redis_host", false, config.RedisHost);
    config.RedisPort =
        static_cast<std::uint16_t>(r.Integer(*store, "store", "redis_port", 1, 65535, false, 6379));
    if (const json* nodes = r.Array(*store, "store", "redis_cluster"); nodes != nullptr) {
        // contains also counts a member set to null, unlike Member, so "redis_host": null next to
        // redis_cluster fails as well.
        if (store->contains("redis_host") || store->contains("redis_port")) {
            r.Fail("store", "give \"redis_cluster\" or \"redis_host\" and \"redis_port\", not both");
        }
        if (nodes->empty()) {
            r.Fail("store.redis_cluster", "must name at least one node");
        }
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            const json& node = (*nodes)[i];
            // An item that is not a string becomes nullopt and fails with the same message as a
            // malformed address.
            auto address = node.is_string() ? ParseRedisAddress(node.get<std::string>()) : std::nullopt;
            if (!address) {
                r.Fail("store.redis_cluster[" + std::to_string(i) + "]",
                       "must be \"host:port\" (\"[address]:port\" for IPv6), the port from 1 to 65535");
            }
            config.RedisCluster.push_back(std::move(*address));
        }
    }

    if (const json* accounts = r.Array(doc, "", "accounts"); accounts != nullptr) {
        for (std::size_t i = 0; i < accounts->size(); ++i) {
            config.Accounts.push_back(ReadAccount(r, (*accounts)[i], "accounts[" + std::to_string(i) + "]"));
        }
    }
    // For each upload server, ip is required, desc is optional, and port defaults to 21.
    if (const json* servers = r.Array(doc, "", "upload_servers"); servers != nullptr) {
        for (std::size_t i = 0; i < servers->size(); ++i) {
            const std::string at = "upload_servers[" + std::to_string(i) + "]";
            const json& s = (*servers)[i];
            r.RequireObject(s, at);
            config.UploadServers.push_back(
                {r.Text(s, at, "desc"), r.Text(s, at, "ip", true),
                 static_cast<std::int32_t>(r.Integer(s, at, "port", 1, 65535, false, 21))});
        }
    }
    if (const json* codes = r.Array(doc, "", "pick_codes"); codes != nullptr) {
        for (std::size_t i = 0; i < codes->size(); ++i) {
            config.PickCodes.push_back(ReadPickCode(r, (*codes)[i], "pick_codes[" + std::to_string(i) + "]"));
        }
    }
    return config;
}

} // namespace ravix
