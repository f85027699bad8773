/*
 * Fetches the upload-server list on a background thread and hands the result out three ways, in
 * this order: a posted WM_UPLOAD_SERVERS message, the optional done callback, and waiters in
 * WaitFor or Servers. Execute asks the web API for the FTP configuration and picks a recommended
 * server by matching the start of each description against the network-status caption. doneMutex_
 * guards the shared result. done_ is set only after the callback has returned, so a true WaitFor
 * means every consumer has already run.
 */
#include "upload/GetServerThread.h"

#include "sources/FormatFunc.h"

#include <utility>

namespace ravix {
namespace {

// The leading characters that take four bytes in code page 936: ASCII takes
// one byte, every other character two.
std::string LeadingFourBytes(std::string_view utf8) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < utf8.size() && width < 4) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // Each non-ASCII character counts two, whatever its UTF-8 length. For "abcdef" the loop
        // stops after "abcd". With a one-byte character followed by three-byte ones, it keeps the
        // first plus one three-byte character (width 3), because the next would reach 5.
        const std::size_t charWidth = lead < 0x80 ? 1 : 2;
        // A multi-byte sequence cut short by the end of the string is not copied, so the result
        // always ends on a whole character.
        if (width + charWidth > 4 || i + length > utf8.size()) {
            break;
        }
        width += charWidth;
        i += length;
    }
    return std::string(utf8.substr(0, i));
}

} // namespace

int RecommendServer(const std::vector<std::string>& descriptions, std::string_view netStatusCaption) {
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const std::string head = LeadingFourBytes(descriptions[i]);
        // An empty head would be found in any caption, so an empty description never wins the
        // match.
        if (!head.empty() && netStatusCaption.find(head) != std::string_view::npos) {
            return static_cast<int>(i);
        }
    }
    if (descriptions.size() >= 2) {
        return 1;
    }
    return descriptions.empty() ? -1 : 0;
}

std::string SizeLimitText(std::int64_t sizeLimit) {
    return "单个文件大小不能超过 " + FormatSize(sizeLimit);
}

TGetServerThread::TGetServerThread(TNimboDiskOrder& api, std::string netStatusCaption, TDoneEvent onDone,
                                   TAppMessages& messages)
    : api_(api), caption_(std::move(netStatusCaption)), onDone_(std::move(onDone)), messages_(messages) {
    // The thread starts only after every member is initialised, because Execute reads caption_,
    // onDone_ and messages_.
    thread_ = std::jthread([this] { Execute(); });
}

TGetServerThread::~TGetServerThread() {
    stop_ = true;
    if (thread_.joinable()) {
        // Joining here keeps Execute from touching members after they are destroyed; stop_ is set
        // first so a web-API call in flight ends early.
        thread_.join();
    }
}

bool TGetServerThread::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(doneMutex_);
    return doneCv_.wait_for(lock, timeout, [this] { return done_; });
}

TUploadServerList TGetServerThread::Servers() const {
    const std::lock_guard lock(doneMutex_);
    return servers_;
}

void TGetServerThread::Execute() {
    TUploadServerList list;
    try {
        list.Result = api_.ReadFtpConfig(list.Message, stop_);
        if (list.Result == TFtpConfigResult::Filled) {
            list.Config = api_.FtpConfig();
            list.SizeLimit = api_.UploadSizeLimit();
            list.Recommended = RecommendServer(list.Config.Descriptions, caption_);
            list.Labels = list.Config.Descriptions;
            if (list.Recommended >= 0) {
                list.Labels[static_cast<std::size_t>(list.Recommended)] += kRecommendedSuffix;
            }
        }
    } catch (const std::exception&) {
        list.Result = TFtpConfigResult::NoAnswer;
    }
    // The message goes out before servers_ is filled, so its receiver gets the result, index and
    // text as parameters and does not need Servers().
    messages_.Post(WM_UPLOAD_SERVERS, static_cast<std::int64_t>(list.Result), list.Recommended, list.Message);
    {
        const std::lock_guard lock(doneMutex_);
        servers_ = list;
    }
    if (onDone_) {
        try {
            // The callback runs after servers_ is stored, so Servers() inside it already returns
            // this result.
            onDone_(*this);
        } catch (...) {
            // A failing consumer must not hide the result from waiters.
        }
    }
    {
        const std::lock_guard lock(doneMutex_);
        done_ = true;
    }
    doneCv_.notify_all();
}

} // namespace ravix
