/*
 * Keeps saved log-in accounts and runs one log-in per TLoginThread. TAccountsFile stores each
 * account as an ini section, with the password handed to a secret store. TLoginThread counts
 * itself in a process-wide counter read by LoginBusy, then calls Login and, on success,
 * ReadUserInfo. It wipes the password and posts the outcome as messages. The callback runs before
 * the final WM_LOGIN_STATE 3, and done_ is set last.
 */
#include "upload/LoginThread.h"

#include "sources/NimboDiskOrder.h"

#include <utility>

namespace ravix {
namespace {

constexpr std::string_view kPassKey = "Pass";
constexpr std::string_view kRememberKey = "Remember";
constexpr std::string_view kAutoLoginKey = "AutoLogin";

// Incremented in the TLoginThread constructor and decremented near the end of Execute, so it
// counts log-ins whose result has not yet been fully posted.
std::atomic<int> gRunningLogins{0};

} // namespace

TAccountsFile::TAccountsFile(std::filesystem::path file, std::shared_ptr<TSecretStore> secrets)
    : ini_(std::move(file)), secrets_(std::move(secrets)) {
    if (!secrets_) {
        secrets_ = std::make_shared<TFileSecretStore>();
    }
}

TSecretRef TAccountsFile::PasswordRef(const std::string& name) const {
    return TSecretRef{ini_.FileName(), name, std::string(kPassKey)};
}

std::vector<std::string> TAccountsFile::Names() const {
    return ini_.ReadSections();
}

std::optional<TSavedAccount> TAccountsFile::Find(const std::string& name) const {
    if (name.empty() || !ini_.SectionExists(name)) {
        return std::nullopt;
    }
    TSavedAccount account;
    account.Name = name;
    account.Remember = ini_.ReadBool(name, kRememberKey, false);
    account.AutoLogin = ini_.ReadBool(name, kAutoLoginKey, false);
    // A missing secret gives an empty password rather than no account.
    account.Password = secrets_->Lookup(PasswordRef(name)).value_or(std::string());
    return account;
}

bool TAccountsFile::LastAccount(std::string& name, std::string& password) const {
    const std::vector<std::string> names = Names();
    name.clear();
    password.clear();
    if (names.empty()) {
        return false;
    }
    // Save rewrites a section at the end of the file, so the account saved most recently is the
    // one taken here.
    const std::optional<TSavedAccount> account = Find(names.back());
    if (!account) {
        return false;
    }
    name = account->Name;
    password = account->Password;
    // Name and password are filled in even when this returns false, for example when AutoLogin is
    // off.
    return account->Remember && account->AutoLogin;
}

bool TAccountsFile::Save(const std::string& name, const std::string& password, bool remember,
                         bool autoLogin) {
    if (name.empty()) {
        return false;
    }
    // Written anew at the end of the file, so that it is the last account.
    bool ok = ini_.EraseSection(name);
    // Each write runs only if the ones before succeeded; the Pass key is always written empty here
    // because the password itself goes to the secret store.
    ok = ok && ini_.WriteString(name, kPassKey, "");
    ok = ok && ini_.WriteBool(name, kRememberKey, remember);
    ok = ok && ini_.WriteBool(name, kAutoLoginKey, autoLogin);
    if (!ok) {
        return false;
    }
    if (remember) {
        return secrets_->Store(PasswordRef(name), password);
    }
    // A password remembered before must not stay in a desktop store.
    return secrets_->Remove(PasswordRef(name));
}

bool LoginBusy() {
    return gRunningLogins.load() > 0;
}

TLoginThread::TLoginThread(TNimboDiskOrder& api, std::string account, std::string password, TDoneEvent onDone,
                           TAppMessages& messages)
    : api_(api), account_(std::move(account)), password_(std::move(password)), onDone_(std::move(onDone)),
      messages_(messages) {
    // The count and WM_LOGIN_STATE 2 both happen before the thread exists. LoginBusy is therefore
    // already true when the constructor returns, and state 2 arrives before any result message.
    ++gRunningLogins;
    messages_.Post(WM_LOGIN_STATE, 2, 0);
    thread_ = std::jthread([this] { Execute(); });
}

TLoginThread::~TLoginThread() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool TLoginThread::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(doneMutex_);
    return doneCv_.wait_for(lock, timeout, [this] { return done_; });
}

std::string TLoginThread::UserId() const {
    const std::lock_guard lock(doneMutex_);
    return userId_;
}

void TLoginThread::Execute() {
    // Refused is the default: a non-empty answer that IsLoginSuccess rejects keeps it.
    TLoginResult result = TLoginResult::Refused;
    try {
        const std::string answer = api_.Login(account_, password_, stop_);
        if (answer.empty()) {
            result = TLoginResult::ConnectFailed;
        } else if (IsLoginSuccess(answer)) {
            std::string userId = api_.ReadUserInfo(stop_);
            // A successful log-in with no readable user id is reported as NoAccount, not LoggedIn.
            result = userId.empty() ? TLoginResult::NoAccount : TLoginResult::LoggedIn;
            const std::lock_guard lock(doneMutex_);
            userId_ = std::move(userId);
        }
    } catch (const std::exception&) {
        result = TLoginResult::ConnectFailed;
    }
    // The password is not needed any longer.
    password_.assign(password_.size(), '\0');
    password_.clear();
    // Result() is set before any message is posted, so a receiver that asks the thread sees the
    // final value.
    result_ = result;
    switch (result) {
    case TLoginResult::LoggedIn:
        messages_.Post(WM_LOGGED_IN, 0, 0);
        break;
    case TLoginResult::ConnectFailed:
        messages_.Post(WM_LOGIN_FAILED, static_cast<std::int64_t>(result), 0, kLoginConnectFailedText);
        break;
    case TLoginResult::NoAccount:
        // Not WM_LOGIN_STATE 1: that starts another log-in with the saved
        // account, which would ask the service again and again.
        messages_.Post(WM_LOGIN_FAILED, static_cast<std::int64_t>(result), 0, kLoginNoAccountText);
        break;
    default:
        messages_.Post(WM_LOGIN_FAILED, static_cast<std::int64_t>(result), 0, kLoginRefusedText);
        break;
    }
    if (onDone_) {
        try {
            onDone_(*this, result);
        } catch (...) {
            // A failing consumer must not keep the log-in busy.
        }
    }
    messages_.Post(WM_LOGIN_STATE, 3, 0);
    // The count drops only after state 3 is posted, so LoginBusy stays true while the end is being
    // reported.
    --gRunningLogins;
    {
        const std::lock_guard lock(doneMutex_);
        // done_ is set last, so a true WaitFor means the callback and every message are finished.
        done_ = true;
    }
    doneCv_.notify_all();
}

} // namespace ravix
