#pragma once

// Log-in to the cloud service's web API without windows: the saved accounts
// (Accounts.ini) and the log-in thread. What the log-in dialog showed in
// boxes reaches the data module as messages (WM_LOGIN_STATE, WM_LOGGED_IN,
// WM_LOGIN_FAILED with the text the box showed).
//
// Accounts.ini holds one section per account with the keys Pass, Remember and
// AutoLogin; the last section is the account of an automatic log-in. A
// remembered password lives in the secret store under (Accounts.ini, account,
// "Pass"): with a desktop store the key stays empty, without one it holds the
// scrambled form in a file only its owner may read.

#include "app/AppMessages.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ravix {

class TNimboDiskOrder;

inline constexpr const char* kAccountsFileName = "Accounts.ini";

// The boxes of the log-in, as texts of WM_LOGIN_FAILED.
inline constexpr const char* kLoginConnectFailedText = "连接登陆服务器失败。";
inline constexpr const char* kLoginRefusedText = "您输入的帐号或密码不正确，再次输入请按确定。";
// The service accepted the log-in but gave no account.
inline constexpr const char* kLoginNoAccountText = "the service gave no account facts after the log-in";

// WParam of WM_LOGIN_FAILED.
enum class TLoginResult : std::uint8_t {
    Running = 0,
    LoggedIn = 1,
    ConnectFailed = 2, // no answer from the web API
    Refused = 3,       // wrong account or password, or any other refusal
    NoAccount = 4,     // accepted, but the account could not be read
};

struct TSavedAccount {
    std::string Name{};
    // Empty when the password is not remembered.
    std::string Password{};
    bool Remember = false;
    bool AutoLogin = false;
};

class TAccountsFile {
public:
    // `secrets` null: the scrambled form in the file.
    TAccountsFile(std::filesystem::path file, std::shared_ptr<TSecretStore> secrets);

    [[nodiscard]] const std::filesystem::path& FileName() const { return ini_.FileName(); }
    // Account names in file order.
    [[nodiscard]] std::vector<std::string> Names() const;
    [[nodiscard]] std::optional<TSavedAccount> Find(const std::string& name) const;
    // The last account: its name and password; true when it may log in by itself
    // (Remember and AutoLogin both set). Name empty when there is none.
    bool LastAccount(std::string& name, std::string& password) const;
    // What the log-in dialog's commit does: the account's section is written
    // anew (and becomes the last one), the password kept only with `remember`.
    // An empty name writes nothing. False when the file could not be written.
    bool Save(const std::string& name, const std::string& password, bool remember, bool autoLogin);

private:
    [[nodiscard]] TSecretRef PasswordRef(const std::string& name) const;

    TIniFile ini_;
    std::shared_ptr<TSecretStore> secrets_;
};

// A log-in in progress (a log-in thread or the desktop's dialog).
[[nodiscard]] bool LoginBusy();

// Runs Login on the web API and reads the account; the results are posted to
// `messages`: WM_LOGIN_STATE 2 at the start and 3 at the end, WM_LOGGED_IN on
// success, WM_LOGIN_FAILED (WParam the TLoginResult, Text the box's text)
// otherwise. The thread starts at construction; the destructor stops a call
// still running and waits for the thread.
class TLoginThread {
public:
    // Called on the thread once the result is known (before WM_LOGIN_STATE 3);
    // the desktop starts the upload-server thread from it after a success.
    using TDoneEvent = std::function<void(TLoginThread&, TLoginResult)>;

    TLoginThread(TNimboDiskOrder& api, std::string account, std::string password, TDoneEvent onDone = {},
                 TAppMessages& messages = AppMessages());
    ~TLoginThread();
    TLoginThread(const TLoginThread&) = delete;
    TLoginThread& operator=(const TLoginThread&) = delete;

    // True once the result is known.
    bool WaitFor(std::chrono::milliseconds timeout);
    [[nodiscard]] TLoginResult Result() const { return result_.load(); }
    [[nodiscard]] const std::string& Account() const { return account_; }
    // The user id in decimal after a success.
    [[nodiscard]] std::string UserId() const;

private:
    void Execute();

    TNimboDiskOrder& api_;
    std::atomic<bool> stop_{false}; // ends the web-API call in flight
    std::string account_;
    std::string password_;
    TDoneEvent onDone_;
    TAppMessages& messages_;
    std::atomic<TLoginResult> result_{TLoginResult::Running};
    mutable std::mutex doneMutex_; // guards userId_ and done_
    std::condition_variable doneCv_;
    bool done_ = false;
    std::string userId_;
    std::jthread thread_;
};

} // namespace ravix
