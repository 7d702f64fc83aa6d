# Builds BLAKE3 from the official C sources and x86-64 assembly that Debian's
# librust-blake3-dev installs, keeping the run-time dispatch across SSE2, SSE4.1,
# AVX2 and AVX-512. Nothing is copied into the repository.
# Provides the static target BLAKE3::blake3.
include_guard(GLOBAL)
include(FindPackageHandleStandardArgs)

file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
find_path(BLAKE3_SOURCE_DIR NAMES blake3.h blake3_dispatch.c PATHS ${_blake3_dirs} NO_DEFAULT_PATH)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_SOURCE_DIR)

if(BLAKE3_FOUND AND NOT TARGET BLAKE3::blake3)
  set(_d ${BLAKE3_SOURCE_DIR})
  add_library(quillmar_blake3 STATIC
    ${_d}/blake3.c ${_d}/blake3_dispatch.c ${_d}/blake3_portable.c
    ${_d}/blake3_sse2_x86-64_unix.S ${_d}/blake3_sse41_x86-64_unix.S
    ${_d}/blake3_avx2_x86-64_unix.S ${_d}/blake3_avx512_x86-64_unix.S)
  target_include_directories(quillmar_blake3 SYSTEM PUBLIC ${_d})
  set_target_properties(quillmar_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
  # Third-party C: no sanitizer instrumentation of the assembly, no warnings of ours.
  target_compile_options(quillmar_blake3 PRIVATE -w)
  add_library(BLAKE3::blake3 ALIAS quillmar_blake3)
endif()
