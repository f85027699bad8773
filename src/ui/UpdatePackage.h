#pragma once

// The program update's package: it runs only after its detached signature
// (the package's URL + ".sig", as `openssl dgst -sha256 -sign` or, for Ed25519
// keys, `openssl pkeyutl -sign -rawin` make it) verifies against the public key
// whose PEM file the settings name (Syscfg.ini, NormalSet, UpdatePublicKey).

#include "platform/PackageVersion.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravix::ui {

inline constexpr std::string_view kUpdatePublicKeyKey = "UpdatePublicKey";
inline constexpr std::string_view kSignatureSuffix = ".sig";

enum class TSignatureCheck {
    Valid,
    NoKey,        // no key named in the settings
    BadKey,       // the key file cannot be read as a public key
    NoSignature,  // the signature could not be fetched or is empty
    BadSignature, // it does not verify
    Unreadable,   // the package cannot be read
};

TSignatureCheck VerifyDetachedSignature(const std::filesystem::path& package, std::string_view signature,
                                        const std::filesystem::path& publicKeyPem);
// What the user is told when the package is refused.
std::string UpdateRefusedText(TSignatureCheck check);
// What the user is told when a signed package is not newer than the running
// program (`found` its version) or tells no version.
std::string UpdateVersionRefusedText(TUpdateVersionCheck check, std::string_view found,
                                     std::string_view running);

// The desktop's package installer for a .deb, looked up on PATH; nothing when none is present.
std::optional<std::filesystem::path> FindDebInstaller();
// `path` as one argument of TShell::RunProgram's parameter text.
std::string QuoteShellArgument(std::string_view path);

} // namespace ravix::ui
