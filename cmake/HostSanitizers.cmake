# LR2_SANITIZE: the host tests and tools built with AddressSanitizer and UndefinedBehaviorSanitizer,
# stopping at the first report. add_compile_options reaches only the targets CMake compiles itself
# (add_executable, add_library): all of them are host code. The firmware images are compiled by
# the custom commands of cmake/EfiImage.cmake with EFI_COMPILE_OPTIONS alone and never see these
# flags.
option(LR2_SANITIZE "Build the host tests and tools with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# LR2_FUZZ: the libFuzzer targets of tests/fuzz/ (clang++ as the host compiler).
option(LR2_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang++ as the host compiler)" OFF)

# The environment every test gets. Tests a test runs (the tools a tool test starts) inherit it.
# Each build's tests keep their temporary files in a folder of the build's own (GoogleTest's
# TempDir()), so that builds whose tests run at the same time cannot meet in /tmp.
set(LR2_TEST_TEMP_DIR ${CMAKE_BINARY_DIR}/test-temp/)
file(MAKE_DIRECTORY ${LR2_TEST_TEMP_DIR})
set(LR2_TEST_ENVIRONMENT "TEST_TMPDIR=${LR2_TEST_TEMP_DIR}")
if(LR2_SANITIZE)
  set(LR2_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${LR2_SANITIZER_FLAGS})
  # g++ 12's instrumentation makes -Wmaybe-uninitialized fire inside libstdc++'s own <regex> and
  # <functional> (the GCC manual warns that sanitizers raise its false positives): in this build
  # only, that one warning is off. The plain builds keep it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(${LR2_SANITIZER_FLAGS})
  list(APPEND LR2_TEST_ENVIRONMENT
      "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()

# lr2_sanitize_gtest(<target>): the same environment for every test gtest_discover_tests(<target>)
# finds (call it after that): a file CTest includes after the discovered tests, which sets it on
# each test in the list discovery leaves in <target>_TESTS. (PROPERTIES of gtest_discover_tests
# cannot carry a value that is itself a list.)
function(lr2_sanitize_gtest TARGET)
  if(NOT LR2_TEST_ENVIRONMENT)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_sanitizer_environment.cmake)
  file(WRITE ${file}
       "foreach(test IN LISTS ${TARGET}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${LR2_TEST_ENVIRONMENT}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# lr2_sanitize_tests(): gives every test added so far in the current directory the sanitizer
# environment; each directory that adds tests calls it last.
function(lr2_sanitize_tests)
  if(NOT LR2_TEST_ENVIRONMENT)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${LR2_TEST_ENVIRONMENT})
  endforeach()
endfunction()
