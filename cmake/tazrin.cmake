# tazrin_library(NAME [SRCS ...] [HDRS ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module (header-only when it has no SRCS); public dependencies are the
# module's API surface. HDRS are the headers the module exposes, listed as its public header set
# so that IDEs and reviewers see them; they are included as "<module>/<file>.h" from src/.
function(tazrin_library NAME)
  cmake_parse_arguments(A "" "" "SRCS;HDRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${NAME} STATIC ${A_SRCS})
    set(scope PUBLIC)
    target_link_libraries(${NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${NAME} INTERFACE)
    set(scope INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${A_DEPS})
  endif()
  target_include_directories(${NAME} ${scope} ${PROJECT_SOURCE_DIR}/src)
  if(A_HDRS)
    target_sources(${NAME} ${scope}
      FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/src FILES ${A_HDRS})
  endif()
endfunction()

# tazrin_test(NAME SRCS ... [DEPS ...])
# One GoogleTest program per module; cases are discovered when ctest runs.
function(tazrin_test NAME)
  if(NOT TAZRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SRCS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${NAME} PRIVATE TAZRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

# testing_util: header-only helpers any test may use, in src/testing/ — a temporary folder
# removed with everything in it, a fixture that gives each case one, and running a shell
# command for its output.
if(TAZRIN_TESTS)
  tazrin_library(testing_util
    HDRS ${PROJECT_SOURCE_DIR}/src/testing/shell.h ${PROJECT_SOURCE_DIR}/src/testing/temp_dir.h
    DEPS GTest::gtest)
endif()

# tazrin_bench(NAME SRCS ... [DEPS ...])
function(tazrin_bench NAME)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SRCS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
