#pragma once

// Adds, edits and tests one named proxy of Proxy.ini. The password goes to the
// proxy manager's store (the desktop's secret store, or the scrambled form
// where none answers), never into the file in the clear. The test runs on a
// thread of its own; closing the dialog abandons it.

#include <QDialog>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ravix {
class TProxyServerManager;
}

namespace ravix::ui {

inline constexpr int kProxyTypeSocks5 = 0;
inline constexpr int kProxyTypeHttp = 1;

// One named proxy as Proxy.ini keeps it (the password comes from the store).
struct TProxyEntry {
    std::string Name;
    std::string Host;
    int Port = 1080;
    int Type = kProxyTypeSocks5;
    std::string User;
    std::string Password;
};

// Every section of Proxy.ini but ProxySet, in file order, without passwords.
std::vector<TProxyEntry> LoadProxyEntries(const std::filesystem::path& proxyFile);

// What the proxy dialogs ask the user; tests answer them.
struct TProxyDialogEnv {
    std::function<bool(const QString& text, const QString& caption)> AskOkCancel;
    std::function<void(const QString& text, const QString& caption)> ShowMessage;
    // The page an HTTP proxy is tested with: the service's home page.
    std::string HttpTestUrl;
};

// Connects through the proxy: SOCKS5 asks for a UDP relay, HTTP fetches `httpUrl`
// and wants 200. Blocks; `stop` abandons an HTTP fetch at once.
bool RunProxyTest(const TProxyEntry& proxy, const std::string& httpUrl, const std::atomic<bool>& stop);

class TFormAddEditProxy final : public QDialog {
    Q_OBJECT
public:
    // `editing`: the proxy being changed; nothing: a new one.
    TFormAddEditProxy(TProxyServerManager& manager, std::filesystem::path proxyFile,
                      std::optional<TProxyEntry> editing, TProxyDialogEnv env, QWidget* parent = nullptr);
    ~TFormAddEditProxy() override;
    TFormAddEditProxy(const TFormAddEditProxy&) = delete;
    TFormAddEditProxy& operator=(const TFormAddEditProxy&) = delete;

    void Confirm();
    void StartTest();
    [[nodiscard]] bool Testing() const { return testing_; }
    // The proxy as the fields say.
    [[nodiscard]] TProxyEntry Entry() const;

signals:
    void TestDone(bool success);

private:
    void UpdateButtons();
    void StopTest();

    TProxyServerManager& manager_;
    std::filesystem::path proxyFile_;
    std::optional<std::string> editingName_;
    TProxyDialogEnv env_;

    QLineEdit* edtName_ = nullptr;
    QLineEdit* edtServer_ = nullptr;
    QLineEdit* edtPort_ = nullptr;
    QRadioButton* rbSocks5_ = nullptr;
    QRadioButton* rbHttp_ = nullptr;
    QCheckBox* cbAuth_ = nullptr;
    QLineEdit* edtUser_ = nullptr;
    QLineEdit* edtPassword_ = nullptr;
    QPushButton* btnTest_ = nullptr;
    QPushButton* btnOK_ = nullptr;

    std::shared_ptr<std::atomic<bool>> testStop_;
    std::thread testThread_;
    bool testing_ = false;
};

} // namespace ravix::ui
