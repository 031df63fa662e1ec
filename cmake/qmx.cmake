# Build helpers shared by every folder.

set(QMX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(QMX_SAMPLE_INSTALL ${CMAKE_SOURCE_DIR}/sample/install)
# The sample bar store, written at build time by sample/gen/gen_bars.py (target sample_bars).
set(QMX_SAMPLE_BARS ${CMAKE_BINARY_DIR}/sample/hqdata/bars.db)
# A zone far from China (with daylight saving) in which the time-sensitive tests run a second time.
set(QMX_FAR_TZ "America/Los_Angeles")

# qmx_add_gtest(NAME SOURCES ... LIBS ... [TZ_VARIANT] [PREFIX text] [LABELS ...])
# A GoogleTest executable whose cases become CTest tests. With TZ_VARIANT the cases also run
# under QMX_FAR_TZ (suffix ".farTZ"). PREFIX goes before every test name (for a second build of
# the same cases, e.g. under a sanitizer).
function(qmx_add_gtest name)
  cmake_parse_arguments(T "TZ_VARIANT" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QMX_SOURCE_DIR="${QMX_SOURCE_DIR}"
    QMX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QMX_SAMPLE_INSTALL="${QMX_SAMPLE_INSTALL}"
    QMX_SAMPLE_BARS="${QMX_SAMPLE_BARS}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
    PROPERTIES LABELS "${T_LABELS}")
  if(T_TZ_VARIANT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}" TEST_SUFFIX ".farTZ"
      PROPERTIES ENVIRONMENT "TZ=${QMX_FAR_TZ}" LABELS "${T_LABELS}")
  endif()
endfunction()

# qmx_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark driver, built by `bench`.
function(qmx_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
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
