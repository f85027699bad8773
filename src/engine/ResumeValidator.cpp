/*
 * Stores and loads the per-source version records (URL, ETag, Last-Modified) in a ".val" file
 * beside a resume file, as a run of length-prefixed strings. EncodeValidatorSidecar writes a
 * layout mark, then three strings per source. DecodeValidatorSidecar accepts the bytes only when
 * the mark matches and every record is whole. SaveValidatorSidecar and LoadValidatorSidecar wrap
 * the two with the file work.
 */
#include "engine/ResumeValidator.h"

#include "engine/ResumeFile.h"
#include "engine/TempFile.h"
#include "sources/UrlFunc.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace ravix {

namespace {

// The first field names the layout, so that a later one is told apart.
constexpr std::string_view kSidecarMark = "validators-1";
// Anything longer did not come from a server's header.
constexpr std::size_t kMaxSidecarBytes = 1024 * 1024;

} // namespace

std::string ValidatorSidecarNameOf(const std::string& cfgFileName) {
    constexpr std::string_view kCfg = ".cfg";
    if (cfgFileName.size() >= kCfg.size() &&
        cfgFileName.compare(cfgFileName.size() - kCfg.size(), kCfg.size(), kCfg) == 0) {
        // Example: "a.zip.cf.cfg" becomes "a.zip.cf.val"; a name that does not end in ".cfg" just
        // gets ".val" appended.
        return cfgFileName.substr(0, cfgFileName.size() - kCfg.size()) + ".val";
    }
    return cfgFileName + ".val";
}

std::string EncodeValidatorSidecar(const std::vector<TSourceValidator>& validators) {
    std::string out;
    PutNetString(out, kSidecarMark);
    for (const TSourceValidator& v : validators) {
        // The URL's password is stripped before it is written, so the sidecar never holds it.
        PutNetString(out, StripUrlPassword(v.Url));
        PutNetString(out, v.ETag);
        PutNetString(out, v.LastModified);
    }
    return out;
}

bool DecodeValidatorSidecar(std::string_view bytes, std::vector<TSourceValidator>& validators) {
    std::string mark;
    if (!GetNetString(bytes, mark) || mark != kSidecarMark) {
        return false;
    }
    std::vector<TSourceValidator> read;
    while (!bytes.empty()) {
        TSourceValidator v;
        // The count check comes before each record, so at most kMaxKeptValidators records are
        // accepted. A record cut short, or one with an empty URL, rejects the whole sidecar.
        if (read.size() >= kMaxKeptValidators || !GetNetString(bytes, v.Url) ||
            !GetNetString(bytes, v.ETag) || !GetNetString(bytes, v.LastModified) || v.Url.empty()) {
            return false;
        }
        read.push_back(std::move(v));
    }
    // The caller's list is assigned only after every record parsed, so a rejected sidecar leaves
    // it as it was.
    validators = std::move(read);
    return true;
}

bool SaveValidatorSidecar(const std::string& cfgFileName, const std::vector<TSourceValidator>& validators) {
    if (cfgFileName.empty()) {
        return false;
    }
    const std::string path = ValidatorSidecarNameOf(cfgFileName);
    if (validators.empty()) {
        RemoveFile(path);
        return true;
    }
    // Whole or not at all: a torn sidecar would read as no versions known.
    const std::string text = EncodeValidatorSidecar(validators);
    return ReplaceFileWhole(path, std::as_bytes(std::span(text)));
}

std::vector<TSourceValidator> LoadValidatorSidecar(const std::string& cfgFileName) {
    std::vector<TSourceValidator> validators;
    if (cfgFileName.empty()) {
        return validators;
    }
    std::ifstream in(ValidatorSidecarNameOf(cfgFileName), std::ios::binary);
    if (!in) {
        return validators;
    }
    std::string bytes;
    // Reading one byte past the limit tells an oversized file apart from one exactly at the limit;
    // an oversized file is ignored and gives an empty list.
    bytes.resize(kMaxSidecarBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() <= kMaxSidecarBytes) {
        // A decode failure leaves the list empty, so a malformed sidecar reads as no versions
        // known.
        DecodeValidatorSidecar(bytes, validators);
    }
    return validators;
}

} // namespace ravix
