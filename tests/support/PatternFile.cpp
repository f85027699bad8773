/*
 * Generates reproducible test content and reads and writes whole files as byte vectors. Each byte
 * depends only on its absolute position and the seed. So PatternBytes(offset, n) equals the
 * matching slice of PatternBytes(0, offset + n), which lets a test check any range of a file on
 * its own.
 */
#include "support/PatternFile.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ravix::test {
namespace {

// splitmix64's finaliser: a bijection on 64-bit words, so distinct indexes give distinct words.
std::uint64_t Mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27U)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31U);
}

} // namespace

std::vector<std::byte> PatternBytes(std::uint64_t offset, std::size_t length, std::uint64_t seed) {
    std::vector<std::byte> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t position = offset + i;
        // The byte at position p is byte p % 8, least significant first, of the mixed word for p /
        // 8. For example, position 13 takes byte 5 of Mix(1 ^ seed).
        const std::uint64_t word = Mix((position / 8) ^ seed);
        bytes[i] = static_cast<std::byte>(word >> (8 * (position % 8)));
    }
    return bytes;
}

std::vector<std::byte> MakePatternFile(const std::filesystem::path& path, std::uint64_t size,
                                       std::uint64_t seed) {
    // The whole file is built in memory, with the 64-bit size narrowed to size_t.
    std::vector<std::byte> bytes = PatternBytes(0, static_cast<std::size_t>(size), seed);
    WriteFileBytes(path, bytes);
    return bytes;
}

std::vector<std::byte> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    // istreambuf_iterator copies the raw bytes, so no whitespace is skipped.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        bytes[i] = static_cast<std::byte>(chars[i]);
    }
    return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The check comes after close, so a failure to open, write or flush the buffered bytes all
    // throw here.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace ravix::test
