#pragma once

// Files dropped on the program's windows become uploads to the recommended
// server of the logged-in account.

#include <string>
#include <vector>

namespace ravix {
class TDM;
}

namespace ravix::ui {

struct TDroppedUploads {
    bool LoggedIn = false;           // false: nothing was tried, a log-in comes first
    int Added = 0;                   // tasks added (or found already listed)
    std::vector<std::string> TooBig; // files over the account's size limit
};

// Folders and files that cannot be read are passed over; a task added shows the upload page.
TDroppedUploads AddDroppedUploads(TDM& dm, const std::vector<std::string>& files);

} // namespace ravix::ui
