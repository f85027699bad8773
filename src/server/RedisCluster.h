#pragma once

// The way commands reach Redis, under TRedisStateStore: one connection to one
// server, or a cluster whose nodes each serve a share of the 16384 key slots.
// In the cluster every command goes to the master of its key's slot, read
// from CLUSTER SLOTS of any node; a pipeline is split by node and the replies
// are put back in order. A MOVED answer refreshes the slot map and sends the
// command again, an ASK sends it once to the importing node; a node that
// cannot be reached makes the map be read again from the others.
//
// Commands are argument vectors with the key second (EVAL and EVALSHA: their
// keys fourth on, all in one slot). Transactions are refused in a cluster:
// their keys would have to share a slot.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace ravix {

class ERedis : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TRedisContextDeleter {
    void operator()(redisContext* context) const noexcept;
};

struct TRedisAddress {
    std::string Host;
    std::uint16_t Port = 0;

    // "host:port", with brackets around an IPv6 host.
    std::string Text() const;
    bool operator==(const TRedisAddress&) const = default;
};

// "host:port" or "[v6 host]:port" with a port from 1 to 65535; nothing otherwise.
std::optional<TRedisAddress> ParseRedisAddress(std::string_view text);

constexpr std::size_t kRedisSlots = 16384;

// CRC16 (XMODEM) of the key, or of the text inside its first non-empty {…}, mod 16384.
std::uint16_t RedisKeySlot(std::string_view key);

// A reply; an error reply (also one nested in an array) has Error set and its text in Text.
struct TRedisReply {
    bool Nil = true;
    bool Error = false;
    long long Integer = 0;
    std::string Text;
    std::vector<TRedisReply> Elements;
};

using TRedisCommand = std::vector<std::string>;

// One connection to one server, opened when first needed and again after a failure.
// Not thread-safe: its owner serialises the calls.
class TRedisLink {
public:
    explicit TRedisLink(TRedisAddress address);
    ~TRedisLink();
    TRedisLink(const TRedisLink&) = delete;
    TRedisLink& operator=(const TRedisLink&) = delete;

    const TRedisAddress& Address() const { return address_; }
    // ERedis when the server cannot be reached; nothing has been sent then.
    void Open();
    // Opens, then writes every command at once. ERedis when the connection fails.
    void Send(std::span<const TRedisCommand> commands);
    // The replies of the next `count` commands sent. ERedis when the connection fails;
    // it is closed then, to be opened again by the next Send.
    std::vector<TRedisReply> Receive(std::size_t count);
    std::vector<TRedisReply> Pipeline(std::span<const TRedisCommand> commands);
    void Close();

private:
    [[noreturn]] void Fail(const std::string& what);

    TRedisAddress address_;
    std::unique_ptr<redisContext, TRedisContextDeleter> context_;
};

// Not thread-safe: its owner serialises the calls.
class TRedisCluster {
public:
    // Reads the slot map from the first seed that answers; ERedis when none does.
    explicit TRedisCluster(std::vector<TRedisAddress> seeds);
    ~TRedisCluster();
    TRedisCluster(const TRedisCluster&) = delete;
    TRedisCluster& operator=(const TRedisCluster&) = delete;

    // The replies in the order of the commands. ERedis when a node fails after a
    // command was sent to it (it may have run), when a slot has no node, or when
    // redirections go on beyond a few rounds.
    std::vector<TRedisReply> Pipeline(const std::vector<TRedisCommand>& commands);
    // The master serving the slot in the current map.
    std::optional<TRedisAddress> NodeOf(std::uint16_t slot) const;

private:
    struct TRoute;
    void RefreshSlots();
    void ReadSlotsFrom(const TRedisAddress& node);
    std::size_t NodeIndex(const TRedisAddress& address);
    TRedisLink& Link(std::size_t node);

    std::vector<TRedisAddress> seeds_;
    // Every node seen; slots_ and links_ refer to them by index.
    std::vector<TRedisAddress> nodes_;
    std::vector<std::unique_ptr<TRedisLink>> links_;
    static constexpr std::int32_t kNoNode = -1;
    std::array<std::int32_t, kRedisSlots> slots_{};
    // A node failed mid-pipeline: the map is read again before the next one.
    bool stale_ = false;
};

} // namespace ravix
