# What `cmake --install` puts where, and the two Debian packages made of it (`cpack -G DEB`):
#
#   legacyregion2bridge         (component board)  what a board's user needs: firmware_image and
#                               make_firmware_file, the driver, the QEMU provider and the check
#                               application; libc, libstdc++ and liblzma only
#   legacyregion2bridge-checks  (component checks) image_check and image_proof, which read the
#                               images and maps of the first; capstone and z3
#
# docs/packaging.md lists every installed file of each; the test install.staging
# holds the two to each other. Included from the top CMakeLists once the tools and the images exist.
include(GNUInstallDirs)

set(LR2_PACKAGE_NAME legacyregion2bridge)
set(LR2_CHECKS_PACKAGE_NAME legacyregion2bridge-checks)
set(LR2_DATA_DIR ${CMAKE_INSTALL_DATADIR}/${LR2_PACKAGE_NAME})
set(LR2_PACKAGE_MAINTAINER "LegacyRegion2Bridge developers <legacyregion2bridge@users.noreply.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

# The host tools, by package; each has its manual page and its bash completion.
set(LR2_BOARD_TOOLS firmware_image make_firmware_file)
set(LR2_CHECK_TOOLS image_check)
if(TARGET image_proof)
  list(APPEND LR2_CHECK_TOOLS image_proof)
endif()
set(LR2_INSTALLED_TOOLS ${LR2_BOARD_TOOLS} ${LR2_CHECK_TOOLS})
# lr2_component(<variable> <tool>): the component, and so the package, a tool belongs to.
function(lr2_component VARIABLE TOOL)
  if(TOOL IN_LIST LR2_BOARD_TOOLS)
    set(${VARIABLE} board PARENT_SCOPE)
  else()
    set(${VARIABLE} checks PARENT_SCOPE)
  endif()
endfunction()

# The time every packaged file and manual page carries: SOURCE_DATE_EPOCH where it is set, else
# the time of the last commit (configure runs again after the next one), else, in a tree without
# git, the date of the changelog's first entry. Two builds of one commit thus make the same
# packages wherever and whenever they run.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LR2_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE LR2_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  endif()
  if(NOT LR2_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(STRINGS ${PROJECT_SOURCE_DIR}/docs/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
    execute_process(COMMAND date -d "${changelog_date}" +%s OUTPUT_VARIABLE LR2_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT LR2_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the packaged files: not a git checkout, and the date of the first entry of "
                        "docs/debian/changelog ('${changelog_date}') does not read. Set SOURCE_DATE_EPOCH.")
  endif()
endif()

# Written only when it changes: the manual pages, which carry the date, are made again then.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/source-date-epoch CONTENT "${LR2_SOURCE_DATE_EPOCH}\n")

foreach(tool IN LISTS LR2_INSTALLED_TOOLS)
  lr2_component(component ${tool})
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  # One completion script serves every tool; bash-completion looks it up by the tool's name.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/completion/legacyregion2bridge
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool} COMPONENT ${component})
endforeach()

# Manual pages: docs/man/<name>.<section>.scd, made into <build>/man/<name>.<section>.gz by
# scdoc: one per tool, and the check application's, which the board's package carries with it.
set(LR2_MANUAL_PAGES image_check image_proof make_firmware_file firmware_image LegacyRegion2Check)
foreach(page IN LISTS LR2_MANUAL_PAGES)
  set(LR2_MAN_SECTION_${page} 1)
endforeach()
set(LR2_MAN_SECTION_LegacyRegion2Check 7)
lr2_dependency(Scdoc PROGRAMS SCDOC=scdoc)
lr2_part(LR2_MAN_PAGES "the manual pages" Scdoc)
set(LR2_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${LR2_MAN_DIR})
set(man_pages "")
foreach(tool IN LISTS LR2_MANUAL_PAGES)
  if(NOT LR2_MAN_PAGES)
    break()
  endif()
  set(section ${LR2_MAN_SECTION_${tool}})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${tool}.${section}.scd)
  set(page ${LR2_MAN_DIR}/${tool}.${section}.gz)
  # scdoc dates the page SOURCE_DATE_EPOCH, else today.
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LR2_SOURCE_DATE_EPOCH}
            sh -c "set -e; \"$1\" < \"$2\" > \"$3.tmp\"; gzip -9n < \"$3.tmp\" > \"$3.gz.tmp\"; rm \"$3.tmp\"; mv \"$3.gz.tmp\" \"$3.gz\""
            sh ${SCDOC} ${source} ${LR2_MAN_DIR}/${tool}.${section}
    DEPENDS ${source} ${CMAKE_BINARY_DIR}/source-date-epoch
    COMMENT "Writing the manual page ${tool}(${section})"
    VERBATIM)
  list(APPEND man_pages ${page})
  if(tool IN_LIST LR2_INSTALLED_TOOLS)
    lr2_component(component ${tool})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  elseif(tool STREQUAL "LegacyRegion2Check" AND TARGET LegacyRegion2Check)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT board)
  endif()
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${man_pages})

# What goes on a board, one folder per architecture: the driver (its image with its linker map,
# which image_check and image_proof read, its dependency expression, firmware file and volume)
# and the check application. The QEMU provider drives the PAM registers of QEMU's q35 and pc
# chipsets only: a folder of its own says so. The signed copies are not installed: their key is
# the test key that Debian's ovmf ships.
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
    set(destination ${LR2_DATA_DIR}/${arch})
    if(name STREQUAL "QemuLegacyRegion")
      set(destination ${LR2_DATA_DIR}/qemu-only/${arch})
    endif()
    install(FILES ${image} ${map} ${dir}/${name}.depex ${firmware_file} ${volume}
            DESTINATION ${destination} COMPONENT board)
    list(APPEND installed_images ${target} ${target}.packages)
  endforeach()
  efi_target(check LegacyRegion2Check ${arch})
  if(TARGET ${check})
    get_target_property(image ${check} EFI_IMAGE)
    install(FILES ${image} DESTINATION ${LR2_DATA_DIR}/${arch} COMPONENT board)
    list(APPEND installed_images ${check})
  endif()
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
# Each package keeps its copyright notice and changelog under its own name; the README goes with
# the board's.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LR2_PACKAGE_NAME} COMPONENT board)
install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LR2_CHECKS_PACKAGE_NAME} COMPONENT checks)
# The pages the README links to, where its links find them.
set(documentation_pages
  README.md
  check-application.md
  development.md
  firmware-files.md
  glossary.md
  image-tool.md
  operations.md
  packaging.md
  proof.md
  signing.md
  test-bed.md)
list(TRANSFORM documentation_pages PREPEND ${PROJECT_SOURCE_DIR}/docs/)
install(FILES ${documentation_pages} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LR2_PACKAGE_NAME}/docs COMPONENT board)

# Everything the install step takes, without the tests: what the packages are made of. The
# install step (and so cpack) builds nothing itself: build this target first. (Otherwise it would
# build the whole tree, tests and test images included, one job at a time.)
add_custom_target(install_contents DEPENDS ${LR2_INSTALLED_TOOLS} ${installed_images} manual_pages package_changelog)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The Debian packages. Their dependencies come from the shared libraries the tools link
# (dpkg-shlibdeps): liblzma and the C++ runtime, and for the checks capstone and z3.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LR2_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL board checks)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LR2_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(LR2_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LR2_DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_BOARD_PACKAGE_NAME ${LR2_PACKAGE_NAME})
set(CPACK_DEBIAN_CHECKS_PACKAGE_NAME ${LR2_CHECKS_PACKAGE_NAME})
# The checks read the images and maps the board's package installs.
set(CPACK_COMPONENT_CHECKS_DEPENDS board)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# ovmf and qemu-system-x86: a platform to put the driver in.
set(CPACK_DEBIAN_BOARD_PACKAGE_SUGGESTS "${LR2_CHECKS_PACKAGE_NAME}, ovmf, qemu-system-x86")
# CPack puts the summary in front of each description as its first line.
set(CPACK_COMPONENT_BOARD_DESCRIPTION "Legacy Region 2 protocol driver for PI firmware, and flash image tools
A UEFI boot-service driver for x86-64 and IA32 PI firmware that publishes the
PI EFI_LEGACY_REGION2_PROTOCOL on top of the older EFI_LEGACY_REGION_PROTOCOL
that a platform driver provides, with a provider of that protocol for the
QEMU q35 and pc machines and LegacyRegion2Check, a UEFI application that runs
a legacy option ROM from the shadow the protocol makes. They come as images,
and the two drivers as PI firmware files, firmware volumes and dependency
expressions, under /usr/share/${LR2_PACKAGE_NAME}.
.
make_firmware_file packages a driver image as a firmware file and volume;
firmware_image lists and edits the firmware files of a flash image, through
its compressed volumes.")
set(CPACK_COMPONENT_CHECKS_DESCRIPTION "Checks of the Legacy Region 2 driver's images: loading, hardening, proof
image_check checks a linked UEFI image against the rules firmware loads it by
and the hardening rules of modern firmware (sections, relocations, no vector
code, instruction budgets); image_proof proves the machine code of the Legacy
Region 2 driver's five operations against their contract for every input.
Both read the images and linker maps of ${LR2_PACKAGE_NAME}.")
# When SOURCE_DATE_EPOCH is not set for cpack, the packaged files get the configured time.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${LR2_SOURCE_DATE_EPOCH})\nendif()\n")
include(CPack)
