# Build settings shared by every test executable (every target named
# *_test, wherever its folder defines it). vd_tune_test_targets() runs once
# at the end of the top-level CMakeLists.txt, after every folder is added,
# so that a new test or test folder needs nothing here.
#
#   VD_TEST_COMPILE_FLAGS  extra flags for the test executables' own
#                          sources, after the preset's flags. The sanitizer
#                          presets set -O0: the code under test (the
#                          libraries) keeps the preset's optimisation, and
#                          the test bodies, mostly GoogleTest macros, build
#                          in about half the time and stay fully
#                          instrumented.
set(VD_TEST_COMPILE_FLAGS "" CACHE STRING "Extra compile flags for the sources of test executables")

# Appends to out_var every build-system target defined in dir or below.
function(vd_collect_targets dir out_var)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vd_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

function(vd_tune_test_targets)
  separate_arguments(flags UNIX_COMMAND "${VD_TEST_COMPILE_FLAGS}")
  if(NOT VD_BUILD_TESTS OR NOT flags)
    return()
  endif()
  vd_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_test$")
      target_compile_options(${t} PRIVATE ${flags})
    endif()
  endforeach()
endfunction()
