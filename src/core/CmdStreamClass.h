#pragma once

// Cursor over caller-owned memory with which command messages and packed
// records are built and parsed. Integers are little-endian; strings are a
// 16-bit byte count followed by code page 936 bytes.
//
// Nothing here ever touches memory outside the attached buffer: a read of k
// bytes happens only when Position + k <= Size, a write only when
// Position + k <= Capacity; otherwise the read yields its default (or False)
// and the write is skipped whole. Not thread-safe: one stream per thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravix {

class TCmdStream {
public:
    // Origins of Seek.
    static constexpr int soBeginning = 0;
    static constexpr int soCurrent = 1;
    static constexpr int soEnd = 2;

    // Largest byte count a length-prefixed string can announce.
    static constexpr std::int32_t MaxStringLength = 0xFFFF;

    TCmdStream() = default;

    // Attaches `length` readable bytes. Attaching memory other than the
    // buffer already attached sets Capacity to 0: a capacity left from an
    // earlier InitWrite would otherwise let writes run past the new memory.
    TCmdStream& InitRead(const void* buffer, std::int32_t length);
    TCmdStream& InitRead(std::span<const std::byte> buffer);
    // Reads again from the start of the attached buffer, now holding
    // `length` bytes (a reply received into the request's buffer). The length
    // is limited to the memory known to be attached.
    void ResetRead(std::int32_t length);
    void InitWrite(void* buffer, std::int32_t capacity);
    void InitWrite(std::span<std::byte> buffer);

    [[nodiscard]] const std::byte* Buffer() const { return buffer_; }
    [[nodiscard]] std::int32_t Capacity() const { return capacity_; }
    [[nodiscard]] std::int32_t Size() const { return size_; }
    [[nodiscard]] std::int32_t Position() const { return position_; }
    // Buffer and Size as one view: what a builder hands to the sender.
    [[nodiscard]] std::span<const std::byte> Bytes() const;

    std::uint8_t ReadByte(std::uint8_t defaultValue = 0);
    std::uint16_t ReadWord(std::uint16_t defaultValue = 0);
    std::int32_t ReadInteger(std::int32_t defaultValue = 0);
    std::uint32_t ReadCardinal(std::uint32_t defaultValue = 0);
    std::int64_t ReadInt64(std::int64_t defaultValue = 0);
    // Copies `count` bytes and advances, or copies nothing and returns false.
    bool ReadBuffer(void* dest, std::int32_t count);
    bool ReadBuffer(std::span<std::byte> dest);

    // Length-prefixed string, converted to UTF-8. A missing length word, a
    // length of 0, or a length beyond the remaining bytes yields the empty
    // string. In the last case the length word stays consumed and the text is
    // left unread: a cut text is never passed on as if it were whole.
    void ReadString(std::string& s);
    std::string ReadString();
    // The same, without conversion: the raw bytes as they lie in the buffer.
    void ReadRawString(std::string& s);

    // Origin soBeginning, soCurrent or soEnd (any other leaves Position as it
    // is); the new Position is forced into 0..Size and returned.
    std::int32_t Seek(std::int32_t offset, int origin);

    // With overwrite false the bytes are appended and counted in Size; with
    // overwrite true they patch bytes already counted (after a Seek back).
    void WriteByte(std::uint8_t value, bool overwrite = false);
    void WriteWord(std::uint16_t value, bool overwrite = false);
    void WriteInteger(std::int32_t value, bool overwrite = false);
    void WriteCardinal(std::uint32_t value, bool overwrite = false);
    void WriteInt64(std::int64_t value, bool overwrite = false);
    // Ignored when count <= 0 or the bytes do not fit; otherwise appends and
    // adds count to both Position and Size.
    void WriteBuffer(const void* source, std::int32_t count);
    void WriteBuffer(std::span<const std::byte> source);
    // Length-prefixed string of raw bytes. The count word and the bytes are
    // written together or not at all, so a message never carries a count
    // without its text. A negative count (or no source) writes the empty
    // string; more than
    // 65535 bytes are cut to 65535 so that the count stays exact.
    void WriteString(const void* source, std::int32_t count);
    void WriteString(std::span<const std::byte> source);
    // UTF-8 text written as a length-prefixed code page 936 string, cut on a
    // character boundary when it exceeds 65535 bytes.
    void WriteAnsiString(std::string_view utf8);

private:
    bool CanRead(std::int64_t count) const;
    bool CanWrite(std::int64_t count) const;
    // Reads `count` bytes into `dest` when they remain.
    bool Take(std::byte* dest, std::int32_t count);
    // Writes `count` bytes from `source` when they fit.
    void Put(const std::byte* source, std::int32_t count, bool overwrite);
    void ReadStringBytes(std::string& s);

    std::byte* buffer_ = nullptr;
    std::int32_t capacity_ = 0;
    std::int32_t size_ = 0;
    std::int32_t position_ = 0;
    // Bytes of the attached memory known to be valid: the larger of the
    // capacity given to InitWrite and the length given to InitRead on the same
    // memory. Size never exceeds it.
    std::int32_t extent_ = 0;
};

} // namespace ravix
