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

# Include roots. Headers are named by their folder: #include "base/error.h". Each
# folder gets a directory of its own in the build tree, include/<folder>, holding
# only a link <folder> -> the folder itself; its libraries export that directory
# and nothing else. So "base/error.h" is found exactly in the targets that link a
# library of src/base (directly or through a public dependency), and a folder
# cannot include one that it does not link.
#
# core_include_root(out_var folder_dir): sets out_var to the include root of
# folder_dir, making it on first use.
function(core_include_root out folder_dir)
  get_filename_component(folder ${folder_dir} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder_dir} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Gives an executable of the current folder that folder's own include root.
function(core_own_includes target)
  core_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# core_library(name SOURCES a.cc b.cc DEPS lib... PRIVATE_DEPS lib...): exports the
# include root of the current folder; DEPS are linked publicly (their headers are
# part of this library's headers), PRIVATE_DEPS only for the sources.
function(core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  core_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  core_defaults(${name})
endfunction()

# core_test(name SOURCES a_test.cc DEPS lib...): a GoogleTest binary registered with CTest.
function(core_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} core_testing GTest::gtest GTest::gmock GTest::gtest_main)
  core_own_includes(${name})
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
  core_own_includes(${name})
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
  core_own_includes(${name})
  core_defaults(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
