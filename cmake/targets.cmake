# Shared target helpers: every target of the project goes through these so that
# warnings, sanitizers and fuzzing are set per target, never as global flags.

set(CORE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

set(CORE_SANITIZE_FLAGS "")
if(SANITIZE STREQUAL "address")
  set(CORE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(SANITIZE STREQUAL "thread")
  set(CORE_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread")
endif()

function(core_defaults target)
  target_compile_options(${target} PRIVATE ${CORE_WARNINGS} ${CORE_SANITIZE_FLAGS})
  target_link_options(${target} PRIVATE ${CORE_SANITIZE_FLAGS})
  if(FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  endif()
endfunction()

# core_library(name SOURCES a.cc b.cc DEPS lib...)
function(core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  core_defaults(${name})
endfunction()

# core_test(name SOURCES a_test.cc DEPS lib...): a GoogleTest binary registered with CTest.
function(core_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} core_testing GTest::gtest GTest::gmock GTest::gtest_main)
  core_defaults(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CORE_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# core_bench(name SOURCES a_bench.cc DEPS lib...): a Google Benchmark binary, never run by ctest.
function(core_bench name)
  if(NOT BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  core_defaults(${name})
endfunction()

# core_fuzz(name SOURCES a_fuzz.cc DEPS lib... CORPUS dir): a libFuzzer target, built with FUZZ=ON.
function(core_fuzz name)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  core_defaults(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
