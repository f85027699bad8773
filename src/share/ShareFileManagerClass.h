#pragma once

// The shared files: adds, replaces and removes share records and tells the
// download engine which local file holds a digest. The work thread that
// hashes and announces builds on the table and the flags kept here.

#include "core/SHA1.h"
#include "share/DBFileManagerClass.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravix {

// Size and last-write time of a regular file as a share record keeps them;
// false when there is no such file.
bool ShareFileStamp(const std::string& fileName, std::int64_t& size, TDateTime& writeTime);

class TShareFilesManager {
public:
    explicit TShareFilesManager(std::filesystem::path databaseFile);
    TShareFilesManager(const TShareFilesManager&) = delete;
    TShareFilesManager& operator=(const TShareFilesManager&) = delete;

    // True when the table changed. `digest` may be null or zero: the file is
    // then hashed before it is announced.
    bool AddShareFile(const std::string& fileName, const TSHA1Digest* digest, std::int64_t size);
    // The size is taken from the file system.
    bool AddShareFileAutoSize(const std::string& fileName, const TSHA1Digest* digest);
    bool RemoveShareFile(std::string_view fileName);
    bool GetShareFileInfo(std::string_view fileName, TSHA1Digest& digest, std::int64_t& size) const;
    // The newest file with the digest that is still as it was when hashed;
    // a file changed since then is never offered.
    bool LocateFile(const TSHA1Digest& digest, std::string& fileName, std::int64_t& size);
    // The session asks for every accepted file to be announced again.
    void RequestReannounce(bool resetTimer);

    TDBFileServer& Database() { return database_; }

    // Set when something should be announced soon; the work thread clears it.
    std::atomic<bool> Dirty{false};
    std::atomic<bool> FullReannounce{false};
    // Tick count of the last full re-announce; 0 = none yet.
    std::atomic<std::uint32_t> LastFullAnnounce{0};
    int ReannounceHours = 8;

    // Called after a record was added or given a new digest, with its name,
    // outside the table lock: the work thread's wake-up.
    std::function<void(TShareFilesManager&, const std::string&)> OnShareChanged;

private:
    TDBFileServer database_;
};

} // namespace ravix
