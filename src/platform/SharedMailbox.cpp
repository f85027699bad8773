/*
 * Maps the per-user browser mailbox into memory and turns a waiting request into a parsed mail.
 * The constructor opens or creates the shared memory object, uses it only when this user owns it
 * and nobody else may write it, sizes a fresh one, and maps it. Take copies the whole mapping and
 * marks the request as taken, and ParseBrowserMail decodes that copy, so the parse never reads
 * bytes the add-on can change underneath it.
 */
#include "platform/SharedMailbox.h"

#include "core/CmdStreamClass.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kLengthOffset = 6;

// Little-endian: bytes 6..9 holding 10 00 00 00 give 16. A span too short to hold them, such as
// the empty Bytes() of an unopened mailbox, reads as length 0.
std::uint32_t ReadLength(std::span<const std::byte> bytes) {
    if (bytes.size() < kLengthOffset + 4) {
        return 0;
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        length |= std::to_integer<std::uint32_t>(bytes[kLengthOffset + i]) << (8U * i);
    }
    return length;
}

} // namespace

std::string BrowserMailboxName(unsigned long uid) {
    return std::string(kBrowserMailboxName) + "-" + std::to_string(uid);
}

std::string BrowserMailboxName() {
    return BrowserMailboxName(static_cast<unsigned long>(geteuid()));
}

std::optional<TBrowserMail> ParseBrowserMail(std::span<const std::byte> copy) {
    if (copy.size() < kBrowserMailboxPayloadOffset) {
        return std::nullopt;
    }
    const std::uint8_t kind = std::to_integer<std::uint8_t>(copy[kKindOffset]);
    const std::uint32_t length = ReadLength(copy);
    // The largest accepted length, 131,063, ends the payload at byte 131,072, inside the
    // 131,074-byte mailbox.
    if ((kind != 1 && kind != 2) || length >= kBrowserMailboxMaxPayload) {
        return std::nullopt;
    }
    const std::size_t available = copy.size() - kBrowserMailboxPayloadOffset;
    TCmdStream stream;
    // The stream covers the declared length, cut to what the copy holds: a 100-byte copy declaring
    // 500 gives a 90-byte stream. The size check at the top keeps the subtraction above from
    // wrapping.
    stream.InitRead(copy.subspan(kBrowserMailboxPayloadOffset, std::min<std::size_t>(length, available)));
    TBrowserMail mail;
    mail.Kind = static_cast<TBrowserMailKind>(kind);
    if (mail.Kind == TBrowserMailKind::Download) {
        TBrowserDownload& d = mail.Download;
        for (std::string* field : {&d.SourceUrl, &d.Description, &d.RefererUrl, &d.FileName, &d.FileHash}) {
            stream.ReadString(*field);
        }
        return mail;
    }
    // The page's address, then pairs until the payload ends.
    mail.PageLinks.push_back(stream.ReadString());
    while (stream.Position() + 2 <= stream.Size()) {
        const std::int32_t before = stream.Position();
        mail.PageLinks.push_back(stream.ReadString());
        mail.PageLinks.push_back(stream.ReadString());
        // Two reads that leave the position where it was end the loop instead of spinning on it.
        if (stream.Position() == before) {
            break;
        }
    }
    return mail;
}

TSharedMailbox::TSharedMailbox(std::string name) : name_(std::move(name)) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    const bool ours =
        fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // A fresh object has length 0: ftruncate zero-fills it to the full size.
    if (ours && (static_cast<std::size_t>(st.st_size) == kBrowserMailboxSize ||
                 (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(kBrowserMailboxSize)) == 0))) {
        // The descriptor is closed below either way; the mapping stays valid without it.
        void* view = mmap(nullptr, kBrowserMailboxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            view_ = static_cast<std::byte*>(view);
        }
    }
    close(fd);
}

TSharedMailbox::~TSharedMailbox() {
    if (view_ != nullptr) {
        munmap(view_, kBrowserMailboxSize);
    }
}

std::span<std::byte> TSharedMailbox::Bytes() {
    return view_ == nullptr ? std::span<std::byte>() : std::span<std::byte>(view_, kBrowserMailboxSize);
}

bool TSharedMailbox::HasRequest() const {
    return view_ != nullptr && std::to_integer<std::uint8_t>(view_[kKindOffset]) != 0;
}

std::optional<std::vector<std::byte>> TSharedMailbox::Take(std::uint32_t windowHandle) {
    if (!HasRequest()) {
        return std::nullopt;
    }
    std::optional<std::vector<std::byte>> copy;
    if (ReadLength(Bytes()) < kBrowserMailboxMaxPayload) {
        copy.emplace(view_, view_ + kBrowserMailboxSize);
    }
    // The handle and the cleared kind are written whether or not a copy was made, so a request
    // with a bad length is dropped rather than seen again.
    std::memcpy(view_, &windowHandle, sizeof(windowHandle));
    view_[kKindOffset] = std::byte{0};
    return copy;
}

void TSharedMailbox::Unlink() {
    shm_unlink(name_.c_str());
}

} // namespace ravix
