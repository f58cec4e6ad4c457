# Compiler settings shared by every target, through the interface library project_options.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2
  -Wimplicit-fallthrough -Wold-style-cast -Wconversion -Wsign-conversion
  # The arithmetic relies on every operation being rounded as written: no contraction into
  # fused multiply-adds and nothing of -ffast-math.
  -ffp-contract=off)
if(VIEWER_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
if(VIEWER_SANITIZE)
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
if(VIEWER_TSAN)
  # ThreadSanitizer cannot share a process with AddressSanitizer.
  if(VIEWER_SANITIZE OR VIEWER_FUZZ)
    message(FATAL_ERROR "VIEWER_TSAN cannot be combined with VIEWER_SANITIZE or VIEWER_FUZZ")
  endif()
  # -Wno-tsan: g++ warns that ThreadSanitizer does not model a fence. The engine's one fence
  # orders its reads of SQLite's shared memory, which other processes and the uninstrumented
  # SQLite library write, so no access it orders is one ThreadSanitizer sees.
  target_compile_options(project_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -g
                                                   $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(project_options INTERFACE -fsanitize=thread)
endif()
if(VIEWER_FUZZ)
  # The libraries carry libFuzzer's coverage instrumentation without its main(); each harness
  # in fuzz/ links the fuzzer itself.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VIEWER_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  target_compile_options(project_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()

# Programs land in build/bin; test executables stay beside their folder's build files.
set(VIEWER_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

function(viewer_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE project_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIEWER_BIN_DIR})
endfunction()

# viewer_tests(<name> SOURCES ... LIBS ... [LABEL <label>] [SLOW <test>...]): one GoogleTest
# executable, each test a CTest test carrying one label, LABEL (default unit):
#   unit  quick, within the test process or with plain child processes: no pty, no daemon program
#   pty   on a real pseudo-terminal (or in tmux)
#   slow  long: the tests that run the programs with the real daemon, and the tests named in SLOW
#         (GoogleTest names or patterns, Suite.Name or Suite.*), which carry slow in place of LABEL
# so that `ctest -L unit` is the quick loop. Other tests (add_test) set their label themselves.
function(viewer_tests name)
  if(NOT VIEWER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;SLOW" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_LABEL MATCHES "^(unit|pty|slow)$")
    message(FATAL_ERROR "viewer_tests(${name}): LABEL is unit, pty or slow, not ${ARG_LABEL}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE project_options ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                        GTest::gmock)
  if(ARG_SLOW)
    list(JOIN ARG_SLOW ":" slow)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow}"
                         PROPERTIES LABELS ${ARG_LABEL})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow}"
                         TEST_LIST ${name}_SLOW_TESTS PROPERTIES LABELS slow)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABEL})
  endif()
endfunction()
