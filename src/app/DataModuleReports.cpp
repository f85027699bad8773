// What the data module tells the service of finished downloads: the sources
// worth naming and the segment digests, queued and sent as the session allows.

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "platform/Ticks.h"
#include "session/NetUtilsEx.h"
#include "session/ServerAddrManager.h"
#include "share/ShareFileManagerClass.h"
#include "sources/CurlEasy.h"
#include "sources/FileFunc.h"
#include "sources/FtpClass.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace ravix {

namespace {

// Folds only the bytes A to Z, so the match is case-insensitive for ASCII alone; UTF-8 and other
// bytes pass through unchanged.
std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// Writes the digest's raw bytes, with no length prefix.
void WriteDigest(TCmdStream& stream, const TSHA1Digest& digest) {
    stream.WriteBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
}

} // namespace

bool IsReportableSource(std::string_view sourceUrl, std::string_view ownDomains) {
    const std::string lower = AsciiLower(sourceUrl);
    if (lower.empty() || lower.starts_with("ravix://")) {
        return false;
    }
    std::size_t start = 0;
    // The test uses <= so that the last piece, after the final comma, is still read. Setting start
    // to end + 1 then passes the size and ends the loop. An empty ownDomains gives one empty
    // piece.
    while (start <= ownDomains.size()) {
        std::size_t end = ownDomains.find(',', start);
        if (end == std::string_view::npos) {
            end = ownDomains.size();
        }
        std::string_view domain = ownDomains.substr(start, end - start);
        while (!domain.empty() && domain.front() == ' ') {
            domain.remove_prefix(1);
        }
        while (!domain.empty() && domain.back() == ' ') {
            domain.remove_suffix(1);
        }
        // Empty pieces, such as those from "a,,b" or a trailing comma, are skipped: find with an
        // empty string always matches and would block every report.
        if (!domain.empty() && lower.find(AsciiLower(domain)) != std::string::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Credentials are stripped from both addresses before anything is written or hashed. The buffer
// starts at kReportStreamSize and is cut to what the stream wrote.
std::vector<std::byte> BuildDownloadReport(const TSHA1Digest& fullHash, const TSHA1Digest& sampleHash,
                                           std::int64_t fileSize, std::string_view sourceUrl,
                                           std::string_view refererUrl) {
    const std::string source = StripUrlCredentials(sourceUrl);
    const std::string referer = StripUrlCredentials(refererUrl);
    std::vector<std::byte> buffer(kReportStreamSize);
    TCmdStream stream;
    stream.InitWrite(buffer);
    stream.WriteWord(CMD_DOWNLOAD_REPORT);
    stream.WriteWord(0);
    WriteDigest(stream, fullHash);
    WriteDigest(stream, sampleHash);
    stream.WriteInt64(fileSize);
    // The digest is taken over the stripped source, so it belongs to the exact string sent after
    // it.
    WriteDigest(stream, SourceUrlDigest(source));
    stream.WriteByte(1);
    stream.WriteAnsiString(source);
    stream.WriteAnsiString(referer);
    buffer.resize(static_cast<std::size_t>(stream.Size()));
    return buffer;
}

// Splits the digests into runs of consecutive non-zero entries, each one message of at most
// kSegmentHashesPerReport digests. A zero digest is skipped and ends a run. For example, with a
// limit of 2, [A,0,B,C,D] gives ranges 0..0 (A), 2..3 (B,C) and 4..4 (D), and each message carries
// count 5.
std::vector<std::vector<std::byte>> BuildSegmentHashReports(const TSHA1Digest& fullHash,
                                                            std::int64_t fileSize,
                                                            std::span<const TSHA1Digest> segmentHashes) {
    std::vector<std::vector<std::byte>> messages;
    const auto count = static_cast<std::int32_t>(segmentHashes.size());
    std::int32_t first = 0;
    while (first < count) {
        if (IsZeroDigest(segmentHashes[static_cast<std::size_t>(first)])) {
            ++first;
            continue;
        }
        std::int32_t last = first;
        // The condition next - first < limit keeps last - first + 1 at or below the limit.
        for (std::int32_t next = last + 1; next < count && next - first < kSegmentHashesPerReport &&
                                           !IsZeroDigest(segmentHashes[static_cast<std::size_t>(next)]);
             ++next) {
            last = next;
        }
        std::vector<std::byte> buffer(kReportStreamSize);
        TCmdStream stream;
        stream.InitWrite(buffer);
        stream.WriteWord(CMD_SEGMENT_HASH_REPORT);
        stream.WriteWord(0);
        WriteDigest(stream, fullHash);
        stream.WriteInt64(fileSize);
        // first and last are inclusive indexes, and count is the file's total number of segments.
        stream.WriteInteger(first);
        stream.WriteInteger(last);
        stream.WriteInteger(count);
        for (std::int32_t i = first; i <= last; ++i) {
            WriteDigest(stream, segmentHashes[static_cast<std::size_t>(i)]);
        }
        buffer.resize(static_cast<std::size_t>(stream.Size()));
        messages.push_back(std::move(buffer));
        first = last + 1;
    }
    return messages;
}

// Sends nothing without a session, when the segment hashes came from the server, or while the full
// hash is still zero.
void TDM::PublishSegmentHashes(TDownTask& task) {
    if (ClientSession() == nullptr) {
        return;
    }
    TSHA1Digest fullHash{};
    std::vector<TSHA1Digest> hashes;
    {
        // Digests are copied under the task's lock, and the messages are built and queued after it
        // is released, so queuing and sending never hold it.
        const std::lock_guard lock(task.TaskLock());
        TFileManager& files = task.FileManager();
        if (files.SegHashesFromServer()) {
            return;
        }
        fullHash = files.FullHash();
        hashes.reserve(files.Segments().size());
        for (const TSegment& segment : files.Segments()) {
            hashes.push_back(segment.ComputedHash);
        }
    }
    if (IsZeroDigest(fullHash)) {
        return;
    }
    for (std::vector<std::byte>& message : BuildSegmentHashReports(fullHash, task.Param().FileSize, hashes)) {
        QueueReport(kGroupSegmentHashes, std::move(message));
    }
}

// The queue is bounded: past kMaxPendingReports, the oldest reports are dropped first.
void TDM::QueueReport(std::uint16_t group, std::vector<std::byte> message) {
    {
        const std::lock_guard lock(reportsMutex_);
        pendingReports_.push_back({group, std::move(message)});
        while (pendingReports_.size() > kMaxPendingReports) {
            pendingReports_.pop_front();
        }
    }
    // SendPendingReports takes reportsMutex_ itself, so it is called only after the scope above
    // has released it.
    SendPendingReports();
}

// While offline or without an address book, every report stays queued for a later call.
void TDM::SendPendingReports() {
    const TServerAddrManager* book = AddrManager();
    if (book == nullptr || !AppState().OnlineFlag.load()) {
        return;
    }
    struct TReady {
        std::uint32_t Ip = 0;
        std::uint16_t Port = 0;
        std::vector<std::byte> Message;
    };
    std::vector<TReady> ready;
    {
        const std::lock_guard lock(reportsMutex_);
        // Ready reports are moved out under the lock and sent after it is released. Reports whose
        // group has no server yet keep their place in the queue.
        for (auto it = pendingReports_.begin(); it != pendingReports_.end();) {
            TReady out;
            // The server list may come after the log-in: a group without a server keeps its reports.
            if (!book->GetCmdAddr(udpClient_->UserID(), it->Group, out.Ip, out.Port)) {
                ++it;
                continue;
            }
            out.Message = std::move(it->Message);
            ready.push_back(std::move(out));
            // erase returns the next element, so the loop does not advance it again.
            it = pendingReports_.erase(it);
        }
    }
    for (const TReady& report : ready) {
        SendCommand(report.Ip, report.Port, report.Message);
    }
}

} // namespace ravix
