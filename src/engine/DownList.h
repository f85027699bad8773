#pragma once

// downlist.dat: one line per unfinished task, the full path of its resume
// file, lines ending CR LF, in code page 936. Every rewrite goes to a temp
// name, is synced and renamed over the list, so a crash at any moment leaves
// the old or the new list, never a torn one.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ravix {

// Lines as UTF-8, empty lines skipped; empty when the file is missing or unreadable.
std::vector<std::string> ReadDownList(const std::filesystem::path& fileName);
// Replaces the file atomically with `lines` in code page 936, CRLF after each
// (downlist.dat, UpList.dat); false when it could not be written (the old
// file then stays as it was).
bool WriteDownList(const std::filesystem::path& fileName, const std::vector<std::string>& lines);

// The list file shared by the tasks of one manager: each change is a
// read-modify-write under one lock, so concurrent saves never lose a line.
// The lock is a leaf: nothing else is taken while it is held.
class TDownList {
public:
    void SetFileName(std::filesystem::path fileName);
    [[nodiscard]] std::filesystem::path FileName() const;

    std::vector<std::string> Load() const;
    bool Save(const std::vector<std::string>& lines);
    // Adds the line unless present (compared exactly); true when the file holds it.
    bool AddLine(const std::string& line);
    // Puts `line` in the place of `old` (a renamed task keeps its place in the
    // list), dropping other copies of either; adds it at the end when `old` is
    // not there. True when the file holds `line`.
    bool ReplaceLine(const std::string& old, const std::string& line);
    // Removes every copy of the line; true when the file no longer holds it.
    bool RemoveLine(const std::string& line);

private:
    mutable std::mutex mutex_;
    std::filesystem::path fileName_;
};

} // namespace ravix
