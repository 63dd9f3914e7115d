# What the build finds on the machine, and which parts of the project it can build with that.
#
# Only the host tools' own libraries are required (liblzma). Everything else belongs to a part
# that is left out, with one configure message naming the part and the missing piece, when the
# piece is not there:
#
#   part                                    needs
#   firmware images (driver, provider,      EfiToolchain (clang++ 14, lld-link),
#     test application), proven after        Capstone and Z3 (the proof after each link), and
#     each link                              LR2_HOST_ONLY off
#   image_proof                             Capstone, Z3
#   signed copies, Secure Boot boot         the firmware images, Sbsigntool (sbsign, sbverify, openssl)
#   the proof's emulator cross-check        the firmware images, image_proof, Unicorn
#   resident flash images, host tests of    Ovmf (Debian's ovmf: /usr/share/OVMF)
#     the stock flash images
#   firmware boots                          the firmware images, Qemu, and per platform Ovmf,
#                                           OvmfIa32, UBoot; the shadow runs OptionRoms
#   host tests of the real option ROMs      OptionRoms (seabios, ipxe-qemu)
#   the outside reader of edited images     UefiExtract (uefitool-cli's UEFIExtract)
#   every test                              GTest
#
# Each dependency can be hidden with -DCMAKE_DISABLE_FIND_PACKAGE_<Name>=ON (the names above),
# which is how CI proves that the tools build without the test platform.
option(LR2_HOST_ONLY "Build only the host tools and their host tests: no firmware images, no firmware boots" OFF)

find_package(PkgConfig QUIET)

# lr2_dependency(<Name> [PROGRAMS <var>=<name>[|<name>...]...] [FILES <path>...] [PKG <module>]):
# sets LR2_HAVE_<Name>, with the programs found in their variables and, for PKG, the imported
# target PkgConfig::<Name>; LR2_MISSING_<Name> says what was not found.
function(lr2_dependency NAME)
  cmake_parse_arguments(DEP "" "PKG" "PROGRAMS;FILES" ${ARGN})
  set(missing "")
  if(CMAKE_DISABLE_FIND_PACKAGE_${NAME})
    set(missing "hidden by CMAKE_DISABLE_FIND_PACKAGE_${NAME}")
  else()
    foreach(program IN LISTS DEP_PROGRAMS)
      string(REPLACE "=" ";" pair ${program})
      list(GET pair 0 variable)
      list(GET pair 1 names)
      string(REPLACE "|" ";" names ${names})
      find_program(${variable} NAMES ${names})
      if(NOT ${variable})
        list(GET names 0 first)
        list(APPEND missing ${first})
      endif()
    endforeach()
    foreach(file IN LISTS DEP_FILES)
      if(NOT EXISTS ${file})
        list(APPEND missing ${file})
      endif()
    endforeach()
    if(DEP_PKG)
      if(PkgConfig_FOUND)
        pkg_check_modules(${NAME} QUIET IMPORTED_TARGET GLOBAL ${DEP_PKG})
      endif()
      if(NOT TARGET PkgConfig::${NAME})
        list(APPEND missing "${DEP_PKG} (pkg-config)")
      endif()
    endif()
  endif()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    set(LR2_HAVE_${NAME} OFF PARENT_SCOPE)
    set(LR2_MISSING_${NAME} "${missing}" PARENT_SCOPE)
  else()
    set(LR2_HAVE_${NAME} ON PARENT_SCOPE)
  endif()
endfunction()

# lr2_part(<variable> "<what>" <Name>...): <variable> is ON when every named dependency is there
# (a name in lower case is a part already decided); otherwise OFF, with one message that says what
# is left out and why.
function(lr2_part VARIABLE WHAT)
  set(why "")
  foreach(name IN LISTS ARGN)
    if(DEFINED LR2_HAVE_${name})
      if(NOT LR2_HAVE_${name})
        list(APPEND why "${name}: ${LR2_MISSING_${name}}")
      endif()
    elseif(NOT ${name})
      list(APPEND why "needs ${name}")
    endif()
  endforeach()
  if(why)
    string(REPLACE ";" "; " why "${why}")
    message(STATUS "Left out: ${WHAT} (${why})")
    set(${VARIABLE} OFF PARENT_SCOPE)
  else()
    set(${VARIABLE} ON PARENT_SCOPE)
  endif()
endfunction()

# The compiler the images' instruction budgets were measured with: Debian 12's clang 14, taken by
# its versioned name first.
lr2_dependency(EfiToolchain PROGRAMS EFI_CXX=clang++-14|clang++ EFI_LINKER=lld-link-14|lld-link)
lr2_dependency(Capstone PKG capstone)
lr2_dependency(Z3 PKG z3)
lr2_dependency(Unicorn PKG unicorn)
lr2_dependency(Sbsigntool PROGRAMS SBSIGN=sbsign SBVERIFY=sbverify OPENSSL=openssl)
lr2_dependency(Qemu PROGRAMS QEMU_SYSTEM=qemu-system-x86_64)
lr2_dependency(Ovmf FILES /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_VARS_4M.fd
                          /usr/share/OVMF/OVMF_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd)
lr2_dependency(OvmfIa32 FILES /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd /usr/share/OVMF/OVMF32_VARS_4M.fd)
lr2_dependency(UBoot FILES /usr/lib/u-boot/qemu-x86_64/u-boot.rom /usr/lib/u-boot/qemu-x86/u-boot.rom)
lr2_dependency(OptionRoms FILES /usr/share/seabios/vgabios-stdvga.bin /usr/share/seabios/vgabios-cirrus.bin
                                /usr/lib/ipxe/qemu/pxe-e1000.rom)
lr2_dependency(UefiExtract PROGRAMS UEFI_EXTRACT=UEFIExtract)
find_package(GTest QUIET)
set(LR2_HAVE_GTest ${GTest_FOUND})
set(LR2_MISSING_GTest "libgtest-dev")

set(LR2_NOT_HOST_ONLY ON)
if(LR2_HOST_ONLY)
  set(LR2_NOT_HOST_ONLY OFF)
  message(STATUS "Left out: the firmware images and firmware boots (LR2_HOST_ONLY)")
endif()
if(LR2_NOT_HOST_ONLY)
  lr2_part(LR2_FIRMWARE_IMAGES "the firmware images" EfiToolchain Capstone Z3)
else()
  set(LR2_FIRMWARE_IMAGES OFF)
endif()
lr2_part(LR2_IMAGE_PROOF "image_proof" Capstone Z3)
lr2_part(LR2_TESTS "every test" GTest)
if(LR2_FIRMWARE_IMAGES)
  lr2_part(LR2_SIGNED_IMAGES "the signed copies of the images and the Secure Boot boots" Sbsigntool)
  lr2_part(LR2_PROOF_EMULATOR_TESTS "the proof's emulator cross-check" Unicorn)
  lr2_part(LR2_FIRMWARE_BOOTS "the firmware boots" Qemu)
else()
  set(LR2_SIGNED_IMAGES OFF)
  set(LR2_PROOF_EMULATOR_TESTS OFF)
  set(LR2_FIRMWARE_BOOTS OFF)
endif()
if(LR2_FIRMWARE_IMAGES)
  lr2_part(LR2_RESIDENT_IMAGES "the resident flash images and the host tests of the stock ones" Ovmf)
else()
  # Without images nothing is made resident; the stock images are still read by the host tests.
  set(LR2_RESIDENT_IMAGES OFF)
endif()
lr2_part(LR2_STOCK_FLASH_TESTS "the host tests of Debian's OVMF flash images" Ovmf)
lr2_part(LR2_OPTION_ROM_FILE_TESTS "the host tests of the real option ROMs" OptionRoms)
lr2_part(LR2_OUTSIDE_READER_TESTS "the outside reader's judgement of the edited FIT images" UefiExtract)
if(LR2_FIRMWARE_BOOTS)
  lr2_part(LR2_BOOTS_OVMF "the OVMF boots" Ovmf)
  lr2_part(LR2_BOOTS_OVMF_IA32 "the IA32 OVMF boots" OvmfIa32)
  lr2_part(LR2_BOOTS_UBOOT "the U-Boot boots" UBoot)
  lr2_part(LR2_BOOTS_SHADOW "the shadow runs" OptionRoms Ovmf)
else()
  foreach(part OVMF OVMF_IA32 UBOOT SHADOW)
    set(LR2_BOOTS_${part} OFF)
  endforeach()
endif()

# The instruction budgets belong to the compiler they were measured with; another one is told
# once here, and the images are then built without budgets rather than failing on a count.
set(LR2_BUDGET_COMPILER_MAJOR 14)
set(LR2_BUDGETS OFF)
if(LR2_FIRMWARE_IMAGES)
  execute_process(COMMAND ${EFI_CXX} --version OUTPUT_VARIABLE efi_cxx_version ERROR_QUIET)
  if(efi_cxx_version MATCHES "clang version ([0-9]+)\\.")
    set(EFI_CXX_MAJOR ${CMAKE_MATCH_1})
  endif()
  if(EFI_CXX_MAJOR STREQUAL LR2_BUDGET_COMPILER_MAJOR)
    set(LR2_BUDGETS ON)
  else()
    message(STATUS "Left out: the instruction budgets of the images (measured with clang "
                   "${LR2_BUDGET_COMPILER_MAJOR}; ${EFI_CXX} is clang ${EFI_CXX_MAJOR}); the proof still runs")
  endif()
endif()
