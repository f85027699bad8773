#pragma once

// Where the program keeps passwords (proxy passwords, later account and upload
// passwords).
//
// Every password has a home in an INI file: a key in a section (Proxy.ini,
// section = proxy name, key `Password`). Without a desktop secret store that key
// holds the password scrambled with ScrambleText, as it always has, and the file
// is made readable by the user alone (mode 0600) before the password is written
// into it. With the desktop's Secret Service (reached through libsecret) the
// password lives there, under the file's absolute path, the section and the
// key, and the INI key stays in place but empty.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ravix {

// The INI key a password belongs to.
struct TSecretRef {
    std::filesystem::path File;
    std::string Section;
    std::string Key;
};

class TSecretStore {
public:
    TSecretStore() = default;
    TSecretStore(const TSecretStore&) = delete;
    TSecretStore& operator=(const TSecretStore&) = delete;
    virtual ~TSecretStore() = default;

    // The password kept for `ref`; nothing when none is kept or the store did not answer.
    [[nodiscard]] virtual std::optional<std::string> Lookup(const TSecretRef& ref) = 0;
    // False when the password could not be kept.
    virtual bool Store(const TSecretRef& ref, std::string_view secret) = 0;
    // Forgets the password; nothing to forget is success.
    virtual bool Remove(const TSecretRef& ref) = 0;
};

// The password scrambled in its INI key. Store makes the file 0600 before the
// password reaches it; Lookup makes a file that holds a password and is open
// to others 0600 as well. An empty or missing key holds no password.
class TFileSecretStore final : public TSecretStore {
public:
    [[nodiscard]] std::optional<std::string> Lookup(const TSecretRef& ref) override;
    bool Store(const TSecretRef& ref, std::string_view secret) override;
    // Empties the key (it stays, so the file keeps its layout).
    bool Remove(const TSecretRef& ref) override;
};

// The desktop's Secret Service. Every call gives up after the timeout, so a
// store that waits for an unlock prompt or a bus that stopped answering holds
// no caller for long.
class TLibSecretStore final : public TSecretStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // A store when $DBUS_SESSION_BUS_ADDRESS names a session bus that answers
    // within `timeout` and a Secret Service runs on it or can be started by it;
    // otherwise (and in builds without libsecret) null.
    static std::unique_ptr<TLibSecretStore> Connect(std::chrono::milliseconds timeout = kDefaultTimeout);

    ~TLibSecretStore() override;

    [[nodiscard]] std::optional<std::string> Lookup(const TSecretRef& ref) override;
    bool Store(const TSecretRef& ref, std::string_view secret) override;
    bool Remove(const TSecretRef& ref) override;

private:
    struct TState;
    explicit TLibSecretStore(std::unique_ptr<TState> state);
    std::unique_ptr<TState> state_;
};

// What the program uses: the desktop store when there is one, the file otherwise.
// A non-empty INI key always wins on Lookup, since only the file fallback writes
// it: a password kept while no desktop store was reachable stays readable.
// Store tries the desktop store first and empties the INI key on success; when
// the desktop store fails (locked, gone, timed out) the password goes to the file.
class TPasswordStore final : public TSecretStore {
public:
    // `desktop` may be null: the file alone.
    explicit TPasswordStore(std::unique_ptr<TSecretStore> desktop);

    [[nodiscard]] bool HasDesktopStore() const noexcept { return desktop_ != nullptr; }

    [[nodiscard]] std::optional<std::string> Lookup(const TSecretRef& ref) override;
    bool Store(const TSecretRef& ref, std::string_view secret) override;
    bool Remove(const TSecretRef& ref) override;

private:
    std::unique_ptr<TSecretStore> desktop_;
    TFileSecretStore file_;
};

// The process-wide password store; the session bus is probed at the first call.
std::shared_ptr<TSecretStore> DefaultSecretStore();

} // namespace ravix
