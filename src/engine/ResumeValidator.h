#pragma once

// The versions of the file a download's server sources named, kept beside its
// resume file ("<DestFileName>.cf.val") so that the resume file keeps its
// layout: a resumed download then learns whether a server still has the file
// its bytes came from.

#include "sources/SourceValidator.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravix {

// Sources with a version kept; more are not remembered.
inline constexpr std::size_t kMaxKeptValidators = 32;

std::string ValidatorSidecarNameOf(const std::string& cfgFileName);
std::string EncodeValidatorSidecar(const std::vector<TSourceValidator>& validators);
// False, `validators` unchanged, when the bytes are not such a sidecar.
bool DecodeValidatorSidecar(std::string_view bytes, std::vector<TSourceValidator>& validators);
// Writes the sidecar (replacing it whole); an empty list removes it. False
// when it could not be written.
bool SaveValidatorSidecar(const std::string& cfgFileName, const std::vector<TSourceValidator>& validators);
// What the sidecar holds; empty when it is missing or not a sidecar.
std::vector<TSourceValidator> LoadValidatorSidecar(const std::string& cfgFileName);

} // namespace ravix
