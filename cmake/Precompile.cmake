# Precompiled headers: the standard and library headers most files include are parsed once
# per target instead of once per file, which takes a large share off each file's compile.
# Only headers from outside the tree go in, so that a change to Ravix's own headers never
# rebuilds a precompiled one. clang-tidy reads the sources without them (scripts/run-tidy.sh),
# which also keeps every file's own includes complete.
option(RAVIX_PCH "Precompile the heavy standard and library headers" ON)

set(RAVIX_PCH_STD
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string>
    <string_view> <thread> <utility> <vector>)

# GCC 12, optimising code that takes <string> from a precompiled header, reports false
# -Warray-bounds errors from inside it (it no longer sees that the code is a system header's).
# These files trip it; they parse their headers themselves in GCC's optimised builds.
set(RAVIX_PCH_GCC_O2_SKIP
    src/engine/DownTaskClass.cpp src/engine/DownTaskSources.cpp src/platform/DesktopIntegration.cpp
    src/platform/SharedMailbox.cpp src/sources/CurlEasy.cpp)

# ravix_precompile(TARGET [HEADER...]): the standard set plus HEADERs for TARGET's own files.
function(ravix_precompile target)
  if(NOT RAVIX_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${RAVIX_PCH_STD} ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(TRANSFORM RAVIX_PCH_GCC_O2_SKIP PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE skipped)
    set_source_files_properties(${skipped} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# ravix_precompile_reuse(TARGET FROM): TARGET's files use FROM's precompiled headers, which
# were built with the same flags.
function(ravix_precompile_reuse target from)
  if(RAVIX_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
