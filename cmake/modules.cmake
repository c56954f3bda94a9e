# One library per source folder. vd_module(NAME <target> [DEPS ...] [TEST_DEPS ...])
# compiles every *.cc of the folder except *_test.cc, *_bench.cc and
# *_testing.cc into the library; every *_test.cc into one GoogleTest
# executable <target>_test registered with CTest; every *_bench.cc into one
# Google Benchmark executable <target>_bench; the test support, *_testing.cc,
# into both. A folder with no library sources yields an INTERFACE target.
#
# Test and benchmark code sees these definitions:
#   VD_SOURCE_DIR   the repository root
#   VD_BINARY_DIR   the build directory (built executables live in bin/)
#   VD_GOBCHECK     the path of the gobcheck oracle
set(VD_GOBCHECK "${CMAKE_SOURCE_DIR}/../shared/tools/gobcheck/gobcheck" CACHE FILEPATH "gobcheck oracle")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

function(vd_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(lib_cc "")
  set(test_cc "")
  set(bench_cc "")
  set(testing_cc "")
  foreach(f ${all_cc})
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    elseif(f MATCHES "_testing\\.cc$")
      list(APPEND testing_cc ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND bench_cc ${f})
    else()
      list(APPEND lib_cc ${f})
    endif()
  endforeach()
  if(lib_cc)
    add_library(${M_NAME} STATIC ${lib_cc})
    target_include_directories(${M_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  set(defs
      VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VD_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VD_GOBCHECK="${VD_GOBCHECK}")
  if(test_cc AND VD_BUILD_TESTS)
    add_executable(${M_NAME}_test ${test_cc} ${testing_cc})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${M_NAME}_test PRIVATE ${defs})
    gtest_discover_tests(${M_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(bench_cc AND VD_BUILD_BENCH)
    add_executable(${M_NAME}_bench ${bench_cc} ${testing_cc})
    target_link_libraries(${M_NAME}_bench PRIVATE ${M_NAME} ${M_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${M_NAME}_bench PRIVATE ${defs})
  endif()
endfunction()
