/*
 * Encodes share records and the SysLog.dat image, and implements the locked share table.
 * TDBFileServer keeps records_ oldest first under tableLock_. A TShareTable holds that lock for as
 * long as it lives and forwards to the *Locked helpers; the public TDBFileServer methods use the
 * same helpers, either through LockTable or under their own lock_guard. Every change raises
 * changeCount_. SaveToFile builds the image under tableLock_, resets the count and writes outside
 * that lock, while saveLock_ keeps saves in order. The constructor loads the file once and the
 * destructor saves only a changed table.
 */
#include "share/DBFileManagerClass.h"

#include "engine/TempFile.h"
#include "platform/TextCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace ravix {

namespace {

// Put and Get copy raw host bytes, so the little-endian file layout holds only on a little-endian
// host; any other host fails to build.
static_assert(std::endian::native == std::endian::little, "share records are little-endian");

// Record layout: 8-byte size, a 20-byte SHA-1 digest from 8 to 28, a 4-byte owner count, an 8-byte
// double at 32, one reserved byte at 40, the name field from 41 up to the file time at 297, then
// an 8-byte double and the state byte at 305, the last of the 306.
constexpr std::size_t kOffFileSize = 0;
constexpr std::size_t kOffFileHash = 8;
constexpr std::size_t kOffOwnerCount = 28;
constexpr std::size_t kOffAnnounceTime = 32;
constexpr std::size_t kOffReserved = 40;
constexpr std::size_t kOffFileName = 41;
constexpr std::size_t kOffFileTime = 297;
constexpr std::size_t kOffState = 305;

// memcpy rather than a cast, because offsets such as 297 are not aligned for the 8-byte types.
template <typename T>
void Put(std::span<std::byte, kShareRecordSize> out, std::size_t offset, const T& value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

template <typename T>
T Get(std::span<const std::byte, kShareRecordSize> in, std::size_t offset) {
    T value{};
    std::memcpy(&value, in.data() + offset, sizeof(T));
    return value;
}

// The unsigned cast keeps bytes of 0x80 and above, as in multi-byte UTF-8 text, and strips only
// controls and spaces.
std::string_view TrimControls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

void EncodeShareRecord(const TShareRecord& record, std::span<std::byte, kShareRecordSize> out) {
    // Zero-filling first leaves the unused name bytes and the reserved byte at 0, so equal records
    // always give equal bytes.
    std::fill(out.begin(), out.end(), std::byte{0});
    Put(out, kOffFileSize, record.FileSize);
    std::memcpy(out.data() + kOffFileHash, record.FileHash.data(), record.FileHash.size());
    Put(out, kOffOwnerCount, record.OwnerCount);
    Put(out, kOffAnnounceTime, record.AnnounceTime);
    out[kOffReserved] = std::byte{0};
    WriteShortString(out.subspan<kOffFileName, kShortStringFieldSize>(), record.FileName);
    Put(out, kOffFileTime, record.FileTime);
    out[kOffState] = static_cast<std::byte>(record.State);
}

// The reverse of EncodeShareRecord. The reserved byte is not read, and the state byte is cast as
// it stands.
TShareRecord DecodeShareRecord(std::span<const std::byte, kShareRecordSize> in) {
    TShareRecord record;
    record.FileSize = Get<std::int64_t>(in, kOffFileSize);
    std::memcpy(record.FileHash.data(), in.data() + kOffFileHash, record.FileHash.size());
    record.OwnerCount = Get<std::uint32_t>(in, kOffOwnerCount);
    record.AnnounceTime = Get<double>(in, kOffAnnounceTime);
    record.FileName = ReadShortString(in.subspan<kOffFileName, kShortStringFieldSize>());
    record.FileTime = Get<double>(in, kOffFileTime);
    record.State = static_cast<TShareFileState>(in[kOffState]);
    return record;
}

// Examples: "/home/u/a.txt" has last part "a.txt" and loads. "/home/u/.d/file" has last part
// "file", with no dot, and is skipped. A name ending in "/" has an empty last part and is skipped.
bool IsLoadableShareRecord(const TShareRecord& record) {
    if (record.FileSize <= 0) {
        return false;
    }
    const std::string_view name = TrimControls(record.FileName);
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return !name.empty() && last.find('.') != std::string_view::npos;
}

bool ParseSysLog(std::span<const std::byte> image, std::vector<TShareRecord>& records, std::size_t capacity) {
    records.clear();
    if (image.size() < kSysLogMagic.size() ||
        !std::equal(kSysLogMagic.begin(), kSysLogMagic.end(), image.begin())) {
        return false;
    }
    // Trailing bytes short of a whole record are ignored. A 4 + 2×306 + 100 byte image gives count
    // 2.
    const std::size_t count = (image.size() - kSysLogMagic.size()) / kShareRecordSize;
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot =
            image.subspan(kSysLogMagic.size() + (i * kShareRecordSize)).first<kShareRecordSize>();
        TShareRecord record = DecodeShareRecord(slot);
        if (IsLoadableShareRecord(record)) {
            records.push_back(std::move(record));
        }
    }
    // File order is oldest first, so the erase keeps the newest `capacity`. For example, 5
    // loadable records with capacity 3 lose the first 2.
    if (records.size() > capacity) {
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() - capacity));
    }
    return true;
}

std::vector<std::byte> BuildSysLog(std::span<const TShareRecord> records) {
    // The first pass counts the records to keep so that the image is allocated at its exact size
    // before the second pass fills it.
    const auto kept = static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const TShareRecord& r) { return r.FileSize > 0; }));
    std::vector<std::byte> image(kSysLogMagic.size() + (kept * kShareRecordSize));
    std::copy(kSysLogMagic.begin(), kSysLogMagic.end(), image.begin());
    std::size_t slot = 0;
    for (const TShareRecord& record : records) {
        if (record.FileSize > 0) {
            EncodeShareRecord(record, std::span(image)
                                          .subspan(kSysLogMagic.size() + (slot * kShareRecordSize))
                                          .first<kShareRecordSize>());
            ++slot;
        }
    }
    return image;
}

// TShareTable

TShareTable::TShareTable(TDBFileServer& owner) : tableLock_(owner.tableLock_), owner_(&owner) {}

// Every TShareTable member reads owner_ directly and relies on the lock this object holds.
int TShareTable::Count() const {
    return static_cast<int>(owner_->records_.size());
}

TShareRecord& TShareTable::At(int index) {
    // at() throws std::out_of_range for a bad index rather than reading past the end.
    return owner_->records_.at(static_cast<std::size_t>(index));
}

int TShareTable::FindByName(std::string_view name) const {
    return owner_->FindByNameLocked(name);
}

int TShareTable::FindByDigest(const TSHA1Digest& digest) const {
    return owner_->FindByDigestLocked(digest);
}

bool TShareTable::Add(TShareRecord record, bool replace) {
    return owner_->AddLocked(std::move(record), replace);
}

bool TShareTable::DeleteAt(int index) {
    return owner_->DeleteAtLocked(index);
}

void TShareTable::MarkChanged() {
    // Needed after editing a record through At(). Otherwise SaveToFile(false) sees no change and
    // skips the write.
    ++owner_->changeCount_;
}

// TDBFileServer

TDBFileServer::TDBFileServer(std::filesystem::path fileName, std::size_t capacity)
    : fileName_(std::move(fileName)), capacity_(std::max<std::size_t>(capacity, 1)) {
    // Directory errors are swallowed; a later save tries again to create the folder.
    std::error_code error;
    if (fileName_.has_parent_path()) {
        std::filesystem::create_directories(fileName_.parent_path(), error);
    }
    std::ifstream in(fileName_, std::ios::binary);
    // A missing file leaves changeCount_ at 0, so the destructor does not create it. Only a change
    // or a forced save writes it.
    if (!in) {
        return;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return;
    }
    std::vector<TShareRecord> loaded;
    // On a wrong magic ParseSysLog returns false, records_ stays empty, and the file is left
    // untouched until the next save.
    if (ParseSysLog(std::as_bytes(std::span(bytes)), loaded, capacity_)) {
        records_ = std::move(loaded);
    }
}

TDBFileServer::~TDBFileServer() {
    SaveToFile(false);
}

// Returns the first match. AddLocked keeps names unique, but records loaded from a file can repeat
// a name.
int TDBFileServer::FindByNameLocked(std::string_view name) const {
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].FileName == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TDBFileServer::FindByDigestLocked(const TSHA1Digest& digest) const {
    // Scans from the end, so the newest record carrying a duplicated digest wins.
    for (std::size_t i = records_.size(); i-- > 0;) {
        if (records_[i].FileHash == digest) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A replacement keeps the record's position. A new record goes to the back as the newest. When the
// table is full, the front (oldest) record is dropped first, so that add raises changeCount_ by 2.
bool TDBFileServer::AddLocked(TShareRecord record, bool replace) {
    const int existing = FindByNameLocked(record.FileName);
    if (existing >= 0) {
        if (!replace) {
            return false;
        }
        records_[static_cast<std::size_t>(existing)] = std::move(record);
        ++changeCount_;
        return true;
    }
    if (records_.size() >= capacity_) {
        records_.erase(records_.begin());
        ++changeCount_;
    }
    records_.push_back(std::move(record));
    ++changeCount_;
    return true;
}

bool TDBFileServer::DeleteAtLocked(int index) {
    // This check makes a -1 from a Find call a harmless false.
    if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) {
        return false;
    }
    records_.erase(records_.begin() + index);
    ++changeCount_;
    return true;
}

bool TDBFileServer::AddRecord(TShareRecord record, bool replace) {
    // The temporary TShareTable holds the lock only until the end of this statement.
    return LockTable().Add(std::move(record), replace);
}

int TDBFileServer::FindByName(std::string_view name, TShareRecord* found) const {
    const std::lock_guard lock(tableLock_);
    const int index = FindByNameLocked(name);
    // The copy is taken inside the lock, so `found` is never half-written by a concurrent writer.
    if (index >= 0 && found != nullptr) {
        *found = records_[static_cast<std::size_t>(index)];
    }
    return index;
}

int TDBFileServer::FindByDigest(const TSHA1Digest& digest, TShareRecord* found) const {
    const std::lock_guard lock(tableLock_);
    const int index = FindByDigestLocked(digest);
    if (index >= 0 && found != nullptr) {
        *found = records_[static_cast<std::size_t>(index)];
    }
    return index;
}

bool TDBFileServer::DeleteByName(std::string_view name) {
    TShareTable table = LockTable();
    // An unknown name gives -1, which DeleteAt rejects, so the table stays as it is and true is
    // still returned.
    table.DeleteAt(table.FindByName(name));
    return true;
}

bool TDBFileServer::DeleteAt(int index) {
    return LockTable().DeleteAt(index);
}

void TDBFileServer::Clear() {
    const std::lock_guard lock(tableLock_);
    // Clearing an empty table counts no change and so causes no save.
    if (!records_.empty()) {
        records_.clear();
        ++changeCount_;
    }
}

int TDBFileServer::RecordCount() const {
    const std::lock_guard lock(tableLock_);
    return static_cast<int>(records_.size());
}

std::optional<TShareRecord> TDBFileServer::GetRecord(int index) const {
    const std::lock_guard lock(tableLock_);
    if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) {
        return std::nullopt;
    }
    return records_[static_cast<std::size_t>(index)];
}

int TDBFileServer::ChangeCount() const {
    const std::lock_guard lock(tableLock_);
    return changeCount_;
}

TShareTable TDBFileServer::LockTable() {
    // The returned object owns the locked mutex, and the lock lasts until the caller's TShareTable
    // is destroyed.
    return TShareTable(*this);
}

void TDBFileServer::SaveToFile(bool force) {
    // saveLock_ is taken before tableLock_, matching the order the header requires.
    const std::lock_guard save(saveLock_);
    std::vector<std::byte> image;
    int saved = 0;
    {
        const std::lock_guard lock(tableLock_);
        if (changeCount_ <= 0 && !force) {
            return;
        }
        // The image is built under the table lock, but the file is written after that lock is
        // released, so readers and writers are not held up by disk I/O.
        image = BuildSysLog(records_);
        saved = changeCount_;
        // The count is reset before the write. Changes made during the write therefore start again
        // from 0 and still leave the next save due.
        changeCount_ = 0;
    }
    std::error_code error;
    if (fileName_.has_parent_path()) {
        std::filesystem::create_directories(fileName_.parent_path(), error);
    }
    if (!ReplaceFileWhole(fileName_, image)) {
        const std::lock_guard lock(tableLock_);
        // A failure restores the saved count plus anything added meanwhile; for example, 3 saved
        // and 2 new gives 5. The minimum of 1 keeps a failed forced save of an unchanged table
        // due.
        changeCount_ += std::max(saved, 1);
    }
}

} // namespace ravix
