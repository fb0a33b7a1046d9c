# Helpers that declare every target of the project the same way.
#
#   portvane_library(NAME SOURCES a.cc b.cc DEPS lib ... PRIVATE_DEPS lib ...)
#       A static library (an INTERFACE library when it has no sources). Its
#       headers are included from the repository root: "platform/registry.h".
#   portvane_executable(NAME SOURCES ... DEPS ...)
#   portvane_test(NAME SOURCES ... DEPS ... [LABELS label] [TIMEOUT s]
#                 [DEFINITIONS D=V ...] [DEPENDS target ...])
#       A GoogleTest program; every test case becomes one ctest test that runs
#       in its own process with its own root, run dir and device dir. Tests
#       labelled "concurrency" are also built and run under ThreadSanitizer;
#       in a Tsan build no other test is built.
#   portvane_fuzz(NAME SOURCES ... DEPS ... CORPUS dir)
#       A libFuzzer target. With PORTVANE_FUZZ_ENGINE it links libFuzzer;
#       otherwise it links a replay driver and ctest runs it over its corpus.
#   portvane_benchmark(NAME SOURCES ... DEPS ...)

set(PORTVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# Everything the tests labelled "concurrency" need: the ThreadSanitizer build
# builds only this.
add_custom_target(portvane_concurrency_tests)
file(MAKE_DIRECTORY ${PORTVANE_GENERATED_DIR})

function(_portvane_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}
                                              ${PORTVANE_GENERATED_DIR})
  target_link_libraries(${target} PRIVATE portvane_warnings)
  if(PORTVANE_TESTING)
    target_compile_definitions(${target} PUBLIC PORTVANE_TESTING=1)
  endif()
endfunction()

function(portvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    _portvane_common(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(portvane_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _portvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

function(portvane_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT PORTVANE_TESTING)
    return()
  endif()
  if(PORTVANE_BUILD_TYPE_UPPER STREQUAL "TSAN" AND NOT "concurrency" IN_LIST A_LABELS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  _portvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} portvane_test_support GTest::gmock)
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  # gtest_discover_tests cannot carry a list in a property, so a suite has at
  # most one label.
  list(LENGTH A_LABELS n_labels)
  if(n_labels GREATER 1)
    message(FATAL_ERROR "portvane_test(${name}): at most one label")
  endif()
  set(label_props)
  if(A_LABELS)
    set(label_props LABELS ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${label_props} TIMEOUT ${A_TIMEOUT})
  set_property(GLOBAL APPEND PROPERTY PORTVANE_TEST_TARGETS ${name})
  if("concurrency" IN_LIST A_LABELS)
    add_dependencies(portvane_concurrency_tests ${name})
  endif()
endfunction()

function(portvane_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(PORTVANE_BUILD_TYPE_UPPER STREQUAL "TSAN")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _portvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(PORTVANE_FUZZ_ENGINE)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_link_libraries(${name} PRIVATE portvane_fuzz_replay)
    if(A_CORPUS)
      add_test(NAME ${name}.corpus COMMAND ${name} ${A_CORPUS})
      set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
  endif()
endfunction()

function(portvane_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PORTVANE_BENCHMARKS OR PORTVANE_BUILD_TYPE_UPPER MATCHES "SAN$")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _portvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
