#pragma once

// ravix-get's options, listed once: the parser looks them up here, and the
// --help text and the shell completions are made from the same rows, so that
// none of them can name an option the others do not know.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravix::cli {

// What a shell offers for an option's value.
enum class TValueKind : std::uint8_t {
    None, // a flag: no value
    Text, // anything; nothing to offer
    File,
    Directory,
    Words, // one of TOptionRow::Words
};

struct TOptionRow {
    std::string_view Long;  // without the "--"
    char Short = 0;         // 0: no short form
    std::string_view Value; // the value's name in the help; empty for a flag
    TValueKind Kind = TValueKind::None;
    // One or more lines separated by '\n'.
    std::string_view Help;
    std::string_view Words = {}; // the choices, space-separated, for TValueKind::Words
    bool Repeats = false;        // may be given more than once
};

std::span<const TOptionRow> OptionTable();

// The row of "--name" (given without the dashes) or of "-c"; null when there is none.
const TOptionRow* FindLongOption(std::string_view name);
const TOptionRow* FindShortOption(char letter);

// The shells --completion knows.
inline constexpr std::string_view kCompletionShells = "bash zsh";

// The script that makes `shell` ("bash" or "zsh") complete ravix-get's
// options and their values; empty for another shell.
std::string CompletionScript(std::string_view shell);

} // namespace ravix::cli
