#pragma once

// Temporary download files the engine gave up and that still have to be
// deleted, mirrored in TempFile.dat: GB18030 text, one full path per line,
// CR LF line ends, written whole at every change. All accesses, the rewrite
// of the file included, hold one lock.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ravix {

class TTempFileList {
public:
    static constexpr const char* kFileName = "TempFile.dat";

    explicit TTempFileList(std::filesystem::path listFile);
    TTempFileList(const TTempFileList&) = delete;
    TTempFileList& operator=(const TTempFileList&) = delete;

    // Reads the file when it exists (empty lines are skipped).
    void Load();
    // Appends the path and rewrites the file.
    void Add(const std::string& path);
    // From the last entry to the first: an entry whose file is gone is
    // removed; otherwise the file is deleted and the entry removed when that
    // worked. A file another owner still holds (its download lock, see
    // TTempFile) stays for a later sweep. The file is rewritten when an entry
    // was removed. Returns the number of entries removed.
    int Sweep();
    [[nodiscard]] std::vector<std::string> Entries() const;
    [[nodiscard]] const std::filesystem::path& FileName() const { return fileName_; }

private:
    void SaveLocked() const;

    std::filesystem::path fileName_;
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

// True when another open file description holds an exclusive lock on the file.
bool FileIsLocked(const std::filesystem::path& path);

} // namespace ravix
