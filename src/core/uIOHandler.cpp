/*
 * Implements the byte store. TIOBase builds little-endian typed values and length-prefixed strings
 * on the virtual Read and Write. TMemoryHandle checks each access against the current size before
 * touching caller memory. TMemoryStore owns a zeroed heap block and calls Attach after every
 * reallocation, so the data pointer, capacity and size always describe the same block.
 */
#include "core/uIOHandler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace ravix {

EIOBaseHandle EIOBaseHandle::OutOfBounds(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    return EIOBaseHandle("操作内存越界:OffSet " + std::to_string(offset) + " ; Len " + std::to_string(count) +
                         " ; Size " + std::to_string(size));
}

namespace {

template <std::size_t N>
std::uint64_t DecodeLE(const std::array<std::byte, N>& bytes) {
    std::uint64_t value = 0;
    // Walks from the last byte down, shifting each earlier byte in below it: {0x34, 0x12} gives
    // 0x1234.
    for (std::size_t i = N; i-- > 0;) {
        value = (value << 8U) | std::to_integer<std::uint64_t>(bytes[i]);
    }
    return value;
}

template <std::size_t N>
std::array<std::byte, N> EncodeLE(std::uint64_t value) {
    std::array<std::byte, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        // Byte i takes bits 8i..8i+7, so EncodeLE<2>(0x1234) gives {0x34, 0x12}; bits above N
        // bytes are dropped.
        bytes[i] = static_cast<std::byte>(static_cast<std::uint8_t>(value >> (8U * i)));
    }
    return bytes;
}

std::size_t ToSizeT(std::uint64_t value) {
    if (value > std::numeric_limits<std::size_t>::max()) {
        // A size that no size_t can hold, as on a 32-bit host, is reported as an allocation
        // failure.
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(value);
}

} // namespace

std::uint8_t TIOBase::ReadByte(std::uint64_t offset) {
    std::array<std::byte, 1> bytes{};
    Read(offset, bytes);
    return static_cast<std::uint8_t>(DecodeLE(bytes));
}

void TIOBase::WriteByte(std::uint64_t offset, std::uint8_t value) {
    Write(offset, EncodeLE<1>(value));
}

bool TIOBase::ReadBool(std::uint64_t offset) {
    return ReadByte(offset) != 0;
}

void TIOBase::WriteBool(std::uint64_t offset, bool value) {
    WriteByte(offset, value ? 1 : 0);
}

std::uint16_t TIOBase::ReadWord(std::uint64_t offset) {
    std::array<std::byte, 2> bytes{};
    Read(offset, bytes);
    return static_cast<std::uint16_t>(DecodeLE(bytes));
}

void TIOBase::WriteWord(std::uint64_t offset, std::uint16_t value) {
    Write(offset, EncodeLE<2>(value));
}

std::int32_t TIOBase::ReadInteger(std::uint64_t offset) {
    // The unsigned bits are reinterpreted as two's complement, so stored 0xFFFFFFFF reads back as
    // -1.
    return static_cast<std::int32_t>(ReadCardinal(offset));
}

void TIOBase::WriteInteger(std::uint64_t offset, std::int32_t value) {
    WriteCardinal(offset, static_cast<std::uint32_t>(value));
}

std::uint32_t TIOBase::ReadCardinal(std::uint64_t offset) {
    std::array<std::byte, 4> bytes{};
    Read(offset, bytes);
    return static_cast<std::uint32_t>(DecodeLE(bytes));
}

void TIOBase::WriteCardinal(std::uint64_t offset, std::uint32_t value) {
    Write(offset, EncodeLE<4>(value));
}

std::string TIOBase::ReadString(std::uint64_t offset) {
    // ReadWord succeeded, so offset + 2 lies inside the store and cannot wrap.
    const std::uint16_t length = ReadWord(offset);
    // A zero length gives an empty string, though the Read below still checks that offset + 2 is
    // inside the store.
    std::string s(length, '\0');
    Read(offset + 2, std::as_writable_bytes(std::span(s)));
    return s;
}

void TIOBase::WriteString(std::uint64_t offset, std::string_view s) {
    // A 70000-byte string stores only its first 65535 bytes, keeping the count and the bytes
    // consistent.
    const std::string_view cut = s.substr(0, kIOStringMax);
    WriteWord(offset, static_cast<std::uint16_t>(cut.size()));
    Write(offset + 2, std::as_bytes(std::span(cut)));
}

TMemoryHandle::TMemoryHandle(std::span<std::byte> memory) {
    Attach(memory.data(), memory.size());
}

void TMemoryHandle::Attach(std::byte* data, std::uint64_t size) noexcept {
    data_ = data;
    capacity_ = size;
    AssignSize(size);
}

void TMemoryHandle::CheckRange(std::uint64_t offset, std::uint64_t count) const {
    if (!IORangeFits(offset, count, GetSize())) {
        throw EIOBaseHandle::OutOfBounds(offset, count, GetSize());
    }
}

void TMemoryHandle::SetSize(std::uint64_t size) {
    if (size > capacity_) {
        // Reported with offset 0 and the requested size as the length, against the fixed capacity.
        throw EIOBaseHandle::OutOfBounds(0, size, capacity_);
    }
    AssignSize(size);
}

void TMemoryHandle::Fill(std::uint64_t offset, std::uint64_t count, std::uint8_t value) {
    CheckRange(offset, count);
    if (count > 0) {
        // The cast cannot truncate: CheckRange has confined count to the attached memory.
        std::memset(data_ + offset, value, static_cast<std::size_t>(count));
    }
}

void TMemoryHandle::Read(std::uint64_t offset, std::span<std::byte> dest) {
    CheckRange(offset, dest.size());
    if (!dest.empty()) {
        std::memcpy(dest.data(), data_ + offset, dest.size());
    }
}

void TMemoryHandle::Write(std::uint64_t offset, std::span<const std::byte> source) {
    CheckRange(offset, source.size());
    if (!source.empty()) {
        // memmove rather than memcpy, so a source lying inside this same memory is still copied
        // correctly.
        std::memmove(data_ + offset, source.data(), source.size());
    }
}

bool TMemoryHandle::Compare(std::uint64_t offset, std::span<const std::byte> data) {
    CheckRange(offset, data.size());
    // An empty span compares equal once its offset passes the range check.
    return data.empty() || std::memcmp(data_ + offset, data.data(), data.size()) == 0;
}

TMemoryStore::TMemoryStore(std::uint64_t size) {
    const std::size_t bytes = ToSizeT(size);
    // Size 0 leaves block_ null, so Attach gets nullptr with size 0.
    if (bytes > 0) {
        block_ = std::make_unique<std::byte[]>(bytes);
    }
    Attach(block_.get(), size);
}

void TMemoryStore::SetSize(std::uint64_t size) {
    const std::size_t bytes = ToSizeT(size);
    std::unique_ptr<std::byte[]> block;
    if (bytes > 0) {
        block = std::make_unique<std::byte[]>(bytes);
        // Only the common prefix is copied: growing from 10 to 16 bytes copies 10, and the other 6
        // stay zero from make_unique.
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(GetSize(), size));
        if (kept > 0) {
            std::memcpy(block.get(), block_.get(), kept);
        }
    }
    // The old block is released only here; if allocation fails earlier, the store keeps its old
    // block and size.
    block_ = std::move(block);
    Attach(block_.get(), size);
}

} // namespace ravix
