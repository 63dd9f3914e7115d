# What every host target (tools, host tests) is compiled and linked with, beside the build type's
# own flags. add_compile_options and add_link_options reach only the targets CMake compiles
# itself; the firmware images take their flags from cmake/EfiImage.cmake alone.
#
# - Warnings: -Wall -Wextra everywhere; errors only with LR2_WERROR, which the project's own
#   checks (scripts/test.sh under CI, .ci/run) turn on. A user's build shows a warning and goes on:
#   another compiler's release may warn where this one does not.
# - Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on, in the
#   build types a package is made from (Release, RelWithDebInfo, MinSizeRel): the tools read
#   outside input. The build type keeps its own optimisation and debug flags. Left out of the
#   sanitizer and fuzz builds, whose instrumentation does that job and clashes with
#   _FORTIFY_SOURCE.
# - Paths: the source and build folders are mapped to fixed names in debug information and
#   __FILE__, so that two checkouts in different folders compile to the same bytes (and the
#   same ELF build IDs). A debugger run from the top of the checkout finds the sources as they
#   are; from elsewhere, `directory` (gdb) names the checkout.
option(LR2_WERROR "Make compiler warnings errors (the project's own checks)" OFF)
add_compile_options(-Wall -Wextra)
if(LR2_WERROR)
  add_compile_options(-Werror)
endif()

# Both compilers take the last of two matching maps for a path under both (g++ the last given,
# clang++ the longest): the build folder, often inside the checkout, comes second.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

# The Debian architecture the host code is built for: the package's, and the one dpkg-buildflags
# is asked about.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(LR2_DEBIAN_ARCHITECTURE arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE LR2_DEBIAN_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE dpkg_status)
  if(NOT dpkg_status EQUAL 0)
    set(LR2_DEBIAN_ARCHITECTURE "")
  endif()
endif()

set(LR2_HARDENING_FLAGS "")
if(NOT LR2_SANITIZE AND NOT LR2_FUZZ)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              DEB_HOST_ARCH=${LR2_DEBIAN_ARCHITECTURE} ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(WARNING "dpkg-buildflags --get ${kind} failed (status ${status}): the tools are built without Debian's hardening flags")
        set(LR2_HARDENING_FLAGS "")
        break()
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # Optimisation and debug information are the build type's; the path map is ours (above).
      list(FILTER flags EXCLUDE REGEX "^-O|^-g|^-ffile-prefix-map=|^-fdebug-prefix-map=")
      list(APPEND LR2_HARDENING_FLAGS_${kind} ${flags})
    endforeach()
    set(LR2_HARDENING_FLAGS ${LR2_HARDENING_FLAGS_CPPFLAGS} ${LR2_HARDENING_FLAGS_CXXFLAGS})
    set(LR2_HARDENING_LINK_FLAGS ${LR2_HARDENING_FLAGS_LDFLAGS})
  else()
    message(STATUS "Left out: Debian's hardening flags in Release builds (dpkg-buildflags: dpkg-dev)")
  endif()
endif()
if(LR2_HARDENING_FLAGS)
  set(release_types $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  foreach(flag IN LISTS LR2_HARDENING_FLAGS)
    add_compile_options($<${release_types}:${flag}>)
  endforeach()
  foreach(flag IN LISTS LR2_HARDENING_LINK_FLAGS)
    add_link_options($<${release_types}:${flag}>)
  endforeach()
endif()
