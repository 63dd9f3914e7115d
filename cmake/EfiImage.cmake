# Firmware images: clang++ for x86_64-unknown-windows and i686-unknown-windows, linked by
# lld-link, with no CRT and no default libraries. The freestanding flags are spelled out here and
# nowhere else; what differs by architecture is in the table below them.

# The compiler and linker are found by cmake/Dependencies.cmake (EFI_CXX, EFI_LINKER); this file
# is included only when they are there.

set(EFI_COMPILE_OPTIONS
    -std=c++20 -O2
    -ffreestanding -nostdinc              # nothing from a hosted library or its headers
    -fno-exceptions -fno-rtti              # no unwinder, no type information
    -fno-threadsafe-statics                # no guard calls for local statics
    -fno-stack-protector                   # no __security_cookie
    -mno-stack-arg-probe                   # no __chkstk
    -mno-red-zone
    -mgeneral-regs-only                    # no SSE: firmware may hand over with it disabled
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fshort-wchar
    -ffunction-sections -fdata-sections
    -Wall -Wextra)

# Assembly sources (.S, run through the preprocessor): only what applies to assembly.
set(EFI_ASM_OPTIONS -Wall)
# Warnings are errors in the project's own checks only (cmake/HostFlags.cmake).
if(LR2_WERROR)
  list(APPEND EFI_COMPILE_OPTIONS -Werror)
  list(APPEND EFI_ASM_OPTIONS -Werror)
endif()

set(EFI_LINK_OPTIONS
    /nologo
    /nodefaultlib          # no CRT, no import libraries: a compiler helper left undefined fails the link
    /dynamicbase           # keep base relocations: firmware loads images anywhere
    /nxcompat              # data is never executed
    /opt:ref /opt:icf
    /Brepro)               # reproducible: no timestamp

# The sed script that makes the relative paths of a dependency file (each after a space, not
# starting with / or a backslash) paths in the checkout; see add_efi_image.
set(EFI_ABSOLUTE_DEPFILE ${CMAKE_BINARY_DIR}/efi-objects/absolute-depfile.sed)
file(WRITE ${EFI_ABSOLUTE_DEPFILE} "s| \\([^/ \\\\]\\)| ${PROJECT_SOURCE_DIR}/\\1|g\n")

# By architecture: compiler target, linker machine, folder of the images, suffix of the targets,
# and the name UEFI gives the architecture's removable-media boot file. lld-link adds IA32's
# leading underscore to /entry itself.
set(EFI_ARCHITECTURES x64 ia32)
set(EFI_x64_TARGET x86_64-unknown-windows)
set(EFI_x64_MACHINE x64)
set(EFI_x64_IMAGE_DIR ${CMAKE_BINARY_DIR}/efi)
set(EFI_x64_SUFFIX "")
set(EFI_x64_BOOT_FILE BOOTX64.EFI)
set(EFI_ia32_TARGET i686-unknown-windows)
set(EFI_ia32_MACHINE x86)
set(EFI_ia32_IMAGE_DIR ${CMAKE_BINARY_DIR}/efi/ia32)
set(EFI_ia32_SUFFIX .ia32)
set(EFI_ia32_BOOT_FILE BOOTIA32.EFI)
# Images the tests make to be refused or caught (mislinked, tampered, probes), and older builds
# of the driver: in a folder of their own, never beside the real images.
set(EFI_x64_TEST_IMAGE_DIR ${CMAKE_BINARY_DIR}/test-images)
set(EFI_ia32_TEST_IMAGE_DIR ${CMAKE_BINARY_DIR}/test-images/ia32)

# efi_target(<variable> <name> <arch>): the CMake target of image <name> built for <arch>:
# <name> for x64, <name>.ia32 for IA32.
function(efi_target VARIABLE NAME ARCH)
  set(${VARIABLE} ${NAME}${EFI_${ARCH}_SUFFIX} PARENT_SCOPE)
endfunction()

# add_efi_image(<name> [ARCH x64|ia32] SUBSYSTEM efi_application|efi_boot_service_driver
#               ENTRY <symbol> SOURCES <files...> [CHECK_ARGS <image_check arguments...>] [PROVE]
#               [UNCHECKED [EXTRA_LINK_OPTIONS <lld-link options...>]])
# Builds <image dir of ARCH>/<name>.efi and its linker map as the target efi_target(<name> ARCH);
# ARCH defaults to x64. SOURCES are C++ files and assembly files (.S, preprocessed by clang). The image check runs right after the link; an image it refuses never
# reaches its final name. With PROVE (the Legacy Region 2 driver, either architecture), image_proof
# proves its operations' machine code against their contract after the check, and an image it
# does not prove never reaches its name either. UNCHECKED is only for images made to be refused
# or caught, in the tests of the checks themselves; only they may add EXTRA_LINK_OPTIONS (a
# section made writable, say), and they go into the architecture's test-image folder. DEFINES
# are NAME=VALUE compile definitions of its sources.
function(add_efi_image NAME)
  cmake_parse_arguments(EFI "UNCHECKED;PROVE" "ARCH;SUBSYSTEM;ENTRY" "SOURCES;CHECK_ARGS;EXTRA_LINK_OPTIONS;DEFINES" ${ARGN})
  list(TRANSFORM EFI_DEFINES PREPEND -D)
  if(EFI_EXTRA_LINK_OPTIONS AND NOT EFI_UNCHECKED)
    message(FATAL_ERROR "add_efi_image: EXTRA_LINK_OPTIONS only for UNCHECKED images")
  endif()
  if(EFI_PROVE AND EFI_UNCHECKED)
    message(FATAL_ERROR "add_efi_image: PROVE only for checked images")
  endif()
  if(NOT EFI_ARCH)
    set(EFI_ARCH x64)
  endif()
  if(NOT EFI_ARCH IN_LIST EFI_ARCHITECTURES)
    message(FATAL_ERROR "add_efi_image: unknown ARCH '${EFI_ARCH}'")
  endif()
  if(EFI_SUBSYSTEM STREQUAL "efi_application")
    set(subsystem_number 10)
  elseif(EFI_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set(subsystem_number 11)
  else()
    message(FATAL_ERROR "add_efi_image: unknown SUBSYSTEM '${EFI_SUBSYSTEM}'")
  endif()
  efi_target(TARGET ${NAME} ${EFI_ARCH})
  set(image_dir ${EFI_${EFI_ARCH}_IMAGE_DIR})
  if(EFI_UNCHECKED)
    set(image_dir ${EFI_${EFI_ARCH}_TEST_IMAGE_DIR})
  endif()

  set(objects "")
  foreach(source IN LISTS EFI_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source_path})
    set(object ${CMAKE_BINARY_DIR}/efi-objects/${TARGET}/${relative}.obj)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    set(options ${EFI_COMPILE_OPTIONS} "-DLR2_VERSION=\"${PROJECT_VERSION}\"")
    if(source_path MATCHES "\\.S$")
      set(options ${EFI_ASM_OPTIONS})
    endif()
    # Compiled from the top of the checkout by its path there: clang names an anonymous namespace
    # after a hash of the path it was given (?A0x...), which the linker map shows, so an absolute
    # path would make the map differ between checkouts. The dependency file then lists the
    # headers by the same relative paths; the build wants them absolute.
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${EFI_CXX} --target=${EFI_${EFI_ARCH}_TARGET} ${options} ${EFI_DEFINES} -MD -MF ${object}.d -c ${relative}
              -o ${object}
      COMMAND sed -i -f ${EFI_ABSOLUTE_DEPFILE} ${object}.d
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DEPENDS ${source_path}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${TARGET}.efi"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  file(MAKE_DIRECTORY ${image_dir})
  set(image ${image_dir}/${NAME}.efi)
  set(map ${image_dir}/${NAME}.map)
  set(unchecked ${CMAKE_BINARY_DIR}/efi-objects/${TARGET}/${NAME}.unchecked.efi)
  set(check_args --map ${map} --machine ${EFI_ARCH} --subsystem ${subsystem_number} --entry ${EFI_ENTRY}
      ${EFI_CHECK_ARGS})
  # The proof tool is added after the images; a target named in DEPENDS and $<TARGET_FILE:...>
  # are resolved when the build is generated, so that order does not matter.
  set(proof_step "")
  set(proof_tool "")
  if(EFI_PROVE)
    set(proof_step COMMAND $<TARGET_FILE:image_proof> --image ${unchecked} --map ${map})
    set(proof_tool image_proof)
  endif()
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${image}
    COMMAND ${EFI_LINKER} ${EFI_LINK_OPTIONS} /machine:${EFI_${EFI_ARCH}_MACHINE} /subsystem:${EFI_SUBSYSTEM}
            /entry:${EFI_ENTRY} /map:${map} ${EFI_EXTRA_LINK_OPTIONS} /out:${unchecked} ${objects}
    COMMAND $<IF:$<BOOL:${EFI_UNCHECKED}>,true,$<TARGET_FILE:image_check>> --image ${unchecked} ${check_args}
    ${proof_step}
    COMMAND ${CMAKE_COMMAND} -E rename ${unchecked} ${image}
    DEPENDS ${objects} image_check ${proof_tool}
    COMMENT "Linking and checking ${TARGET}.efi"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS ${image})
  set_target_properties(${TARGET} PROPERTIES EFI_IMAGE ${image} EFI_MAP ${map} EFI_CHECK_ARGS "${check_args}"
                                             EFI_ARCH ${EFI_ARCH} EFI_NAME ${NAME})
endfunction()

# The image check with its report, as a test.
function(add_efi_image_check_test TARGET)
  get_target_property(image ${TARGET} EFI_IMAGE)
  get_target_property(check_args ${TARGET} EFI_CHECK_ARGS)
  add_test(NAME image_check.${TARGET} COMMAND image_check --image ${image} ${check_args} --report)
  lr2_test_needs(${TARGET} image_check)
endfunction()
