if(RAVIX_SANITIZE)
  set(RAVIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
  add_compile_options(${RAVIX_SANITIZER_FLAGS})
  add_link_options(${RAVIX_SANITIZER_FLAGS})
endif()

if(RAVIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RAVIX_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage instrumentation everywhere; only the fuzz targets link the fuzzer's main().
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
