# What `cmake --install` puts where, and the Debian package made of it (`cpack -G DEB`). The
# README's "Install" section lists every installed file; the test install.staging holds the two
# to each other. Included from the top CMakeLists once the tools and the images exist.
include(GNUInstallDirs)

set(LR2_PACKAGE_NAME legacyregion2bridge)
set(LR2_DATA_DIR ${CMAKE_INSTALL_DATADIR}/${LR2_PACKAGE_NAME})
# Debian keeps a package's documents under its package name, not the project's.
set(LR2_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${LR2_PACKAGE_NAME})
option(LR2_INSTALL_IMAGE_PROOF "Install image_proof too; the package then depends on capstone and z3" ON)
set(LR2_PACKAGE_MAINTAINER "LegacyRegion2Bridge developers <legacyregion2bridge@users.noreply.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The host tools, each with its manual page.
set(LR2_INSTALLED_TOOLS image_check make_firmware_file firmware_image)
if(LR2_INSTALL_IMAGE_PROOF AND TARGET image_proof)
  list(APPEND LR2_INSTALLED_TOOLS image_proof)
endif()
install(TARGETS ${LR2_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages: docs/man/<tool>.1.scd, made into <build>/man/<tool>.1.gz by scdoc.
set(LR2_MANUAL_PAGES image_check image_proof make_firmware_file firmware_image)
lr2_dependency(Scdoc PROGRAMS SCDOC=scdoc)
lr2_part(LR2_MAN_PAGES "the manual pages" Scdoc)
set(LR2_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${LR2_MAN_DIR})
set(man_pages "")
foreach(tool IN LISTS LR2_MANUAL_PAGES)
  if(NOT LR2_MAN_PAGES)
    break()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1.scd)
  set(page ${LR2_MAN_DIR}/${tool}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND sh -c "set -e; \"$1\" < \"$2\" > \"$3.tmp\"; gzip -9n < \"$3.tmp\" > \"$3.gz.tmp\"; rm \"$3.tmp\"; mv \"$3.gz.tmp\" \"$3.gz\""
            sh ${SCDOC} ${source} ${LR2_MAN_DIR}/${tool}.1
    DEPENDS ${source}
    COMMENT "Writing the manual page ${tool}(1)"
    VERBATIM)
  list(APPEND man_pages ${page})
  if(tool IN_LIST LR2_INSTALLED_TOOLS)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${man_pages})
install(FILES ${PROJECT_SOURCE_DIR}/docs/completion/firmware_image
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The driver and the QEMU provider, one folder per architecture: each image with its linker map
# (image_check and image_proof read both), dependency expression, firmware file and volume. The
# signed copies are not installed: their key is the test key that Debian's ovmf ships.
set(installed_images "")
foreach(arch IN LISTS EFI_ARCHITECTURES)
  foreach(name LegacyRegion2Bridge QemuLegacyRegion)
    efi_target(target ${name} ${arch})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(image ${target} EFI_IMAGE)
    get_target_property(map ${target} EFI_MAP)
    get_target_property(firmware_file ${target} EFI_FIRMWARE_FILE)
    get_target_property(volume ${target} EFI_FIRMWARE_VOLUME)
    get_filename_component(dir ${image} DIRECTORY)
    install(FILES ${image} ${map} ${dir}/${name}.depex ${firmware_file} ${volume}
            DESTINATION ${LR2_DATA_DIR}/${arch})
    list(APPEND installed_images ${target} ${target}.packages)
  endforeach()
endforeach()

# A package's changelog must carry its version: one version, also here.
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${LR2_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "docs/debian/changelog: its first entry is not version ${PROJECT_VERSION}: ${changelog_top}")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/doc)
set(changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${changelog}
  COMMAND sh -c "set -e; gzip -9n < \"$1\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\""
          sh ${PROJECT_SOURCE_DIR}/docs/debian/changelog ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/debian/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${changelog}
        DESTINATION ${LR2_DOC_DIR})

# Everything the install step takes, without the tests: what scripts/package_check.sh builds.
add_custom_target(install_contents DEPENDS ${LR2_INSTALLED_TOOLS} ${installed_images} manual_pages package_changelog)

# The Debian package. Its dependencies come from the shared libraries the tools link
# (dpkg-shlibdeps): liblzma, the C++ runtime, and capstone and z3 for image_proof.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LR2_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LR2_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ovmf and qemu-system-x86: a platform to put the driver in.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ovmf, qemu-system-x86")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Legacy Region 2 protocol driver for PI firmware, and its image tools")
# CPack puts the summary in front of this as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A UEFI boot-service driver for x86-64 and IA32 PI firmware that publishes the
PI EFI_LEGACY_REGION2_PROTOCOL on top of the older EFI_LEGACY_REGION_PROTOCOL
that a platform driver provides, with a provider of that protocol for the
QEMU q35 and pc machines. Both come as images, PI firmware files, firmware
volumes and dependency expressions, under /usr/share/${LR2_PACKAGE_NAME}.
.
The host tools: image_check checks a linked UEFI image against the loading
and hardening rules; image_proof proves the driver's machine code against its
contract for every input; make_firmware_file packages an image as a firmware
file and volume; firmware_image lists and edits the firmware files of a flash
image, through its compressed volumes.")
include(CPack)
