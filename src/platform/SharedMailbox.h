#pragma once

// The browser mailbox: a POSIX shared memory object of 131,074 bytes into
// which the browser add-on writes one request at a time, then tells the
// running program over the single-instance socket. Each user has a mailbox of
// their own, "/RavixMappingFile-" followed by the user id in decimal
// ("/RavixMappingFile-1000"), which the add-on computes the same way.
//
// Layout: 0 the receiving window's handle (4 bytes, written by the program),
// 4 the request kind (1 one download, 2 a page of links; 0 once taken),
// 5 the delivery (0 queued, 1 at once), 6 the payload length (4 bytes,
// little-endian, valid below 131,064), 10 the payload: a command stream of
// length-prefixed strings.
//
// /dev/shm is shared by every user of the machine: an object that another
// user owns, or that others may write, is never used, so no other account can
// hand this program downloads. Since the name carries the user id, another
// user's mailbox never stands in the way of one's own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravix {

inline constexpr const char* kBrowserMailboxName = "/RavixMappingFile";

// The mailbox of user `uid`: kBrowserMailboxName, "-" and the id in decimal.
std::string BrowserMailboxName(unsigned long uid);
// The mailbox of the user this process runs as (its effective user id).
std::string BrowserMailboxName();
inline constexpr std::size_t kBrowserMailboxSize = 0x20002;
inline constexpr std::uint32_t kBrowserMailboxMaxPayload = 0x1FFF8;
inline constexpr std::size_t kBrowserMailboxPayloadOffset = 10;

enum class TBrowserMailKind : std::uint8_t { Download = 1, PageLinks = 2 };

// One download (kind 1): the five strings in their order.
struct TBrowserDownload {
    std::string SourceUrl{};
    std::string Description{};
    std::string RefererUrl{};
    std::string FileName{};
    std::string FileHash{}; // 40 hex digits, or anything else for none
};

// A page of links (kind 2): the page's address followed by every (URL, text) pair.
struct TBrowserMail {
    TBrowserMailKind Kind = TBrowserMailKind::Download;
    TBrowserDownload Download{};
    std::vector<std::string> PageLinks{};
};

// Reads a taken copy of the mailbox (all 131,074 bytes, or fewer: what is
// missing reads as empty). Empty for an unknown kind or a bad length.
std::optional<TBrowserMail> ParseBrowserMail(std::span<const std::byte> copy);

class TSharedMailbox {
public:
    // Opens the object, or creates it (mode 0600, zero-filled). Not Open()
    // when it cannot be mapped or belongs to someone else.
    explicit TSharedMailbox(std::string name = BrowserMailboxName());
    ~TSharedMailbox();
    TSharedMailbox(const TSharedMailbox&) = delete;
    TSharedMailbox& operator=(const TSharedMailbox&) = delete;

    [[nodiscard]] bool Open() const { return view_ != nullptr; }
    [[nodiscard]] const std::string& Name() const { return name_; }
    // The mapped bytes (empty when not open); the add-on's side, and tests, write here.
    [[nodiscard]] std::span<std::byte> Bytes();
    // Whether a request waits (a kind byte that is not 0).
    [[nodiscard]] bool HasRequest() const;
    // Takes the waiting request: a copy of the whole mailbox, after which the
    // window handle is written and the kind byte cleared. Nothing while no
    // request waits or its length is not valid (that request is then dropped).
    std::optional<std::vector<std::byte>> Take(std::uint32_t windowHandle);
    // Removes the object's name (tests clean up their own mailboxes).
    void Unlink();

private:
    std::string name_;
    std::byte* view_ = nullptr;
};

} // namespace ravix
