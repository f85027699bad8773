/*
 * Keeps the table of command servers by group, both in memory and as a fixed-size little-endian
 * file, with one mutex guarding the table, its version and the resolver. The constructor loads the
 * file. UpdateList replaces the table from a server list read off a command stream and saves it,
 * while GetCmdAddr and IsGroupServer answer look-ups from other threads. The destructor writes the
 * table back. Every save goes through SaveLocked, which expects the caller to hold the mutex and
 * replaces the file by renaming a finished copy.
 */
#include "session/ServerAddrManager.h"

#include "session/NetUtilsEx.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace ravix {

namespace {

// Bytes are written least significant first, whatever the host's byte order: the uint16 0x1234
// becomes 0x34, 0x12.
template <typename T>
void PutLE(std::byte* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFU);
    }
}

template <typename T>
T GetLE(const std::byte* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(at[i])) << (8 * i)));
    }
    return value;
}

// A decimal number; nothing when the text is not one.
std::optional<std::int64_t> Decimal(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The ptr check rejects trailing text such as "80x"; from_chars also rejects a leading '+' or
    // spaces.
    if (ec != std::errc{} || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "0:host:8000" gives three fields, text without a colon gives one field, and "a::b" gives an
// empty middle field.
std::vector<std::string_view> SplitColons(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

// A failed look-up gives empty text, which TextToIP rejects, so the result is 0.
std::uint32_t SystemResolve(std::string_view host) {
    const auto ip = TextToIP(ResolveHost(host));
    return ip.value_or(0);
}

} // namespace

TServerAddrManager::TServerAddrManager(std::filesystem::path fileName)
    : fileName_(std::move(fileName)), resolver_(SystemResolve) {
    Load();
}

TServerAddrManager::~TServerAddrManager() {
    const std::lock_guard lock(mutex_);
    SaveLocked();
}

void TServerAddrManager::SetResolver(TResolveEvent resolver) {
    const std::lock_guard lock(mutex_);
    // An empty resolver restores the system one, so resolver_ never holds an empty function.
    resolver_ = resolver ? std::move(resolver) : TResolveEvent(SystemResolve);
}

bool TServerAddrManager::GetCmdAddr(std::uint32_t key, std::uint16_t group, std::uint32_t& ip,
                                    std::uint16_t& port) const {
    // Every key with the top bit set maps to 0 and so to the group's first entry.
    if (key >= 0x80000000U) {
        key = 0;
    }
    const std::lock_guard lock(mutex_);
    if (group >= kGroupCount || table_[group].Count == 0) {
        return false;
    }
    const TServerGroup& record = table_[group];
    // The key spreads clients over the group: key 7 in a group of 3 picks entry 1. ParseImage and
    // UpdateList keep Count at most kMaxEntries, so the index stays inside Entries.
    const TServerEntry& entry = record.Entries[key % record.Count];
    // A slot whose own group field differs, as a loaded file may hold, counts as no server.
    if (entry.Group != group) {
        return false;
    }
    ip = entry.IP;
    port = entry.Port;
    return true;
}

int TServerAddrManager::GetServerCount(int group) const {
    if (group < 0 || group >= kGroupCount) {
        return 0;
    }
    const std::lock_guard lock(mutex_);
    return static_cast<int>(table_[static_cast<std::size_t>(group)].Count);
}

bool TServerAddrManager::IsGroupServer(std::uint16_t group, std::uint32_t ip, std::uint16_t port) const {
    const std::lock_guard lock(mutex_);
    if (group >= kGroupCount) {
        return false;
    }
    const TServerGroup& record = table_[group];
    // Only the first Count entries are searched, and group, address and port must all match.
    for (std::uint32_t i = 0; i < record.Count; ++i) {
        const TServerEntry& entry = record.Entries[i];
        if (entry.Group == group && entry.IP == ip && entry.Port == port) {
            return true;
        }
    }
    return false;
}

void TServerAddrManager::UpdateList(std::uint16_t version, int count, TCmdStream& stream) {
    // A zero or negative count leaves the table and the version as they were.
    if (count <= 0) {
        return;
    }
    TResolveEvent resolver;
    {
        const std::lock_guard lock(mutex_);
        resolver = resolver_;
    }
    // Names are resolved before the lock is taken, so that look-ups by other
    // threads never wait for the resolver; the table changes in one step.
    TTable table{};
    // This flag is cleared on the first malformed entry, and the rest of the stream is then not
    // read.
    bool complete = true;
    for (int i = 0; i < count; ++i) {
        std::string text;
        stream.ReadRawString(text);
        const auto fields = SplitColons(text);
        if (fields.size() < 3) {
            complete = false;
            break;
        }
        // A group field that is not a number counts as group 0.
        const std::int64_t group = Decimal(fields[0]).value_or(0);
        if (group < 0 || group >= kGroupCount) {
            complete = false;
            break;
        }
        const std::int64_t port = Decimal(fields[2]).value_or(0);
        TServerGroup& record = table[static_cast<std::size_t>(group)];
        record.Group = static_cast<std::uint16_t>(group);
        if (record.Count >= kMaxEntries) {
            continue; // a record holds 21 entries; further ones are ignored
        }
        TServerEntry& entry = record.Entries[record.Count++];
        entry.Group = static_cast<std::uint16_t>(group);
        // An unresolvable host keeps address 0: requests to it are never sent.
        const auto dotted = TextToIP(fields[1]);
        entry.IP = dotted ? *dotted : resolver(fields[1]);
        // A port that is not a number or lies outside 0 to 65535 becomes 0.
        entry.Port = port >= 0 && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
    }
    const std::lock_guard lock(mutex_);
    version_ = version;
    // The fresh table replaces the old one whole, so a group absent from the list ends up empty. A
    // partial list is used in memory, but only a complete one is written, so the file keeps the
    // last complete list.
    table_ = table;
    if (complete) {
        SaveLocked();
    }
}

std::uint16_t TServerAddrManager::ListVersion() const {
    const std::lock_guard lock(mutex_);
    return version_;
}

TServerAddrManager::TTable TServerAddrManager::Table() const {
    const std::lock_guard lock(mutex_);
    return table_;
}

void TServerAddrManager::Save() const {
    const std::lock_guard lock(mutex_);
    SaveLocked();
}

TServerAddrManager::TImage TServerAddrManager::MakeImage(std::uint16_t version, const TTable& table) {
    TImage image{};
    // The image starts with the total size, then the version at offset 4. One record per group
    // follows from offset 6, with the group at 0, the count at 4 and entries from 8. Each entry
    // holds its group, the address at 2 and the port at 6. Bytes not written stay zero.
    PutLE<std::uint32_t>(image.data(), static_cast<std::uint32_t>(kFileSize));
    PutLE<std::uint16_t>(image.data() + 4, version);
    for (std::size_t g = 0; g < kGroupCount; ++g) {
        std::byte* record = image.data() + 6 + g * kRecordSize;
        PutLE<std::uint16_t>(record, table[g].Group);
        PutLE<std::uint32_t>(record + 4, table[g].Count);
        // All kMaxEntries slots are written, unused ones as zeros, so the image size never depends
        // on the counts.
        for (std::size_t e = 0; e < kMaxEntries; ++e) {
            const TServerEntry& entry = table[g].Entries[e];
            std::byte* at = record + 8 + e * kEntrySize;
            PutLE<std::uint16_t>(at, entry.Group);
            std::memcpy(at + 2, &entry.IP, 4); // network order as it lies in memory
            PutLE<std::uint16_t>(at + 6, entry.Port);
        }
    }
    return image;
}

std::optional<std::pair<std::uint16_t, TServerAddrManager::TTable>>
TServerAddrManager::ParseImage(std::span<const std::byte> bytes) {
    // Both the actual length and the length stored in the first four bytes must equal kFileSize.
    if (bytes.size() != kFileSize || GetLE<std::uint32_t>(bytes.data()) != kFileSize) {
        return std::nullopt;
    }
    TTable table{};
    for (std::size_t g = 0; g < kGroupCount; ++g) {
        const std::byte* record = bytes.data() + 6 + g * kRecordSize;
        table[g].Group = GetLE<std::uint16_t>(record);
        table[g].Count = GetLE<std::uint32_t>(record + 4);
        // Rejecting larger counts here is what keeps GetCmdAddr's modulo inside the record.
        if (table[g].Count > kMaxEntries) {
            return std::nullopt; // would name entries beyond the record
        }
        for (std::size_t e = 0; e < kMaxEntries; ++e) {
            const std::byte* at = record + 8 + e * kEntrySize;
            TServerEntry& entry = table[g].Entries[e];
            entry.Group = GetLE<std::uint16_t>(at);
            std::memcpy(&entry.IP, at + 2, 4);
            entry.Port = GetLE<std::uint16_t>(at + 6);
        }
    }
    return std::make_pair(GetLE<std::uint16_t>(bytes.data() + 4), table);
}

void TServerAddrManager::Load() {
    std::error_code ec;
    // A missing file starts a new table, written to disk at once.
    if (!std::filesystem::exists(fileName_, ec)) {
        Reset();
        return;
    }
    const auto size = std::filesystem::file_size(fileName_, ec);
    if (!ec && size == 0) {
        return; // an empty file keeps the empty table and version 0
    }
    std::vector<std::byte> bytes;
    // A file of any other size, or a failed read, leaves bytes empty; ParseImage rejects that, so
    // the table is reset like a damaged one.
    if (!ec && size == kFileSize) {
        std::ifstream in(fileName_, std::ios::binary);
        bytes.resize(kFileSize);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): stream API takes char
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kFileSize))) {
            bytes.clear();
        }
    }
    const auto parsed = ParseImage(bytes);
    if (!parsed) {
        Reset();
        return;
    }
    version_ = parsed->first;
    table_ = parsed->second;
}

void TServerAddrManager::Reset() {
    // Version 1 marks the empty default table; it is saved so the file exists on the next start.
    version_ = 1;
    table_ = TTable{};
    SaveLocked();
}

void TServerAddrManager::SaveLocked() const {
    const TImage image = MakeImage(version_, table_);
    std::error_code ec;
    const auto temp = std::filesystem::path(fileName_).concat(".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): stream API takes char
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // On a failed write the partial copy is removed and the existing file stays untouched.
        if (!out.flush()) {
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    // Written beside and renamed, so a crash never leaves half a table.
    std::filesystem::rename(temp, fileName_, ec);
    // A failed rename leaves the old file in place and removes the copy; no error reaches the
    // caller.
    if (ec) {
        std::filesystem::remove(temp, ec);
    }
}

} // namespace ravix
