# Build helpers shared by every library folder.

set(QUILLVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# CI compiles each target as a few combined translation units: headers such as GoogleTest,
# Abseil and fmt are then parsed once per batch instead of once per file. File-local names
# must therefore be unique within a target.
option(QUILLVANE_UNITY_BUILD "Compile each target in batches of combined source files" OFF)
set(CMAKE_UNITY_BUILD ${QUILLVANE_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

if(QUILLVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Data races between the threads of the helper and of the tests (run by hand; CI does not).
if(QUILLVANE_SANITIZE_THREAD)
  if(QUILLVANE_SANITIZE)
    message(FATAL_ERROR "QUILLVANE_SANITIZE_THREAD and QUILLVANE_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QUILLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLVANE_FUZZ needs clang (libFuzzer)")
  endif()
  set(QUILLVANE_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(QUILLVANE_BUILD_BENCH OFF CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected unless the compiler announces C++20 concepts,
  # which clang implements but still reports as 201907.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  # Asio looks for clang's coroutines under the old feature macro only.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# quillvane_library(NAME SOURCES a.cpp ... DEPS lib ...)
# The target name is NAME; headers are included as <folder/file.hpp> from the repository root.
function(quillvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillvane_test(NAME SOURCES a.cpp ... DEPS lib ...)
# One GoogleTest executable; its cases are registered with ctest.
function(quillvane_test name)
  if(NOT QUILLVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLVANE_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    QUILLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUILLVANE_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GoogleTest's headers dominate the front-end time of every test file.
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <optional> <memory>
    <functional> <chrono> <thread> <cstdint>)
  if(QUILLVANE_SANITIZE)
    target_compile_definitions(${name} PRIVATE QUILLVANE_SANITIZED=1)
    # A sanitized process is slow to start and to end (shadow memory, leak check): run each
    # test executable once rather than once per case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
