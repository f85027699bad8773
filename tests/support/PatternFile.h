#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace ravix::test {

// Deterministic content in which every aligned 8-byte word is distinct: word i holds a
// bijective mix of (i XOR seed). A byte copied to the wrong place, a piece written twice
// or a piece left out changes the file, and two seeds give two unrelated files.
std::vector<std::byte> PatternBytes(std::uint64_t offset, std::size_t length, std::uint64_t seed = 0);

// Writes `size` bytes of the pattern to `path` (replacing it) and returns them.
std::vector<std::byte> MakePatternFile(const std::filesystem::path& path, std::uint64_t size,
                                       std::uint64_t seed = 0);

std::vector<std::byte> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, std::span<const std::byte> bytes);

} // namespace ravix::test
