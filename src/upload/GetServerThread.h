#pragma once

// The upload-server thread without windows: fetches the FTP upload servers
// and account from the web API (GetFtpConfig), picks the recommended server
// and the upload size limit, and posts WM_UPLOAD_SERVERS to the data module.
// The new-upload dialog (later) and ravix-get read the result from here.

#include "app/AppMessages.h"
#include "sources/NimboDiskOrder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravix {

inline constexpr const char* kRecommendedSuffix = "(推荐)";
// The dialog's first server before the list arrives.
inline constexpr const char* kTemporarySpaceText = "临时空间";

struct TUploadServerList {
    TFtpConfigResult Result = TFtpConfigResult::NoAnswer;
    TFTPConfig Config{};
    std::int64_t SizeLimit = 0;
    // Index into Config's arrays; -1 when there is no server.
    int Recommended = -1;
    // The service's reason when it refused.
    std::string Message{};
    // The servers as the dialog lists them: the recommended one ends in kRecommendedSuffix.
    std::vector<std::string> Labels{};
};

// The recommended server: the first in list order whose description begins
// with text that occurs in the network-status caption (the network operator's
// name, e.g. "电信"); the beginning is what fills four bytes in code page 936
// (two Chinese characters, four ASCII ones). Without such a server the second
// one, or the only one; -1 for an empty list.
int RecommendServer(const std::vector<std::string>& descriptions, std::string_view netStatusCaption);

// "单个文件大小不能超过 %s" with the formatted limit.
std::string SizeLimitText(std::int64_t sizeLimit);

class TGetServerThread {
public:
    using TDoneEvent = std::function<void(TGetServerThread&)>;

    // Starts at once. `netStatusCaption` is what the main window's network
    // pane shows (empty when unknown). The destructor stops a call still
    // running and waits for the thread.
    explicit TGetServerThread(TNimboDiskOrder& api, std::string netStatusCaption = {}, TDoneEvent onDone = {},
                              TAppMessages& messages = AppMessages());
    ~TGetServerThread();
    TGetServerThread(const TGetServerThread&) = delete;
    TGetServerThread& operator=(const TGetServerThread&) = delete;

    // True once the result is known.
    bool WaitFor(std::chrono::milliseconds timeout);
    [[nodiscard]] TUploadServerList Servers() const;

private:
    void Execute();

    TNimboDiskOrder& api_;
    std::atomic<bool> stop_{false}; // ends the web-API call in flight
    std::string caption_;
    TDoneEvent onDone_;
    TAppMessages& messages_;
    mutable std::mutex doneMutex_; // guards servers_ and done_
    std::condition_variable doneCv_;
    bool done_ = false;
    TUploadServerList servers_;
    std::jthread thread_;
};

} // namespace ravix
