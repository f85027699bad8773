/*
 * Implements the shared run state. Each string getter and setter copies its value under the one
 * mutex, so a reader on any thread gets a whole value. The online-time pair of start time and
 * start tick is set and read together under that same lock. AppState hands out a single
 * function-local instance. ExecutableDir finds the program's folder from the Linux /proc/self/exe
 * link.
 */
#include "app/AppState.h"

#include "platform/Ticks.h"

#include <system_error>

namespace ravix {

std::string TAppState::DownloadDir() const {
    const std::lock_guard lock(mutex_);
    return downloadDir_;
}

void TAppState::SetDownloadDir(std::string_view folder) {
    const std::lock_guard lock(mutex_);
    downloadDir_.assign(folder);
}

std::string TAppState::ExeDir() const {
    const std::lock_guard lock(mutex_);
    return exeDir_;
}

void TAppState::SetExeDir(std::string_view folder) {
    const std::lock_guard lock(mutex_);
    exeDir_.assign(folder);
}

std::string TAppState::UpdateUrl() const {
    const std::lock_guard lock(mutex_);
    return updateUrl_;
}

void TAppState::SetUpdateUrl(std::string_view url) {
    const std::lock_guard lock(mutex_);
    updateUrl_.assign(url);
}

std::string TAppState::NewVersionText() const {
    const std::lock_guard lock(mutex_);
    return newVersionText_;
}

void TAppState::SetNewVersionText(std::string_view text) {
    const std::lock_guard lock(mutex_);
    newVersionText_.assign(text);
}

void TAppState::SetStartTime(TDateTime time, std::uint32_t tick) {
    const std::lock_guard lock(mutex_);
    startTime_ = time;
    startTick_ = tick;
}

std::int64_t TAppState::OnlineSeconds(TDateTime& now) const {
    const std::lock_guard lock(mutex_);
    // Integer division drops the partial second, so 1999 elapsed milliseconds count as 1 second.
    const std::int64_t seconds = TicksBetween(startTick_, GetTickCount()) / 1000;
    // Seconds are added as a fraction of a day: 3600 seconds advance the start time by 3600/86400
    // = 0.0417.
    now = startTime_ + static_cast<double>(seconds) / 86400.0;
    return seconds;
}

TAppState& AppState() {
    static TAppState state;
    return state;
}

std::string ExecutableDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return {};
    }
    std::string folder = exe.parent_path().string();
    // "/opt/app/bin/ravix" gives "/opt/app/bin/"; a parent of "/" already ends in '/' and is left
    // as is.
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

} // namespace ravix
