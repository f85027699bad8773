/*
 * Checks an update package against a detached signature with OpenSSL and a PEM public key. It also
 * turns each check result into the text the user is shown, looks up a .deb installer on PATH, and
 * quotes a path for a shell parameter text. VerifyDetachedSignature reads the key before it looks
 * at the signature or opens the package, so key problems are reported first. Ed25519 and Ed448
 * keys verify the whole package, read into memory, in one call. Other keys stream the file through
 * SHA-256 in 64 KiB chunks. The owning deleters below free the OpenSSL and stdio handles on every
 * return path.
 */
#include "ui/UpdatePackage.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace ravix::ui {

namespace {

// Deleters for std::unique_ptr, so each early return in VerifyDetachedSignature releases what it
// holds.
struct TPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TFileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Gives null when the file cannot be opened or holds no PEM public key. The FILE is closed when
// `file` leaves scope, after PEM_read_PUBKEY has read it.
std::unique_ptr<EVP_PKEY, TPkeyFree> ReadPublicKey(const std::filesystem::path& pem) {
    std::unique_ptr<std::FILE, TFileClose> file(std::fopen(pem.c_str(), "rb"));
    if (!file) {
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, TPkeyFree>(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
}

} // namespace

TSignatureCheck VerifyDetachedSignature(const std::filesystem::path& package, std::string_view signature,
                                        const std::filesystem::path& publicKeyPem) {
    // The order of checks fixes which result wins: with no key named and an empty signature the
    // answer is NoKey, and an unreadable key gives BadKey before the signature is looked at.
    if (publicKeyPem.empty()) {
        return TSignatureCheck::NoKey;
    }
    const auto key = ReadPublicKey(publicKeyPem);
    if (!key) {
        return TSignatureCheck::BadKey;
    }
    if (signature.empty()) {
        return TSignatureCheck::NoSignature;
    }
    std::ifstream in(package, std::ios::binary);
    if (!in) {
        return TSignatureCheck::Unreadable;
    }
    // EVP_MD_CTX_new may give null. Each branch checks it before use: the one-shot branch reports
    // Unreadable, the digest branch BadKey.
    const std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    // Ed25519 and Ed448 sign the whole message at once; every other key signs its SHA-256.
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) {
        // One-shot verification takes the complete message, so the whole package is held in
        // memory.
        const std::vector<char> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad() || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
            return TSignatureCheck::Unreadable;
        }
        return EVP_DigestVerify(ctx.get(), sig, signature.size(),
                                reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1
                   ? TSignatureCheck::Valid
                   : TSignatureCheck::BadSignature;
    }
    // A key that cannot verify SHA-256 digests fails here and is reported as BadKey.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return TSignatureCheck::BadKey;
    }
    std::array<char, 1 << 16> chunk{};
    // A short last read sets eof and fail, yet gcount still counts its bytes, so the tail is
    // hashed before the loop ends. For example, a 70,000-byte file gives chunks of 65,536 and
    // 4,464 bytes.
    while (in) {
        in.read(chunk.data(), chunk.size());
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestVerifyUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got)) != 1) {
            return TSignatureCheck::Unreadable;
        }
    }
    // Reaching end of file alone ends the loop normally; only badbit counts as a read failure.
    if (in.bad()) {
        return TSignatureCheck::Unreadable;
    }
    return EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) == 1 ? TSignatureCheck::Valid
                                                                        : TSignatureCheck::BadSignature;
}

std::string UpdateRefusedText(TSignatureCheck check) {
    const std::string head = "更新安装包没有运行：";
    switch (check) {
    case TSignatureCheck::Valid:
        return {};
    case TSignatureCheck::NoKey:
        return head + "设置中没有指定用于验证更新的公钥。";
    case TSignatureCheck::BadKey:
        return head + "设置中指定的更新公钥无法读取。";
    case TSignatureCheck::NoSignature:
        return head + "无法取得安装包的签名。";
    case TSignatureCheck::BadSignature:
        return head + "安装包的签名不正确，它可能已被篡改。";
    case TSignatureCheck::Unreadable:
        return head + "无法读取安装包。";
    }
    return head;
}

std::string UpdateVersionRefusedText(TUpdateVersionCheck check, std::string_view found,
                                     std::string_view running) {
    const std::string head = "更新安装包没有运行：";
    switch (check) {
    case TUpdateVersionCheck::Newer:
        return {};
    case TUpdateVersionCheck::NotNewer:
        return head + "安装包的版本 " + std::string(found) + " 不比正在运行的版本 " + std::string(running) +
               " 新。";
    case TUpdateVersionCheck::Unreadable:
        return head + "无法读取安装包的版本。";
    }
    return head;
}

// Each installer name is tried in every PATH folder before the next name, so gdebi-gtk in a late
// folder wins over qapt-deb-installer in an early one. Empty and relative PATH entries are
// skipped, and the error_code overload keeps a bad folder from throwing.
std::optional<std::filesystem::path> FindDebInstaller() {
    static constexpr std::array<const char*, 3> kInstallers = {"gdebi-gtk", "qapt-deb-installer",
                                                               "deepin-deb-installer"};
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    for (const char* name : kInstallers) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            // With no colon left, rest becomes empty and the scan ends after this folder. "a::b"
            // yields an empty folder between the colons, which is skipped.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (folder.empty() || folder.front() != '/') {
                continue;
            }
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::string QuoteShellArgument(std::string_view path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace ravix::ui
