#pragma once

// A download's temp file: one descriptor holding an exclusive advisory lock
// for as long as it is open, read and written at 64-bit offsets.

#include "core/IOFileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace ravix {

class TTempFile {
public:
    enum class TOpenStatus {
        Ok,
        InUse,  // the file exists but is locked by another owner or cannot be opened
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

private:
    TIOFileDescriptor fd_;
    std::filesystem::path path_;
    int lastError_ = 0;
};

} // namespace ravix
