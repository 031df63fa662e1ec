# Build helpers shared by every folder.

set(QMX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(QMX_SAMPLE_INSTALL ${CMAKE_SOURCE_DIR}/sample/install)
# The sample bar store, written at build time by sample/gen/gen_bars.py (target sample_bars).
set(QMX_SAMPLE_BARS ${CMAKE_BINARY_DIR}/sample/hqdata/bars.db)
# A zone far from China (with daylight saving) in which the time-sensitive tests run a second time.
set(QMX_FAR_TZ "America/Los_Angeles")

# The sanitizer build (`make sanitize`, QMX_SANITIZE=ON in a build folder of its own): every
# target is compiled with AddressSanitizer and UBSan (every check fatal); only the GoogleTest executables of
# qmx_add_gtest (and the fuzz-input replays) are built, by the target `sanitize_tests`, and their
# cases carry the label "cxx" (`ctest -L cxx`; the Makefile sets the sanitizer options and the
# suppression files tools/*.supp in the environment). Test labels that steer it:
#   no_asan  the cases cannot run under AddressSanitizer (fatal-signal handlers, a ThreadSanitizer
#            build, a check that sees the sanitizer's interceptors): normal build only;
#   asan     the executable is itself a sanitizer build of cases that run elsewhere: normal
#            build only (the sanitizer pass runs the originals).
# Single cases of an executable that cannot run under AddressSanitizer are named instead with
# qmx_add_gtest's NO_ASAN_CASES (a gtest filter pattern, "Suite.Case:Suite2.*"): the sanitizer
# pass leaves them out, the normal build runs them.
option(QMX_SANITIZE "Build everything with AddressSanitizer and UBSan (make sanitize)" OFF)
if(QMX_SANITIZE)
  # -Og and line tables only: a third quicker to build than -O1 (the instrumented pybind11 and
  # engine sources dominate a two-core CI run), still exact stack traces.
  # _GLIBCXX_SANITIZE_VECTOR: std::vector marks its spare capacity, so that AddressSanitizer also
  # reports a read past a vector's size within its capacity (container-overflow), e.g. of a
  # buffer that a nested call cleared and refilled while the caller still iterates it.
  add_compile_options(-Og -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      -D_GLIBCXX_SANITIZE_VECTOR)
  add_link_options(-fsanitize=address,undefined)
  # The macro must hold for every copy of a vector's code in an executable (one copy of each
  # template instance is kept for all): GoogleTest, which every test executable links, is built
  # here from the sources Debian's libgtest-dev ships, with these flags, in place of its
  # prebuilt libraries (their vector code would run on annotated vectors and trip the checks).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(QMX_GTEST_LIBS gtest gmock gtest_main)
else()
  set(QMX_GTEST_LIBS GTest::gtest GTest::gmock GTest::gtest_main)
endif()
# The fuzz build (`make fuzz`, QMX_FUZZ=ON with clang, a build folder of its own): everything is
# compiled for libFuzzer with AddressSanitizer and UBSan; the target `fuzz_targets` builds the
# fuzz targets of fuzz/ only. clang reports pointer arithmetic on null inside RapidJSON's stack:
# that check is recoverable here so that tools/ubsan.supp can name it (halt_on_error=1 stops at
# any other report).
option(QMX_FUZZ "Build the fuzz targets with clang's libFuzzer (make fuzz)" OFF)
if(QMX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fsanitize-recover=pointer-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NOT TARGET sanitize_tests)
  add_custom_target(sanitize_tests)
  add_custom_target(fuzz_targets)
endif()

# Test sources of an optimised build are compiled at -O1 without debug information: the cases'
# own code (assertions, fixtures) runs as fast either way and compiles in a third less time than
# at -O2, nobody reads its debug information, and a test's crash still names the failing case. The
# libraries under test keep their options (the sanitizer pass keeps line tables for its reports).
set(QMX_TEST_COMPILE_OPTIONS)
if(NOT QMX_SANITIZE AND NOT QMX_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(QMX_TEST_COMPILE_OPTIONS -O1 -g0)
endif()

# The test options of a qmx_add_gtest executable. In a batch GCC takes every source after the first
# for a header, and would warn on each test fixture of an anonymous namespace that a test case
# derives from; library code has no such fixtures and keeps the warning.
function(_qmx_test_options target)
  target_compile_options(${target} PRIVATE ${QMX_TEST_COMPILE_OPTIONS})
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# qmx_add_gtest(NAME SOURCES ... LIBS ... [TZ_VARIANT] [PREFIX text] [LABELS ...] [NO_ASAN_CASES pattern])
# A GoogleTest executable whose cases become CTest tests. With TZ_VARIANT the cases also run
# under QMX_FAR_TZ (suffix ".farTZ"). PREFIX goes before every test name (for a second build of
# the same cases, e.g. under a sanitizer). LABELS no_asan / asan, NO_ASAN_CASES: see QMX_SANITIZE above.
function(qmx_add_gtest name)
  cmake_parse_arguments(T "TZ_VARIANT" "PREFIX;NO_ASAN_CASES" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QMX_SANITIZE AND ("no_asan" IN_LIST T_LABELS OR "asan" IN_LIST T_LABELS))
    # Defined (later target_* calls still apply) but neither built nor run by the sanitizer pass.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} ${QMX_GTEST_LIBS} Threads::Threads)
    _qmx_test_options(${name})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${QMX_GTEST_LIBS} Threads::Threads)
  _qmx_test_options(${name})
  target_compile_definitions(${name} PRIVATE
    QMX_SOURCE_DIR="${QMX_SOURCE_DIR}"
    QMX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QMX_SAMPLE_INSTALL="${QMX_SAMPLE_INSTALL}"
    QMX_SAMPLE_BARS="${QMX_SAMPLE_BARS}")
  if(QMX_SANITIZE)
    # Each case once: the far-time-zone variants run in the normal build only.
    set(_filter)
    if(T_NO_ASAN_CASES)
      set(_filter TEST_FILTER "-${T_NO_ASAN_CASES}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${T_PREFIX}" ${_filter}
      PROPERTIES LABELS cxx)
    add_dependencies(sanitize_tests ${name})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS "${T_LABELS}")
  if(T_TZ_VARIANT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}" TEST_SUFFIX ".farTZ"
      PROPERTIES ENVIRONMENT "TZ=${QMX_FAR_TZ}" LABELS "${T_LABELS}")
  endif()
endfunction()

# qmx_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark driver, built by `bench`. The drivers
# share tools/bench/ (bench_child.h: children run and read, the child strategies' Python base).
function(qmx_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${QMX_SOURCE_DIR}/tools/bench)
  target_compile_definitions(${name} PRIVATE
    QMX_SOURCE_DIR="${QMX_SOURCE_DIR}"
    QMX_SAMPLE_INSTALL="${QMX_SAMPLE_INSTALL}")
  add_dependencies(bench ${name})
  set_property(GLOBAL APPEND PROPERTY QMX_BENCHES ${name})
endfunction()

# qmx_exports(TARGET MAPFILE [MODULE]): restrict a deliverable's dynamic symbols to its version
# script. Libraries must resolve every symbol at link time; a MODULE (a Python extension) leaves
# the interpreter's symbols to the process that loads it.
function(qmx_exports target mapfile)
  cmake_parse_arguments(E "MODULE" "" "" ${ARGN})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${mapfile}")
  if(NOT E_MODULE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${mapfile})
  set_property(GLOBAL APPEND PROPERTY QMX_DELIVERABLES ${target})
endfunction()
