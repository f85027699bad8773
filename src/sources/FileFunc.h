#pragma once

// File and folder queries. Paths are UTF-8 text; the folder delimiter is '/'.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// What a file query learns about a file.
struct TFileFindData {
    std::int64_t Size = 0;
    std::filesystem::file_time_type LastWriteTime{};
};

// Size of the regular file at `path` (made absolute first, symbolic links
// followed); -1 when there is no such file. A folder is not a file.
std::int64_t GetFileSize64(const std::filesystem::path& path);

// The same query on `path` as given; 0 when there is no such file.
std::int64_t GetFileSizeOrZero(const std::filesystem::path& path);

// True when `path` is a regular file whose size is not 0; `data` is filled
// whenever the file exists.
bool FileExistsNotEmpty(const std::filesystem::path& path, TFileFindData& data);

// Local date-time (days since 1899-12-30) of a file time; the current local
// date-time when it cannot be converted.
double FileTimeToLocalDateTime(std::filesystem::file_time_type time);

bool IsDotDirectory(std::string_view name);

// Appends the folder delimiter '/' unless `path` is empty or already ends with it.
std::string IncludeBackslash(std::string_view path);

// Appends folder + name of every regular file (hidden ones too) in `directory`,
// in name order, then, while `depth` >= 0, does the same in each sub-folder with
// depth - 1. Symbolic links to folders are not entered, so links cannot make
// a loop; entries that cannot be read are skipped. Stops as soon as `*cancel`
// is set.
void ListFilesRecursive(std::vector<std::string>& list, std::string_view directory, int depth,
                        const std::atomic<bool>* cancel = nullptr);

} // namespace ravix
