# taviscor_library(<name> [DEPS <targets>...])
#   A library folder: public headers in include/, sources in src/ (recursive),
#   tests in tests/*_test.cpp (one test program for the library).
#   Defines taviscor_<name>, alias taviscor::<name>, and taviscor_<name>_tests.
function(taviscor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(taviscor_${name} STATIC ${sources})
    target_include_directories(taviscor_${name}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(taviscor_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(taviscor_${name} INTERFACE)
    target_include_directories(taviscor_${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(taviscor_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(taviscor::${name} ALIAS taviscor_${name})
  taviscor_tests(${name} taviscor::${name} ${ARG_TEST_DEPS})
endfunction()

# taviscor_tests(<name> <deps>...): the test program of a folder's tests/.
function(taviscor_tests name)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  add_executable(taviscor_${name}_tests ${tests} ${support})
  target_include_directories(taviscor_${name}_tests PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(taviscor_${name}_tests PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  target_compile_definitions(taviscor_${name}_tests PRIVATE
    TAVISCOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAVISCOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TAVISCOR_PYTHON="${TAVISCOR_PYTHON}")
  gtest_discover_tests(taviscor_${name}_tests DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES ENVIRONMENT "TZ=UTC")
endfunction()

# taviscor_tests_in_zone(<name> <zone> <gtest filter>)
#   Registers the tests of taviscor_<name>_tests that <filter> selects once
#   more, as "tz.<zone>.<test>" run under TZ=<zone>: under TZ=UTC alone, code
#   that takes UTC where local time is meant passes.
function(taviscor_tests_in_zone name zone filter)
  string(REPLACE "/" "_" label "${zone}")
  gtest_discover_tests(taviscor_${name}_tests DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    TEST_PREFIX "tz.${label}."
    TEST_FILTER "${filter}"
    PROPERTIES ENVIRONMENT "TZ=${zone}")
endfunction()

# taviscor_program(<target> <output name> <main source> [DEPS <targets>...])
function(taviscor_program target output main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${main})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${output}"
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# taviscor_node_test(<test name> <script> [TIMEOUT <seconds>] [ARGS <arguments>...])
#   A test written for Node's own test runner, <script> beside the calling
#   CMakeLists.txt, run with <arguments>. The browser tests load
#   playwright-core through platform/tests/browser/browser.js, which exits 77
#   (skipped) when scripts/setup has not installed it. Without Node.js there
#   is no such test.
function(taviscor_node_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ARGS" ${ARGN})
  find_program(TAVISCOR_NODE node)
  if(NOT TAVISCOR_NODE)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND "${TAVISCOR_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/${script}" ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT})
endfunction()

# The replay driver of fuzz targets outside fuzz builds: runs each file of the
# folders it is given through the target once.
add_library(taviscor_fuzz_replay STATIC "${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp")

# taviscor_fuzz_target(<name> <source> [DEPS <targets>...])
#   A fuzz target: <source> defines LLVMFuzzerTestOneInput (and may define
#   LLVMFuzzerInitialize); its seed corpus is the folder fuzz/corpus/<name>/
#   beside the calling CMakeLists.txt. In the "Fuzz" build (clang,
#   scripts/fuzz) the program is a libFuzzer fuzzer; in every other build it
#   replays files. Either way the test fuzz.<name> runs the seed corpus once,
#   so every input that ever found a fault stays a test.
function(taviscor_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target taviscor_fuzz_${name})
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${corpus}")
  endif()
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  if(CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name} COMMAND ${target} -runs=0 "${corpus}")
  else()
    target_link_libraries(${target} PRIVATE taviscor_fuzz_replay)
    add_test(NAME fuzz.${name} COMMAND ${target} "${corpus}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVISCOR_FUZZ_TARGETS "${name}=${corpus}")
endfunction()

# Writes <build>/fuzz/targets.txt, one "name=seed corpus folder" a line, for scripts/fuzz.
function(taviscor_write_fuzz_target_list)
  get_property(targets GLOBAL PROPERTY TAVISCOR_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(WRITE "${PROJECT_BINARY_DIR}/fuzz/targets.txt" "${lines}\n")
endfunction()
