/*
 * Implements a bounds-checked byte cursor: every read goes through Take and every write through
 * Put, which test the count against Size or Capacity before touching memory, so a refused access
 * leaves Position and the buffer as they were. Integers pass through two templates that convert
 * via the unsigned type, low byte first. Strings are a 16-bit count followed by bytes, converted
 * between UTF-8 and wire text by the platform codec. InitRead or InitWrite must attach memory
 * first; until then Size and Capacity are 0, so reads return their defaults and writes are
 * skipped.
 */
#include "core/CmdStreamClass.h"

#include "platform/TextCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ravix {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t ClampLength(std::size_t length) {
    // Saturates rather than wraps: a span of 3 billion bytes is taken as 2147483647 bytes, never
    // as a negative length.
    return static_cast<std::int32_t>(std::min<std::size_t>(length, static_cast<std::size_t>(kInt32Max)));
}

template <typename T>
std::array<std::byte, sizeof(T)> ToLittleEndian(T value) {
    using TUnsigned = std::make_unsigned_t<T>;
    // Converting to the unsigned type makes the right shift fill with zeros, so negatives come out
    // as two's complement: int32 -2 gives FE FF FF FF.
    auto bits = static_cast<TUnsigned>(value);
    std::array<std::byte, sizeof(T)> bytes{};
    for (auto& b : bytes) {
        b = static_cast<std::byte>(bits & 0xFFU);
        bits = static_cast<TUnsigned>(bits >> 8U);
    }
    return bytes;
}

template <typename T>
T FromLittleEndian(const std::array<std::byte, sizeof(T)>& bytes) {
    using TUnsigned = std::make_unsigned_t<T>;
    TUnsigned bits = 0;
    // The last byte is folded in first and ends up highest; the final cast back to T restores
    // negative values.
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = static_cast<TUnsigned>((bits << 8U) | std::to_integer<TUnsigned>(bytes[i]));
    }
    return static_cast<T>(bits);
}

} // namespace

TCmdStream& TCmdStream::InitRead(const void* buffer, std::int32_t length) {
    // Reads never write, so holding the memory as mutable is harmless; writes
    // stay impossible unless this is the memory InitWrite attached.
    auto* memory = static_cast<std::byte*>(const_cast<void*>(buffer));
    if (memory == nullptr) {
        length = 0;
    }
    length = std::max(length, 0);
    // Re-attaching the same memory keeps its capacity: InitWrite(buf, 100) then InitRead(buf, 40)
    // leaves Capacity 100, extent 100 and Size 40, so patching after reading still works.
    if (memory != buffer_ || memory == nullptr) {
        capacity_ = 0;
    }
    buffer_ = memory;
    extent_ = std::max(capacity_, length);
    size_ = length;
    position_ = 0;
    return *this;
}

TCmdStream& TCmdStream::InitRead(std::span<const std::byte> buffer) {
    return InitRead(buffer.data(), ClampLength(buffer.size()));
}

void TCmdStream::ResetRead(std::int32_t length) {
    // With an extent of 1300, ResetRead(5000) gives Size 1300 and ResetRead(-1) gives 0.
    size_ = std::clamp(length, 0, extent_);
    position_ = 0;
}

void TCmdStream::InitWrite(void* buffer, std::int32_t capacity) {
    buffer_ = static_cast<std::byte*>(buffer);
    capacity_ = buffer_ == nullptr ? 0 : std::max(capacity, 0);
    extent_ = capacity_;
    size_ = 0;
    position_ = 0;
}

void TCmdStream::InitWrite(std::span<std::byte> buffer) {
    InitWrite(buffer.data(), ClampLength(buffer.size()));
}

std::span<const std::byte> TCmdStream::Bytes() const {
    if (buffer_ == nullptr) {
        return {};
    }
    return {buffer_, static_cast<std::size_t>(size_)};
}

bool TCmdStream::CanRead(std::int64_t count) const {
    // Widened to 64 bits so that Position plus a large count cannot overflow int32 and wrongly
    // pass.
    return count >= 0 && std::int64_t{position_} + count <= std::int64_t{size_};
}

bool TCmdStream::CanWrite(std::int64_t count) const {
    // Writes are bounded by Capacity, not Size; after InitRead on other memory Capacity is 0, so
    // every non-empty write is refused.
    return count >= 0 && std::int64_t{position_} + count <= std::int64_t{capacity_};
}

bool TCmdStream::Take(std::byte* dest, std::int32_t count) {
    if (!CanRead(count)) {
        return false;
    }
    // A zero count succeeds without calling memcpy, so a null dest is accepted for it; a negative
    // count was already refused by CanRead.
    if (count > 0) {
        std::memcpy(dest, buffer_ + position_, static_cast<std::size_t>(count));
        position_ += count;
    }
    return true;
}

void TCmdStream::Put(const std::byte* source, std::int32_t count, bool overwrite) {
    if (count <= 0 || !CanWrite(count)) {
        return;
    }
    // memmove rather than memcpy, because the source may lie inside this same buffer.
    std::memmove(buffer_ + position_, source, static_cast<std::size_t>(count));
    position_ += count;
    if (!overwrite) {
        // Appending after a Seek back still adds the full count; Size stays
        // within the attached memory so that Bytes() never reaches past it.
        size_ = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{size_} + count, extent_));
    }
}

std::uint8_t TCmdStream::ReadByte(std::uint8_t defaultValue) {
    std::array<std::byte, 1> bytes{};
    // A refused read leaves Position unchanged: with 3 bytes left, ReadInteger(7) returns 7 and a
    // following ReadWord still reads two of those bytes.
    return Take(bytes.data(), 1) ? std::to_integer<std::uint8_t>(bytes[0]) : defaultValue;
}

std::uint16_t TCmdStream::ReadWord(std::uint16_t defaultValue) {
    std::array<std::byte, 2> bytes{};
    return Take(bytes.data(), 2) ? FromLittleEndian<std::uint16_t>(bytes) : defaultValue;
}

std::int32_t TCmdStream::ReadInteger(std::int32_t defaultValue) {
    std::array<std::byte, 4> bytes{};
    return Take(bytes.data(), 4) ? FromLittleEndian<std::int32_t>(bytes) : defaultValue;
}

std::uint32_t TCmdStream::ReadCardinal(std::uint32_t defaultValue) {
    std::array<std::byte, 4> bytes{};
    return Take(bytes.data(), 4) ? FromLittleEndian<std::uint32_t>(bytes) : defaultValue;
}

std::int64_t TCmdStream::ReadInt64(std::int64_t defaultValue) {
    std::array<std::byte, 8> bytes{};
    return Take(bytes.data(), 8) ? FromLittleEndian<std::int64_t>(bytes) : defaultValue;
}

bool TCmdStream::ReadBuffer(void* dest, std::int32_t count) {
    // A null destination is allowed only for a zero-byte read, which then succeeds without
    // copying.
    if (dest == nullptr && count != 0) {
        return false;
    }
    return Take(static_cast<std::byte*>(dest), count);
}

bool TCmdStream::ReadBuffer(std::span<std::byte> dest) {
    if (dest.size() > static_cast<std::size_t>(kInt32Max)) {
        return false;
    }
    return Take(dest.data(), static_cast<std::int32_t>(dest.size()));
}

void TCmdStream::ReadStringBytes(std::string& s) {
    s.clear();
    // With fewer than 2 bytes left, ReadWord yields 0 and consumes nothing, so that case ends like
    // a real zero length, with an empty string.
    const std::int32_t length = ReadWord(0);
    if (length == 0 || !CanRead(length)) {
        return;
    }
    // Copies straight from the buffer rather than through Take, since CanRead has just checked the
    // whole length.
    s.assign(reinterpret_cast<const char*>(buffer_ + position_), static_cast<std::size_t>(length));
    position_ += length;
}

void TCmdStream::ReadRawString(std::string& s) {
    ReadStringBytes(s);
}

void TCmdStream::ReadString(std::string& s) {
    ReadStringBytes(s);
    // Conversion comes after the bytes are taken, so the cursor advances by the wire length, not
    // by the length of the UTF-8 result.
    s = AnsiToUtf8(s);
}

std::string TCmdStream::ReadString() {
    std::string s;
    ReadString(s);
    return s;
}

std::int32_t TCmdStream::Seek(std::int32_t offset, int origin) {
    std::int64_t target = 0;
    switch (origin) {
    case soBeginning:
        target = offset;
        break;
    case soCurrent:
        target = std::int64_t{position_} + offset;
        break;
    case soEnd:
        target = std::int64_t{size_} + offset;
        break;
    default:
        target = position_;
        break;
    }
    // The target is computed in 64 bits and forced into 0..Size: with Size 10, Seek(-4, soEnd)
    // gives 6 and Seek(50, soBeginning) gives 10, so a seek never lands past the counted bytes.
    position_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(target, 0, size_));
    return position_;
}

void TCmdStream::WriteByte(std::uint8_t value, bool overwrite) {
    const auto bytes = ToLittleEndian(value);
    // The whole value goes through one Put, so all of its bytes are written or none.
    Put(bytes.data(), static_cast<std::int32_t>(bytes.size()), overwrite);
}

void TCmdStream::WriteWord(std::uint16_t value, bool overwrite) {
    const auto bytes = ToLittleEndian(value);
    Put(bytes.data(), static_cast<std::int32_t>(bytes.size()), overwrite);
}

void TCmdStream::WriteInteger(std::int32_t value, bool overwrite) {
    const auto bytes = ToLittleEndian(value);
    Put(bytes.data(), static_cast<std::int32_t>(bytes.size()), overwrite);
}

void TCmdStream::WriteCardinal(std::uint32_t value, bool overwrite) {
    const auto bytes = ToLittleEndian(value);
    Put(bytes.data(), static_cast<std::int32_t>(bytes.size()), overwrite);
}

void TCmdStream::WriteInt64(std::int64_t value, bool overwrite) {
    const auto bytes = ToLittleEndian(value);
    Put(bytes.data(), static_cast<std::int32_t>(bytes.size()), overwrite);
}

void TCmdStream::WriteBuffer(const void* source, std::int32_t count) {
    // A null source is dropped here, and a count of 0 or less is dropped by Put.
    if (source == nullptr) {
        return;
    }
    Put(static_cast<const std::byte*>(source), count, false);
}

void TCmdStream::WriteBuffer(std::span<const std::byte> source) {
    if (source.size() > static_cast<std::size_t>(kInt32Max)) {
        return;
    }
    WriteBuffer(source.data(), static_cast<std::int32_t>(source.size()));
}

void TCmdStream::WriteString(const void* source, std::int32_t count) {
    // For example, 70000 becomes 65535 and needs 65537 bytes of room, word included, while -3
    // becomes 0 and writes only the zero word.
    count = std::clamp(count, 0, MaxStringLength);
    if (source == nullptr) {
        count = 0;
    }
    // This single check over word and text keeps a count from being written without its bytes;
    // WriteWord and WriteBuffer on their own would each pass or fail separately.
    if (!CanWrite(std::int64_t{2} + count)) {
        return;
    }
    WriteWord(static_cast<std::uint16_t>(count));
    WriteBuffer(source, count);
}

void TCmdStream::WriteString(std::span<const std::byte> source) {
    WriteString(source.data(), ClampLength(source.size()));
}

void TCmdStream::WriteAnsiString(std::string_view utf8) {
    const std::string ansi = Utf8ToAnsi(utf8);
    // The limit is applied to the converted text, because its byte count, not the UTF-8 length,
    // must fit the 16-bit count.
    const std::size_t length = AnsiBoundary(ansi, static_cast<std::size_t>(MaxStringLength));
    WriteString(ansi.data(), static_cast<std::int32_t>(length));
}

} // namespace ravix
