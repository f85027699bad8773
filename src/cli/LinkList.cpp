/*
 * Reads a link list's text from a file or standard input and parses it into links with optional
 * checksums. ParseLinkList walks the text line by line and splits each line into words with Words.
 * The first word is the link, and each later word must be a single checksum=ALGO=HEX field.
 */
#include "cli/LinkList.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace ravix::cli {
namespace {

bool IsBlank(char c) {
    // '\r' counts as blank, so a CRLF line loses its trailing CR along with any other trailing
    // space.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of a line, split at runs of spaces and TABs.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < line.size() && !IsBlank(line[at])) {
            ++at;
        }
        // Trailing blanks leave an empty run, which is not pushed.
        if (at > begin) {
            words.push_back(line.substr(begin, at - begin));
        }
    }
    return words;
}

} // namespace

bool ParseLinkList(std::string_view text, std::vector<TListedLink>& links, std::string& error) {
    std::size_t number = 0;
    while (!text.empty()) {
        // Every line is counted, skipped ones included, so an error names the line as the file
        // shows it.
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a final newline the last line is taken whole; a final newline ends the loop
        // without producing an extra empty line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::vector<std::string_view> words = Words(line);
        if (words.empty() || words.front().starts_with('#')) {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        TListedLink link;
        link.Link = words.front();
        link.Line = number;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string_view word = words[i];
            const std::size_t eq = word.find('=');
            // A word without '=', or one containing "://", is reported as a second link rather
            // than as a bad field.
            if (eq == std::string_view::npos || word.find("://") != std::string_view::npos) {
                error = where + "more than one link (give one link a line): " + std::string(word);
                return false;
            }
            if (word.substr(0, eq) != "checksum") {
                error = where + "unknown field " + std::string(word.substr(0, eq)) + " (checksum=ALGO=HEX)";
                return false;
            }
            TChecksum checksum;
            // A repeated checksum field is refused even when both values are equal.
            if (link.Checksum || !ParseChecksum(word.substr(eq + 1), checksum)) {
                error = where + (link.Checksum ? "a second checksum" : "bad checksum") + ": " +
                        std::string(word.substr(eq + 1)) + " (sha-1=HEX or sha-256=HEX)";
                return false;
            }
            link.Checksum = std::move(checksum);
        }
        links.push_back(std::move(link));
    }
    return true;
}

bool ReadListFile(const std::string& file, std::string& text, std::string& error) {
    if (file == "-") {
        std::ostringstream all;
        // Reads standard input to its end; only a stream error (badbit) fails, not reaching end of
        // file.
        all << std::cin.rdbuf();
        text = all.str();
        if (std::cin.bad()) {
            error = "cannot read it";
            return false;
        }
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    // The file is opened in binary mode, so its text, CRs included, reaches ParseLinkList
    // unchanged.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read it";
        return false;
    }
    return true;
}

} // namespace ravix::cli
