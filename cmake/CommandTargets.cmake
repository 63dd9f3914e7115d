# One target per README command, built by that command's script and by nothing else:
#   demo        what scripts/demo.sh reads from the build folder
#   every-test  what the tests of the default build read (scripts/test.sh builds it, then runs
#               CTest); each place that adds a test names what the test reads with
#               lr2_test_needs(), so a test can never depend on a file only another build left.

# lr2_test_needs(<target>...): the tests read what these targets build.
function(lr2_test_needs)
  set_property(GLOBAL APPEND PROPERTY LR2_TEST_NEEDS ${ARGN})
endfunction()

# lr2_demo_needs(<target>...): scripts/demo.sh reads what these targets build.
function(lr2_demo_needs)
  set_property(GLOBAL APPEND PROPERTY LR2_DEMO_NEEDS ${ARGN})
endfunction()

# lr2_command_targets(): the two targets, from what was named; called once, at the end of the top
# CMakeLists, when every target exists.
function(lr2_command_targets)
  foreach(command every-test demo)
    if(command STREQUAL "demo")
      get_property(needs GLOBAL PROPERTY LR2_DEMO_NEEDS)
    else()
      get_property(needs GLOBAL PROPERTY LR2_TEST_NEEDS)
    endif()
    add_custom_target(${command})
    if(needs)
      list(REMOVE_DUPLICATES needs)
      add_dependencies(${command} ${needs})
    endif()
  endforeach()
endfunction()
