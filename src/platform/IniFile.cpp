/*
 * Reads and edits INI files while keeping every line it does not change as its original bytes.
 * Each call reads the whole file. ParseDocument splits it into TIniLine records that keep the raw
 * bytes and line end beside the UTF-8 name and value, and lookups run over those records; section
 * and key names match without regard to ASCII case, and the first match wins. Writes go through
 * Rewrite, which holds one process-wide mutex while it reads, lets a callback edit the document,
 * and, only if the callback reports a change, serializes the raw lines and has ReplaceFile rename
 * a temporary file over the target. Nothing is cached between calls.
 */
#include "platform/IniFile.h"

#include "core/AsciiText.h"
#include "platform/TextCodec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Whitespace dropped around names and values. A stray CR before the line feed
// is never meant as part of a value.
constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// The same quote character, double or single, at both ends; a lone quote character is not wrapped.
bool IsQuoteWrapped(std::string_view v) {
    return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

// Removes only the outer pair: "'a'" inside double quotes reads back as 'a'.
std::string_view Unquote(std::string_view v) {
    return IsQuoteWrapped(v) ? v.substr(1, v.size() - 2) : v;
}

// The text that reads back as `value`: quoted when trimming or unquoting would change it.
std::string QuoteValue(std::string_view value) {
    // " x" becomes "\" x\"", and a value already wrapped such as "\"a\"" gets a further pair, so
    // that reading it back strips just the outer one. An empty value stays empty.
    const bool padded = !value.empty() && (kBlanks.find(value.front()) != std::string_view::npos ||
                                           kBlanks.find(value.back()) != std::string_view::npos);
    if (padded || IsQuoteWrapped(value)) {
        std::string quoted;
        quoted.reserve(value.size() + 2);
        quoted.append(1, '"').append(value).append(1, '"');
        return quoted;
    }
    return std::string(value);
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A ']' would end the header early, and a line break would split it. The trimmed view that is
// returned points into the caller's text.
std::optional<std::string_view> ValidSection(std::string_view section) {
    section = Trim(section);
    if (section.empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos) {
        return std::nullopt;
    }
    return section;
}

std::optional<std::string_view> ValidKey(std::string_view key) {
    key = Trim(key);
    // A '=' would split the line; a leading ';' would read as a comment and a leading '[' as a
    // header, so such a key could never be read back.
    if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos || key.front() == ';' ||
        key.front() == '[') {
        return std::nullopt;
    }
    return key;
}

// Other covers lines without '=' or with an empty name; they are written back unchanged and never
// match a lookup.
enum class TLineKind { Blank, Comment, Section, Key, Other };

struct TIniLine {
    std::string Raw; // bytes as on disk (code page 936), without the line end
    std::string Eol; // "\n", "\r\n", or empty for a last line without one
    TLineKind Kind = TLineKind::Other;
    std::string Name;  // section or key name, UTF-8
    std::string Value; // key value, UTF-8, trimmed and unquoted
};

struct TIniDocument {
    std::vector<TIniLine> Lines;
    std::string NewEol = "\n"; // line end for new lines: the file's own first one
};

// Multi-byte characters of code page 936 may contain '[' or ']' as their
// second byte, so lines are classified after conversion to UTF-8. A line feed
// never occurs inside a character, so splitting the raw bytes is safe.
TIniLine ParseLine(std::string raw, std::string eol) {
    // Only a converted copy is classified; Raw stays exactly as read, so Serialize writes
    // untouched lines back unchanged.
    TIniLine line{std::move(raw), std::move(eol), TLineKind::Other, {}, {}};
    const std::string text = AnsiToUtf8(line.Raw);
    const std::string_view t = Trim(text);
    if (t.empty()) {
        line.Kind = TLineKind::Blank;
    } else if (t.front() == ';') {
        line.Kind = TLineKind::Comment;
    } else if (t.front() == '[') {
        const std::string_view body = t.substr(1);
        line.Kind = TLineKind::Section;
        // A header without ']' takes the rest of the line as its name: "[abc" names abc.
        line.Name = Trim(body.substr(0, body.find(']')));
    } else if (const auto eq = t.find('='); eq != std::string_view::npos) {
        const std::string_view name = Trim(t.substr(0, eq));
        if (!name.empty()) {
            line.Kind = TLineKind::Key;
            line.Name = name;
            // The value is trimmed and then unquoted, so quotes keep inner blanks: key=" a " reads
            // as " a ".
            line.Value = Unquote(Trim(t.substr(eq + 1)));
        }
    }
    return line;
}

// Only "\n" splits lines, and a CR before it goes into Eol. Empty input gives no lines, and a
// final "\n" adds no empty last record.
TIniDocument ParseDocument(std::string_view bytes) {
    TIniDocument doc;
    bool eolSeen = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto nl = bytes.find('\n', pos);
        std::string_view content;
        std::string_view eol;
        if (nl == std::string_view::npos) {
            content = bytes.substr(pos);
            pos = bytes.size();
        } else {
            content = bytes.substr(pos, nl - pos);
            eol = "\n";
            if (!content.empty() && content.back() == '\r') {
                content.remove_suffix(1);
                eol = "\r\n";
            }
            pos = nl + 1;
        }
        // The first line end in the file decides the style of new lines, so CRLF files stay CRLF;
        // a file with none keeps "\n".
        if (!eolSeen && !eol.empty()) {
            doc.NewEol = eol;
            eolSeen = true;
        }
        doc.Lines.push_back(ParseLine(std::string(content), std::string(eol)));
    }
    return doc;
}

// Raw plus Eol per record, the exact inverse of ParseDocument for untouched lines.
std::string Serialize(const TIniDocument& doc) {
    std::string out;
    for (const auto& line : doc.Lines) {
        out.append(line.Raw).append(line.Eol);
    }
    return out;
}

// One past the section's last line: the index of the next header, or the line count.
std::size_t SectionEnd(const TIniDocument& doc, std::size_t header) {
    std::size_t i = header + 1;
    while (i < doc.Lines.size() && doc.Lines[i].Kind != TLineKind::Section) {
        ++i;
    }
    return i;
}

// `from` lets DeleteKey resume after one section and reach later sections with the same name.
std::optional<std::size_t> FindSection(const TIniDocument& doc, std::string_view section,
                                       std::size_t from = 0) {
    for (std::size_t i = from; i < doc.Lines.size(); ++i) {
        if (doc.Lines[i].Kind == TLineKind::Section && SameTextAscii(doc.Lines[i].Name, section)) {
            return i;
        }
    }
    return std::nullopt;
}

// Only the first section of that name is searched, and its first matching key is returned. The
// pointer stays valid only while `doc` lives.
const TIniLine* FindKey(const TIniDocument& doc, std::string_view section, std::string_view key) {
    const auto header = FindSection(doc, section);
    if (!header) {
        return nullptr;
    }
    const std::size_t end = SectionEnd(doc, *header);
    for (std::size_t i = *header + 1; i < end; ++i) {
        if (doc.Lines[i].Kind == TLineKind::Key && SameTextAscii(doc.Lines[i].Name, key)) {
            return &doc.Lines[i];
        }
    }
    return nullptr;
}

// Owns a file descriptor; Close() reports the error a plain destructor would swallow.
class TFileHandle {
public:
    explicit TFileHandle(int fd = -1) noexcept : fd_(fd) {}
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() { Close(); }
    [[nodiscard]] int Get() const noexcept { return fd_; }
    void Reset(int fd) noexcept {
        Close();
        fd_ = fd;
    }
    // fd_ is set to -1 before returning, so a second Close, or the destructor after an explicit
    // Close, does nothing.
    bool Close() noexcept {
        if (fd_ < 0) {
            return true;
        }
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

enum class TReadState { Ok, Missing, Failed };

// Missing is reported only for ENOENT and ENOTDIR, which lets Rewrite create the file. Other open
// errors, a non-regular file or a read error give Failed, and `out` then holds only part of the
// file.
TReadState ReadWholeFile(const fs::path& path, std::string& out) {
    out.clear();
    TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? TReadState::Missing : TReadState::Failed;
    }
    struct stat info {};
    // Refuses directories, FIFOs and devices, whose reads could block or mean nothing.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return TReadState::Failed;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof(buffer));
        if (n == 0) {
            return TReadState::Ok;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return TReadState::Failed;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// write may take fewer bytes than asked, so the loop continues from where it stopped; EINTR is
// retried, and any other error fails.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A link is written through, not replaced by a plain file.
fs::path WriteTarget(const fs::path& fileName) {
    std::error_code ec;
    if (fs::is_symlink(fileName, ec)) {
        // weakly_canonical follows a chain of links to the final file. If that fails, the name is
        // used as given.
        fs::path resolved = fs::weakly_canonical(fileName, ec);
        if (!ec) {
            return resolved;
        }
    }
    return fileName;
}

// Writes `bytes` to a new file beside `target` and renames it over `target`.
// On failure the temporary file is removed and `target` is untouched.
bool ReplaceFile(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned> tempCounter{0};
    // A bare file name gets ".", so the temporary file and the folder sync use the working folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec); // a failure shows when the temporary file is opened

    struct stat original {};
    const bool hasOriginal = ::stat(target.c_str(), &original) == 0;
    // A directory, device or other non-regular file at the target is refused rather than replaced.
    if (hasOriginal && !S_ISREG(original.st_mode)) {
        return false;
    }

    fs::path temp;
    TFileHandle file;
    // Up to 100 names are tried. EEXIST (a leftover file with that name) moves on to the next
    // counter value, and any other error stops.
    for (int attempt = 0; attempt < 100 && file.Get() < 0; ++attempt) {
        temp = folder / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
                         std::to_string(tempCounter.fetch_add(1)));
        // A file that replaces an existing one starts private and gets the original's bits below.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              hasOriginal ? 0600 : 0666);
        if (fd >= 0) {
            file.Reset(fd);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (file.Get() < 0) {
        return false;
    }

    bool ok = true;
    if (hasOriginal) {
        // The owner is set back only when it differs. A failure is ignored and errno cleared, so
        // the file stays owned by this process.
        if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
            // Only a privileged process may give the file back to its owner; otherwise it becomes ours.
            if (::fchown(file.Get(), original.st_uid, original.st_gid) != 0) {
                errno = 0;
            }
        }
        // Keeps the original's bits and adds owner write, so the file can be rewritten next time:
        // 0444 becomes 0644.
        ok = ::fchmod(file.Get(), (original.st_mode & 07777) | S_IWUSR) == 0;
    }
    // The data is flushed before the rename, so the name never shows a partly written file.
    ok = ok && WriteAll(file.Get(), bytes) && ::fsync(file.Get()) == 0;
    // Close runs even after an earlier failure, and its own error counts.
    ok = file.Close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must survive a crash too.
    TFileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failing to sync the folder does not fail the call, because the new content is already in
    // place.
    if (dir.Get() >= 0) {
        ::fsync(dir.Get());
    }
    return true;
}

// Guards the read-modify-write of every INI file of the process, so that two
// writers (threads, or two TIniFile objects on one file) never lose each other's change.
std::mutex& IniRewriteMutex() {
    // A function-local static, built on first use. It orders only the threads of this process, not
    // other processes.
    static std::mutex mutex;
    return mutex;
}

// `change` edits the document and tells whether it changed anything.
bool Rewrite(const fs::path& fileName, const std::function<bool(TIniDocument&)>& change) {
    const std::lock_guard lock(IniRewriteMutex());
    const fs::path target = WriteTarget(fileName);
    std::string bytes;
    // A file we cannot read is not overwritten: its other settings would be lost.
    if (ReadWholeFile(target, bytes) == TReadState::Failed) {
        return false;
    }
    TIniDocument doc = ParseDocument(bytes);
    if (!change(doc)) {
        return true;
    }
    return ReplaceFile(target, Serialize(doc));
}

// A missing or unreadable file gives an empty document, so every read falls back to its default.
TIniDocument LoadForReading(const fs::path& fileName) {
    std::string bytes;
    if (ReadWholeFile(fileName, bytes) != TReadState::Ok) {
        return {};
    }
    return ParseDocument(bytes);
}

// Before lines are appended, a last line without a line end gets one, so the new lines do not run
// into it.
void EndLastLine(TIniDocument& doc) {
    if (!doc.Lines.empty() && doc.Lines.back().Eol.empty()) {
        doc.Lines.back().Eol = doc.NewEol;
    }
}

// Built in UTF-8, converted to the file's code page and parsed back, so Name and Value come from
// the same bytes as Raw.
TIniLine MakeKeyLine(std::string_view key, std::string_view value, const std::string& eol) {
    std::string text(key);
    text.append(1, '=').append(QuoteValue(value));
    return ParseLine(Utf8ToAnsi(text), eol);
}

// Returns false when the key already holds exactly this parsed value, so Rewrite writes nothing.
bool SetValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value) {
    if (const auto header = FindSection(doc, section)) {
        const std::size_t end = SectionEnd(doc, *header);
        std::size_t insertAt = *header + 1;
        for (std::size_t i = *header + 1; i < end; ++i) {
            TIniLine& line = doc.Lines[i];
            if (line.Kind == TLineKind::Key && SameTextAscii(line.Name, key)) {
                if (line.Value == value) {
                    return false;
                }
                // The stored spelling of the key stays.
                line = MakeKeyLine(line.Name, value, line.Eol);
                return true;
            }
            // Comments count as non-blank, so a new key goes after a trailing comment of the
            // section.
            if (line.Kind != TLineKind::Blank) {
                insertAt = i + 1;
            }
        }
        // New keys go after the section's last non-blank line, before the blank lines that part sections.
        if (doc.Lines[insertAt - 1].Eol.empty()) {
            doc.Lines[insertAt - 1].Eol = doc.NewEol;
        }
        doc.Lines.insert(doc.Lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         MakeKeyLine(key, value, doc.NewEol));
        return true;
    }
    // A section not found is appended at the end of the file, with a blank line before it unless
    // the file is empty or already ends with a blank line.
    EndLastLine(doc);
    if (!doc.Lines.empty() && doc.Lines.back().Kind != TLineKind::Blank) {
        doc.Lines.push_back(ParseLine({}, doc.NewEol));
    }
    std::string header("[");
    header.append(section).append(1, ']');
    doc.Lines.push_back(ParseLine(Utf8ToAnsi(header), doc.NewEol));
    doc.Lines.push_back(MakeKeyLine(key, value, doc.NewEol));
    return true;
}

// Accepts an optional sign, then decimal or hexadecimal with a "$" or "0x" prefix. "$FF" gives
// 255; "-$1" gives all bits set, which is -1; as int32, "0x80000000" gives the minimum.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
    using TUnsigned = std::make_unsigned_t<T>;
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    TUnsigned magnitude = 0;
    // from_chars reads an unsigned value, so a second sign, as in "--1" or "+-1", fails.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Hexadecimal is a bit pattern of the full width ($FFFFFFFF is -1); decimal must fit.
    if (base == 10) {
        // Negative values may go one past max. For int32, "-2147483648" is accepted and
        // "2147483648" is rejected.
        const auto limit = static_cast<TUnsigned>(std::numeric_limits<T>::max()) + (negative ? 1U : 0U);
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    // Negation is done in unsigned arithmetic, which wraps, so the minimum value is reached
    // without signed overflow.
    return static_cast<T>(negative ? static_cast<TUnsigned>(TUnsigned{0} - magnitude) : magnitude);
}

std::optional<double> ParseFloat(std::string_view text) {
    text = Trim(text);
    // from_chars rejects a leading '+', so one is removed, but not before '-', so "+-1" is still
    // rejected.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "inf" and "nan" parse in from_chars but are refused here; the decimal point is always '.',
    // whatever the locale.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

template <typename T>
std::string IntegerText(T value) {
    // 32 characters hold any 64-bit integer. On an error the result is an empty string.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, ec == std::errc{} ? end : buffer);
}

} // namespace

TIniFile::TIniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}

// Invalid names return the default without opening the file. Every call loads and parses the whole
// file.
std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    const auto s = ValidSection(section);
    const auto k = ValidKey(key);
    if (!s || !k) {
        return std::string(defaultValue);
    }
    const TIniDocument doc = LoadForReading(fileName_);
    const TIniLine* line = FindKey(doc, *s, *k);
    return line != nullptr ? line->Value : std::string(defaultValue);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t defaultValue) const {
    // A missing key reads as "", which does not parse, so the default is returned, as it is for
    // text that is not a number.
    return ParseInteger<std::int32_t>(ReadString(section, key, {})).value_or(defaultValue);
}

std::int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key,
                                 std::int64_t defaultValue) const {
    return ParseInteger<std::int64_t>(ReadString(section, key, {})).value_or(defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    const auto value = ParseInteger<std::int32_t>(ReadString(section, key, {}));
    // Any nonzero integer is true. Words such as "true" are not numbers and give the default.
    return value ? *value != 0 : defaultValue;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
    return ParseFloat(ReadString(section, key, {})).value_or(defaultValue);
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const auto s = ValidSection(section);
    const auto k = ValidKey(key);
    // A value with a line break would split the line, so it is refused. Blanks and quotes are
    // preserved by QuoteValue in MakeKeyLine.
    if (!s || !k || HasLineBreak(value)) {
        return false;
    }
    return Rewrite(fileName_, [&](TIniDocument& doc) { return SetValue(doc, *s, *k, value); });
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    return WriteString(section, key, IntegerText(value));
}

bool TIniFile::WriteInt64(std::string_view section, std::string_view key, std::int64_t value) {
    return WriteString(section, key, IntegerText(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    // "1" and "0" read back through ReadBool's integer parse.
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
    if (!std::isfinite(value)) {
        return false;
    }
    char buffer[64];
    // to_chars with no format gives the shortest text that reads back to the same double.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (ec != std::errc{}) {
        return false;
    }
    return WriteString(section, key, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    for (auto& entry : ReadSectionValues(section)) {
        keys.push_back(std::move(entry.first));
    }
    return keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
    const TIniDocument doc = LoadForReading(fileName_);
    std::vector<std::string> names;
    for (const auto& line : doc.Lines) {
        // A name no lookup could ask for (empty, or with a stray CR) is not listed.
        if (line.Kind != TLineKind::Section || !ValidSection(line.Name)) {
            continue;
        }
        // Duplicate section names, compared without regard to ASCII case, are listed once under
        // their first spelling.
        const bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return SameTextAscii(name, line.Name);
        });
        if (!seen) {
            names.push_back(line.Name);
        }
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> values;
    const auto s = ValidSection(section);
    if (!s) {
        return values;
    }
    const TIniDocument doc = LoadForReading(fileName_);
    const auto header = FindSection(doc, *s);
    if (!header) {
        return values;
    }
    const std::size_t end = SectionEnd(doc, *header);
    for (std::size_t i = *header + 1; i < end; ++i) {
        const TIniLine& line = doc.Lines[i];
        // Keys that ValidKey would reject are skipped, since no call could ask for them.
        if (line.Kind != TLineKind::Key || !ValidKey(line.Name)) {
            continue;
        }
        // Within the section, a duplicated key keeps its first value, the same one FindKey
        // returns.
        const bool seen = std::any_of(values.begin(), values.end(), [&](const auto& entry) {
            return SameTextAscii(entry.first, line.Name);
        });
        if (!seen) {
            values.emplace_back(line.Name, line.Value);
        }
    }
    return values;
}

bool TIniFile::SectionExists(std::string_view section) const {
    const auto s = ValidSection(section);
    return s && FindSection(LoadForReading(fileName_), *s).has_value();
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    const auto s = ValidSection(section);
    const auto k = ValidKey(key);
    return s && k && FindKey(LoadForReading(fileName_), *s, *k) != nullptr;
}

// Removes every section with that name, including its comments and blank lines up to the next
// header. The search restarts from the top because each erase shifts the indices.
bool TIniFile::EraseSection(std::string_view section) {
    const auto s = ValidSection(section);
    if (!s) {
        return false;
    }
    return Rewrite(fileName_, [&](TIniDocument& doc) {
        bool changed = false;
        while (const auto header = FindSection(doc, *s)) {
            const std::size_t end = SectionEnd(doc, *header);
            doc.Lines.erase(doc.Lines.begin() + static_cast<std::ptrdiff_t>(*header),
                            doc.Lines.begin() + static_cast<std::ptrdiff_t>(end));
            changed = true;
        }
        return changed;
    });
}

// Reads see only the first section of a name, but this removes the key from every section of that
// name.
bool TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    const auto s = ValidSection(section);
    const auto k = ValidKey(key);
    if (!s || !k) {
        return false;
    }
    return Rewrite(fileName_, [&](TIniDocument& doc) {
        bool changed = false;
        std::size_t from = 0;
        while (const auto header = FindSection(doc, *s, from)) {
            std::size_t end = SectionEnd(doc, *header);
            for (std::size_t i = *header + 1; i < end;) {
                if (doc.Lines[i].Kind == TLineKind::Key && SameTextAscii(doc.Lines[i].Name, *k)) {
                    doc.Lines.erase(doc.Lines.begin() + static_cast<std::ptrdiff_t>(i));
                    // The section shrinks by one line with each erase, so `end` follows it and
                    // `from` then points at the next header.
                    --end;
                    changed = true;
                } else {
                    ++i;
                }
            }
            from = end;
        }
        return changed;
    });
}

} // namespace ravix
