#pragma once

// The proxy choice every network component asks before it connects.
//
// Proxy.ini, section ProxySet: `Option` (0 no proxy, 1 the system proxy, any
// other value the named proxies), and for each connection kind the name of the
// proxy to use: `RavixServerConn` (kind 0, the program's own UDP connection),
// `FtpConn` (1), `HttpConn` (2), "直接连接" meaning a direct connection. Every
// other section is a named proxy: ProxyIP, ProxyPort, ProxyType (0 SOCKS5,
// 1 HTTP), UserName and the password (see TSecretStore: scrambled in
// `Password`, or in the desktop's secret store with `Password` left empty).
//
// The files are read at every call, so a change made by the options dialog
// applies to the next connection. GetProxy may be called from any thread.

#include "platform/IniFile.h"
#include "platform/SecretStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ravix {

class TProxyServerManager {
public:
    static constexpr std::string_view kFileName = "Proxy.ini";
    static constexpr std::string_view kProxySetSection = "ProxySet";
    static constexpr std::string_view kDirectConnection = "直接连接";

    // `listFile` holds the named proxies, `selectionFile` the ProxySet section
    // (the program passes Proxy.ini for both). Passwords are looked up in
    // `secrets`; without one, in the scrambled `Password` key alone.
    TProxyServerManager(std::filesystem::path listFile, std::filesystem::path selectionFile,
                        std::shared_ptr<TSecretStore> secrets = nullptr);

    // The proxy to use for connection kind 0 (UDP), 1 (FTP) or 2 (HTTP); false
    // for a direct connection, when the outputs are left as they were.
    bool GetProxy(std::uint8_t kind, std::string& host, int& port, std::string& userName,
                  std::string& password) const;

    // Keeps the password of the named proxy where the store keeps passwords
    // (the options dialog's add/edit). False when it could not be kept.
    bool StoreProxyPassword(std::string_view name, std::string_view password);
    // The named proxy's password as kept (for the options dialog's edit); empty when none.
    [[nodiscard]] std::string ProxyPassword(std::string_view name) const;
    // Forgets it (the proxy is being deleted).
    bool RemoveProxyPassword(std::string_view name);

private:
    [[nodiscard]] TSecretRef PasswordRef(std::string_view name) const;

    TIniFile list_;
    TIniFile selection_;
    std::shared_ptr<TSecretStore> secrets_;
};

} // namespace ravix
