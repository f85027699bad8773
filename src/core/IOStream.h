#pragma once

// A store kept in an open file, read and written in place. Safe to share between
// threads: every operation holds the stream lock.

#include "core/IOFileDescriptor.h"
#include "core/uIOHandler.h"

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace ravix {

class TIOStream : public TIOBase {
public:
    // Takes over an open, readable and writable file.
    explicit TIOStream(TIOFileDescriptor file);

    // The file's current size.
    [[nodiscard]] std::uint64_t GetSize() const override;
    void SetSize(std::uint64_t size) override;
    // Fills in runs of 1 MiB; the range may extend the file.
    void Fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) override;
    std::string ReadString(std::uint64_t offset) override;
    void WriteString(std::uint64_t offset, std::string_view s) override;
    // Bytes beyond the end of the file are refused as out of bounds.
    void Read(std::uint64_t offset, std::span<std::byte> dest) override;
    // Writing past the end extends the file.
    void Write(std::uint64_t offset, std::span<const std::byte> source) override;
    bool Compare(std::uint64_t offset, std::span<const std::byte> data) override;

private:
    // The *Locked helpers expect streamLock_ to be held.
    [[nodiscard]] std::uint64_t SizeLocked() const;
    void ReadLocked(std::uint64_t offset, std::span<std::byte> dest);
    void WriteLocked(std::uint64_t offset, std::span<const std::byte> source);

    TIOFileDescriptor file_;
    // Serialises every access to file_, so that a multi-step operation (a string's
    // count and bytes) is never interleaved with another thread's.
    mutable std::mutex streamLock_;
};

// A TIOStream on a file given by name.
class TIOStreamFile : public TIOStream {
public:
    // With `create` set, or when the file is missing, the file is created empty;
    // otherwise it is opened for reading and writing. A positive `size` then sets
    // the file's size. Failures raise std::system_error with the system's text.
    TIOStreamFile(const std::filesystem::path& fileName, bool create, std::int64_t size);
};

} // namespace ravix
