find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(nlohmann_json 3.11 REQUIRED)

# BLAKE3: Debian ships the official C implementation (with its x86-64 assembly and
# runtime dispatch) inside the Rust crate's source package; build it from there.
file(GLOB CUA_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT CUA_BLAKE3_DIRS)
list(GET CUA_BLAKE3_DIRS -1 CUA_BLAKE3_DIR)
if(NOT EXISTS ${CUA_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh (librust-blake3-dev)")
endif()
add_library(cua_blake3 STATIC
  ${CUA_BLAKE3_DIR}/blake3.c
  ${CUA_BLAKE3_DIR}/blake3_dispatch.c
  ${CUA_BLAKE3_DIR}/blake3_portable.c
  ${CUA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${CUA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${CUA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${CUA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(cua_blake3 SYSTEM PUBLIC ${CUA_BLAKE3_DIR})
set_target_properties(cua_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
