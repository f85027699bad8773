#pragma once

#include "engine/DownTaskParam.h"

#include <filesystem>
#include <string>

namespace ravix::test {

// What AddDownTask gets for a link still to be resolved, to be saved as
// `name` in `folder`.
inline TDownTaskParam UrlTaskParam(const std::string& source, const std::string& name,
                                   const std::filesystem::path& folder) {
    TDownTaskParam param;
    param.SourceUrl = source;
    param.NeedResolve = 1;
    param.FileName = name;
    param.DestFileName = (folder / name).string();
    return param;
}

} // namespace ravix::test
