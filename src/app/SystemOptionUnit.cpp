#include "app/SystemOptionUnit.h"

#include "platform/AppPaths.h"
#include "platform/DesktopIntegration.h"
#include "sources/RegexFunc.h"

#include <limits>
#include <system_error>

namespace ravix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTransportSet = "TransportSet";
constexpr std::string_view kNormalSet = "NormalSet";
constexpr std::string_view kConfirmSet = "ConfirmSet";

constexpr std::string_view kUidPath = "SoftWare\\Ravix\\UID";
constexpr std::string_view kUVerPath = "SoftWare\\Ravix\\UVer";
constexpr std::string_view kPidPath = "SoftWare\\Ravix\\PID";
constexpr std::string_view kVerPath = "SoftWare\\Ravix\\Ver";

// The file types worth downloading, as the clipboard watch has always known them.
constexpr std::string_view kDownloadExtensions =
    ".dmg.asf.avi.exe.iso.mp3.mpeg.mpg.mpga.ra.rar.rm.rmvb.tar.wma.wmp.wmv.mov.zip.3gp.chm.mdf";

// A stored value that does not fit the field reads as the default instead of
// being cut to the field's width (70000 would otherwise become port 4464).
template <typename T>
T ReadRanged(const TIniFile& ini, std::string_view section, std::string_view key, T defaultValue) {
    const std::int64_t value = ini.ReadInteger(section, key, defaultValue);
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return defaultValue;
    }
    return static_cast<T>(value);
}

// 32-bit unsigned fields are stored as the signed number with the same bits.
std::uint32_t ReadUnsigned(const TIniFile& ini, std::string_view section, std::string_view key,
                           std::uint32_t defaultValue) {
    return static_cast<std::uint32_t>(ini.ReadInteger(section, key, static_cast<std::int32_t>(defaultValue)));
}

void WriteUnsigned(TIniFile& ini, std::string_view section, std::string_view key, std::uint32_t value) {
    ini.WriteInteger(section, key, static_cast<std::int32_t>(value));
}

std::string BuildDownloadUrlPattern() {
    std::string group(kDownloadExtensions);
    for (char& c : group) {
        if (c == '.') {
            c = '|';
        }
    }
    group = "(" + group + ")";
    group.erase(1, 1); // the '|' that now follows the opening parenthesis
    return R"((\S)*://(\S)*(:\d+)?/(\S)*\.)" + group + R"((\W)??(\S)*)";
}

} // namespace

TSystemParam::TSystemParam(fs::path fileName)
    : fileName_(std::move(fileName)), ini_(fileName_),
      registry_(fileName_.parent_path() / fs::path(TRegistry::kFileName)) {
    LoadAll();
}

TSystemParam::~TSystemParam() {
    try {
        SaveAll();
    } catch (...) { // NOLINT(bugprone-empty-catch): the program is ending; nothing is left to tell
    }
}

void TSystemParam::LoadAll() {
    const std::lock_guard lock(mutex_);
    LoadTransportSet();
    LoadNormalSet();
    LoadRegistry();
    LoadConfirmSet();
}

void TSystemParam::SaveAll() {
    const std::lock_guard lock(mutex_);
    PrepareFolder();
    WriteTransportSet();
    WriteNormalSet();
    WriteRegistry();
    WriteConfirmSet();
}

void TSystemParam::SaveNormalSet() {
    const std::lock_guard lock(mutex_);
    WriteNormalSet();
}

void TSystemParam::SaveSessionValues() {
    const std::lock_guard lock(mutex_);
    PrepareFolder();
    ini_.WriteString(kNormalSet, "RIP", RIP.Get());
    ini_.WriteInteger(kNormalSet, "RPort", RPort);
    ini_.WriteInteger(kNormalSet, "DefaultPort", DefaultPort);
    WriteRegistry();
}

void TSystemParam::SaveConfirmSet() {
    const std::lock_guard lock(mutex_);
    WriteConfirmSet();
}

void TSystemParam::LoadTransportSet() {
    DownTaskNum = ini_.ReadInteger(kTransportSet, "DownTaskNum", kDefaultDownTaskNum);
    if (DownTaskNum > kMaxDownTaskNum) {
        DownTaskNum = kMaxDownTaskNum;
    }
    UpTaskNum = ini_.ReadInteger(kTransportSet, "UpTaskNum", kDefaultUpTaskNum);
    MaxUpSpeed = ini_.ReadInteger(kTransportSet, "MaxUpSpeed", 0);
    MaxDownSpeed = ini_.ReadInteger(kTransportSet, "MaxDownSpeed", 0);
    MaxDiskCacheSize = ini_.ReadInteger(kTransportSet, "MaxDiskCacheSize", kDefaultMaxDiskCacheSize);
    DownDir = ini_.ReadString(kTransportSet, "DownDir", "");
    AutoStartDownTask = ini_.ReadBool(kTransportSet, "AutoStartDownTask", false);
    if (DownDir.empty()) {
        DownDir = DefaultDownloadDir();
        if (!DownDir.empty()) {
            PrepareFolder();
            ini_.WriteString(kTransportSet, "DownDir", DownDir);
        }
    }
}

void TSystemParam::LoadNormalSet() {
    WatchClipbord = ini_.ReadBool(kNormalSet, "WatchClipbord", true);
    RIP = ini_.ReadString(kNormalSet, "RIP", "");
    RPort = ReadRanged<std::uint16_t>(ini_, kNormalSet, "RPort", kDefaultRPort);
    DefaultPort = ReadRanged<std::uint16_t>(ini_, kNormalSet, "DefaultPort", kDefaultDefaultPort);
    Debug = ini_.ReadInteger(kNormalSet, "Debug", 0);
    LiveUpdateType = ReadRanged<std::uint8_t>(ini_, kNormalSet, "LiveUpdateType", kDefaultLiveUpdateType);
    WindowStatus = ReadUnsigned(ini_, kNormalSet, "WindowStatus", 0);
    MultiIPBind = ini_.ReadBool(kNormalSet, "MultiIPBind", false);
    CheckFile = ini_.ReadBool(kNormalSet, "CheckFile", true);
    AddIERightMenu = ini_.ReadBool(kNormalSet, "AddIERightMenu", true);
    MinType = ReadUnsigned(ini_, kNormalSet, "MinType", kDefaultMinType);
    CloseType = ini_.ReadInteger(kNormalSet, "CloseType", 0);
    ShowFlowWind = ini_.ReadBool(kNormalSet, "ShowFlowWind", true);
}

void TSystemParam::LoadRegistry() {
    UID = registry_.ReadIntegerAt(kUidPath);
    UVer = registry_.ReadIntegerAt(kUVerPath);
    PID = registry_.ReadIntegerAt(kPidPath);
}

void TSystemParam::LoadConfirmSet() {
    ExitDownloading = ini_.ReadBool(kConfirmSet, "ExitDownloading", true);
    DeleteHint = ini_.ReadBool(kConfirmSet, "DeleteHint", true);
    ShowBallWhenFinish = ini_.ReadBool(kConfirmSet, "ShowBallWhenFinish", true);
}

void TSystemParam::WriteTransportSet() {
    ini_.WriteInteger(kTransportSet, "DownTaskNum", DownTaskNum);
    ini_.WriteInteger(kTransportSet, "UpTaskNum", UpTaskNum);
    ini_.WriteInteger(kTransportSet, "MaxUpSpeed", MaxUpSpeed);
    ini_.WriteInteger(kTransportSet, "MaxDownSpeed", MaxDownSpeed);
    ini_.WriteInteger(kTransportSet, "MaxDiskCacheSize", MaxDiskCacheSize);
    ini_.WriteBool(kTransportSet, "AutoStartDownTask", AutoStartDownTask);
    ini_.WriteString(kTransportSet, "DownDir", DownDir);
}

void TSystemParam::WriteNormalSet() {
    ini_.WriteBool(kNormalSet, "WatchClipbord", WatchClipbord);
    ini_.WriteBool(kNormalSet, "AddIERightMenu", AddIERightMenu);
    ini_.WriteString(kNormalSet, "RIP", RIP.Get());
    ini_.WriteInteger(kNormalSet, "RPort", RPort);
    ini_.WriteInteger(kNormalSet, "DefaultPort", DefaultPort);
    ini_.WriteInteger(kNormalSet, "Debug", Debug);
    ini_.WriteInteger(kNormalSet, "LiveUpdateType", LiveUpdateType);
    ini_.WriteBool(kNormalSet, "CheckFile", CheckFile);
    WriteUnsigned(ini_, kNormalSet, "WindowStatus", WindowStatus);
    ini_.WriteBool(kNormalSet, "MultiIPBind", MultiIPBind);
    WriteUnsigned(ini_, kNormalSet, "MinType", MinType);
    ini_.WriteInteger(kNormalSet, "CloseType", CloseType);
    ini_.WriteBool(kNormalSet, "ShowFlowWind", ShowFlowWind);
}

void TSystemParam::WriteRegistry() {
    registry_.WriteIntegerAt(kUidPath, UID);
    registry_.WriteIntegerAt(kUVerPath, UVer);
    registry_.WriteIntegerAt(kPidPath, PID);
    registry_.WriteStringAt(kVerPath, kRegistryVersionText);
}

void TSystemParam::WriteConfirmSet() {
    ini_.WriteBool(kConfirmSet, "ExitDownloading", ExitDownloading);
    ini_.WriteBool(kConfirmSet, "DeleteHint", DeleteHint);
    ini_.WriteBool(kConfirmSet, "ShowBallWhenFinish", ShowBallWhenFinish);
}

// The data folder holds account data: a folder made here is the user's alone.
void TSystemParam::PrepareFolder() {
    const fs::path folder = fileName_.parent_path();
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) {
        return;
    }
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (fs::create_directory(partial, ec)) {
            fs::permissions(partial, fs::perms::owner_all, ec);
        }
    }
}

void TSystemParam::SetDownDir(std::string_view folder) {
    DownDir = std::string(folder);
    if (!DownDir.empty() && DownDir.back() != '/') {
        DownDir += '/';
    }
}

void TSystemParam::SetAddIERightMenu(bool on) {
    AddIERightMenu = on;
    if (on) {
        AddIEMenu();
    } else {
        RemoveIEMenu();
    }
}

void TSystemParam::AddIEMenu() {
    AddUrlHandler();
}

void TSystemParam::RemoveIEMenu() {
    RemoveUrlHandler();
}

const std::string& TSystemParam::DownloadUrlPattern() {
    static const std::string pattern = BuildDownloadUrlPattern();
    return pattern;
}

bool TSystemParam::IsDownloadUrl(std::string_view text) {
    std::string match;
    return RegexFirstMatch(text, DownloadUrlPattern(), true, match) && !match.empty();
}

std::string TSystemParam::DefaultDownloadDir() {
    std::string folder = XdgDownloadDir().string();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

} // namespace ravix
