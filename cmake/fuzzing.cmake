# The libFuzzer targets (fuzz/), built with clang: every library is instrumented
# for coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer.
option(CUA_FUZZ "Build the libFuzzer targets (needs clang 16 or later)" OFF)
if(CUA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "CUA_FUZZ needs clang 16 or later (scripts/fuzz.sh uses clang++-16)")
  endif()
  if(CUA_SANITIZE OR CUA_SANITIZE_THREAD)
    message(FATAL_ERROR "CUA_FUZZ brings its own sanitizers; configure it in a build of its own")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts reads 202002; clang 16
  # implements what it needs (conditionally trivial special members) but still
  # reports 201907.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  # -O1 and line tables only: quick to build, still fast to run, and stack traces
  # keep their lines.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()
