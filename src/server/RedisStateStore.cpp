/*
 * Implements TStateStore over Redis. Each method builds argument vectors on keys of the form
 * "ravix:<kind>:<id>" and sends them through Command or Pipeline. Pipeline takes connectionLock_,
 * runs CheckMark, then hands the batch to the cluster or to the single link, and throws ERedis on
 * any error reply. Session records, URL facts and segment hashes are packed as little-endian bytes
 * by Put and read back by Get. Digests appear as hex in keys and set members. Races between
 * instances are settled by NX writes and small Lua scripts, not by locks. Sorted sets are kept to
 * their limits by trimming the oldest entries after a write.
 */
#include "server/RedisStateStore.h"

#include "server/SessionKeys.h"

#include <algorithm>
#include <cstring>

namespace ravix {

namespace {

// A record ends in a byte telling that its key is kept as a digest; records of older services
// are one byte shorter and keep the key itself.
constexpr std::size_t kOldSessionBytes = 35;
// A record has 35 bytes of fields, read by ParseSession at offsets 0 to 34, plus the marker byte
// at offset 35. A record of any other length is rejected, and so is a 36-byte one whose last byte
// is not kKeyDigest.
constexpr std::size_t kSessionBytes = 36;
constexpr std::uint8_t kKeyDigest = 1;

// Builds "ravix:<kind>:<id>". For example, Key("session", "42") gives "ravix:session:42".
std::string Key(std::string_view kind, std::string_view id) {
    std::string key = "ravix:";
    key += kind;
    key += ':';
    key += id;
    return key;
}

std::string Hex(const TSHA1Digest& digest) {
    return DigestToHex(digest);
}

// Appends the value little-endian, lowest byte first: a std::uint16_t 0x1234 becomes 0x34 then
// 0x12. Shifting the unsigned type keeps a signed T from carrying its sign bit into the higher
// bytes.
template <typename T>
void Put(std::string& bytes, T value) {
    using TUnsigned = std::make_unsigned_t<T>;
    const auto bits = static_cast<TUnsigned>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
}

// The reverse of Put: joins sizeof(T) bytes starting at offset, lowest first. There is no bounds
// check, so callers check the length first, as ParseSession and FindUrl do.
template <typename T>
T Get(std::string_view bytes, std::size_t offset) {
    using TUnsigned = std::make_unsigned_t<T>;
    TUnsigned value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<TUnsigned>(
            value | (static_cast<TUnsigned>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i)));
    }
    return static_cast<T>(value);
}

// The byte count follows the field types of TSessionRecord. ParseSession reads the fields back at
// fixed offsets, so the order here and those offsets must change together.
std::string SessionBytes(const TSessionRecord& s) {
    std::string bytes;
    Put(bytes, s.UserID);
    Put(bytes, s.SessionKey);
    Put(bytes, s.SeenIP);
    Put(bytes, s.SeenPort);
    Put(bytes, s.LocalIP);
    Put(bytes, s.LocalPort);
    Put(bytes, s.NATType);
    Put(bytes, s.LastSeen);
    Put(bytes, s.ServerIP);
    Put(bytes, s.ServerPort);
    Put(bytes, kKeyDigest);
    return bytes;
}

std::optional<TSessionRecord> ParseSession(std::string_view bytes) {
    // Older 35-byte records have no marker byte and hold the key itself. For them the key is
    // passed through KeptSessionKey, so both kinds come out in the same form.
    const bool old = bytes.size() == kOldSessionBytes;
    if (!old && (bytes.size() != kSessionBytes || Get<std::uint8_t>(bytes, kOldSessionBytes) != kKeyDigest)) {
        return std::nullopt;
    }
    TSessionRecord s;
    s.UserID = Get<std::uint32_t>(bytes, 0);
    s.SessionKey = Get<std::uint32_t>(bytes, 4);
    s.SeenIP = Get<std::uint32_t>(bytes, 8);
    s.SeenPort = Get<std::uint16_t>(bytes, 12);
    s.LocalIP = Get<std::uint32_t>(bytes, 14);
    s.LocalPort = Get<std::uint16_t>(bytes, 18);
    s.NATType = Get<std::uint8_t>(bytes, 20);
    s.LastSeen = Get<std::int64_t>(bytes, 21);
    s.ServerIP = Get<std::uint32_t>(bytes, 29);
    s.ServerPort = Get<std::uint16_t>(bytes, 33);
    if (old) {
        s.SessionKey = KeptSessionKey(s.UserID, s.SessionKey);
    }
    return s;
}

// Stores the raw digest bytes, not hex. Two digests plus the 8 bytes of the size make the 48-byte
// value that FindUrl expects (20 + 20 + 8).
std::string DigestBytes(const TSHA1Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Copies at most the digest's size and leaves the rest zero. A short value therefore gives a
// zero-padded digest instead of a read past its end.
TSHA1Digest BytesDigest(std::string_view bytes) {
    TSHA1Digest digest{};
    std::memcpy(digest.data(), bytes.data(), std::min(bytes.size(), digest.size()));
    return digest;
}

// Removes the session only when it still carries the key (bytes 4 to 7 of the record).
constexpr const char* kRemoveSession =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 5, 8) == ARGV[1] then redis.call('DEL', KEYS[1]) end return 0";

// CheckMark sets this key with NX. If it is missing after this store has set it once, the server
// lost its data.
constexpr const char* kMarkKey = "ravix:mark";
constexpr std::chrono::seconds kMarkInterval{1};

// Raises the counter of handed-out ids to ARGV[1] when it is below.
constexpr const char* kRaiseCounter =
    "local c = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if c < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end return 0";

} // namespace

TRedisStateStore::TRedisStateStore(std::string host, std::uint16_t port)
    : link_(std::make_unique<TRedisLink>(TRedisAddress{std::move(host), port})) {
    const std::lock_guard lock(connectionLock_);
    link_->Open();
}

TRedisStateStore::TRedisStateStore(std::vector<TRedisAddress> clusterSeeds)
    : cluster_(std::make_unique<TRedisCluster>(std::move(clusterSeeds))) {}

TRedisStateStore::~TRedisStateStore() = default;

// Calls the link or cluster directly rather than Pipeline, so an error reply here is ignored
// instead of thrown. SET NX answers OK only when the key was absent and nil when it already
// existed. OK on a later check (marked_ already true) counts one loss. The first check always
// runs; later ones run at most once per kMarkInterval.
void TRedisStateStore::CheckMark() {
    const auto now = std::chrono::steady_clock::now();
    if (marked_ && now - markChecked_ < kMarkInterval) {
        return;
    }
    const std::vector<TRedisCommand> mark{{"SET", kMarkKey, "1", "NX"}};
    const auto replies = cluster_ ? cluster_->Pipeline(mark) : link_->Pipeline(mark);
    markChecked_ = now;
    // Set now: the server had lost it, unless this is the first look.
    if (!replies.front().Error && !replies.front().Nil && marked_) {
        losses_.fetch_add(1);
    }
    marked_ = true;
}

// The lock covers both the mark check and the send, so the commands of two threads never mix on
// the connection. A method made of several Command calls takes the lock anew for each call, so
// such a method is not atomic as a whole.
std::vector<TRedisStateStore::TReply> TRedisStateStore::Pipeline(const std::vector<TRedisCommand>& commands) {
    const std::lock_guard lock(connectionLock_);
    CheckMark();
    auto replies = cluster_ ? cluster_->Pipeline(commands) : link_->Pipeline(commands);
    for (const auto& reply : replies) {
        if (reply.Error) {
            throw ERedis("redis: " + reply.Text);
        }
    }
    return replies;
}

// A single-command Pipeline. An error reply throws, so callers only ever see replies that are not
// errors.
TRedisStateStore::TReply TRedisStateStore::Command(const TRedisCommand& args) {
    return std::move(Pipeline({args}).front());
}

// A new machine gets the next value of ravix:next_user. The SET NX seeds the counter once with
// kFirstUserID - 1, so the first INCR yields kFirstUserID; later seeds do nothing. The machine key
// is then claimed with NX. If another instance claimed it first, that instance's id is read back
// and the counter value just taken stays unused.
std::uint32_t TRedisStateStore::RegisterUser(const TSHA1Digest& machineID, std::uint32_t pid,
                                             std::uint16_t regVersion) {
    const std::string machineKey = Key("machine", Hex(machineID));
    auto found = Command({"GET", machineKey});
    std::uint32_t userID = 0;
    if (!found.Nil) {
        userID = static_cast<std::uint32_t>(std::stoul(found.Text));
    } else {
        Command({"SET", "ravix:next_user", std::to_string(kFirstUserID - 1), "NX"});
        const auto next = Command({"INCR", "ravix:next_user"});
        const auto taken = Command({"SET", machineKey, std::to_string(next.Integer), "NX"});
        // Another instance registered the same machine meanwhile: its id holds.
        userID = taken.Nil ? static_cast<std::uint32_t>(std::stoul(Command({"GET", machineKey}).Text))
                           : static_cast<std::uint32_t>(next.Integer);
    }
    // The user hash is rewritten with the given pid and version on every call, also when the
    // machine was already known.
    Command({"HSET", Key("user", std::to_string(userID)), "machine", Hex(machineID), "pid",
             std::to_string(pid), "reg_version", std::to_string(regVersion)});
    return userID;
}

// Raises the counter in one script, so a concurrent INCR cannot slip in between the read and the
// write. With counter 5 and userID 9 the counter becomes 9 and the next new user gets 10. A
// counter already above userID is left alone.
void TRedisStateStore::KeepUserIDsAbove(std::uint32_t userID) {
    Command({"EVAL", kRaiseCounter, "1", "ravix:next_user", std::to_string(userID)});
}

// Puts a user back only when neither its hash nor its machine key exists. The machine key is
// claimed with NX before the hash is written, so an instance registering the same machine
// meanwhile keeps its own id. The counter is raised last so RegisterUser never hands this id out
// again.
void TRedisStateStore::RestoreUser(const TUserRecord& user) {
    const std::string id = std::to_string(user.UserID);
    const std::string userKey = Key("user", id);
    if (!Command({"HGET", userKey, "machine"}).Nil) {
        return;
    }
    if (Command({"SET", Key("machine", Hex(user.MachineID)), id, "NX"}).Nil) {
        return; // the machine registered anew meanwhile and holds another id
    }
    Command({"HSET", userKey, "machine", Hex(user.MachineID), "pid", std::to_string(user.PID), "reg_version",
             std::to_string(user.RegVersion)});
    KeepUserIDsAbove(user.UserID);
}

// HMGET answers an array of three, with nil where a field is absent. A user with no machine field
// counts as unknown.
std::optional<TUserRecord> TRedisStateStore::FindUser(std::uint32_t userID) {
    const auto fields =
        Command({"HMGET", Key("user", std::to_string(userID)), "machine", "pid", "reg_version"});
    if (fields.Elements.size() != 3 || fields.Elements[0].Nil) {
        return std::nullopt;
    }
    TUserRecord user;
    user.UserID = userID;
    user.MachineID = HexToDigest(fields.Elements[0].Text);
    user.PID = static_cast<std::uint32_t>(std::stoul(fields.Elements[1].Text));
    user.RegVersion = static_cast<std::uint16_t>(std::stoul(fields.Elements[2].Text));
    return user;
}

// On one server the writes and removals go between MULTI and EXEC, so another client sees all of
// them or none. In a cluster they are plain commands sent in one pipeline. Two empty lists send
// nothing.
void TRedisStateStore::WriteSessions(std::span<const TSessionRecord> sessions,
                                     std::span<const TSessionRemoval> removals) {
    if (sessions.empty() && removals.empty()) {
        return;
    }
    std::vector<TRedisCommand> commands;
    // A transaction would have to keep every session in one slot of a cluster.
    if (!cluster_) {
        commands.push_back({"MULTI"});
    }
    for (const auto& session : sessions) {
        commands.push_back({"SET", Key("session", std::to_string(session.UserID)), SessionBytes(session)});
    }
    // A removal deletes the record only while its bytes 4 to 7 still equal this key, packed by the
    // same Put as in the record. A session written anew since then is kept.
    for (const auto& removal : removals) {
        std::string key;
        Put(key, removal.SessionKey);
        commands.push_back(
            {"EVAL", kRemoveSession, "1", Key("session", std::to_string(removal.UserID)), key});
    }
    if (!cluster_) {
        commands.push_back({"EXEC"});
    }
    Pipeline(commands);
}

// Also returns nullopt when the stored value is not a record of either accepted length.
std::optional<TSessionRecord> TRedisStateStore::FindSession(std::uint32_t userID) {
    const auto found = Command({"GET", Key("session", std::to_string(userID))});
    if (found.Nil) {
        return std::nullopt;
    }
    return ParseSession(found.Text);
}

// Sends four commands per announcement: add the user to the file's owners scored by time, trim
// that set to its newest kOwnersPerFile, count it, and add the file to the user's list. Then one
// ZCARD follows per distinct user. counts[i] is reply i*4+2, the owner count after trimming.
std::vector<std::uint32_t> TRedisStateStore::Announce(std::span<const TAnnouncement> announcements) {
    std::vector<TRedisCommand> commands;
    std::vector<std::uint32_t> users;
    for (const auto& announcement : announcements) {
        const std::string user = std::to_string(announcement.UserID);
        const std::string owners = Key("owners", Hex(announcement.File));
        const std::string score = std::to_string(announcement.Time);
        commands.push_back({"ZADD", owners, score, user});
        // Ranks run upward from the oldest at 0, and negative ranks count back from the newest.
        // With kOwnersPerFile 3 and five owners, -4 is rank 1, so ranks 0 and 1 go and three
        // remain.
        commands.push_back({"ZREMRANGEBYRANK", owners, "0",
                            std::to_string(-1 - static_cast<long long>(TStoreLimits::kOwnersPerFile))});
        commands.push_back({"ZCARD", owners});
        commands.push_back({"ZADD", Key("files", user), score, Hex(announcement.File)});
        // Each user is counted once, however many files it announced. The order of first
        // appearance is the order of the ZCARD replies after the block of four per announcement.
        if (std::find(users.begin(), users.end(), announcement.UserID) == users.end()) {
            users.push_back(announcement.UserID);
        }
    }
    for (const auto userID : users) {
        commands.push_back({"ZCARD", Key("files", std::to_string(userID))});
    }
    const auto replies = Pipeline(commands);
    std::vector<std::uint32_t> counts;
    for (std::size_t i = 0; i < announcements.size(); ++i) {
        counts.push_back(static_cast<std::uint32_t>(replies[i * 4 + 2].Integer));
    }
    // A user over kFilesPerClient loses its oldest files. With total 12 and a limit of 10, excess
    // is "1", so ZRANGE 0 1 returns the two oldest. The user is taken out of those files' owner
    // sets, then those ranks are cut from its own list. This is a later round, not atomic with the
    // adds.
    for (std::size_t u = 0; u < users.size(); ++u) {
        const auto total = static_cast<std::size_t>(replies[announcements.size() * 4 + u].Integer);
        if (total <= TStoreLimits::kFilesPerClient) {
            continue;
        }
        const std::string user = std::to_string(users[u]);
        const std::string filesKey = Key("files", user);
        const auto excess = std::to_string(total - TStoreLimits::kFilesPerClient - 1);
        const auto oldest = Command({"ZRANGE", filesKey, "0", excess});
        std::vector<TRedisCommand> trim;
        for (const auto& file : oldest.Elements) {
            trim.push_back({"ZREM", Key("owners", file.Text), user});
        }
        trim.push_back({"ZREMRANGEBYRANK", filesKey, "0", excess});
        Pipeline(trim);
    }
    return counts;
}

// Returns owners newest first. A limit of 0 returns at once, since limit - 1 would wrap around for
// the unsigned size.
std::vector<std::uint32_t> TRedisStateStore::Owners(const TSHA1Digest& file, std::size_t limit) {
    std::vector<std::uint32_t> owners;
    if (limit == 0) {
        return owners;
    }
    const auto found = Command({"ZREVRANGE", Key("owners", Hex(file)), "0", std::to_string(limit - 1)});
    for (const auto& owner : found.Elements) {
        owners.push_back(static_cast<std::uint32_t>(std::stoul(owner.Text)));
    }
    return owners;
}

// Stores the URL's facts under the URL hash. Per file it keeps the URLs scored by now, plus each
// URL's referer. A URL reported again keeps one entry, with the new score and referer. Past
// kSourcesPerFile the oldest URLs and their referers are removed, in a later round as in Announce.
void TRedisStateStore::AddDownloadReport(const TDownloadReport& report, std::int64_t now) {
    std::string facts = DigestBytes(report.FileHash) + DigestBytes(report.SampleHash);
    Put(facts, report.FileSize);
    const std::string order = Key("source_order", Hex(report.FileHash));
    const std::string referers = Key("source_referer", Hex(report.FileHash));
    const auto replies = Pipeline({{"SET", Key("url", Hex(report.UrlHash)), facts},
                                   {"ZADD", order, std::to_string(now), report.Url},
                                   {"HSET", referers, report.Url, report.Referer},
                                   {"ZCARD", order}});
    const auto total = static_cast<std::size_t>(replies.back().Integer);
    if (total > TStoreLimits::kSourcesPerFile) {
        const auto excess = std::to_string(total - TStoreLimits::kSourcesPerFile - 1);
        const auto oldest = Command({"ZRANGE", order, "0", excess});
        std::vector<TRedisCommand> trim;
        for (const auto& url : oldest.Elements) {
            trim.push_back({"HDEL", referers, url.Text});
        }
        trim.push_back({"ZREMRANGEBYRANK", order, "0", excess});
        Pipeline(trim);
    }
}

// The value is 48 bytes: file digest at 0, sample digest at 20, size as 8 little-endian bytes at
// 40, as AddDownloadReport packs them. Any other length counts as absent.
std::optional<TUrlFacts> TRedisStateStore::FindUrl(const TSHA1Digest& urlHash) {
    const auto found = Command({"GET", Key("url", Hex(urlHash))});
    if (found.Nil || found.Text.size() != 48) {
        return std::nullopt;
    }
    TUrlFacts facts;
    facts.FileHash = BytesDigest(std::string_view(found.Text).substr(0, 20));
    facts.SampleHash = BytesDigest(std::string_view(found.Text).substr(20, 20));
    facts.FileSize = Get<std::int64_t>(found.Text, 40);
    return facts;
}

// Returns URLs newest first, with their referers fetched in one HMGET. A URL whose referer field
// is gone gets an empty one. With no URLs it returns before the HMGET, which needs at least one
// field.
std::vector<TSourceEntry> TRedisStateStore::Sources(const TSHA1Digest& file, std::size_t limit) {
    std::vector<TSourceEntry> sources;
    if (limit == 0) {
        return sources;
    }
    const auto urls = Command({"ZREVRANGE", Key("source_order", Hex(file)), "0", std::to_string(limit - 1)});
    if (urls.Elements.empty()) {
        return sources;
    }
    std::vector<std::string> get{"HMGET", Key("source_referer", Hex(file))};
    for (const auto& url : urls.Elements) {
        get.push_back(url.Text);
    }
    const auto referers = Command(get);
    for (std::size_t i = 0; i < urls.Elements.size(); ++i) {
        const bool known = i < referers.Elements.size() && !referers.Elements[i].Nil;
        sources.push_back({urls.Elements[i].Text, known ? referers.Elements[i].Text : std::string()});
    }
    return sources;
}

// The first writer's segment count for a file and size holds: SET NX, then GET. A caller whose
// count differs writes nothing. Each hash goes under its index first + i with HSETNX, so a hash
// already stored is never replaced.
void TRedisStateStore::PutSegmentHashes(const TSHA1Digest& file, std::int64_t size,
                                        std::uint32_t segmentCount, std::uint32_t first,
                                        std::span<const TSHA1Digest> hashes) {
    // The size is part of the id, so one digest with two sizes keeps two separate counts and hash
    // sets.
    const std::string id = Hex(file) + ":" + std::to_string(size);
    const auto replies = Pipeline({{"SET", Key("segment_count", id), std::to_string(segmentCount), "NX"},
                                   {"GET", Key("segment_count", id)}});
    if (replies[1].Nil || replies[1].Text != std::to_string(segmentCount)) {
        return;
    }
    std::vector<TRedisCommand> commands;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        commands.push_back(
            {"HSETNX", Key("segments", id), std::to_string(first + i), DigestBytes(hashes[i])});
    }
    Pipeline(commands);
}

// Returns the stored count and the hashes from first onward, stopping at the first missing or
// malformed one. With first 4, last 7 and index 6 absent, only 4 and 5 come back. Returns nullopt
// when no count was ever set.
std::optional<TStateStore::TSegmentHashes> TRedisStateStore::SegmentHashes(const TSHA1Digest& file,
                                                                           std::int64_t size,
                                                                           std::uint32_t first,
                                                                           std::uint32_t last) {
    const std::string id = Hex(file) + ":" + std::to_string(size);
    const auto count = Command({"GET", Key("segment_count", id)});
    if (count.Nil) {
        return std::nullopt;
    }
    TSegmentHashes result;
    result.SegmentCount = static_cast<std::uint32_t>(std::stoul(count.Text));
    std::vector<std::string> get{"HMGET", Key("segments", id)};
    for (std::uint32_t i = first; i <= last; ++i) {
        get.push_back(std::to_string(i));
    }
    const auto hashes = Command(get);
    for (const auto& hash : hashes.Elements) {
        if (hash.Nil || hash.Text.size() != 20) {
            break;
        }
        result.Hashes.push_back(BytesDigest(hash.Text));
    }
    return result;
}

} // namespace ravix
