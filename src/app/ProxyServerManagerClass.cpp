/*
 * Answers which proxy each connection kind uses by reading Proxy.ini's ProxySet selection and the
 * named-proxy sections at every call. It also keeps each named proxy's password in a secret store.
 * GetProxy chooses by Option: 0 goes direct, 1 uses the system proxy for the kind, and any other
 * value uses the proxy named under that kind's key. All password methods build their key with
 * PasswordRef, so GetProxy reads what StoreProxyPassword wrote.
 */
#include "app/ProxyServerManagerClass.h"

#include "platform/SystemProxy.h"

#include <utility>

namespace ravix {
namespace {

constexpr std::string_view kOption = "Option";

// Kinds outside 0 to 2 get an empty key, which GetProxy treats as a direct connection.
std::string_view ConnectionKey(std::uint8_t kind) {
    switch (kind) {
    case 0:
        return "RavixServerConn";
    case 1:
        return "FtpConn";
    case 2:
        return "HttpConn";
    default:
        return {};
    }
}

// Drops leading and trailing bytes at or below a space, control characters included. UTF-8 bytes
// are above 0x7F and stay, so " bob\t" becomes "bob".
std::string TrimBlanks(std::string_view s) {
    std::size_t first = 0;
    std::size_t last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ') {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ') {
        --last;
    }
    return std::string(s.substr(first, last - first));
}

} // namespace

TProxyServerManager::TProxyServerManager(std::filesystem::path listFile, std::filesystem::path selectionFile,
                                         std::shared_ptr<TSecretStore> secrets)
    : list_(std::move(listFile)), selection_(std::move(selectionFile)), secrets_(std::move(secrets)) {
    // Because of this fallback, secrets_ is never null in the methods below.
    if (!secrets_) {
        secrets_ = std::make_shared<TFileSecretStore>();
    }
}

bool TProxyServerManager::GetProxy(std::uint8_t kind, std::string& host, int& port, std::string& userName,
                                   std::string& password) const {
    // A file without Option reads as 0, which means a direct connection.
    const std::int32_t option = selection_.ReadInteger(kProxySetSection, kOption, 0);
    if (option == 0) {
        return false;
    }
    if (option == 1) {
        const auto entry = SystemProxyForKind(kind);
        // When the system names no proxy for this kind, the connection goes direct.
        if (!entry) {
            return false;
        }
        host = entry->Host;
        port = entry->Port;
        userName = entry->UserName;
        password = entry->Password;
        return true;
    }
    const std::string_view key = ConnectionKey(kind);
    const std::string name =
        key.empty() ? std::string() : selection_.ReadString(kProxySetSection, key, kDirectConnection);
    // An empty name, the direct-connection name, or a name with no section in the list file all
    // return false and leave the outputs untouched.
    if (name == kDirectConnection || !list_.SectionExists(name)) {
        return false;
    }
    // Missing keys read as an empty host and port 0. A password the store does not hold reads as
    // empty.
    host = list_.ReadString(name, "ProxyIP", "");
    port = list_.ReadInteger(name, "ProxyPort", 0);
    userName = TrimBlanks(list_.ReadString(name, "UserName", ""));
    password = secrets_->Lookup(PasswordRef(name)).value_or(std::string());
    return true;
}

bool TProxyServerManager::StoreProxyPassword(std::string_view name, std::string_view password) {
    return secrets_->Store(PasswordRef(name), password);
}

std::string TProxyServerManager::ProxyPassword(std::string_view name) const {
    return secrets_->Lookup(PasswordRef(name)).value_or(std::string());
}

bool TProxyServerManager::RemoveProxyPassword(std::string_view name) {
    return secrets_->Remove(PasswordRef(name));
}

TSecretRef TProxyServerManager::PasswordRef(std::string_view name) const {
    return TSecretRef{list_.FileName(), std::string(name), "Password"};
}

} // namespace ravix
