# Firmware images: clang++ for x86_64-unknown-windows, linked by lld-link, with no CRT and
# no default libraries. The freestanding flags are spelled out here and nowhere else.

find_program(EFI_CXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

set(EFI_COMPILE_OPTIONS
    --target=x86_64-unknown-windows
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
    -Wall -Wextra -Werror)

set(EFI_LINK_OPTIONS
    /nologo
    /nodefaultlib          # no CRT, no import libraries
    /dynamicbase           # keep base relocations: firmware loads images anywhere
    /nxcompat              # data is never executed
    /opt:ref /opt:icf
    /Brepro)               # reproducible: no timestamp

# add_efi_image(<target> SUBSYSTEM efi_application|efi_boot_service_driver ENTRY <symbol>
#               SOURCES <files...> [CHECK_ARGS <image_check arguments...>] [UNCHECKED])
# Builds ${EFI_IMAGE_DIR}/<target>.efi and its linker map. The image check runs right after
# the link; an image it refuses never reaches its final name. UNCHECKED is only for images
# made to be refused, in the image check's own tests.
set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/efi)

function(add_efi_image TARGET)
  cmake_parse_arguments(EFI "UNCHECKED" "SUBSYSTEM;ENTRY" "SOURCES;CHECK_ARGS" ${ARGN})
  if(EFI_SUBSYSTEM STREQUAL "efi_application")
    set(subsystem_number 10)
  elseif(EFI_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set(subsystem_number 11)
  else()
    message(FATAL_ERROR "add_efi_image: unknown SUBSYSTEM '${EFI_SUBSYSTEM}'")
  endif()

  set(objects "")
  foreach(source IN LISTS EFI_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source_path})
    set(object ${CMAKE_BINARY_DIR}/efi-objects/${TARGET}/${relative}.obj)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${EFI_CXX} ${EFI_COMPILE_OPTIONS} -MD -MF ${object}.d -c ${source_path} -o ${object}
      DEPENDS ${source_path}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${TARGET}.efi"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  file(MAKE_DIRECTORY ${EFI_IMAGE_DIR})
  set(image ${EFI_IMAGE_DIR}/${TARGET}.efi)
  set(map ${EFI_IMAGE_DIR}/${TARGET}.map)
  set(unchecked ${CMAKE_BINARY_DIR}/efi-objects/${TARGET}/${TARGET}.unchecked.efi)
  set(check_args --map ${map} --subsystem ${subsystem_number} --entry ${EFI_ENTRY} --objdump ${LLVM_OBJDUMP}
      ${EFI_CHECK_ARGS})
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${image}
    COMMAND ${EFI_LINKER} ${EFI_LINK_OPTIONS} /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /map:${map}
            /out:${unchecked} ${objects}
    COMMAND $<IF:$<BOOL:${EFI_UNCHECKED}>,true,$<TARGET_FILE:image_check>> --image ${unchecked} ${check_args}
    COMMAND ${CMAKE_COMMAND} -E rename ${unchecked} ${image}
    DEPENDS ${objects} image_check
    COMMENT "Linking and checking ${TARGET}.efi"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS ${image})
  set_target_properties(${TARGET} PROPERTIES EFI_IMAGE ${image} EFI_MAP ${map} EFI_CHECK_ARGS "${check_args}")
endfunction()

# The image check with its report, as a test.
function(add_efi_image_check_test TARGET)
  get_target_property(image ${TARGET} EFI_IMAGE)
  get_target_property(check_args ${TARGET} EFI_CHECK_ARGS)
  add_test(NAME image_check.${TARGET} COMMAND image_check --image ${image} ${check_args} --report)
endfunction()
