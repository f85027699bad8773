#include "share/ShareFileManagerClass.h"

#include "platform/TextCodec.h"
#include "sources/FileFunc.h"

#include <system_error>
#include <utility>

namespace ravix {

namespace {

// A name that does not survive the trip to code page 936 and back, or does
// not fit the record, would name another file once stored.
bool FitsShareRecord(const std::string& fileName) {
    const std::string ansi = Utf8ToAnsi(fileName);
    return !fileName.empty() && ansi.size() <= kShortStringMax && AnsiToUtf8(ansi) == fileName;
}

} // namespace

bool ShareFileStamp(const std::string& fileName, std::int64_t& size, TDateTime& writeTime) {
    std::error_code error;
    const std::filesystem::path path(fileName);
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto bytes = std::filesystem::file_size(path, error);
    if (error) {
        return false;
    }
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return false;
    }
    size = static_cast<std::int64_t>(bytes);
    writeTime = FileTimeToLocalDateTime(time);
    return true;
}

TShareFilesManager::TShareFilesManager(std::filesystem::path databaseFile)
    : database_(std::move(databaseFile)) {}

bool TShareFilesManager::AddShareFile(const std::string& fileName, const TSHA1Digest* digest,
                                      std::int64_t size) {
    std::int64_t actualSize = 0;
    TDateTime writeTime = 0;
    if (!FitsShareRecord(fileName) || !ShareFileStamp(fileName, actualSize, writeTime)) {
        return false;
    }
    const bool hasDigest = digest != nullptr && !IsZeroDigest(*digest);
    {
        TShareTable table = database_.LockTable();
        const int index = table.FindByName(fileName);
        if (index >= 0) {
            TShareRecord& record = table.At(index);
            if (!hasDigest || record.FileHash == *digest) {
                return false;
            }
            record.FileSize = size;
            record.FileHash = *digest;
            record.FileTime = writeTime;
            record.AnnounceTime = 0;
            record.State = sfsUpServer;
            table.MarkChanged();
        } else {
            TShareRecord record;
            record.FileSize = size;
            record.FileName = fileName;
            record.OwnerCount = 1;
            record.FileTime = writeTime;
            if (hasDigest) {
                record.FileHash = *digest;
                record.State = sfsUpServer;
            } else {
                record.State = sfsCalcHash;
            }
            table.Add(std::move(record), false);
        }
    }
    Dirty = true;
    database_.SaveToFile(false);
    if (OnShareChanged) {
        OnShareChanged(*this, fileName);
    }
    return true;
}

bool TShareFilesManager::AddShareFileAutoSize(const std::string& fileName, const TSHA1Digest* digest) {
    return AddShareFile(fileName, digest, GetFileSize64(fileName));
}

bool TShareFilesManager::RemoveShareFile(std::string_view fileName) {
    database_.DeleteByName(fileName);
    database_.SaveToFile(false);
    return true;
}

bool TShareFilesManager::GetShareFileInfo(std::string_view fileName, TSHA1Digest& digest,
                                          std::int64_t& size) const {
    TShareRecord record;
    if (database_.FindByName(fileName, &record) < 0) {
        return false;
    }
    digest = record.FileHash;
    size = record.FileSize;
    return true;
}

bool TShareFilesManager::LocateFile(const TSHA1Digest& digest, std::string& fileName, std::int64_t& size) {
    if (IsZeroDigest(digest)) {
        return false;
    }
    // The file is checked under the table lock so that a record removed or
    // re-hashed meanwhile is never handed out.
    TShareTable table = database_.LockTable();
    for (int i = table.Count() - 1; i >= 0; --i) {
        const TShareRecord& record = table.At(i);
        if (record.FileHash != digest || record.State == sfsCalcHash || record.State == sfsCalcing ||
            record.State == sfsDelete || record.FileSize <= 0) {
            continue;
        }
        std::int64_t currentSize = 0;
        TDateTime currentTime = 0;
        if (ShareFileStamp(record.FileName, currentSize, currentTime) && currentSize == record.FileSize &&
            currentTime == record.FileTime) {
            fileName = record.FileName;
            size = record.FileSize;
            return true;
        }
    }
    return false;
}

void TShareFilesManager::RequestReannounce(bool resetTimer) {
    FullReannounce = true;
    Dirty = true;
    if (resetTimer) {
        LastFullAnnounce = 0;
    }
}

} // namespace ravix
