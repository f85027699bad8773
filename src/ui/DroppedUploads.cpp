#include "ui/DroppedUploads.h"

#include "app/AppMessages.h"
#include "app/DataModulefrm.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/GetServerThread.h"

#include <filesystem>
#include <system_error>

namespace ravix::ui {

// Reads the account's upload server list once and turns each dropped regular file into an upload
// task on the recommended server. LoggedIn becomes true only when a filled list with a recommended
// server exists.
TDroppedUploads AddDroppedUploads(TDM& dm, const std::vector<std::string>& files) {
    TDroppedUploads result;
    const std::optional<TUploadServerList> servers = dm.UploadServers();
    if (!servers || servers->Result != TFtpConfigResult::Filled || servers->Recommended < 0) {
        return result;
    }
    result.LoggedIn = true;
    const auto at = static_cast<std::size_t>(servers->Recommended);
    const TFTPConfig& config = servers->Config;
    // The recommended index must exist in all three parallel lists. Otherwise LoggedIn stays true,
    // but nothing is added.
    if (at >= config.Addresses.size() || at >= config.Ports.size() || at >= config.Descriptions.size()) {
        return result;
    }
    for (const std::string& file : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) {
            continue;
        }
        const std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (ec) {
            continue;
        }
        // A size limit of zero or less means there is no limit.
        if (servers->SizeLimit > 0 && size > static_cast<std::uintmax_t>(servers->SizeLimit)) {
            result.TooBig.push_back(file);
            continue;
        }
        TUpTaskParam param;
        param.LocalPath = file;
        param.ServerLabel = config.Descriptions[at];
        param.FileSize = static_cast<std::int64_t>(size);
        param.Host = config.Addresses[at];
        param.Port = config.Ports[at];
        param.UserName = config.UserName;
        param.Password = config.Password;
        param.RemoteDir = "upload";
        // Only a non-null result from AddUpTask counts toward Added.
        if (dm.FTPUpFileManager().AddUpTask(param) != nullptr) {
            ++result.Added;
        }
    }
    // The page is switched only when at least one task was added.
    if (result.Added > 0) {
        AppMessages().Post(WM_SHOW_PAGE, 2, 0);
    }
    return result;
}

} // namespace ravix::ui
