/*
 * Reads and rewrites a list file of text lines, and TDownList makes every change to one such file
 * under a single mutex. ReadDownList splits the raw bytes on LF, strips a trailing CR or NUL,
 * drops empty lines and converts each line to UTF-8. WriteDownList converts each line back, ends
 * it with CR LF and hands the whole buffer to ReplaceFileWhole. Each TDownList edit re-reads the
 * file, changes the vector in memory and writes it back while still holding the lock. With no file
 * name set, the edits write nothing.
 */
#include "engine/DownList.h"

#include "engine/TempFile.h"
#include "platform/TextCodec.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace ravix {

std::vector<std::string> ReadDownList(const std::filesystem::path& fileName) {
    std::vector<std::string> lines;
    // Binary mode keeps the CR bytes, which the loop below strips itself.
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        return lines;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // A last line with no LF after it still counts, up to the end of the buffer.
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string_view line(bytes.data() + start, end - start);
        // Drops CRs and NULs at the line's end; a line of only such bytes becomes empty and is
        // skipped, so "a\r\n\r\nb" gives "a" and "b".
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(AnsiToUtf8(line));
        }
        // Steps past the LF; after the last line this is past the buffer's end, which ends the
        // loop.
        start = end + 1;
    }
    return lines;
}

bool WriteDownList(const std::filesystem::path& fileName, const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += Utf8ToAnsi(line);
        // The CR LF follows every line, the last one too.
        bytes += "\r\n";
    }
    std::error_code ec;
    // A bare file name has no parent folder, so nothing is created for it.
    if (const std::filesystem::path dir = fileName.parent_path(); !dir.empty()) {
        std::filesystem::create_directories(dir, ec);
    }
    // The result of the replacement alone decides the return value.
    return ReplaceFileWhole(fileName, std::as_bytes(std::span(bytes)));
}

void TDownList::SetFileName(std::filesystem::path fileName) {
    const std::lock_guard lock(mutex_);
    fileName_ = std::move(fileName);
}

std::filesystem::path TDownList::FileName() const {
    const std::lock_guard lock(mutex_);
    return fileName_;
}

std::vector<std::string> TDownList::Load() const {
    const std::lock_guard lock(mutex_);
    if (fileName_.empty()) {
        return {};
    }
    return ReadDownList(fileName_);
}

bool TDownList::Save(const std::vector<std::string>& lines) {
    const std::lock_guard lock(mutex_);
    if (fileName_.empty()) {
        return false;
    }
    return WriteDownList(fileName_, lines);
}

bool TDownList::AddLine(const std::string& line) {
    const std::lock_guard lock(mutex_);
    if (fileName_.empty()) {
        return false;
    }
    std::vector<std::string> lines = ReadDownList(fileName_);
    // A line already present leaves the file untouched and still counts as success.
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
        return true;
    }
    lines.push_back(line);
    return WriteDownList(fileName_, lines);
}

bool TDownList::ReplaceLine(const std::string& old, const std::string& line) {
    const std::lock_guard lock(mutex_);
    if (fileName_.empty()) {
        return false;
    }
    const std::vector<std::string> lines = ReadDownList(fileName_);
    // When `old` is present, `line` takes the first slot of `old` and every other copy of either
    // is dropped: [A, old, B, line] becomes [A, line, B]. When `old` is absent, the first copy of
    // `line` keeps its slot: [A, line, B, line] becomes [A, line, B].
    const bool hasOld = std::find(lines.begin(), lines.end(), old) != lines.end();
    std::vector<std::string> kept;
    bool placed = false;
    for (const std::string& entry : lines) {
        if (entry != old && entry != line) {
            kept.push_back(entry);
        } else if (!placed && (!hasOld || entry == old)) {
            kept.push_back(line);
            placed = true;
        }
    }
    // Neither `old` nor `line` was in the list, so `line` goes at the end.
    if (!placed) {
        kept.push_back(line);
    }
    // An unchanged list is not written again and reports true.
    return kept == lines || WriteDownList(fileName_, kept);
}

bool TDownList::RemoveLine(const std::string& line) {
    const std::lock_guard lock(mutex_);
    if (fileName_.empty()) {
        // With no file, nothing holds the line, so it counts as removed.
        return true;
    }
    std::vector<std::string> lines = ReadDownList(fileName_);
    // std::remove moves the kept entries forward; newEnd at end() means there was no copy, and the
    // file is not rewritten.
    const auto newEnd = std::remove(lines.begin(), lines.end(), line);
    if (newEnd == lines.end()) {
        return true;
    }
    lines.erase(newEnd, lines.end());
    return WriteDownList(fileName_, lines);
}

} // namespace ravix
