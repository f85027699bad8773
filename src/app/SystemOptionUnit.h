#pragma once

// The user's settings: Syscfg.ini (sections TransportSet, NormalSet,
// ConfirmSet) and the identity values UID, UVer, PID and Ver of the registry
// (Registry.ini beside Syscfg.ini). One instance lives for the whole run; the
// other parts of the program read and write its fields directly.
//
// Loading never fails: a missing file or key, or a value that does not fit its
// field, gives the default. Every value reaches the file at the moment it is
// written (one atomic rewrite per key, see TIniFile).
//
// The load and save operations are serialised among themselves. The session
// replaces RIP on its own thread while others read it, so RIP is text guarded
// by a lock; the numeric fields are set on the main thread (the session's UID
// and UVer excepted) and handed to the engine by the data module.

#include "platform/IniFile.h"
#include "platform/Registry.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace ravix {

// The program version written to the registry value `Ver`.
inline constexpr std::string_view kRegistryVersionText = "1.1.27.75";

class TSystemParam {
public:
    static constexpr std::string_view kFileName = "Syscfg.ini";

    // Text one thread may replace while others read it: every access takes a copy under a lock.
    class TSharedText {
    public:
        TSharedText() = default;
        TSharedText(const TSharedText&) = delete;
        TSharedText& operator=(const TSharedText&) = delete;

        TSharedText& operator=(std::string_view value) {
            const std::lock_guard lock(mutex_);
            value_.assign(value);
            return *this;
        }
        [[nodiscard]] std::string Get() const {
            const std::lock_guard lock(mutex_);
            return value_;
        }
        operator std::string() const {
            return Get();
        } // NOLINT(google-explicit-constructor): reads like the field

    private:
        mutable std::mutex mutex_;
        std::string value_;
    };

    // Defaults (and the one upper bound) of the settings.
    static constexpr std::int32_t kDefaultDownTaskNum = 5;
    static constexpr std::int32_t kMaxDownTaskNum = 10;
    static constexpr std::int32_t kDefaultUpTaskNum = 5;
    static constexpr std::int32_t kDefaultMaxDiskCacheSize = 32;
    static constexpr std::uint16_t kDefaultRPort = 5100;
    static constexpr std::uint16_t kDefaultDefaultPort = 6661;
    static constexpr std::uint8_t kDefaultLiveUpdateType = 1;
    static constexpr std::uint32_t kDefaultMinType = 1;

    // Remembers the file, reads every setting (LoadAll). The registry values
    // live in Registry.ini in the same folder.
    explicit TSystemParam(std::filesystem::path fileName);
    // Saves everything (SaveAll); errors are swallowed.
    ~TSystemParam();
    TSystemParam(const TSystemParam&) = delete;
    TSystemParam& operator=(const TSystemParam&) = delete;

    [[nodiscard]] const std::filesystem::path& FileName() const noexcept { return fileName_; }

    // TransportSet, NormalSet, the registry values UID, UVer, PID, then ConfirmSet.
    // An empty DownDir becomes the default download folder, written at once.
    void LoadAll();
    // Creates the folder when missing, then writes TransportSet, NormalSet, the
    // registry values UID, UVer, PID, Ver, then ConfirmSet. A file that cannot be
    // written loses the changes silently.
    void SaveAll();
    void SaveNormalSet();
    // The values the server session changes on its own thread: RIP, RPort and
    // DefaultPort, and the registry values. The rest stays in the file as it
    // was, since an owner may hold values for one run only in memory.
    void SaveSessionValues();
    void SaveConfirmSet();

    // Stores the folder with a trailing '/'; an empty folder stays empty (the next
    // load puts the default download folder in its place).
    void SetDownDir(std::string_view folder);
    // Stores the flag and adds or removes the ravix:// URL handler at once.
    void SetAddIERightMenu(bool on);
    // Registers the program as the desktop's ravix:// URL handler (only what
    // differs is written) / removes that registration. Errors are ignored.
    static void AddIEMenu();
    static void RemoveIEMenu();

    // Whether `text` holds a web or FTP address of a file worth downloading
    // (by its extension), letter case ignored.
    [[nodiscard]] static bool IsDownloadUrl(std::string_view text);
    // The regular expression IsDownloadUrl matches.
    [[nodiscard]] static const std::string& DownloadUrlPattern();

    // The desktop's download folder (no trailing '/'); empty when none is known.
    [[nodiscard]] static std::string DefaultDownloadDir();

    // TransportSet
    std::int32_t DownTaskNum = kDefaultDownTaskNum;
    std::int32_t UpTaskNum = kDefaultUpTaskNum;
    std::int32_t MaxUpSpeed = 0;
    std::int32_t MaxDownSpeed = 0;
    std::int32_t MaxDiskCacheSize = kDefaultMaxDiskCacheSize;
    std::string DownDir;
    bool AutoStartDownTask = false;

    // NormalSet
    bool WatchClipbord = true;
    TSharedText RIP;
    std::uint16_t RPort = kDefaultRPort;
    std::uint16_t DefaultPort = kDefaultDefaultPort;
    std::int32_t Debug = 0;
    std::uint8_t LiveUpdateType = kDefaultLiveUpdateType;
    std::uint32_t WindowStatus = 0;
    bool MultiIPBind = false;
    bool CheckFile = true;
    bool AddIERightMenu = true;
    std::uint32_t MinType = kDefaultMinType;
    std::int32_t CloseType = 0;
    bool ShowFlowWind = true;

    // Registry
    std::uint32_t UID = 0;
    std::uint32_t UVer = 0;
    std::uint32_t PID = 0;

    // ConfirmSet
    bool ExitDownloading = true;
    bool DeleteHint = true;
    bool ShowBallWhenFinish = true;

private:
    void LoadTransportSet();
    void LoadNormalSet();
    void LoadRegistry();
    void LoadConfirmSet();
    void WriteTransportSet();
    void WriteNormalSet();
    void WriteRegistry();
    void WriteConfirmSet();
    void PrepareFolder();

    std::filesystem::path fileName_;
    TIniFile ini_;
    TRegistry registry_;
    std::mutex mutex_;
};

} // namespace ravix
