// The windowless log-in and upload-server threads against the real ravixd on loopback,
// and the saved accounts of Accounts.ini.

#include "app/AppMessages.h"
#include "core/Encrypt.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "sources/NimboDiskOrder.h"
#include "support/RavixdServer.h"
#include "support/TempDir.h"
#include "upload/GetServerThread.h"
#include "upload/LoginThread.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pulls queued messages without blocking until TryTake comes back empty, keeping their order, so
// the tests can check each message by its position; it also empties the queue so later calls start
// clean.
std::vector<TAppMessage> Drain(TAppMessages& messages) {
    std::vector<TAppMessage> all;
    while (auto message = messages.TryTake()) {
        all.push_back(std::move(*message));
    }
    return all;
}

// Reads the whole file in binary mode, with no newline translation, so a search for the plain
// password sees the exact bytes on disk.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stands in for the desktop's Secret Service, which needs a session bus.
class TMemorySecretStore final : public TSecretStore {
public:
    // Returns the secret kept under the ref's combined key, or nullopt when none was stored.
    std::optional<std::string> Lookup(const TSecretRef& ref) override {
        const auto it = kept_.find(Key(ref));
        return it == kept_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Always reports success and overwrites any earlier secret kept for the same ref.
    bool Store(const TSecretRef& ref, std::string_view secret) override {
        kept_[Key(ref)] = std::string(secret);
        return true;
    }
    // Reports success even when nothing was kept under the ref.
    bool Remove(const TSecretRef& ref) override {
        kept_.erase(Key(ref));
        return true;
    }
    [[nodiscard]] std::size_t Count() const { return kept_.size(); }

private:
    // Joins file, section and key with "|", so two refs that differ only in section or key get
    // separate entries.
    static std::string Key(const TSecretRef& ref) {
        return ref.File.string() + "|" + ref.Section + "|" + ref.Key;
    }
    std::map<std::string, std::string> kept_;
};

// Each test gets its own temporary directory, with the accounts file path inside it not yet
// created.
class AccountsFileTest : public testing::Test {
protected:
    TTempDir dir_;
    fs::path file_ = dir_ / kAccountsFileName;
};

TEST_F(AccountsFileTest, WithoutADesktopStoreThePasswordIsScrambledInAFileOnlyItsOwnerReads) {
    // A password store with a null desktop store has to fall back to the file: the test checks
    // that the plain text is absent, that Pass holds ScrambleText of it, and that LastAccount
    // still gives back the plain password.
    TAccountsFile accounts(file_, std::make_shared<TPasswordStore>(nullptr));
    ASSERT_TRUE(accounts.Save("bob", "hunter2", true, true));

    const std::string text = FileText(file_);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(TIniFile(file_).ReadString("bob", "Pass", ""), ScrambleText("hunter2"));
    const fs::perms perms = fs::status(file_).permissions();
    // Masking with the group and others bits leaves none only when the file is readable and
    // writable by its owner alone.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    std::string name;
    std::string password;
    EXPECT_TRUE(accounts.LastAccount(name, password));
    EXPECT_EQ(name, "bob");
    EXPECT_EQ(password, "hunter2");
}

TEST_F(AccountsFileTest, WithADesktopStoreTheFileKeepsAnEmptyPass) {
    auto desktop = std::make_unique<TMemorySecretStore>();
    // The reference is taken before the unique_ptr is moved into the password store, which then
    // owns the object; the test keeps inspecting it through this reference.
    TMemorySecretStore& kept = *desktop;
    TAccountsFile accounts(file_, std::make_shared<TPasswordStore>(std::move(desktop)));
    ASSERT_TRUE(accounts.Save("bob", "hunter2", true, false));

    const TIniFile ini(file_);
    // ValueExists tells an empty Pass apart from a missing one, and the "?" default below would
    // show a missing key.
    EXPECT_TRUE(ini.ValueExists("bob", "Pass"));
    EXPECT_EQ(ini.ReadString("bob", "Pass", "?"), "");
    EXPECT_EQ(kept.Count(), 1U);
    ASSERT_TRUE(accounts.Find("bob").has_value());
    EXPECT_EQ(accounts.Find("bob")->Password, "hunter2");

    // Not remembered any more: the desktop store forgets it too.
    ASSERT_TRUE(accounts.Save("bob", "hunter2", false, false));
    // Saving with the third argument false removed the secret from the desktop store, so Find then
    // reports an empty password.
    EXPECT_EQ(kept.Count(), 0U);
    EXPECT_EQ(accounts.Find("bob")->Password, "");
}

TEST_F(AccountsFileTest, NotRememberedKeepsTheFlagsAndAnEmptyPass) {
    TAccountsFile accounts(file_, nullptr);
    ASSERT_TRUE(accounts.Save("carol", "pw", true, true));
    // The third Save argument is the remember flag and the fourth the auto-login flag, as the
    // Remember "0" and AutoLogin "1" read back below show.
    ASSERT_TRUE(accounts.Save("carol", "pw", false, true));

    const TIniFile ini(file_);
    EXPECT_EQ(ini.ReadString("carol", "Pass", "?"), "");
    EXPECT_EQ(ini.ReadString("carol", "Remember", "?"), "0");
    EXPECT_EQ(ini.ReadString("carol", "AutoLogin", "?"), "1");
    std::string name;
    std::string password;
    // LastAccount returns false for an account that is not remembered, yet still fills in the name
    // and leaves the password empty.
    EXPECT_FALSE(accounts.LastAccount(name, password));
    EXPECT_EQ(name, "carol");
    EXPECT_EQ(password, "");
}

TEST_F(AccountsFileTest, TheAccountSavedLastIsTheLastSection) {
    TAccountsFile accounts(file_, nullptr);
    std::string name;
    std::string password;
    EXPECT_FALSE(accounts.LastAccount(name, password));
    EXPECT_EQ(name, "");

    ASSERT_TRUE(accounts.Save("first", "1", true, true));
    ASSERT_TRUE(accounts.Save("second", "2", true, false));
    // Saving "first" again moves its section behind "second", so Names follows the save order and
    // LastAccount picks "first" with its new password "1b".
    ASSERT_TRUE(accounts.Save("first", "1b", true, true));
    EXPECT_EQ(accounts.Names(), (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(accounts.LastAccount(name, password));
    EXPECT_EQ(name, "first");
    EXPECT_EQ(password, "1b");
    // An empty account name is rejected.
    EXPECT_FALSE(accounts.Save("", "x", true, true));
}

// Going by the case names: a server is matched when the start of its description appears in the
// caption. When nothing matches, the second server is picked, or the only one. An empty list gives
// -1.
TEST(RecommendServer, PicksByTheNetworkOperatorInTheCaption) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Servers;
        std::string Caption;
        int Expected;
    };
    const std::vector<TCase> cases{
        {"the operator named in the caption", {"电信一区", "联通一区", "移动一区"}, "网络：联通 ADSL", 1},
        {"the first match in list order wins", {"电信甲", "联通", "电信乙"}, "电信宽带", 0},
        {"only the first two characters count", {"电信一区", "联通二区"}, "电信二区", 0},
        {"no match: the second server", {"电信", "联通", "移动"}, "unknown", 1},
        {"no caption: the second server", {"电信", "联通"}, "", 1},
        {"one server without a match", {"backup"}, "电信", 0},
        {"ASCII descriptions match by four letters", {"east-1", "west-2"}, "west network", 1},
        {"no server", {}, "电信", -1},
    };
    for (const TCase& c : cases) {
        // Each case's name is streamed into the failure, so a broken case can be told apart in the
        // loop.
        EXPECT_EQ(RecommendServer(c.Servers, c.Caption), c.Expected) << c.Name;
    }
}

// A real ravixd with two accounts: alice has every account fact, while noscore lacks the score,
// user name and FTP login that make a log-in NoAccount. The two upload servers are only named by
// the service; no FTP server is started here.
class UploadLoginTest : public testing::Test {
protected:
    void SetUp() override {
        TRavixdAccount alice;
        alice.Account = "alice@example.test";
        alice.Password = "open sesame";
        alice.UserId = 1001;
        alice.UserName = "Alice";
        alice.Email = "alice@example.test";
        alice.Score = "42";
        alice.FtpUserName = "ftp-alice";
        alice.FtpPassword = "ftp-secret";
        // 2'147'483'648 is one more than the largest 32-bit signed value, so the check of
        // SizeLimit below fails if the limit is narrowed anywhere on the way.
        alice.UploadSizeLimit = 2'147'483'648;
        config_.Accounts.push_back(alice);
        TRavixdAccount noScore;
        noScore.Account = "noscore";
        noScore.Password = "pw";
        noScore.UserId = 1004;
        noScore.Email = "n@example.test";
        config_.Accounts.push_back(noScore);
        config_.UploadServers = {{"电信上传", "127.0.0.1", 2121}, {"联通上传", "127.0.0.2", 2122}};
        service_ = std::make_unique<TRavixdServer>(config_);
        // ASSERT in SetUp stops the test when ravixd cannot start.
        ASSERT_TRUE(service_->Start());
        api_.SetBaseUrl(service_->WebUrl());
    }

    // Runs a log-in thread with no completion callback and waits up to 60 s for it. It then drains
    // everything posted, so each call sees only its own messages.
    TLoginResult LogIn(const std::string& account, const std::string& password,
                       std::vector<TAppMessage>& posted) {
        TLoginThread thread(api_, account, password, {}, messages_);
        EXPECT_TRUE(thread.WaitFor(60s));
        const TLoginResult result = thread.Result();
        posted = Drain(messages_);
        return result;
    }

    TRavixdConfig config_;
    std::unique_ptr<TRavixdServer> service_;
    TNimboDiskOrder api_;
    TAppMessages messages_;
};

TEST_F(UploadLoginTest, ALogInPostsItsStatesAndTheAccount) {
    std::vector<TAppMessage> posted;
    ASSERT_EQ(LogIn("alice@example.test", "open sesame", posted), TLoginResult::LoggedIn);
    // A successful log-in posts exactly state 2, then WM_LOGGED_IN, then state 3.
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[0].Id, WM_LOGIN_STATE);
    EXPECT_EQ(posted[0].WParam, 2);
    EXPECT_EQ(posted[1].Id, WM_LOGGED_IN);
    EXPECT_EQ(posted[2].Id, WM_LOGIN_STATE);
    EXPECT_EQ(posted[2].WParam, 3);
    EXPECT_TRUE(api_.IsLoggedIn());
    EXPECT_EQ(api_.R_UserInfo().UserId, 1001);
    EXPECT_FALSE(LoginBusy());
}

// Each failure posts three messages, with WM_LOGIN_FAILED in the middle carrying the result value
// and its fixed text. None of them posts state 1 or WM_LOGGED_IN.
TEST_F(UploadLoginTest, FailedLogInsSayWhyAndNeverAskForAnotherLogIn) {
    struct TCase {
        const char* Name;
        std::string Account;
        std::string Password;
        TLoginResult Expected;
        std::string Text;
    };
    const std::vector<TCase> cases{
        {"wrong password", "alice@example.test", "guess", TLoginResult::Refused, kLoginRefusedText},
        {"unknown account", "mallory", "x", TLoginResult::Refused, kLoginRefusedText},
        {"accepted without account facts", "noscore", "pw", TLoginResult::NoAccount, kLoginNoAccountText},
    };
    for (const TCase& c : cases) {
        std::vector<TAppMessage> posted;
        EXPECT_EQ(LogIn(c.Account, c.Password, posted), c.Expected) << c.Name;
        ASSERT_EQ(posted.size(), 3U) << c.Name;
        EXPECT_EQ(posted[1].Id, WM_LOGIN_FAILED) << c.Name;
        EXPECT_EQ(posted[1].WParam, static_cast<std::int64_t>(c.Expected)) << c.Name;
        EXPECT_EQ(posted[1].Text, c.Text) << c.Name;
        for (const TAppMessage& m : posted) {
            EXPECT_FALSE(m.Id == WM_LOGIN_STATE && m.WParam == 1) << c.Name;
            EXPECT_NE(m.Id, WM_LOGGED_IN) << c.Name;
        }
    }
    EXPECT_FALSE(api_.IsLoggedIn());

    // Once ravixd is stopped, the same correct credentials can no longer reach it, which gives
    // ConnectFailed instead of Refused.
    service_->Stop();
    std::vector<TAppMessage> posted;
    EXPECT_EQ(LogIn("alice@example.test", "open sesame", posted), TLoginResult::ConnectFailed);
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[1].Text, kLoginConnectFailedText);
}

TEST_F(UploadLoginTest, AfterALogInTheUploadServersArriveWithTheRecommendedOne) {
    std::unique_ptr<TGetServerThread> servers;
    // The callback runs when the log-in ends and starts the server thread only on LoggedIn. The
    // caption "联通 ADSL" makes the second server, "联通上传", the recommended one.
    TLoginThread login(
        api_, "alice@example.test", "open sesame",
        [&](TLoginThread&, TLoginResult result) {
            if (result == TLoginResult::LoggedIn) {
                servers = std::make_unique<TGetServerThread>(api_, "联通 ADSL", nullptr, messages_);
            }
        },
        messages_);
    ASSERT_TRUE(login.WaitFor(60s));
    // The callback has run by the time WaitFor returns, so a null pointer here means the log-in
    // did not succeed.
    ASSERT_NE(servers, nullptr);
    ASSERT_TRUE(servers->WaitFor(60s));

    const TUploadServerList list = servers->Servers();
    ASSERT_EQ(list.Result, TFtpConfigResult::Filled);
    EXPECT_EQ(list.Config.Addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(list.Config.Ports, (std::vector<std::int32_t>{2121, 2122}));
    EXPECT_EQ(list.Config.UserName, "ftp-alice");
    EXPECT_EQ(list.Config.Password, "ftp-secret");
    EXPECT_EQ(list.SizeLimit, 2'147'483'648);
    EXPECT_EQ(list.Recommended, 1);
    // Only the recommended server's label gets the "(推荐)" suffix.
    EXPECT_EQ(list.Labels, (std::vector<std::string>{"电信上传", "联通上传(推荐)"}));

    bool sawServers = false;
    for (const TAppMessage& m : Drain(messages_)) {
        if (m.Id == WM_UPLOAD_SERVERS) {
            sawServers = true;
            EXPECT_EQ(m.WParam, static_cast<std::int64_t>(TFtpConfigResult::Filled));
            // LParam carries the recommended index.
            EXPECT_EQ(m.LParam, 1);
        }
    }
    EXPECT_TRUE(sawServers);
}

TEST_F(UploadLoginTest, WithoutALogInTheServiceRefusesTheServersWithItsReason) {
    // Without a log-in and with an empty caption, the service's own refusal text comes back,
    // nothing is recommended, and exactly one WM_UPLOAD_SERVERS is posted.
    TGetServerThread servers(api_, "", nullptr, messages_);
    ASSERT_TRUE(servers.WaitFor(60s));
    const TUploadServerList list = servers.Servers();
    EXPECT_EQ(list.Result, TFtpConfigResult::Refused);
    EXPECT_EQ(list.Message, "user not login");
    EXPECT_EQ(list.Recommended, -1);
    const std::vector<TAppMessage> posted = Drain(messages_);
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].Id, WM_UPLOAD_SERVERS);
    EXPECT_EQ(posted[0].WParam, static_cast<std::int64_t>(TFtpConfigResult::Refused));
    EXPECT_EQ(posted[0].Text, "user not login");
}

} // namespace
} // namespace ravix::test
