#pragma once

// State that several parts of the program share for the whole run: the
// flags the engine loops watch, the client's build and version, the default
// download folder and the update and session values.

#include "platform/DateTime.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace ravix {

inline constexpr std::uint16_t kClientBuild = 1135;
inline constexpr std::string_view kClientVersion = "1.1.27.75";

class TAppState {
public:
    TAppState() = default;
    TAppState(const TAppState&) = delete;
    TAppState& operator=(const TAppState&) = delete;

    // Set while the data module is being destroyed; the components hold its address.
    std::atomic<bool> ShutdownFlag{false};
    // True while logged in to the server.
    std::atomic<bool> OnlineFlag{false};
    std::atomic<std::uint16_t> ClientBuild{kClientBuild};
    // 0 and 4 mean directly reachable.
    std::atomic<std::uint8_t> NatType{0};
    std::atomic<std::int32_t> MaxSourceCount{10};
    std::atomic<bool> ShowP2PUploads{false};
    std::atomic<bool> ShutdownWhenDone{false};
    std::atomic<bool> UpdateInProgress{false};
    std::atomic<bool> UpdateDeclined{false};
    std::atomic<std::uint16_t> LatestBuild{kClientBuild};
    std::atomic<std::uint16_t> SecondBuild{kClientBuild};

    [[nodiscard]] static std::string ClientVersion() { return std::string(kClientVersion); }

    // The default download folder (the setting DownDir once the settings are loaded).
    [[nodiscard]] std::string DownloadDir() const;
    void SetDownloadDir(std::string_view folder);
    // The executable's folder with a trailing '/'.
    [[nodiscard]] std::string ExeDir() const;
    void SetExeDir(std::string_view folder);
    [[nodiscard]] std::string UpdateUrl() const;
    void SetUpdateUrl(std::string_view url);
    [[nodiscard]] std::string NewVersionText() const;
    void SetNewVersionText(std::string_view text);

    // The base of the online time: replaced at creation and at every log-in.
    void SetStartTime(TDateTime time, std::uint32_t tick);
    // Whole seconds since the start tick; `now` is the start time advanced by them.
    [[nodiscard]] std::int64_t OnlineSeconds(TDateTime& now) const;

private:
    mutable std::mutex mutex_;
    std::string downloadDir_ = "/downloads/";
    std::string exeDir_;
    std::string updateUrl_;
    std::string newVersionText_{kClientVersion};
    TDateTime startTime_ = 0;
    std::uint32_t startTick_ = 0;
};

// The one instance of the process.
TAppState& AppState();

// The executable's folder with a trailing '/' (from /proc/self/exe); empty when unknown.
std::string ExecutableDir();

} // namespace ravix
