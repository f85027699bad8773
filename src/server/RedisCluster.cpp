/*
 * A Redis Cluster client built on hiredis. TRedisLink holds one blocking connection to a node and
 * pipelines commands over it. TRedisCluster keeps a slot-to-node table read with CLUSTER SLOTS and
 * splits each pipeline by the node owning each command's slot. It writes every group before
 * reading any, then follows MOVED, ASK and TRYAGAIN for up to kRounds rounds. Nodes are interned
 * in nodes_ with a lazily made link each, and slots_ holds indexes into nodes_. A failed send or
 * read marks the map stale, so the next Pipeline re-reads it first.
 */
#include "server/RedisCluster.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <thread>

#include <hiredis.h>
#include <sys/time.h>

namespace ravix {

namespace {

// Bounds both the connect and, through redisSetTimeout, every later read and write.
constexpr int kTimeoutSeconds = 2;
// Rounds of redirections one pipeline follows: a slot that moves while it is asked for
// answers MOVED once or twice, a migrating one ASK and then perhaps TRYAGAIN.
constexpr int kRounds = 5;

struct TReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using TReplyPtr = std::unique_ptr<redisReply, TReplyDeleter>;

// A nil reply keeps the default reply; every other type clears Nil. Any other type comes back as a
// non-nil reply with no content.
TRedisReply Convert(const redisReply& reply) {
    TRedisReply out;
    switch (reply.type) {
    case REDIS_REPLY_NIL:
        return out;
    case REDIS_REPLY_ERROR:
        out.Nil = false;
        out.Error = true;
        out.Text.assign(reply.str, reply.len);
        return out;
    case REDIS_REPLY_INTEGER:
        out.Nil = false;
        out.Integer = reply.integer;
        return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        out.Nil = false;
        out.Text.assign(reply.str, reply.len);
        return out;
    case REDIS_REPLY_ARRAY:
        out.Nil = false;
        for (std::size_t i = 0; i < reply.elements; ++i) {
            out.Elements.push_back(Convert(*reply.element[i]));
            // Only the first failing element sets the array's Error and Text; later errors stay in
            // Elements.
            if (out.Elements.back().Error && !out.Error) {
                out.Error = true;
                out.Text = out.Elements.back().Text;
            }
        }
        return out;
    default:
        out.Nil = false;
        return out;
    }
}

// Only whole decimal text that fits 32 bits passes: "", "12a", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> Number(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return value;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// The slot all keys of the command live in; nothing for a command without keys.
std::optional<std::uint16_t> CommandSlot(const TRedisCommand& command) {
    if (command.empty()) {
        throw ERedis("redis cluster: empty command");
    }
    const std::string name = Upper(command[0]);
    // These carry no key to route by, so they are refused with an exception instead of being sent.
    if (name == "MULTI" || name == "EXEC" || name == "DISCARD" || name == "WATCH") {
        throw ERedis("redis cluster: transactions are not routed");
    }
    // numkeys is command[2] and the keys follow it. For {"EVAL", script, "2", "a{u}", "b{u}"},
    // both keys hash "u" and share a slot. A numkeys of 0 gives nothing, so the command is routed
    // like a keyless one.
    if (name == "EVAL" || name == "EVALSHA") {
        const auto keys = command.size() > 2 ? Number(command[2]) : std::nullopt;
        // size() > 2 was checked, so size() - 3 cannot wrap.
        if (!keys || *keys > command.size() - 3) {
            throw ERedis("redis cluster: " + name + " without a valid key count");
        }
        std::optional<std::uint16_t> slot;
        for (std::size_t i = 3; i < 3 + *keys; ++i) {
            const auto keySlot = RedisKeySlot(command[i]);
            if (slot && *slot != keySlot) {
                throw ERedis("redis cluster: the keys of one script lie in several slots");
            }
            slot = keySlot;
        }
        return slot;
    }
    // Otherwise only the first argument is hashed, so a command on several keys goes to its first
    // key's node.
    if (command.size() < 2 || name == "PING" || name == "INFO" || name == "CLUSTER" || name == "ASKING") {
        return std::nullopt;
    }
    return RedisKeySlot(command[1]);
}

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 :6381" (the host left out: the answering node's).
struct TRedirect {
    bool Ask = false;
    std::uint16_t Slot = 0;
    TRedisAddress Target;
};

// Gives nothing for a reply that is not an error, for other errors, and for a bad slot or address,
// so those reach the caller as plain error replies.
std::optional<TRedirect> ParseRedirect(const TRedisReply& reply, const TRedisAddress& from) {
    if (!reply.Error) {
        return std::nullopt;
    }
    const std::string_view text = reply.Text;
    TRedirect redirect;
    std::string_view rest;
    if (text.starts_with("MOVED ")) {
        rest = text.substr(6);
    } else if (text.starts_with("ASK ")) {
        redirect.Ask = true;
        rest = text.substr(4);
    } else {
        return std::nullopt;
    }
    const auto blank = rest.find(' ');
    const auto slot = Number(rest.substr(0, blank));
    if (blank == std::string_view::npos || !slot || *slot >= kRedisSlots) {
        return std::nullopt;
    }
    std::string address(rest.substr(blank + 1));
    // The answering node's host fills in an empty host, bracketed when it is IPv6 so that parsing
    // can split it: from "::1", ":6381" becomes "[::1]:6381".
    if (address.starts_with(':')) {
        address = (from.Host.find(':') != std::string::npos ? "[" + from.Host + "]" : from.Host) + address;
    }
    auto target = ParseRedisAddress(address);
    if (!target) {
        return std::nullopt;
    }
    redirect.Slot = static_cast<std::uint16_t>(*slot);
    redirect.Target = std::move(*target);
    return redirect;
}

} // namespace

void TRedisContextDeleter::operator()(redisContext* context) const noexcept {
    redisFree(context);
}

// Brackets any host containing ':', giving "[::1]:6379", the form ParseRedisAddress reads back.
std::string TRedisAddress::Text() const {
    const bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

// "[::1]:7000" gives host "::1" and port 7000. "::1:7000" is refused, as are an empty host,
// whitespace or brackets in the host, and ports 0 or above 65535.
std::optional<TRedisAddress> ParseRedisAddress(std::string_view text) {
    TRedisAddress address;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address.Host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        address.Host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.Host.find(':') != std::string::npos) {
            return std::nullopt; // an IPv6 host needs its brackets
        }
    }
    const auto number = Number(port);
    if (address.Host.empty() || address.Host.find_first_of(" \t\r\n[]") != std::string::npos || !number ||
        *number == 0 || *number > 65535) {
        return std::nullopt;
    }
    address.Port = static_cast<std::uint16_t>(*number);
    return address;
}

std::uint16_t RedisKeySlot(std::string_view key) {
    // A hash tag: with a non-empty "{...}", only its contents are hashed, so "user{42}:a" and
    // "user{42}:b" share a slot. "{}x" and "a{b" hash the whole key.
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    // A bitwise CRC-16, most significant bit first, reduced modulo kRedisSlots.
    std::uint16_t crc = 0;
    for (const char c : key) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned char>(c) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return static_cast<std::uint16_t>(crc % kRedisSlots);
}

TRedisLink::TRedisLink(TRedisAddress address) : address_(std::move(address)) {}

TRedisLink::~TRedisLink() = default;

// Drops the connection before throwing, so the next Open reconnects instead of reusing a context
// whose buffers may be out of step with the node.
void TRedisLink::Fail(const std::string& what) {
    const std::string message = "redis at " + address_.Text() + ": " + what;
    context_.reset();
    throw ERedis(message);
}

void TRedisLink::Open() {
    // A context with err set is sticky in hiredis, so it is replaced, never reused.
    if (context_ && context_->err == 0) {
        return;
    }
    context_.reset();
    const timeval timeout{kTimeoutSeconds, 0};
    std::unique_ptr<redisContext, TRedisContextDeleter> context(
        redisConnectWithTimeout(address_.Host.c_str(), address_.Port, timeout));
    if (!context || context->err != 0) {
        Fail(context ? context->errstr : "cannot allocate a connection");
    }
    redisSetTimeout(context.get(), timeout);
    context_ = std::move(context);
}

// Appends every command to the output buffer, then writes until hiredis reports the buffer empty;
// no reply is read here. The explicit lengths let arguments hold NUL bytes.
void TRedisLink::Send(std::span<const TRedisCommand> commands) {
    Open();
    for (const auto& args : commands) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(),
                                   lengths.data()) != REDIS_OK) {
            Fail(context_->errstr);
        }
    }
    // Written now, so that the other nodes of a split pipeline work meanwhile.
    int done = 0;
    while (done == 0) {
        if (redisBufferWrite(context_.get(), &done) != REDIS_OK) {
            Fail(context_->errstr);
        }
    }
}

// Reads exactly count replies, in the order sent. After a failed Send the context is null, so this
// fails too instead of reading a stale buffer.
std::vector<TRedisReply> TRedisLink::Receive(std::size_t count) {
    if (!context_) {
        Fail("not connected");
    }
    std::vector<TRedisReply> replies;
    replies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        void* raw = nullptr;
        if (redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
            Fail(context_->errstr);
        }
        const TReplyPtr reply(static_cast<redisReply*>(raw));
        replies.push_back(Convert(*reply));
    }
    return replies;
}

// Unread replies go with the connection; the next Open starts afresh.
void TRedisLink::Close() {
    context_.reset();
}

std::vector<TRedisReply> TRedisLink::Pipeline(std::span<const TRedisCommand> commands) {
    Send(commands);
    return Receive(commands.size());
}

// Index points into the caller's commands and replies.
struct TRedisCluster::TRoute {
    std::size_t Index = 0;
    // Sent once to this node after ASKING, whatever the map says.
    std::optional<std::size_t> AskNode;
};

TRedisCluster::TRedisCluster(std::vector<TRedisAddress> seeds) : seeds_(std::move(seeds)) {
    // Filled before RefreshSlots, which reads slots_ to choose whom to ask.
    slots_.fill(kNoNode);
    if (seeds_.empty()) {
        throw ERedis("redis cluster: no seed node");
    }
    RefreshSlots();
}

TRedisCluster::~TRedisCluster() = default;

// nodes_ only grows, so an index, once handed out, stays valid in slots_ and in pending ASK
// routes. links_ stays parallel to it, null until Link first needs a connection.
std::size_t TRedisCluster::NodeIndex(const TRedisAddress& address) {
    const auto it = std::find(nodes_.begin(), nodes_.end(), address);
    if (it != nodes_.end()) {
        return static_cast<std::size_t>(it - nodes_.begin());
    }
    nodes_.push_back(address);
    links_.push_back(nullptr);
    return nodes_.size() - 1;
}

TRedisLink& TRedisCluster::Link(std::size_t node) {
    if (!links_[node]) {
        links_[node] = std::make_unique<TRedisLink>(nodes_[node]);
    }
    return *links_[node];
}

std::optional<TRedisAddress> TRedisCluster::NodeOf(std::uint16_t slot) const {
    // Nothing for an out-of-range slot or one no node serves.
    if (slot >= kRedisSlots || slots_[slot] == kNoNode) {
        return std::nullopt;
    }
    return nodes_[static_cast<std::size_t>(slots_[slot])];
}

void TRedisCluster::ReadSlotsFrom(const TRedisAddress& address) {
    const std::size_t from = NodeIndex(address);
    const std::vector<TRedisCommand> ask{{"CLUSTER", "SLOTS"}};
    const auto reply = Link(from).Pipeline(ask).front();
    if (reply.Error) {
        throw ERedis("redis at " + address.Text() + ": " + reply.Text);
    }
    // Built aside and assigned whole at the end, so a failed request leaves the old map in place.
    std::array<std::int32_t, kRedisSlots> slots{};
    slots.fill(kNoNode);
    for (const auto& range : reply.Elements) {
        // [first, last, [host, port, id, …], replicas …]
        if (range.Elements.size() < 3 || range.Elements[2].Elements.size() < 2) {
            continue;
        }
        const auto& master = range.Elements[2];
        const long long first = range.Elements[0].Integer;
        const long long last = range.Elements[1].Integer;
        const long long port = master.Elements[1].Integer;
        if (first < 0 || last < first || last >= static_cast<long long>(kRedisSlots) || port <= 0 ||
            port > 65535) {
            continue;
        }
        // An empty or unknown host: the answering node's.
        std::string host = master.Elements[0].Text;
        if (host.empty() || host == "?") {
            host = address.Host;
        }
        const auto node = static_cast<std::int32_t>(NodeIndex({host, static_cast<std::uint16_t>(port)}));
        // For a range [0, 5460, [host a, 7000, id]], slots 0 through 5460 map to a:7000.
        std::fill(slots.begin() + static_cast<std::ptrdiff_t>(first),
                  slots.begin() + static_cast<std::ptrdiff_t>(last) + 1, node);
    }
    slots_ = slots;
}

void TRedisCluster::RefreshSlots() {
    // The masters known so far first, the seeds after them: a seed may be long gone.
    std::vector<TRedisAddress> candidates;
    for (const auto node : slots_) {
        if (node != kNoNode) {
            const auto& address = nodes_[static_cast<std::size_t>(node)];
            if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
                candidates.push_back(address);
            }
        }
    }
    for (const auto& seed : seeds_) {
        if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
            candidates.push_back(seed);
        }
    }
    // The first candidate that answers wins and clears stale_. When all fail, only the last
    // failure is reported.
    std::string failure;
    for (const auto& candidate : candidates) {
        try {
            ReadSlotsFrom(candidate);
            stale_ = false;
            return;
        } catch (const ERedis& e) {
            failure = e.what();
        }
    }
    throw ERedis("redis cluster: no node gave the slot map (" + failure + ")");
}

std::vector<TRedisReply> TRedisCluster::Pipeline(const std::vector<TRedisCommand>& commands) {
    std::vector<std::optional<std::uint16_t>> slotOf;
    slotOf.reserve(commands.size());
    for (const auto& command : commands) {
        // Done before any network use, so a bad command throws before anything is sent.
        slotOf.push_back(CommandSlot(command));
    }
    if (stale_) {
        RefreshSlots();
    }
    std::vector<TRedisReply> replies(commands.size());
    std::vector<TRoute> pending;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        pending.push_back({i, std::nullopt});
    }
    std::string lastRedirect;
    std::optional<ERedis> unreachable;
    for (int round = 0; round < kRounds && !pending.empty(); ++round) {
        // Each node's share in the pipeline's order, so that the commands on one key keep theirs.
        std::map<std::size_t, std::vector<TRoute>> groups;
        bool refreshed = false;
        for (const auto& route : pending) {
            if (route.AskNode) {
                groups[*route.AskNode].push_back(route);
                continue;
            }
            // A keyless command goes to slot 0's node.
            const std::uint16_t slot = slotOf[route.Index].value_or(0);
            // At most one refresh per round for unserved slots; a slot still unserved after it
            // ends the pipeline.
            if (slots_[slot] == kNoNode && !refreshed) {
                RefreshSlots();
                refreshed = true;
            }
            if (slots_[slot] == kNoNode) {
                throw ERedis("redis cluster: no node serves slot " + std::to_string(slot));
            }
            groups[static_cast<std::size_t>(slots_[slot])].push_back(route);
        }

        std::vector<TRoute> next;
        bool refresh = false;
        bool tryAgain = false;
        // Only the connection failure of the latest round is kept for reporting.
        unreachable.reset();
        std::vector<std::pair<std::size_t, std::vector<TRedisCommand>>> sent;
        for (auto& [node, routes] : groups) {
            std::vector<TRedisCommand> batch;
            for (const auto& route : routes) {
                if (route.AskNode) {
                    batch.push_back({"ASKING"});
                }
                batch.push_back(commands[route.Index]);
            }
            // Opening apart from sending tells the two failures apart: a failed connect wrote
            // nothing, so its commands can be sent again, while a failed send may have run some of
            // them and so aborts.
            try {
                Link(node).Open();
            } catch (const ERedis& e) {
                // Nothing reached the node: after a new look at the map the commands go again.
                unreachable = e;
                refresh = true;
                next.insert(next.end(), routes.begin(), routes.end());
                continue;
            }
            try {
                Link(node).Send(batch);
            } catch (const ERedis&) {
                // The replies waiting on the other links would answer the next pipeline.
                for (const auto& other : sent) {
                    // The failing link was already reset by Fail; these are the links already
                    // written to.
                    Link(other.first).Close();
                }
                stale_ = true;
                throw;
            }
            sent.emplace_back(node, std::move(batch));
        }
        std::optional<ERedis> lost;
        std::vector<TRedirect> moved;
        for (const auto& [node, batch] : sent) {
            std::vector<TRedisReply> got;
            try {
                got = Link(node).Receive(batch.size());
            } catch (const ERedis& e) {
                // The commands may have run: no second try. The other nodes are still read.
                lost = e;
                continue;
            }
            std::size_t at = 0;
            // groups[node] lists the routes in the same order the batch was built, so at tracks
            // the replies one for one.
            for (const auto& route : groups[node]) {
                if (route.AskNode) {
                    ++at; // the ASKING
                }
                TRedisReply& reply = got[at++];
                const auto redirect = ParseRedirect(reply, nodes_[node]);
                // ASK leaves the map alone and sends the command to the target next round,
                // preceded by ASKING. MOVED is retried by the map once it has been updated.
                // TRYAGAIN is retried after a pause. Any other reply, error or not, is final.
                if (redirect && redirect->Ask) {
                    next.push_back({route.Index, NodeIndex(redirect->Target)});
                    lastRedirect = reply.Text;
                } else if (redirect) {
                    moved.push_back(*redirect);
                    next.push_back({route.Index, std::nullopt});
                    lastRedirect = reply.Text;
                } else if (reply.Error && reply.Text.starts_with("TRYAGAIN")) {
                    next.push_back({route.Index, std::nullopt});
                    tryAgain = true;
                    lastRedirect = reply.Text;
                } else {
                    replies[route.Index] = std::move(reply);
                }
            }
        }
        // Thrown only after every node has been read, so the other connections stay in step.
        if (lost) {
            stale_ = true;
            throw *lost;
        }
        if (refresh || !moved.empty()) {
            try {
                RefreshSlots();
            } catch (const ERedis&) {
                // The connection error of this round, if any, is reported in place of the
                // refresh's.
                if (unreachable) {
                    throw *unreachable;
                }
                throw;
            }
            // A node that answers MOVED knows better than one whose view of the map lags.
            for (const auto& redirect : moved) {
                slots_[redirect.Slot] = static_cast<std::int32_t>(NodeIndex(redirect.Target));
            }
        }
        // next was built node by node, so sorting by Index puts each node's share back in the
        // caller's order.
        std::sort(next.begin(), next.end(),
                  [](const TRoute& a, const TRoute& b) { return a.Index < b.Index; });
        pending = std::move(next);
        // Back-off grows by round: 20 ms after round 0, 40 ms after round 1, and so on.
        if (tryAgain) {
            // A multi-key command amid a migration: the keys come together in a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
        }
    }
    // Routes left over after the last round: a connection error is reported first, otherwise the
    // last redirect text.
    if (!pending.empty() && unreachable) {
        throw *unreachable;
    }
    if (!pending.empty()) {
        throw ERedis("redis cluster: still redirected after " + std::to_string(kRounds) +
                     " rounds: " + lastRedirect);
    }
    // In the caller's order, one final reply per command.
    return replies;
}

} // namespace ravix
