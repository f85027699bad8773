#pragma once

// Owner of one POSIX file descriptor: closes it exactly once.

#include <filesystem>

namespace ravix {

class TIOFileDescriptor {
public:
    TIOFileDescriptor() noexcept = default;
    explicit TIOFileDescriptor(int fd) noexcept : fd_(fd) {}
    ~TIOFileDescriptor();

    TIOFileDescriptor(const TIOFileDescriptor&) = delete;
    TIOFileDescriptor& operator=(const TIOFileDescriptor&) = delete;
    TIOFileDescriptor(TIOFileDescriptor&& other) noexcept;
    TIOFileDescriptor& operator=(TIOFileDescriptor&& other) noexcept;

    [[nodiscard]] int Get() const noexcept { return fd_; }
    [[nodiscard]] bool IsOpen() const noexcept { return fd_ >= 0; }
    void Reset(int fd = -1) noexcept;

    // Opens `path` with open(2) flags (O_CLOEXEC is added); raises std::system_error
    // carrying the system's error text and the path when that fails.
    static TIOFileDescriptor Open(const std::filesystem::path& path, int flags);

private:
    int fd_ = -1;
};

} // namespace ravix
