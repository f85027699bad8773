/*
 * Implements the record array over a TIOBase store: Initialize or LoadHeader sets count and record
 * size, and every record access checks the span size and the index before reading or writing at
 * the derived offset.
 */
#include "core/uDataStructures.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ravix {
namespace {

constexpr std::uint64_t kCountField = 0;
constexpr std::uint64_t kRecordSizeField = 4;

} // namespace

TIOArray::TIOArray(std::shared_ptr<TIOBase> store) : store_(std::move(store)) {}

std::uint64_t TIOArray::StoreSizeFor(std::uint32_t count, std::uint32_t recordSize) {
    // Multiplied in 64 bits so that large arrays do not wrap; a count of 10 records of 16 bytes
    // needs 131072 + 160 = 131232 bytes.
    return kIOHeaderSize + static_cast<std::uint64_t>(count) * recordSize;
}

void TIOArray::Initialize(std::uint32_t count, std::uint32_t recordSize) {
    store_->Fill(0, store_->GetSize(), 0xFF);
    store_->WriteCardinal(kCountField, count);
    store_->WriteCardinal(kRecordSizeField, recordSize);
    count_ = count;
    recordSize_ = recordSize;
}

void TIOArray::LoadHeader() {
    // The values are taken as stored; HeaderFitsStore tells whether they fit the store.
    count_ = store_->ReadCardinal(kCountField);
    recordSize_ = store_->ReadCardinal(kRecordSizeField);
}

bool TIOArray::HeaderFitsStore() const {
    return StoreSizeFor(count_, recordSize_) <= store_->GetSize();
}

std::uint64_t TIOArray::ItemOffset(std::uint32_t index) const {
    // With a count of 3, index 3 throws and index 2 lies at kIOHeaderSize + 2 * record size.
    if (index >= count_) {
        throw std::out_of_range("TIOArray index " + std::to_string(index) + " of " + std::to_string(count_));
    }
    return kIOHeaderSize + static_cast<std::uint64_t>(index) * recordSize_;
}

void TIOArray::CheckRecord(std::size_t size) const {
    // Spans both shorter and longer than the record size are rejected.
    if (size != recordSize_) {
        throw std::invalid_argument("TIOArray record of " + std::to_string(size) + " bytes, expected " +
                                    std::to_string(recordSize_));
    }
}

void TIOArray::ReadRecord(std::uint32_t index, std::span<std::byte> record) {
    CheckRecord(record.size());
    store_->ReadData(ItemOffset(index), record);
}

void TIOArray::WriteRecord(std::uint32_t index, std::span<const std::byte> record) {
    CheckRecord(record.size());
    store_->WriteData(ItemOffset(index), record);
}

} // namespace ravix
