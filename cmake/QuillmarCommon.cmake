# Shared build settings: compiler launcher, sanitizers, warnings and the helpers that
# every library directory uses to declare its target, its tests and its fuzz targets.
include_guard(GLOBAL)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these relaxations or ccache never hits.
  set(_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

if(QUILLMAR_SANITIZE)
  add_compile_options(-fsanitize=${QUILLMAR_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUILLMAR_SANITIZE})
  if(QUILLMAR_SANITIZE MATCHES "undefined")
    # null, alignment and object-size checks cost about a third of the compile time of a
    # coroutine-heavy unit at -O0: AddressSanitizer reports null dereferences itself,
    # object-size checks nothing without optimisation and x86-64 tolerates misalignment.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=null,alignment,object-size)
  endif()
endif()

# g++ starts collecting its garbage once its heap passes a size it derives from the machine's
# memory (at most 128 MB). The heavy units here grow to 2-2.5 GB, collecting from the start
# again and again: starting at 1 GB saves 8-14 % of their compile time for about 0.5 GB more
# peak memory per compiler (scripts/test keeps its build's jobs within the machine's memory).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=1048576>)
endif()

# The sanitizer presets link with lld where it is installed: the ASan test programs are large
# and the default linker spends seconds on each.
option(QUILLMAR_LLD "Link with lld when it is installed" OFF)
if(QUILLMAR_LLD)
  find_program(QUILLMAR_LLD_PROGRAM ld.lld)
  if(QUILLMAR_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The public test vectors live in the checkout, so a clone anywhere runs every test.
set(QUILLMAR_VECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/vectors")

set(QUILLMAR_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)

find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Precompiled headers are built once and reused by every target (REUSE_FROM a small host
# target) where g++ accepts that: it refuses a header when a macro the header reads is defined
# differently, so the host has only the flags every user has (a user's own -D values are fine
# when the header never reads them). Flags define macros too: -Wpedantic hides
# __cpp_runtime_arrays, -pthread (some packages' flags) defines _REENTRANT and -fsanitize=address
# defines __SANITIZE_ADDRESS__, so host and users compile with the project's warnings and
# -pthread (they all use threads), and a target built without the sanitizers keeps its own
# header (OWN_PCH). The ThreadSanitizer build compiles weftline-async at -O1 and with its own Asio
# atomics, so its targets keep a header each, as do other compilers. -Winvalid-pch reports a
# user the shared header does not fit.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUILLMAR_SANITIZE MATCHES "thread")
  set(QUILLMAR_SHARED_PCH ON)
else()
  set(QUILLMAR_SHARED_PCH OFF)
endif()

# weftline_pch(<target> <header> <host> [OWN_PCH]): <target> compiles with <header>
# precompiled, shared through the target <host> when headers are shared.
function(weftline_pch target header host)
  cmake_parse_arguments(ARG "OWN_PCH" "" "" ${ARGN})
  if(NOT QUILLMAR_SHARED_PCH OR ARG_OWN_PCH)
    target_precompile_headers(${target} PRIVATE ${header})
    return()
  endif()
  if(NOT TARGET ${host})
    set(_src ${PROJECT_BINARY_DIR}/pch/${host}.cpp)
    file(CONFIGURE OUTPUT ${_src} CONTENT "// The host of a shared precompiled header.\n")
    add_library(${host} OBJECT ${_src})
    target_link_libraries(${host} PRIVATE Boost::headers Threads::Threads)
    if(header MATCHES "test_pch")
      target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest)
    endif()
    target_compile_definitions(${host} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
    target_compile_options(${host} PRIVATE ${QUILLMAR_WARNINGS} -pthread)
    target_precompile_headers(${host} PRIVATE ${header})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  target_compile_options(${target} PRIVATE ${QUILLMAR_WARNINGS} -pthread -Winvalid-pch)
endfunction()

# The Asio headers are heavy; targets that use them share one precompiled header.
# weftline_use_asio(<target> [OWN_PCH])
function(weftline_use_asio target)
  target_link_libraries(${target} PUBLIC Boost::headers Threads::Threads)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
  weftline_pch(${target} ${PROJECT_SOURCE_DIR}/cmake/asio_pch.hpp weftline_asio_pch_host ${ARGN})
endfunction()

# Unity builds: at -O0 under the sanitizers most of a coroutine-heavy unit's compile time is
# the Asio, GoogleTest and standard-library templates every unit instantiates again; compiled
# in batches, each batch instantiates them once (measured on weftline-async's four test units:
# 60 s of compiler time alone, 33 s as one unit). A source that cannot share a unit with its
# neighbours (a name clash in an anonymous namespace) is listed with weftline_unity_skip().
set(QUILLMAR_UNITY_BATCH 8 CACHE STRING
    "Sources per unity unit of the libraries and test programs; 0 compiles every source alone")

# weftline_unity(<target>): compile the target's sources in unity batches.
function(weftline_unity target)
  if(QUILLMAR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLMAR_UNITY_BATCH})
    # g++ counts every source of a unit but the unit itself as a header and would report the
    # types of anonymous namespaces inside coroutine frames as having no linkage.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# weftline_unity_skip(<sources>...): these sources (relative to the calling directory, where
# the target is declared) are compiled alone, outside any unity unit.
function(weftline_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# weftline_library(<name> [ASIO] [DEPS <targets>...])
# Declares the static library of one directory: include/ is public, src/*.cpp are its sources.
function(weftline_library name)
  cmake_parse_arguments(ARG "ASIO" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _srcs)
    # A library whose code comes later: an interface target so dependents link already.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLMAR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  weftline_unity(${name})
  if(ARG_ASIO)
    weftline_use_asio(${name})
  endif()
endfunction()

# Test units all parse GoogleTest and most parse Asio: one precompiled header for the test
# programs.
function(weftline_test_pch target)
  target_link_libraries(${target} PRIVATE Boost::headers Threads::Threads)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
  weftline_pch(${target} ${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp weftline_test_pch_host)
endfunction()

# weftline_tests(<library> [LABEL unit|integration|system] [DEPS <targets>...])
# One GoogleTest executable per library from tests/*_test.cpp, each test registered with CTest.
function(weftline_tests lib)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  if(NOT QUILLMAR_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${_tests})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${QUILLMAR_WARNINGS})
  target_compile_definitions(${exe} PRIVATE
    QUILLMAR_VECTORS_DIR="${QUILLMAR_VECTORS_DIR}"
    QUILLMAR_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  weftline_test_pch(${exe})
  weftline_unity(${exe})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
endfunction()

# weftline_fuzz(<library> <name> <source>): a libFuzzer target, built only with QUILLMAR_FUZZ.
function(weftline_fuzz lib name src)
  if(NOT QUILLMAR_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${src})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${lib})
endfunction()
