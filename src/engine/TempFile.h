#pragma once

// A download's temp file: one descriptor holding an exclusive advisory lock
// for as long as it is open, read and written at 64-bit offsets.

#include "core/IOFileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace ravix {

class TTempFile {
public:
    enum class TOpenStatus {
        Ok,
        // The name is taken: a file locked by another owner, or anything but a
        // plain file of this user with one name (a link, a device, a foreign file).
        InUse,
        Failed, // no such file and it cannot be created
    };

    TTempFile() = default;
    ~TTempFile() = default;
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    TTempFile(TTempFile&&) noexcept = default;
    TTempFile& operator=(TTempFile&&) noexcept = default;

    // Creates the file or takes over an existing one that nobody holds, emptied.
    TOpenStatus Create(const std::filesystem::path& path);
    // Opens the file, creating it empty when missing; its contents stay.
    TOpenStatus Open(const std::filesystem::path& path);
    // Takes an already open descriptor (no lock taken): lets tests write to
    // devices such as /dev/full.
    void Adopt(TIOFileDescriptor fd, const std::filesystem::path& path);
    void Close() noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return fd_.IsOpen(); }
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }
    // The errno value of the last Create or Open that did not give Ok; 0 otherwise.
    [[nodiscard]] int LastError() const noexcept { return lastError_; }

    // -1 when closed or on error.
    [[nodiscard]] std::int64_t Size() const;
    bool SetSize(std::int64_t size);
    // Writes every byte at `position`; 0 on success, else the errno value.
    int WriteAt(std::span<const std::byte> data, std::int64_t position);
    // Writes the pieces one after another from `position` in one call where
    // the system allows; 0 on success, else the errno value.
    int WriteAt(std::span<const std::span<const std::byte>> pieces, std::int64_t position);
    // Bytes read (short at the end of the file), -1 on error or when closed.
    std::int64_t ReadAt(std::span<std::byte> buffer, std::int64_t position) const;
    // Puts the bytes written so far on the disk (fdatasync); false on error
    // or when closed.
    bool SyncData();

private:
    TIOFileDescriptor fd_;
    std::filesystem::path path_;
    int lastError_ = 0;
};

// The steps that make a download's files durable. Each helper below makes
// its system call and then reports the step to the observer, if one is set,
// so that tests can check their order; a power cut cannot be staged.
enum class TFileStep : std::uint8_t {
    SyncData,      // Path's bytes are on the disk
    SyncDirectory, // the folder Path names its entries durably
    Rename,        // Path now has the name Target
    Remove,        // Path is gone
};

struct TFileStepEvent {
    TFileStep Step;
    std::string Path;
    std::string Target;
};

using TFileStepObserver = std::function<void(const TFileStepEvent&)>;

// Process-wide; empty to stop. Called on whichever thread made the step, with
// an internal lock held: it must be quick and take no engine lock.
void SetFileStepObserver(TFileStepObserver observer);
void ReportFileStep(TFileStep step, const std::string& path, const std::string& target = {});

// fdatasync through a descriptor of its own (the file may be closed).
bool SyncFileData(const std::filesystem::path& path);
// fsync of the folder that holds `path`.
void SyncDirectoryOf(const std::filesystem::path& path);
// Renames and reports it; false (errno kept) when the rename fails.
bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file if it is there and reports it when it was.
void RemoveFile(const std::filesystem::path& path);
// Replaces `path` whole with `bytes`: written beside it as `path` + ".tmp",
// synced, renamed over it, and the folder synced, so that a kill or power cut
// leaves the old file or the new one, never a mix. A writer that finds the
// ".tmp" locked by another gives up (false); one held by something that is
// not a plain file of this user (a link, say) is left alone and a numbered
// name ("path.1.tmp", ...) is written instead. Links are never followed.
bool ReplaceFileWhole(const std::filesystem::path& path, std::span<const std::byte> bytes);
// Bytes a file at `path` could still take: the free space (for this user) of
// the file system of its folder, or of the nearest folder above it that
// exists; -1 when that cannot be told (also on file systems without storage,
// such as /proc, where creating the file fails with its own reason).
std::int64_t FreeBytesFor(const std::filesystem::path& path);
// Disk bytes the file at `path` holds (its allocated blocks); 0 when there is
// none or it is not a plain file.
std::int64_t AllocatedBytesOf(const std::filesystem::path& path);

// The name ReplaceFileWhole writes beside `path`.
std::string ReplacementNameOf(const std::string& path);

} // namespace ravix
