#pragma once

// A file mapped whole into memory for reading and writing.

#include "core/IOFileDescriptor.h"
#include "core/uIOHandler.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace ravix {

class TMemoryFile : public TMemoryHandle {
public:
    // A non-zero `maxSize` creates the file anew (replacing one that exists) with that
    // size; 0 opens the file, creating it when missing, and takes its current size.
    // A file that cannot be opened raises std::system_error; one that cannot be
    // mapped (an empty one included) raises EIOBaseHandle.
    TMemoryFile(const std::filesystem::path& fileName, std::uint64_t maxSize);
    // Flushes the view to the file, unmaps it and closes the file.
    ~TMemoryFile() override = default;
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;
    TMemoryFile(TMemoryFile&&) = delete;
    TMemoryFile& operator=(TMemoryFile&&) = delete;

    // Flushes and unmaps, resizes the file and maps it again (size 0 leaves it unmapped).
    void SetSize(std::uint64_t size) override;

private:
    struct TMappingCloser {
        std::size_t length;
        void operator()(std::byte* view) const noexcept;
    };
    using TMapping = std::unique_ptr<std::byte, TMappingCloser>;

    void Map(std::uint64_t size);

    std::filesystem::path fileName_;
    // Declared before the view so that the view is released before the file closes.
    TIOFileDescriptor file_;
    TMapping view_;
};

} // namespace ravix
