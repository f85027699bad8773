#include "app/SystemOptionUnit.h"
#include "platform/DesktopIntegration.h"
#include "platform/PlatformTestSupport.h"
#include "platform/TextCodec.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadBytes;
using test::TEnvGuard;
using test::WriteBytes;

// The data folder, HOME and the XDG folders all live in a temporary folder.
class SystemOptionTest : public ::testing::Test {
protected:
    // Writes `utf8Text` as Syscfg.ini in code page 936, as the program keeps it.
    void WriteConfig(std::string_view utf8Text) {
        fs::create_directories(data_);
        WriteBytes(path_, Utf8ToAnsi(utf8Text));
    }

    test::TTempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path data_ = dir_ / "data";
    TEnvGuard homeEnv_{"HOME", home_.string()};
    TEnvGuard ravixHomeEnv_{"RAVIX_HOME", data_.string()};
    TEnvGuard configEnv_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    TEnvGuard dataEnv_{"XDG_DATA_HOME", (dir_ / "xdg-data").string()};
    TEnvGuard downloadEnv_{"XDG_DOWNLOAD_DIR", std::nullopt};
    fs::path path_ = data_ / "Syscfg.ini";
    fs::path registryPath_ = data_ / "Registry.ini";
};

TEST_F(SystemOptionTest, AnEmptyDataFolderGivesTheDefaults) {
    fs::create_directories(data_);
    const TSystemParam param(path_);
    EXPECT_EQ(param.FileName(), path_);
    EXPECT_EQ(param.DownTaskNum, 5);
    EXPECT_EQ(param.UpTaskNum, 5);
    EXPECT_EQ(param.MaxUpSpeed, 0);
    EXPECT_EQ(param.MaxDownSpeed, 0);
    EXPECT_EQ(param.MaxDiskCacheSize, 32);
    EXPECT_FALSE(param.AutoStartDownTask);
    EXPECT_TRUE(param.WatchClipbord);
    EXPECT_EQ(param.RIP.Get(), "");
    EXPECT_EQ(param.RPort, 5100);
    EXPECT_EQ(param.DefaultPort, 6661);
    EXPECT_EQ(param.Debug, 0);
    EXPECT_EQ(param.LiveUpdateType, 1);
    EXPECT_EQ(param.WindowStatus, 0U);
    EXPECT_FALSE(param.MultiIPBind);
    EXPECT_TRUE(param.CheckFile);
    EXPECT_TRUE(param.AddIERightMenu);
    EXPECT_EQ(param.MinType, 1U);
    EXPECT_EQ(param.CloseType, 0);
    EXPECT_TRUE(param.ShowFlowWind);
    EXPECT_EQ(param.UID, 0U);
    EXPECT_EQ(param.UVer, 0U);
    EXPECT_EQ(param.PID, 0U);
    EXPECT_TRUE(param.ExitDownloading);
    EXPECT_TRUE(param.DeleteHint);
    EXPECT_TRUE(param.ShowBallWhenFinish);

    // The download folder is the desktop's, without a trailing delimiter, written at once;
    // nothing else is written by loading.
    EXPECT_EQ(param.DownDir, (home_ / "Downloads").string());
    EXPECT_EQ(ReadBytes(path_), "[TransportSet]\nDownDir=" + (home_ / "Downloads").string() + "\n");
    EXPECT_FALSE(fs::exists(registryPath_));
    EXPECT_FALSE(fs::exists(home_ / "Downloads")); // named, not created
}

TEST_F(SystemOptionTest, DefaultDownloadFolderIsTheDesktopsAndKeptInCodePage936) {
    fs::create_directories(dir_ / "config");
    WriteBytes(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    fs::create_directories(data_);
    const TSystemParam param(path_);
    EXPECT_EQ(param.DownDir, (home_ / "下载").string());
    EXPECT_EQ(ReadBytes(path_), "[TransportSet]\nDownDir=" + Utf8ToAnsi((home_ / "下载").string()) + "\n");
}

TEST_F(SystemOptionTest, AStoredDownloadFolderIsKept) {
    WriteConfig("[TransportSet]\nDownDir=/srv/files/\n");
    const TSystemParam param(path_);
    EXPECT_EQ(param.DownDir, "/srv/files/");
    EXPECT_EQ(ReadBytes(path_), "[TransportSet]\nDownDir=/srv/files/\n");
}

struct TStoredCase {
    const char* Name;
    const char* Section;
    const char* Key;
    const char* Stored;
    std::int64_t Expected;
    std::function<std::int64_t(const TSystemParam&)> Field;
};

// What a stored value reads as: the one upper bound, values that do not fit their
// field, and text that is not a number.
TEST_F(SystemOptionTest, StoredValuesAreClampedOrFallBackToTheDefault) {
    const auto downTaskNum = [](const TSystemParam& p) -> std::int64_t { return p.DownTaskNum; };
    const auto rPort = [](const TSystemParam& p) -> std::int64_t { return p.RPort; };
    const auto defaultPort = [](const TSystemParam& p) -> std::int64_t { return p.DefaultPort; };
    const auto liveUpdate = [](const TSystemParam& p) -> std::int64_t { return p.LiveUpdateType; };
    const auto minType = [](const TSystemParam& p) -> std::int64_t { return p.MinType; };
    const auto windowStatus = [](const TSystemParam& p) -> std::int64_t { return p.WindowStatus; };
    const auto maxDownSpeed = [](const TSystemParam& p) -> std::int64_t { return p.MaxDownSpeed; };
    const auto closeType = [](const TSystemParam& p) -> std::int64_t { return p.CloseType; };
    const std::array cases{
        TStoredCase{"25 tasks", "TransportSet", "DownTaskNum", "25", 10, downTaskNum},
        TStoredCase{"11 tasks", "TransportSet", "DownTaskNum", "11", 10, downTaskNum},
        TStoredCase{"10 tasks", "TransportSet", "DownTaskNum", "10", 10, downTaskNum},
        TStoredCase{"3 tasks", "TransportSet", "DownTaskNum", "3", 3, downTaskNum},
        TStoredCase{"huge task count", "TransportSet", "DownTaskNum", "2147483647", 10, downTaskNum},
        TStoredCase{"hexadecimal task count", "TransportSet", "DownTaskNum", "0x0F", 10, downTaskNum},
        TStoredCase{"task count not a number", "TransportSet", "DownTaskNum", "many", 5, downTaskNum},
        TStoredCase{"task count out of 32 bits", "TransportSet", "DownTaskNum", "99999999999", 5,
                    downTaskNum},
        TStoredCase{"largest port", "NormalSet", "RPort", "65535", 65535, rPort},
        TStoredCase{"port above 16 bits", "NormalSet", "RPort", "70000", 5100, rPort},
        TStoredCase{"negative port", "NormalSet", "RPort", "-1", 5100, rPort},
        TStoredCase{"port not a number", "NormalSet", "RPort", "51OO", 5100, rPort},
        TStoredCase{"local port", "NormalSet", "DefaultPort", "7000", 7000, defaultPort},
        TStoredCase{"empty local port", "NormalSet", "DefaultPort", "", 6661, defaultPort},
        TStoredCase{"local port above 16 bits", "NormalSet", "DefaultPort", "65536", 6661, defaultPort},
        TStoredCase{"update type", "NormalSet", "LiveUpdateType", "2", 2, liveUpdate},
        TStoredCase{"update type above a byte", "NormalSet", "LiveUpdateType", "258", 1, liveUpdate},
        TStoredCase{"negative update type", "NormalSet", "LiveUpdateType", "-1", 1, liveUpdate},
        TStoredCase{"unsigned minimise type", "NormalSet", "MinType", "-1", 4294967295, minType},
        TStoredCase{"window status", "NormalSet", "WindowStatus", "2", 2, windowStatus},
        TStoredCase{"speed limit", "TransportSet", "MaxDownSpeed", "2048", 2048, maxDownSpeed},
        TStoredCase{"close type", "NormalSet", "CloseType", "2", 2, closeType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // One TransportSet section: of two, only the first would be read.
        const std::string section(c.Section);
        WriteConfig("[TransportSet]\nDownDir=/d/\n" +
                    (section == "TransportSet" ? "" : "[" + section + "]\n") + c.Key + "=" + c.Stored + "\n");
        const std::string before = ReadBytes(path_);
        {
            TSystemParam param(path_);
            EXPECT_EQ(c.Field(param), c.Expected);
            // Loading leaves the stored value alone; the next save writes the value read.
            EXPECT_EQ(ReadBytes(path_), before);
            param.SaveAll();
        }
        const TSystemParam again(path_);
        EXPECT_EQ(c.Field(again), c.Expected);
    }
}

TEST_F(SystemOptionTest, TheFileKeepsTwentyFiveTasksUntilTheNextSave) {
    WriteConfig("[TransportSet]\nDownTaskNum=25\nDownDir=/d/\n");
    TSystemParam param(path_);
    EXPECT_EQ(param.DownTaskNum, 10);
    EXPECT_NE(ReadBytes(path_).find("DownTaskNum=25\n"), std::string::npos);
    param.SaveAll();
    EXPECT_NE(ReadBytes(path_).find("DownTaskNum=10\n"), std::string::npos);
}

struct TBoolCase {
    const char* Stored;
    bool WhenDefaultTrue;
    bool WhenDefaultFalse;
};

TEST_F(SystemOptionTest, BooleansReadAnyNonZeroNumberAsTrueAndAreWrittenAsOneOrZero) {
    const std::array cases{
        TBoolCase{"1", true, true},  TBoolCase{"0", false, false},  TBoolCase{"2", true, true},
        TBoolCase{"-1", true, true}, TBoolCase{"0x10", true, true}, TBoolCase{"true", true, false},
        TBoolCase{"", true, false},  TBoolCase{"yes", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.Stored + "]");
        WriteConfig(std::string("[TransportSet]\nDownDir=/d/\nAutoStartDownTask=") + c.Stored +
                    "\n[NormalSet]\nWatchClipbord=" + c.Stored + "\nMultiIPBind=" + c.Stored +
                    "\n[ConfirmSet]\nDeleteHint=" + c.Stored + "\n");
        TSystemParam param(path_);
        EXPECT_EQ(param.WatchClipbord, c.WhenDefaultTrue);
        EXPECT_EQ(param.DeleteHint, c.WhenDefaultTrue);
        EXPECT_EQ(param.AutoStartDownTask, c.WhenDefaultFalse);
        EXPECT_EQ(param.MultiIPBind, c.WhenDefaultFalse);
        param.SaveAll();
        const std::string text = ReadBytes(path_);
        const std::string trueText = c.WhenDefaultTrue ? "1" : "0";
        const std::string falseText = c.WhenDefaultFalse ? "1" : "0";
        EXPECT_NE(text.find("\nWatchClipbord=" + trueText + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nDeleteHint=" + trueText + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nAutoStartDownTask=" + falseText + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nMultiIPBind=" + falseText + "\n"), std::string::npos) << text;
    }
}

// Fills every field with a value other than its default.
void SetEveryField(TSystemParam& p) {
    p.DownTaskNum = 7;
    p.UpTaskNum = 2;
    p.MaxUpSpeed = 128;
    p.MaxDownSpeed = 2048;
    p.MaxDiskCacheSize = 64;
    p.AutoStartDownTask = true;
    p.SetDownDir("/home/用户/下载");
    p.WatchClipbord = false;
    p.AddIERightMenu = false;
    p.RIP = "203.0.113.7";
    p.RPort = 5101;
    p.DefaultPort = 6000;
    p.Debug = -3;
    p.LiveUpdateType = 2;
    p.CheckFile = false;
    p.WindowStatus = 2;
    p.MultiIPBind = true;
    p.MinType = 0;
    p.CloseType = 1;
    p.ShowFlowWind = false;
    p.UID = 1497538;
    p.UVer = 0xFFFF;
    p.PID = 0xFFFFFFFFU;
    p.ExitDownloading = false;
    p.DeleteHint = false;
    p.ShowBallWhenFinish = false;
}

TEST_F(SystemOptionTest, SaveAllWritesEveryKeyInItsOrderAsCodePage936) {
    WriteConfig("[TransportSet]\nDownDir=/old/\n");
    {
        TSystemParam param(path_);
        SetEveryField(param);
        param.SaveAll();
    }
    EXPECT_EQ(ReadBytes(path_), Utf8ToAnsi("[TransportSet]\n"
                                           "DownDir=/home/用户/下载/\n"
                                           "DownTaskNum=7\n"
                                           "UpTaskNum=2\n"
                                           "MaxUpSpeed=128\n"
                                           "MaxDownSpeed=2048\n"
                                           "MaxDiskCacheSize=64\n"
                                           "AutoStartDownTask=1\n"
                                           "\n"
                                           "[NormalSet]\n"
                                           "WatchClipbord=0\n"
                                           "AddIERightMenu=0\n"
                                           "RIP=203.0.113.7\n"
                                           "RPort=5101\n"
                                           "DefaultPort=6000\n"
                                           "Debug=-3\n"
                                           "LiveUpdateType=2\n"
                                           "CheckFile=0\n"
                                           "WindowStatus=2\n"
                                           "MultiIPBind=1\n"
                                           "MinType=0\n"
                                           "CloseType=1\n"
                                           "ShowFlowWind=0\n"
                                           "\n"
                                           "[ConfirmSet]\n"
                                           "ExitDownloading=0\n"
                                           "DeleteHint=0\n"
                                           "ShowBallWhenFinish=0\n"));
    // The raw bytes on disk are GB18030, not UTF-8.
    EXPECT_NE(ReadBytes(path_).find("\xD3\xC3\xBB\xA7"), std::string::npos); // 用户
    EXPECT_EQ(ReadBytes(path_).find("用户"), std::string::npos);
    EXPECT_EQ(ReadBytes(registryPath_), "[SoftWare\\Ravix]\n"
                                        "UID=dword:0016d9c2\n"
                                        "UVer=dword:0000ffff\n"
                                        "PID=dword:ffffffff\n"
                                        "Ver=sz:1.1.27.75\n");
}

TEST_F(SystemOptionTest, EveryFieldSurvivesARoundTrip) {
    fs::create_directories(data_);
    TSystemParam written(path_);
    SetEveryField(written);
    written.SaveAll();

    const TSystemParam read(path_);
    EXPECT_EQ(read.DownTaskNum, 7);
    EXPECT_EQ(read.UpTaskNum, 2);
    EXPECT_EQ(read.MaxUpSpeed, 128);
    EXPECT_EQ(read.MaxDownSpeed, 2048);
    EXPECT_EQ(read.MaxDiskCacheSize, 64);
    EXPECT_TRUE(read.AutoStartDownTask);
    EXPECT_EQ(read.DownDir, "/home/用户/下载/");
    EXPECT_FALSE(read.WatchClipbord);
    EXPECT_FALSE(read.AddIERightMenu);
    EXPECT_EQ(read.RIP.Get(), "203.0.113.7");
    EXPECT_EQ(read.RPort, 5101);
    EXPECT_EQ(read.DefaultPort, 6000);
    EXPECT_EQ(read.Debug, -3);
    EXPECT_EQ(read.LiveUpdateType, 2);
    EXPECT_FALSE(read.CheckFile);
    EXPECT_EQ(read.WindowStatus, 2U);
    EXPECT_TRUE(read.MultiIPBind);
    EXPECT_EQ(read.MinType, 0U);
    EXPECT_EQ(read.CloseType, 1);
    EXPECT_FALSE(read.ShowFlowWind);
    EXPECT_EQ(read.UID, 1497538U);
    EXPECT_EQ(read.UVer, 0xFFFFU);
    EXPECT_EQ(read.PID, 0xFFFFFFFFU);
    EXPECT_FALSE(read.ExitDownloading);
    EXPECT_FALSE(read.DeleteHint);
    EXPECT_FALSE(read.ShowBallWhenFinish);
}

TEST_F(SystemOptionTest, DestructionSavesAndLoadAllRereadsTheFile) {
    fs::create_directories(data_);
    {
        TSystemParam param(path_);
        param.MaxUpSpeed = 99;
        param.UID = 42;
    }
    TSystemParam param(path_);
    EXPECT_EQ(param.MaxUpSpeed, 99);
    EXPECT_EQ(param.UID, 42U);

    param.MaxUpSpeed = 1;
    param.LoadAll(); // the options dialog reloads when it opens
    EXPECT_EQ(param.MaxUpSpeed, 99);
}

TEST_F(SystemOptionTest, PartialSavesWriteOnlyTheirSection) {
    WriteConfig("[TransportSet]\nDownDir=/d/\n");
    TSystemParam param(path_);
    param.MaxUpSpeed = 5;
    param.CloseType = 2;
    param.DeleteHint = false;

    param.SaveNormalSet();
    std::string text = ReadBytes(path_);
    EXPECT_NE(text.find("\nCloseType=2\n"), std::string::npos);
    EXPECT_EQ(text.find("MaxUpSpeed"), std::string::npos);
    EXPECT_EQ(text.find("DeleteHint"), std::string::npos);

    param.SaveConfirmSet();
    text = ReadBytes(path_);
    EXPECT_NE(text.find("\n[ConfirmSet]\nExitDownloading=1\nDeleteHint=0\nShowBallWhenFinish=1\n"),
              std::string::npos);
    EXPECT_EQ(text.find("MaxUpSpeed"), std::string::npos);
    EXPECT_FALSE(fs::exists(registryPath_));
}

// The session saves from its own thread while ravix-get holds one run's
// download folder and limits in memory: those must not reach the file.
TEST_F(SystemOptionTest, SessionSaveWritesTheSessionValuesAlone) {
    WriteConfig("[TransportSet]\nDownDir=/d/\nDownTaskNum=3\n");
    TSystemParam param(path_);
    param.DownDir = "/run-only/";
    param.DownTaskNum = 9;
    param.CloseType = 2;
    param.RIP = "10.1.2.3";
    param.RPort = 5200;
    param.DefaultPort = 6700;
    param.UID = 100001;
    param.UVer = 4;
    param.SaveSessionValues();
    const std::string text = ReadBytes(path_);
    EXPECT_NE(text.find("\nRIP=10.1.2.3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRPort=5200\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDefaultPort=6700\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DownDir=/d/\nDownTaskNum=3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("CloseType"), std::string::npos) << text;
    const std::string registry = ReadBytes(registryPath_);
    EXPECT_NE(registry.find("UID=dword:000186a1"), std::string::npos) << registry;
    EXPECT_NE(registry.find("UVer=dword:00000004"), std::string::npos) << registry;
}

TEST_F(SystemOptionTest, RegistryValuesOfAnotherTypeCountAsMissingAndPidIsWrittenBackUnchanged) {
    WriteConfig("[TransportSet]\nDownDir=/d/\n");
    WriteBytes(registryPath_,
               "[SoftWare\\Ravix]\nUID=sz:12\nUVer=dword:00000003\nPID=dword:0000abcd\nVer=sz:0.9\n");
    {
        TSystemParam param(path_);
        EXPECT_EQ(param.UID, 0U);
        EXPECT_EQ(param.UVer, 3U);
        EXPECT_EQ(param.PID, 0xABCDU);
    }
    EXPECT_EQ(
        ReadBytes(registryPath_),
        "[SoftWare\\Ravix]\nUID=dword:00000000\nUVer=dword:00000003\nPID=dword:0000abcd\nVer=sz:1.1.27.75\n");
}

TEST_F(SystemOptionTest, SaveAllMakesAMissingFolderPrivateAndWritesAReadOnlyFile) {
    const fs::path nested = dir_ / "new" / "deeper" / "Syscfg.ini";
    {
        TSystemParam param(nested);
        param.SaveAll();
    }
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_EQ(ModeOf(dir_ / "new"), 0700U);
    EXPECT_EQ(ModeOf(dir_ / "new" / "deeper"), 0700U);

    fs::permissions(nested, fs::perms(0444));
    {
        TSystemParam param(nested);
        param.MaxDownSpeed = 77;
    }
    const TSystemParam again(nested);
    EXPECT_EQ(again.MaxDownSpeed, 77);
}

// The session replaces RIP on its thread while others read it: a reader sees one whole value.
TEST_F(SystemOptionTest, RipReadWhileAnotherThreadReplacesIt) {
    fs::create_directories(data_);
    TSystemParam param(path_);
    const std::string shortValue = "10.0.0.1";
    const std::string longValue(200, '7'); // beyond any small-string buffer, so the text is reallocated
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            param.RIP = (i % 2 == 0) ? longValue : shortValue;
        }
        done = true;
    });
    int odd = 0;
    while (!done) {
        const std::string seen = param.RIP;
        odd += (seen != shortValue && seen != longValue && !seen.empty()) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(odd, 0);
}

struct TDownDirCase {
    const char* Given;
    const char* Stored;
};

TEST_F(SystemOptionTest, SetDownDirEndsTheFolderWithADelimiter) {
    const std::array cases{
        TDownDirCase{"/srv/files", "/srv/files/"},
        TDownDirCase{"/srv/files/", "/srv/files/"},
        TDownDirCase{"/", "/"},
        TDownDirCase{"/home/用户/下载", "/home/用户/下载/"},
        TDownDirCase{"", ""},
    };
    fs::create_directories(data_);
    TSystemParam param(path_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given);
        param.SetDownDir(c.Given);
        EXPECT_EQ(param.DownDir, c.Stored);
    }
}

TEST_F(SystemOptionTest, TheBrowserSwitchRegistersAndRemovesTheUrlHandler) {
    fs::create_directories(data_);
    TSystemParam param(path_);
    param.SetAddIERightMenu(true);
    EXPECT_TRUE(param.AddIERightMenu);
    EXPECT_TRUE(IsUrlHandlerRegistered());
    EXPECT_TRUE(fs::exists(dir_ / "xdg-data" / "applications" / "ravix-url-handler.desktop"));
    param.SetAddIERightMenu(false);
    EXPECT_FALSE(param.AddIERightMenu);
    EXPECT_FALSE(IsUrlHandlerRegistered());
    EXPECT_FALSE(fs::exists(dir_ / "xdg-data" / "applications" / "ravix-url-handler.desktop"));
}

struct TUrlCase {
    const char* Text;
    bool Download;
};

TEST(IsDownloadUrlTest, AddressesOfFilesWorthDownloading) {
    const std::array cases{
        TUrlCase{"http://example.com/setup.EXE", true},
        TUrlCase{"http://example.com/setup.exe", true},
        TUrlCase{"HTTP://EXAMPLE.COM/DIR/SETUP.EXE", true},
        TUrlCase{"see http://example.com/files/movie.rmvb for the film", true},
        TUrlCase{"ftp://user:pw@ftp.example.com:2121/pub/disk.iso", true},
        TUrlCase{"http://example.com:8080/a/b/archive.zip?token=1", true},
        TUrlCase{"https://cdn.example.com/song.mp3", true},
        TUrlCase{"http://example.com/clip.3gp", true},
        TUrlCase{"http://example.com/help.chm", true},
        TUrlCase{"http://example.com/image.mdf", true},
        TUrlCase{"http://example.com/audio.ra", true},
        TUrlCase{"http://example.com/下载/软件.rar", true},
        TUrlCase{"http://example.com/page.html", false},
        TUrlCase{"http://example.com/index.php?file=setup", false},
        TUrlCase{"http://example.com/", false},
        TUrlCase{"setup.exe", false},
        TUrlCase{"C:/downloads/setup.exe", false},
        TUrlCase{"http://example.com setup.exe", false},
        TUrlCase{"", false},
        TUrlCase{"just some text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(TSystemParam::IsDownloadUrl(c.Text), c.Download);
    }
}

TEST(IsDownloadUrlTest, PatternIsBuiltFromTheExtensionList) {
    EXPECT_EQ(TSystemParam::DownloadUrlPattern(),
              "(\\S)*://(\\S)*(:\\d+)?/"
              "(\\S)*\\.(dmg|asf|avi|exe|iso|mp3|mpeg|mpg|mpga|ra|rar|rm|rmvb|tar|wma|wmp|wmv|"
              "mov|zip|3gp|chm|mdf)(\\W)?"
              "?(\\S)*");
}

} // namespace
} // namespace ravix
