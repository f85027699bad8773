#pragma once

// A random-access byte store addressed by 64-bit byte offsets, with back-ends in
// memory (here), in a mapped file (MemoryFile.h) and in a plain file (IOStream.h).
// Multi-byte values are little-endian whatever the host is. Strings are raw bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravix {

class EIOBaseHandle : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // "操作内存越界:OffSet %d ; Len %d ; Size %d" with the three figures filled in.
    static EIOBaseHandle OutOfBounds(std::uint64_t offset, std::uint64_t count, std::uint64_t size);
};

// Longest string WriteString stores: its length travels in 16 bits.
inline constexpr std::size_t kIOStringMax = 65535;

// True when [offset, offset + count) lies inside a store of `size` bytes; never overflows.
[[nodiscard]] constexpr bool IORangeFits(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    return offset <= size && count <= size - offset;
}

class TIOBase {
public:
    TIOBase() = default;
    virtual ~TIOBase() = default;
    TIOBase(const TIOBase&) = delete;
    TIOBase& operator=(const TIOBase&) = delete;
    TIOBase(TIOBase&&) = delete;
    TIOBase& operator=(TIOBase&&) = delete;

    [[nodiscard]] virtual std::uint64_t GetSize() const { return size_; }
    virtual void SetSize(std::uint64_t size) = 0;
    virtual void Fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) = 0;

    std::uint8_t ReadByte(std::uint64_t offset);
    void WriteByte(std::uint64_t offset, std::uint8_t value);
    bool ReadBool(std::uint64_t offset);
    void WriteBool(std::uint64_t offset, bool value);
    std::uint16_t ReadWord(std::uint64_t offset);
    void WriteWord(std::uint64_t offset, std::uint16_t value);
    std::int32_t ReadInteger(std::uint64_t offset);
    void WriteInteger(std::uint64_t offset, std::int32_t value);
    std::uint32_t ReadCardinal(std::uint64_t offset);
    void WriteCardinal(std::uint64_t offset, std::uint32_t value);
    // A 16-bit byte count at `offset`, then the bytes from offset + 2.
    virtual std::string ReadString(std::uint64_t offset);
    // A string longer than kIOStringMax bytes is cut: its length would not fit the count.
    virtual void WriteString(std::uint64_t offset, std::string_view s);

    virtual void Read(std::uint64_t offset, std::span<std::byte> dest) = 0;
    virtual void Write(std::uint64_t offset, std::span<const std::byte> source) = 0;
    virtual bool Compare(std::uint64_t offset, std::span<const std::byte> data) = 0;

    // The names the structures use; they are the three operations above.
    bool CompareData(std::uint64_t offset, std::span<const std::byte> data) { return Compare(offset, data); }
    void ReadData(std::uint64_t offset, std::span<std::byte> dest) { Read(offset, dest); }
    void WriteData(std::uint64_t offset, std::span<const std::byte> source) { Write(offset, source); }

protected:
    void AssignSize(std::uint64_t size) noexcept { size_ = size; }

private:
    std::uint64_t size_ = 0;
};

// Memory owned by the caller, which keeps it alive as long as the handle.
class TMemoryHandle : public TIOBase {
public:
    explicit TMemoryHandle(std::span<std::byte> memory);

    // The caller's memory cannot grow: any size up to its length is accepted,
    // a larger one is refused as out of bounds.
    void SetSize(std::uint64_t size) override;
    void Fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) override;
    void Read(std::uint64_t offset, std::span<std::byte> dest) override;
    void Write(std::uint64_t offset, std::span<const std::byte> source) override;
    bool Compare(std::uint64_t offset, std::span<const std::byte> data) override;

protected:
    TMemoryHandle() = default;
    // Points the handle at other memory of `size` bytes (nullptr with size 0 for none).
    void Attach(std::byte* data, std::uint64_t size) noexcept;
    [[nodiscard]] std::byte* Data() const noexcept { return data_; }

private:
    void CheckRange(std::uint64_t offset, std::uint64_t count) const;

    std::byte* data_ = nullptr;
    std::uint64_t capacity_ = 0;
};

// A heap block owned by the store; new bytes are zero.
class TMemoryStore : public TMemoryHandle {
public:
    explicit TMemoryStore(std::uint64_t size);

    // Moves to a new block keeping the common prefix of the old and new sizes.
    void SetSize(std::uint64_t size) override;

private:
    std::unique_ptr<std::byte[]> block_;
};

} // namespace ravix
