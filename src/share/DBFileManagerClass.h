#pragma once

// The share table: every shared file with its digest and announcement state,
// kept in SysLog.dat as a 4-byte magic followed by fixed 306-byte records.

#include "core/SHA1.h"
#include "platform/DateTime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

enum TShareFileState : std::uint8_t {
    sfsCalcHash = 0, // the digest must be computed
    sfsCalcing = 1,  // the digest is being computed
    sfsUpServer = 2, // the digest must be announced
    sfsUping = 3,    // an announcement carrying it waits for the server's answer
    sfsOK = 4,       // the server accepted it
    sfsDelete = 5,   // to be removed by the next scan that meets it
};

inline constexpr std::size_t kShareRecordSize = 306;
inline constexpr std::size_t kShareTableCapacity = 50000;
inline constexpr std::array<std::byte, 4> kSysLogMagic{std::byte{0x43}, std::byte{0x46}, std::byte{0x00},
                                                       std::byte{0x03}};

// One shared file. On disk the name is a short string in code page 936; here
// it is UTF-8. Work that outlives a lock refers to a record by its name.
struct TShareRecord {
    std::int64_t FileSize = 0;
    TSHA1Digest FileHash{};
    std::uint32_t OwnerCount = 0;
    TDateTime AnnounceTime = 0; // server clock of the last accepted announcement; 0 = never
    std::string FileName;       // full path
    TDateTime FileTime = 0;     // the file's last-write time when it was hashed
    TShareFileState State = sfsCalcHash;

    bool operator==(const TShareRecord&) const = default;
};

void EncodeShareRecord(const TShareRecord& record, std::span<std::byte, kShareRecordSize> out);
TShareRecord DecodeShareRecord(std::span<const std::byte, kShareRecordSize> in);

// Whether a record read from SysLog.dat names a share worth loading: a
// positive size and a name that, trimmed, is not empty and has an extension.
bool IsLoadableShareRecord(const TShareRecord& record);

// Reads a SysLog.dat image into `records` (emptied first): false when the
// magic is missing. Records that are not loadable are skipped; beyond
// `capacity` the oldest are dropped, as when adding to a full table.
bool ParseSysLog(std::span<const std::byte> image, std::vector<TShareRecord>& records,
                 std::size_t capacity = kShareTableCapacity);
// The image SaveToFile writes. Records of size 0 or less are left out rather
// than left as slots, so that a load never meets them.
std::vector<std::byte> BuildSysLog(std::span<const TShareRecord> records);

class TDBFileServer;

// The table held under its lock, for scans and read-modify-write steps that
// must not interleave with other writers. Indexes and references are valid
// only while the holder lives; never call SaveToFile while holding it.
class TShareTable {
public:
    [[nodiscard]] int Count() const;
    TShareRecord& At(int index);
    // Index or -1; names compare exactly, as Linux file names do.
    [[nodiscard]] int FindByName(std::string_view name) const;
    // The newest record with the digest, or -1.
    [[nodiscard]] int FindByDigest(const TSHA1Digest& digest) const;
    bool Add(TShareRecord record, bool replace);
    bool DeleteAt(int index);
    // Counts an in-place change of At(i) so that the next save writes it.
    void MarkChanged();

private:
    friend class TDBFileServer;
    explicit TShareTable(TDBFileServer& owner);

    std::unique_lock<std::mutex> tableLock_;
    TDBFileServer* owner_;
};

class TDBFileServer {
public:
    // Loads the file; a missing, unreadable or foreign file gives an empty
    // table and is left as it is until the next save.
    explicit TDBFileServer(std::filesystem::path fileName, std::size_t capacity = kShareTableCapacity);
    // Saves when the table changed.
    ~TDBFileServer();
    TDBFileServer(const TDBFileServer&) = delete;
    TDBFileServer& operator=(const TDBFileServer&) = delete;

    // Adds a record, or replaces the one of the same name when `replace`
    // (false without it). A full table first drops its oldest record.
    bool AddRecord(TShareRecord record, bool replace);
    int FindByName(std::string_view name, TShareRecord* found = nullptr) const;
    int FindByDigest(const TSHA1Digest& digest, TShareRecord* found = nullptr) const;
    bool DeleteByName(std::string_view name);
    bool DeleteAt(int index);
    void Clear();
    [[nodiscard]] int RecordCount() const;
    // A copy: the record may change or go once the call returns.
    [[nodiscard]] std::optional<TShareRecord> GetRecord(int index) const;
    [[nodiscard]] int ChangeCount() const;
    [[nodiscard]] const std::filesystem::path& FileName() const { return fileName_; }

    TShareTable LockTable();

    // Writes the table when it changed, or always with `force`, replacing the
    // file whole. A failed write keeps the changes counted for the next save.
    void SaveToFile(bool force);

private:
    friend class TShareTable;

    int FindByNameLocked(std::string_view name) const;
    int FindByDigestLocked(const TSHA1Digest& digest) const;
    bool AddLocked(TShareRecord record, bool replace);
    bool DeleteAtLocked(int index);

    std::filesystem::path fileName_;
    std::size_t capacity_;
    // Serialises saves so that an older image never lands after a newer one;
    // taken before tableLock_.
    std::mutex saveLock_;
    mutable std::mutex tableLock_;
    std::vector<TShareRecord> records_; // oldest first
    int changeCount_ = 0;
};

} // namespace ravix
