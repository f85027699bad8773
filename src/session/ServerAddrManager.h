#pragma once

// The address book of server groups: which server of group G handles key K.
// The answer is a fixed function of the key (key mod entry count), so every
// client sends the requests about one user or one file to the same server.
// The table is kept in bootstap.dat so that a restarted client reaches its
// servers before it has fetched a fresh list.

#include "core/CmdStreamClass.h"
#include "core/SHA1.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravix {

// One server of a group. Address in network order, port in host order.
struct TServerEntry {
    std::uint16_t Group = 0;
    std::uint32_t IP = 0;
    std::uint16_t Port = 0;

    bool operator==(const TServerEntry&) const = default;
};

struct TServerGroup {
    // Written when the group receives an entry; 0 otherwise.
    std::uint16_t Group = 0;
    std::uint32_t Count = 0;
    std::array<TServerEntry, 21> Entries{};
};

class TServerAddrManager {
public:
    static constexpr std::uint16_t kGroupCount = 21;
    static constexpr std::uint32_t kMaxEntries = 21;
    static constexpr std::size_t kEntrySize = 8;
    static constexpr std::size_t kRecordSize = 8 + kEntrySize * kMaxEntries;    // 176
    static constexpr std::size_t kFileSize = 4 + 2 + kRecordSize * kGroupCount; // 3702

    using TTable = std::array<TServerGroup, kGroupCount>;
    using TImage = std::array<std::byte, kFileSize>;
    // Name to address (network order), 0 when it cannot be resolved.
    using TResolveEvent = std::function<std::uint32_t(std::string_view host)>;

    // Loads the file, or resets the book (version 1, empty table, saved).
    explicit TServerAddrManager(std::filesystem::path fileName);
    // Saves the file.
    ~TServerAddrManager();
    TServerAddrManager(const TServerAddrManager&) = delete;
    TServerAddrManager& operator=(const TServerAddrManager&) = delete;

    // The server of `group` for `key`: entry key mod count. A key of 2^31 or
    // more counts as 0. False for a group above 20 or without entries.
    bool GetCmdAddr(std::uint32_t key, std::uint16_t group, std::uint32_t& ip, std::uint16_t& port) const;
    // Entries of the group; 0 for a group above 20.
    [[nodiscard]] int GetServerCount(int group) const;
    // Whether ip:port is one of the group's servers (a server message is
    // accepted only from the servers of the group it concerns).
    [[nodiscard]] bool IsGroupServer(std::uint16_t group, std::uint32_t ip, std::uint16_t port) const;

    // Replaces the table with `count` entries read from `stream` (one
    // length-prefixed "group:host:port" string each). Nothing happens when
    // count is 0. Reading stops at an entry with fewer than three fields or a
    // group above 20: what was taken stays in memory, the file is not written.
    // A full list is saved. Entries beyond a group's 21 are ignored.
    void UpdateList(std::uint16_t version, int count, TCmdStream& stream);
    [[nodiscard]] std::uint16_t ListVersion() const;

    // Writes the 3702-byte image; errors are ignored.
    void Save() const;
    [[nodiscard]] TTable Table() const;
    [[nodiscard]] const std::filesystem::path& FileName() const noexcept { return fileName_; }

    // Name resolution for UpdateList; the system's look-up (last address) by default.
    void SetResolver(TResolveEvent resolver);

    // The file image of a version and table, and its parse: nothing unless
    // the bytes are exactly 3702 long, start with 3702 and every group holds
    // at most 21 entries.
    static TImage MakeImage(std::uint16_t version, const TTable& table);
    static std::optional<std::pair<std::uint16_t, TTable>> ParseImage(std::span<const std::byte> bytes);

private:
    void Load();
    void Reset();
    void SaveLocked() const;

    std::filesystem::path fileName_;
    mutable std::mutex mutex_;
    std::uint16_t version_ = 0;
    TTable table_{};
    TResolveEvent resolver_;
};

} // namespace ravix
