# Helpers shared by the folders' CMake files.

if(TORVANE_TESTS AND NOT TORVANE_FUZZ)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# torvane_library(NAME SOURCES ... DEPS ...): a PIC static library rooted at the repo.
function(torvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# GCC 12 reports std::variant moves inside GoogleMock's Return actions as
# maybe-uninitialized (a known false positive at -O2): tests that return
# results from mocks pass this as OPTIONS.
set(TORVANE_GMOCK_VARIANT_QUIET -Wno-maybe-uninitialized)

# torvane_test(NAME SOURCES ... DEPS ... [OPTIONS compile options...]
# [DEFINES compile definitions...]): a GoogleTest executable registered with CTest.
function(torvane_test name)
  if(NOT TORVANE_TESTS OR TORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;OPTIONS;DEFINES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(A_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_OPTIONS})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# torvane_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz build.
function(torvane_fuzz name)
  if(NOT TORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
