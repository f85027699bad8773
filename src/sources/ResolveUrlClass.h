#pragma once

// Resolves what the user or a task gave (an HTTP or FTP address or a pick code)
// once, on a thread of its own: the kind of source, the final address after
// redirects, the size, whether the server resumes and a file name.
//
// Threading contract for the owner: read the result fields only after
// OnTerminate ran (or Finished() is true). The destructor stops a running
// resolution and joins its thread promptly; OnTerminate runs on that thread, so
// never destroy a resolver while holding a lock its OnTerminate takes.

#include "net/ProxyTypes.h"
#include "net/ThreadEventClass.h"
#include "sources/SourceValidator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

class TCurlEasy;

enum class TUrlKind : std::uint8_t { Other = 0, Http = 1, Ftp = 2, PickCode = 3 };
enum class TResolveState : std::uint8_t { NoAnswer = 0, NotFound = 1, Resolved = 3 };

// Web domain of the cloud service inside the pick-code expression. Settable from any thread.
inline constexpr const char* kDefaultPickCodeDomain = "ravix.example";
std::string PickCodeDomain();
void SetPickCodeDomain(std::string domain);
// "(http://(\S)+?." + domain + "/(file|folder)/)?(t|f)[\w]{6,9}" (the domain's dots unescaped).
std::string PickCodeExpression();

// PickCode when the first match of the pick-code expression (case ignored) is the
// whole text; else Http for text beginning "http", Ftp for "ftp" (any case); else Other.
TUrlKind ClassifyUrl(std::string_view text);

// The service's answer for a pick code.
struct TPickInfo {
    std::string Message{}; // why the look-up failed
    std::string FileName{};
    std::int64_t FileSize = 0; // from a HEAD of the first URL
    std::string HashText{};    // the file's SHA-1 in hexadecimal
    std::vector<std::string> Urls{};
    std::vector<std::string> Referers{}; // entry i belongs to Urls entry i (the URL keys)
};

// Fills `info` for `code`; false when the service gave no download (Message says why).
// Runs on the resolver's thread and ends soon after `stop` (the resolver's stop flag) is set.
using TPickCodeLookup =
    std::function<bool(const std::string& code, TPickInfo& info, const std::atomic<bool>& stop)>;

// The look-up every new resolver starts with (its PickCodeLookup); empty clears it.
// Thread-safe; the program installs one at start.
void SetDefaultPickCodeLookup(TPickCodeLookup lookup);
TPickCodeLookup DefaultPickCodeLookup();

// The message of a pick code resolved without a look-up.
inline constexpr const char* kNoPickCodeLookupText = "pick-code look-up is not available";
// The error text of a look-up that got no answer (and so no message) from the service.
inline constexpr const char* kNoPickCodeAnswerText = "the web API gave no answer";

class TResolveUrl {
public:
    TResolveUrl(std::string referer, bool visitReferer, std::string url);
    ~TResolveUrl();
    TResolveUrl(const TResolveUrl&) = delete;
    TResolveUrl& operator=(const TResolveUrl&) = delete;

    // Bound before Start.
    TGetProxyEvent OnProxySettings;
    // Runs on the resolver's thread once the fields are final; not run when the
    // resolver is destroyed before it finished.
    std::function<void(TResolveUrl& sender)> OnTerminate;
    // DefaultPickCodeLookup() at construction; an owner may replace it before Start.
    TPickCodeLookup PickCodeLookup;

    // Starts the thread; once.
    void Start();
    bool Finished() const noexcept;
    // Waits for the end of the resolution; false after `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) const;

    // Given at construction.
    std::string Referer;
    bool VisitReferer;
    std::string Url;

    // Result (stable once finished).
    TUrlKind Kind;
    TResolveState State = TResolveState::NoAnswer;
    std::string FinalUrl;
    std::string FileName;        // a name, never a path
    std::string DispositionName; // from Content-Disposition; a name, never a path
    bool Resumable = false;
    std::int64_t FileSize = 0; // 0 when unknown
    std::string ErrorText;     // why nothing was resolved, for logs
    // HTTP: the version of the file the final answer named (Url is the address given).
    TSourceValidator Validator;
    TPickInfo PickInfo;

private:
    void Execute();
    void ResolveHttp();
    void ResolveFtp();
    void ResolvePickCode();
    bool Stopping() const noexcept;

    std::unique_ptr<TCurlEasy> client_;    // HTTP
    std::unique_ptr<TCurlEasy> ftpClient_; // FTP
    TThreadEvent thread_;
};

// One line saying why a resolution that did not end Resolved failed, in the
// words ravix-get prints and the task keeps as its failure reason.
std::string ResolveReasonText(const TResolveUrl& resolver);
// A missing file or an unknown host: asking the same server again will not help.
bool ResolveFailureIsFinal(const TResolveUrl& resolver);

// Neutralises a name that came from a server so that it can only name a plain
// file inside a folder (NeutraliseFileName).
std::string NeutraliseServerName(std::string_view name);

// The Content-Disposition name of one answer's header lines ("Name: value", in
// order): the first line whose first 20 characters, trimmed, are
// "Content-Disposition:" (any case); the value trimmed, an "attachment;
// filename=" prefix (any case) cut off, the nine characters \ / : * ? " < > |
// made '_'. Empty without such a line. Not yet decoded.
std::string ContentDispositionName(const std::vector<std::string>& headerLines);

} // namespace ravix
