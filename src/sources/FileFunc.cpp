/*
 * Answers size, existence and time questions about files and lists folder trees. It uses the
 * error_code overloads of std::filesystem, so that missing or unreadable entries give -1, false or
 * a skipped entry. File times become the program's day-count date-times through localtime_r and a
 * civil-date day count.
 */
#include "sources/FileFunc.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls last; for 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Whole seconds since 1970-01-01 and milliseconds within the second, as a
// local date-time.
bool LocalDateTime(std::int64_t unixSeconds, std::int64_t millis, double& result) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return false;
    }
    const std::int64_t days =
        DaysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900,
                      static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    const double dayFraction =
        (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(millis) / 1000.0) /
        86400.0;
    result = static_cast<double>(days) + kUnixEpochDays + dayFraction;
    return true;
}

double NowLocalDateTime() {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    double result = 0.0;
    LocalDateTime(sinceEpoch / 1000, sinceEpoch % 1000, result);
    return result;
}

std::int64_t RegularFileSize(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // status follows symbolic links, so a link to a regular file reports that file's size and a
    // link to a folder gives -1.
    if (ec || !fs::is_regular_file(status)) {
        return -1;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

} // namespace

std::int64_t GetFileSize64(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // When the path cannot be made absolute, the query runs on it as given rather than failing.
    return RegularFileSize(ec ? path : absolute);
}

std::int64_t GetFileSizeOrZero(const fs::path& path) {
    const std::int64_t size = RegularFileSize(path);
    return size < 0 ? 0 : size;
}

bool FileExistsNotEmpty(const fs::path& path, TFileFindData& data) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        return false;
    }
    // A missing path has returned before this point, leaving `data` as the caller had it; from
    // here it is reset, so a folder reports size 0 with its write time when that could be read.
    data = TFileFindData{};
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (!ec) {
        data.LastWriteTime = written;
    }
    if (!fs::is_regular_file(status)) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return false;
    }
    data.Size = static_cast<std::int64_t>(size);
    return data.Size != 0;
}

double FileTimeToLocalDateTime(fs::file_time_type time) {
    using namespace std::chrono;
    // Worked in whole seconds from the file clock's own epoch, so that no time
    // the file clock can hold overflows on the way to system time.
    const std::int64_t epochOffset =
        duration_cast<seconds>(file_clock::to_sys(fs::file_time_type{}).time_since_epoch()).count();
    // floor, not truncation: a time before the file clock's epoch rounds toward the past, and a
    // negative remainder is borrowed from the seconds, so -1500 ms gives -2 s and 500 ms.
    const auto sinceFileEpoch = floor<milliseconds>(time.time_since_epoch()).count();
    std::int64_t wholeSeconds = sinceFileEpoch / 1000;
    std::int64_t millis = sinceFileEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --wholeSeconds;
    }
    double result = 0.0;
    if (LocalDateTime(epochOffset + wholeSeconds, millis, result)) {
        return result;
    }
    return NowLocalDateTime();
}

bool IsDotDirectory(std::string_view name) {
    return name == "." || name == "..";
}

std::string IncludeBackslash(std::string_view path) {
    std::string out(path);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    return out;
}

void ListFilesRecursive(std::vector<std::string>& list, std::string_view directory, int depth,
                        const std::atomic<bool>* cancel) {
    const std::string folder = IncludeBackslash(directory);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code ec;
    // An empty directory lists the current one, and its entries are then added by bare name
    // because `folder` stays empty.
    fs::directory_iterator it(fs::path(folder.empty() ? "." : folder), ec);
    const fs::directory_iterator end;
    // An error opening the folder or advancing the iterator ends the loop; entries collected so
    // far are still listed.
    while (!ec && it != end) {
        if (Cancelled(cancel)) {
            return;
        }
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        std::error_code entryError;
        // is_symlink looks at the link itself while is_regular_file follows it, so the symlink
        // test has to come first for linked folders to be skipped.
        if (entry.is_symlink(entryError)) {
            // A link counts as a file when it leads to one; a linked folder is never entered.
            if (entry.is_regular_file(entryError) && !entryError) {
                files.push_back(std::move(name));
            }
        } else if (entry.is_directory(entryError) && !entryError) {
            if (!IsDotDirectory(name)) {
                folders.push_back(std::move(name));
            }
        } else if (entry.is_regular_file(entryError) && !entryError) {
            files.push_back(std::move(name));
        }
        it.increment(ec);
    }
    // Sorted by bytes, and every file of a folder comes before the files of its sub-folders.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const std::string& name : files) {
        if (Cancelled(cancel)) {
            return;
        }
        list.push_back(folder + name);
    }
    // With depth 0, the files of `directory` and of its direct sub-folders are listed; each call
    // passes one less.
    if (depth < 0) {
        return;
    }
    for (const std::string& name : folders) {
        if (Cancelled(cancel)) {
            return;
        }
        ListFilesRecursive(list, folder + name, depth - 1, cancel);
    }
}

} // namespace ravix
